// Host simulation: the codec used when the user names none (CI, a PC without an audio interface). It delivers
// silent cycles at the pace of the computer's clock and discards what the engine writes.
// Threads: the audio thread once it is selected.
#pragma once

#include <atomic>
#include <cstdint>

#include "zuro/driver/Codec.h"
#include "zuro/driver/CyclePacer.h"

class SilentCodec : public CodecInterface {
 public:
  // Unpaced, a read delivers a cycle at once (tests run cycles as fast as they like).
  explicit SilentCodec(bool paced = true);

  bool initialize() override { return true; }
  bool start(void (*callback)()) override;
  // Sleeps until the next cycle is due, as a blocking converter read would, then delivers silence.
  bool audioRead(float gain) override;
  bool audioWrite(float gain) override;
  void setInputGain(int, int) override {}

  // Cycles delivered and cycles written so far (any thread).
  uint64_t cyclesRead() const { return reads_.load(std::memory_order_relaxed); }
  uint64_t cyclesWritten() const { return writes_.load(std::memory_order_relaxed); }

 private:
  bool paced_;
  CyclePacer pacer_;
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> writes_{0};
};

// Host simulation: the codec used when the user names none (CI, a PC without an audio interface). It delivers
// silent cycles at the pace of the computer's clock and discards what the engine writes. Nobody hears it, so the
// host takes its cycles in periods of 10 ms rather than waking the audio thread 3000 times a second.
// Threads: the audio thread once it is selected.
#pragma once

#include <atomic>
#include <cstdint>

#include "zuro/driver/Codec.h"
#include "zuro/driver/CyclePacer.h"

class SilentCodec : public CodecInterface {
 public:
  // A period of 10 ms: what the host's silent codec hands over at each wake-up of the audio thread.
  static constexpr uint32_t kQuietCyclesPerPeriod = 30;

  // Unpaced, a read delivers a cycle at once (tests run cycles as fast as they like). Paced, the cycles come in
  // periods of `cycles_per_period` (CyclePacer): one wakes the audio thread for every cycle, as on the unit.
  explicit SilentCodec(bool paced = true, uint32_t cycles_per_period = 1);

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

// Host codecs: the computer's monotonic clock standing in for a converter's sample clock.
#pragma once

#include <cstdint>

// Owned by one codec and used only on the audio thread.
class CyclePacer {
 public:
  // The next cycle is due now.
  void restart();
  // Sleeps until the next cycle is due (one cycle = 16 frames at 48 kHz after the previous one). A thread that
  // was held up for longer than kCatchUpNs starts a fresh schedule rather than delivering a burst of cycles.
  void waitNext();

  static constexpr int64_t kCatchUpNs = 100000000;  // 100 ms

 private:
  int64_t anchor_ns_ = 0;
  uint64_t cycles_ = 0;
  bool started_ = false;
};

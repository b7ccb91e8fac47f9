// Host codecs: the computer's monotonic clock standing in for a converter's sample clock.
#pragma once

#include <cstdint>

// Owned by one codec and used only on the audio thread.
//
// A converter hands its cycles over in periods; so does the pacer. With one cycle per period the audio thread
// wakes for every cycle, as it does on the unit. A codec whose output nobody hears (the silent codec, a WAV codec
// once its input has ended) takes longer periods: the thread wakes once per period and runs the period's cycles
// one after another, which costs the computer a small part of the wake-ups. Either way a cycle is never delivered
// before it is due and the cycles keep the converter's rate.
class CyclePacer {
 public:
  explicit CyclePacer(uint32_t cycles_per_period = 1) : period_(cycles_per_period > 0 ? cycles_per_period : 1) {}

  void setCyclesPerPeriod(uint32_t cycles) { period_ = cycles > 0 ? cycles : 1; }
  uint32_t cyclesPerPeriod() const { return period_; }

  // The next cycle is due now.
  void restart();
  // Sleeps until the next cycle is due (one cycle = 16 frames at 48 kHz after the previous one), and with longer
  // periods until the last cycle of its period is due. A thread that was held up for longer than kCatchUpNs starts
  // a fresh schedule rather than delivering a burst of cycles.
  void waitNext();

  // The clock-free part of waitNext(), for tests: at `now_ns`, the time until which to sleep before the next cycle
  // (at most `now_ns`: none), and counts that cycle as delivered.
  void restartAt(int64_t now_ns);
  int64_t nextAt(int64_t now_ns);

  static constexpr int64_t kCatchUpNs = 100000000;  // 100 ms

 private:
  uint32_t period_;
  int64_t anchor_ns_ = 0;
  uint64_t cycles_ = 0;
  bool started_ = false;
};

#include "zuro/driver/CyclePacer.h"

#include <time.h>

#include "zuro/driver/AudioCycle.h"

namespace {

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Start of cycle n after the anchor, exact in whole nanoseconds (16 frames = 1000000/3 ns).
int64_t cycle_offset_ns(uint64_t n) {
  return static_cast<int64_t>(n * AudioCycle::kFrames * 1000000000ull / AudioCycle::kSampleRate);
}

}  // namespace

void CyclePacer::restart() {
  anchor_ns_ = monotonic_ns();
  cycles_ = 0;
  started_ = true;
}

void CyclePacer::waitNext() {
  if (!started_) restart();
  int64_t due = anchor_ns_ + cycle_offset_ns(cycles_);
  int64_t now = monotonic_ns();
  if (now - due > kCatchUpNs) {
    anchor_ns_ = now;
    cycles_ = 0;
    due = now;
  }
  if (due > now) {
    timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
  }
  cycles_++;
}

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

void CyclePacer::restartAt(int64_t now_ns) {
  anchor_ns_ = now_ns;
  cycles_ = 0;
  started_ = true;
}

void CyclePacer::restart() {
  restartAt(monotonic_ns());
}

int64_t CyclePacer::nextAt(int64_t now) {
  if (!started_) restartAt(now);
  int64_t due = anchor_ns_ + cycle_offset_ns(cycles_);
  if (now - due > kCatchUpNs) {
    anchor_ns_ = now;
    cycles_ = 0;
    due = now;
  }
  // Not yet due: the thread sleeps until the whole period that this cycle begins is due, and the period's other
  // cycles follow at once.
  int64_t until = now;
  if (due > now) until = anchor_ns_ + cycle_offset_ns(cycles_ + period_ - 1);
  cycles_++;
  return until;
}

void CyclePacer::waitNext() {
  const int64_t now = monotonic_ns();
  const int64_t until = nextAt(now);
  if (until > now) {
    timespec ts{static_cast<time_t>(until / 1000000000), static_cast<long>(until % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
  }
}

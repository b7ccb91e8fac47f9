// Time of the unit: the monotonic clock in microseconds since esp_timer_init, and in nanoseconds for ticks.
#include <time.h>

#include <atomic>

#include "porting/esp_port.h"

namespace {
std::atomic<int64_t> timer_base{0};

inline int64_t monotonic_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}  // namespace

void esp_timer_init() {
  timer_base.store(monotonic_us(), std::memory_order_relaxed);
}

int64_t esp_timer_get_time() {
  return monotonic_us() - timer_base.load(std::memory_order_relaxed);
}

uint64_t xthal_get_ccount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

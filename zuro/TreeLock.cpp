/*
 * Creates the tree's mutex on first use and issues strictly increasing time stamps by a
 * compare-exchange on the last one issued.
 */
#include "zuro/TreeLock.h"

#include <atomic>

#include "porting/esp_port.h"

namespace {
std::atomic<int64_t> g_last_stamp{INT64_MIN};
std::atomic<int64_t (*)()> g_clock{nullptr};
}  // namespace

std::recursive_mutex& TreeLock::mutex() {
  static std::recursive_mutex tree_mutex;
  return tree_mutex;
}

int64_t tree_time_now() {
  int64_t (*clock)() = g_clock.load(std::memory_order_acquire);
  int64_t now = clock != nullptr ? clock() : esp_timer_get_time();
  int64_t last = g_last_stamp.load(std::memory_order_relaxed);
  int64_t next;
  // A failed exchange reloads `last`, so `next` is worked out again: clock 100 with last 100 gives
  // 101.
  do {
    next = now > last ? now : last + 1;
  } while (!g_last_stamp.compare_exchange_weak(last, next, std::memory_order_acq_rel, std::memory_order_relaxed));
  return next;
}

void tree_clock_override(int64_t (*clock)()) {
  g_clock.store(clock, std::memory_order_release);
}

/*
 * Wraps gettimeofday as microseconds since the epoch and keeps its two flags in atomics, so
 * threads can read them without a lock.
 */
#include "zuro/Time.h"

#include <sys/time.h>

std::atomic<bool> Time::initialized{false};
std::atomic<bool> Time::sync_status{false};

void Time::initialize() {
  initialized = true;
}

void Time::tasks() {
  if (!initialized) initialized = true;
}

int64_t Time::getTime() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

bool Time::hasTime() {
  return sync_status;
}

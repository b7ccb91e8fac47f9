// Waiting in tests for another thread or process to get somewhere.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qvtest {

// Checks `condition` every `interval` (a zero interval only yields) until it holds or `limit` has passed; whether
// it held. The limit only bounds a failure (it is never a timing check), so it is generous: a condition that holds
// returns at its next check.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::microseconds interval = std::chrono::microseconds(200)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    if (interval.count() == 0) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(interval);
    }
  }
  return true;
}

}  // namespace qvtest

// A test's own thread, stopped and joined however the test's scope ends. A failed ASSERT returns from the test at
// once; a std::thread still joinable when it is destroyed ends the whole test program (std::terminate), so the
// failure's message would be lost and the other tests would not run.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace qvtest {

class JoinedThread {
 public:
  // `stop` (may be empty) lets the thread end: it runs first, then the thread is joined.
  explicit JoinedThread(std::thread& thread, std::function<void()> stop = {})
      : thread_(thread), stop_(std::move(stop)) {}
  ~JoinedThread() {
    if (stop_) stop_();
    if (thread_.joinable()) thread_.join();
  }
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;

 private:
  std::thread& thread_;
  std::function<void()> stop_;
};

}  // namespace qvtest

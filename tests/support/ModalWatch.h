// The page tests' watch over the dialogs' nested event loop (waitModal). A page test queues every answer of a
// gesture before the gesture runs, so a dialog that is still waiting once the queue has run dry will never be
// answered: on the unit it would wait for the player, in a test it would hang the program. The watch turns that
// wait into a failure of the running test and closes the dialog (its opener reads the answer it holds, as after a
// cancel), so that the test goes on to its next check and ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "zuro/Event.h"
#include "zuro/SystemLoops.h"

namespace qvtest {

// Passes of the nested loop in a row with nothing queued before the dialog counts as unanswered: a few display
// beats, so that anything a beat's draw queues is handled first.
inline constexpr int kModalIdlePasses = 4 * kRedrawPasses;

inline void fail_unanswered_modal(int idlePasses) {
  if (idlePasses < kModalIdlePasses) return;
  ADD_FAILURE() << "A dialog waited for an answer that never came (" << idlePasses
                << " passes of its event loop with nothing queued, " << EventDispatcher::elements()
                << " pages on the stack): closed it";
  EventDispatcher::addEvent(EVENT_CLOSE);
}

// Watches every nested event loop that runs while it lives.
class ModalWatch {
 public:
  ModalWatch() { setModalIdleWatch(&fail_unanswered_modal); }
  ~ModalWatch() { setModalIdleWatch(nullptr); }
  ModalWatch(const ModalWatch&) = delete;
  ModalWatch& operator=(const ModalWatch&) = delete;
};

// What happens while a person reads a dialog: `during` runs the first time a dialog waits with nothing queued (a
// client's change meanwhile), then `answers` are queued for it. A dialog still waiting after that fails the test and
// is closed, as under ModalWatch. Scope it to the pump of the gesture (edpages::pump and pagetest::pump set their own
// watch); ran() tells whether a dialog waited at all.
class ModalHook {
 public:
  ModalHook(std::function<void()> during, std::vector<int> answers) {
    state() = {std::move(during), std::move(answers), false};
    setModalIdleWatch(&watch);
  }
  ~ModalHook() {
    setModalIdleWatch(nullptr);
    state() = {};
  }
  ModalHook(const ModalHook&) = delete;
  ModalHook& operator=(const ModalHook&) = delete;
  bool ran() const { return state().ran; }

 private:
  struct State {
    std::function<void()> during;
    std::vector<int> answers;
    bool ran = false;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void watch(int idlePasses) {
    State& s = state();
    if (s.ran) {
      fail_unanswered_modal(idlePasses);
      return;
    }
    s.ran = true;
    if (s.during) s.during();
    for (int code : s.answers) EventDispatcher::addEvent(code);
  }
};

// The bound of the watch's own tests, which leave a dialog waiting on purpose: each time `limit` passes while it
// lives, it queues a close from a thread of its own (addEvent may be called from any thread), which ends the
// wait of a dialog still open, and the test fails when it goes. So a watch that does not end the wait fails those
// tests within seconds instead of hanging them. The limit only bounds a failure: the watch ends the wait within a
// few display beats. Scope it to the pump that leaves the dialog waiting.
class ModalDeadline {
 public:
  explicit ModalDeadline(std::chrono::seconds limit = std::chrono::seconds(10)) : limit_(limit) {
    closer_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!done_) {
        if (!ended_.wait_for(lock, limit_, [this] { return done_; })) {
          EventDispatcher::addEvent(EVENT_CLOSE);
          closes_++;
        }
      }
    });
  }
  ~ModalDeadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    closer_.join();
    if (closes_ > 0) {
      ADD_FAILURE() << "A dialog was still waiting " << limit_.count() << " s after it began: the watch did not end "
                    << "the wait, the test's own bound closed it (" << closes_ << " times)";
    }
  }
  ModalDeadline(const ModalDeadline&) = delete;
  ModalDeadline& operator=(const ModalDeadline&) = delete;

 private:
  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;  // mutex_
  int closes_ = 0;     // mutex_ until the closer has been joined
  std::thread closer_;
};

}  // namespace qvtest

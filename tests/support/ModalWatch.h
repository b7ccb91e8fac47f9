// The page tests' watch over the dialogs' nested event loop (waitModal). A page test queues every answer of a
// gesture before the gesture runs, so a dialog that is still waiting once the queue has run dry will never be
// answered: on the unit it would wait for the player, in a test it would hang the program. The watch turns that
// wait into a failure of the running test and closes the dialog (its opener reads the answer it holds, as after a
// cancel), so that the test goes on to its next check and ends.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace qvtest

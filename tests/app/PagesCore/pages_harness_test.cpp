// The page tests' pump: it hands every queued event to the pages, also when a dispatch pass runs out of its time
// budget with events still queued (a slow event, as on a busy machine or under a sanitizer, or a modal loop run
// inside an event), which left the rest of a gesture for a later pump and made the page tests fail at random, and
// when a pass stops at its cap of events well within its budget (a long gesture queued at once); and it fails a
// test whose queued events leave a dialog waiting, instead of waiting with it for ever.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/app/PagesHarness.h"
#include "ui/menus/DrawerPopup.h"
#include "zuro/Event.h"
#include "zuro/SystemLoops.h"

namespace {

constexpr int kSlow = 9001;
constexpr int kMark = 9002;
constexpr int kAsk = 9003;

// A page whose events each take longer than a dispatch pass's budget.
class SlowPage : public Listener {
 public:
  explicit SlowPage(std::vector<int>* seen) : seen(seen) {}
  bool draw() override { return true; }
  bool onEvent(int code) override {
    if (code != kSlow && code != kMark) return false;
    if (code == kSlow) std::this_thread::sleep_for(std::chrono::microseconds(EventDispatcher::kBudgetUs + 2000));
    seen->push_back(code);
    return true;
  }

 private:
  std::vector<int>* seen;
};

int64_t standingClock() {
  return 0;
}

// Each case queues its codes and pumps once: every code reaches the page, in order, however the dispatch passes
// ended on the way.
TEST(PagesHarness, PumpHandsOverEveryQueuedEventPastASlowOne) {
  const struct {
    const char* what;
    std::vector<int> codes;
    EventDispatcher::Clock clock;  // null: the real one
  } cases[] = {
      {"slow events: passes end on their time budget", {kSlow, kMark, kSlow, kMark}, nullptr},
      // The clock stands still, so a pass ends at its cap of events and never on its budget, however busy the
      // machine.
      {"200 quick events: the first pass ends at its cap", std::vector<int>(200, kMark), standingClock},
  };
  for (const auto& c : cases) {
    EventDispatcher::reset();
    EventDispatcher::setClock(c.clock);
    std::vector<int> seen;
    new SlowPage(&seen);
    for (int code : c.codes) EventDispatcher::addEvent(code);
    edpages::pump();
    EventDispatcher::setClock(nullptr);
    EXPECT_EQ(seen, c.codes) << c.what;
    EventDispatcher::reset();
  }
}

// A page that asks a question when it gets kAsk, as the home pages do before they drop edits.
class AskingPage : public Listener {
 public:
  explicit AskingPage(int* answer) : answer(answer) {}
  bool draw() override { return true; }
  bool onEvent(int code) override {
    if (code != kAsk) return false;
    new DrawerPopup("Discard changes?", "", DrawerPopup::kBackOkSave, answer);
    waitModal();
    return true;
  }

 private:
  int* answer;
};

// The question's answer is missing from the queue: the pump reports it as a failure of the test and closes the
// question, and the page that asked goes on with the answer it held.
TEST(PagesHarness, PumpFailsATestWhoseQueuedEventsLeaveADialogWaiting) {
  edpages::redraw();  // the graphics layer is up
  EventDispatcher::reset();
  int answer = 7;
  new AskingPage(&answer);
  EventDispatcher::addEvent(kAsk);
  EventDispatcher::addEvent(EVENT_ENC1_NEXT);  // turned to Ok, never clicked
  {
    qvtest::ModalDeadline bound;  // without the watch: a failure within seconds, not a hang
    EXPECT_NONFATAL_FAILURE(edpages::pump(), "A dialog waited for an answer that never came");
  }
  EXPECT_EQ(EventDispatcher::elements(), 1) << "the question closed, the page that asked stays";
  EXPECT_EQ(answer, 7);
  EventDispatcher::reset();
}

}  // namespace

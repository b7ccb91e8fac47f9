// The page tests' pump: it hands every queued event to the pages, also when a dispatch pass runs out of its time
// budget with events still queued (a slow event, as on a busy machine or under a sanitizer, or a modal loop run
// inside an event), which left the rest of a gesture for a later pump and made the page tests fail at random.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/app/PagesHarness.h"
#include "zuro/Event.h"

namespace {

constexpr int kSlow = 9001;
constexpr int kMark = 9002;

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

TEST(PagesHarness, PumpHandsOverEveryQueuedEventPastASlowOne) {
  EventDispatcher::reset();
  std::vector<int> seen;
  new SlowPage(&seen);
  edpages::queue({kSlow, kMark, kSlow, kMark});
  edpages::pump();
  EXPECT_EQ(seen, (std::vector<int>{kSlow, kMark, kSlow, kMark}));
  EventDispatcher::reset();
}

}  // namespace

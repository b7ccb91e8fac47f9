// The listener stack, event dispatch and the two loops, stepped pass by pass.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "zuro/Board.h"
#include "zuro/DisplayPort.h"
#include "zuro/Event.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"
#include "zuro/SystemLoops.h"
#include "zuro/Time.h"

namespace {

// What the pages of a test saw, in order: "name:event", "name:draw", "name:deleted".
std::vector<std::string> g_seen;

class Page : public Listener {
 public:
  explicit Page(std::string name, bool consumes = false, bool draws = false)
      : name_(std::move(name)), consumes_(consumes), draws_(draws) {}
  ~Page() override { g_seen.push_back(name_ + ":deleted"); }
  bool draw() override {
    g_seen.push_back(name_ + ":draw");
    return draws_;
  }
  bool onEvent(int code) override {
    g_seen.push_back(name_ + ":" + std::to_string(code));
    return consumes_;
  }

 protected:
  std::string name_;
  bool consumes_;
  bool draws_;
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    EventDispatcher::reset();
    g_seen.clear();
  }
  void TearDown() override {
    EventDispatcher::reset();
    DisplayPort::setBackend(nullptr);
    Board::board = nullptr;
  }
  // Dispatches until the queue is empty; returns the results of the calls.
  std::vector<int> drain() {
    std::vector<int> results;
    for (int i = 0; i < 20; i++) {
      results.push_back(EventDispatcher::dispatch());
      if (results.back() == 1 && g_seen.size() == last_) break;
      last_ = g_seen.size();
    }
    return results;
  }
  size_t last_ = 0;
};

TEST_F(Dispatch, UnconsumedCloseRedraw) {
  new Page("bottom", false, true);
  new Page("top");
  EventDispatcher::addEvent(EVENT_ENC1_NEXT);
  EventDispatcher::addEvent(EVENT_CLOSE);
  EventDispatcher::addEvent(EVENT_REDRAW);
  EXPECT_EQ(EventDispatcher::dispatch(), 0);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"top:10", "bottom:10", "top:deleted"}));
  EXPECT_EQ(EventDispatcher::elements(), 1);
  g_seen.clear();
  EXPECT_EQ(EventDispatcher::dispatch(), 1);  // the redraw stayed queued
  EXPECT_EQ(g_seen, (std::vector<std::string>{"bottom:draw"}));
}

TEST_F(Dispatch, OfferedTopDownUntilConsumed) {
  new Page("bottom", true, true);
  new Page("middle", true, true);
  new Page("top", false, false);
  EventDispatcher::addEvent(EVENT_FS1_PRESS);
  EventDispatcher::addEvent(EVENT_REDRAW);
  EXPECT_EQ(EventDispatcher::dispatch(), 1);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"top:16", "middle:16", "top:draw", "middle:draw"}));
}

TEST_F(Dispatch, CloseDeletesOnlyTheTopAndEmptyStackStillEndsTheCall) {
  Page* bottom = new Page("bottom");
  Page* top = new Page("top");
  EXPECT_TRUE(EventDispatcher::hasFocus(top));
  EXPECT_FALSE(EventDispatcher::hasFocus(bottom));
  EventDispatcher::addEvent(EVENT_CLOSE);
  EventDispatcher::addEvent(EVENT_CLOSE);
  EventDispatcher::addEvent(EVENT_CLOSE);
  EXPECT_EQ(EventDispatcher::dispatch(), 0);
  EXPECT_TRUE(EventDispatcher::hasFocus(bottom));
  EXPECT_EQ(EventDispatcher::dispatch(), 0);
  EXPECT_EQ(EventDispatcher::elements(), 0);
  EXPECT_FALSE(EventDispatcher::hasFocus(nullptr));
  EXPECT_EQ(EventDispatcher::dispatch(), 0);  // nothing to close
  EXPECT_EQ(g_seen, (std::vector<std::string>{"top:deleted", "bottom:deleted"}));
  EXPECT_EQ(EventDispatcher::dispatch(), 1);
}

TEST_F(Dispatch, StackMembership) {
  Page* a = new Page("a");
  EventDispatcher::addListener(a);
  EventDispatcher::addListener(nullptr);
  EXPECT_EQ(EventDispatcher::elements(), 1);
  Page* b = new Page("b");
  EventDispatcher::addListener(a);  // already there: stays below b
  EXPECT_TRUE(EventDispatcher::hasFocus(b));
  EventDispatcher::removeListener(nullptr);
  EventDispatcher::removeListener(a);
  EXPECT_EQ(EventDispatcher::elements(), 1);
  EXPECT_TRUE(EventDispatcher::hasFocus(b));
  EXPECT_EQ(g_seen, (std::vector<std::string>{"a:deleted"}));
}

TEST_F(Dispatch, AtMost129EventsPerCall) {
  // A standing clock: the count alone ends the call, however slow the machine (the time budget has its own test).
  EventDispatcher::setClock([]() -> int64_t { return 0; });
  struct RestoreClock {
    ~RestoreClock() { EventDispatcher::setClock(nullptr); }
  } restore;
  new Page("page", true);
  EXPECT_FALSE(EventDispatcher::pending());
  for (int i = 0; i < 200; i++) EventDispatcher::addEvent(100);
  EXPECT_TRUE(EventDispatcher::pending());
  {
    LogCapture log;
    EXPECT_EQ(EventDispatcher::dispatch(), 1);
    EXPECT_EQ(g_seen.size(), 129u);
    EXPECT_EQ(log.text(), "W (Event): Max event per loop = 129\n");
  }
  EXPECT_TRUE(EventDispatcher::pending()) << "the call returns 1 with 71 events left";
  g_seen.clear();
  LogCapture log;
  EXPECT_EQ(EventDispatcher::dispatch(), 1);
  EXPECT_EQ(g_seen.size(), 71u);
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(EventDispatcher::pending());
}

// A call ends once its 10 ms are spent, and what is left waits for the next call.
TEST_F(Dispatch, CallEndsWhenItsTimeIsSpent) {
  static int64_t now;
  now = 0;
  // Every reading of the clock moves it 3 ms on: the call starts at 0 and handles events at 3, 6 and 9 ms.
  EventDispatcher::setClock([]() -> int64_t { return now += 3000; });
  struct RestoreClock {
    ~RestoreClock() { EventDispatcher::setClock(nullptr); }
  } restore;
  new Page("page", true);
  for (int i = 0; i < 5; i++) EventDispatcher::addEvent(100);
  EXPECT_EQ(EventDispatcher::dispatch(), 1);
  EXPECT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(EventDispatcher::dispatch(), 1);
  EXPECT_EQ(g_seen.size(), 5u);
}

// A handler that pushes pages (enough to move the stack's storage) and returns false.
class Pusher : public Page {
 public:
  using Page::Page;
  bool onEvent(int code) override {
    Page::onEvent(code);
    for (int i = 0; i < 40; i++) new Page("pushed" + std::to_string(i));
    return false;
  }
};

TEST_F(Dispatch, OfferEndsWhenAHandlerPushesPages) {
  new Page("bottom", true);
  new Pusher("pusher");
  EventDispatcher::addEvent(EVENT_ENC2_PRESS);
  EventDispatcher::addEvent(EVENT_ENC2_RELEASE);
  EXPECT_EQ(EventDispatcher::dispatch(), 1);
  ASSERT_GE(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0], "pusher:42");
  // The next event starts at the new top; the page below the pusher never saw the first one.
  EXPECT_EQ(g_seen[1], "pushed39:43");
  // The second event went down the pushed pages to the pusher, which pushed again: the offer ended there too.
  EXPECT_EQ(g_seen.back(), "pusher:43");
  EXPECT_EQ(std::count_if(g_seen.begin(), g_seen.end(), [](const std::string& s) { return s.rfind("bottom", 0) == 0; }),
            0);
  EXPECT_EQ(EventDispatcher::elements(), 82);
}

struct LcdCounts {
  static inline int flushes = 0;
  static inline int clears = 0;
  static void flush() {
    flushes++;
    g_seen.push_back("lcd:flush");
  }
  static void clear() {
    clears++;
    g_seen.push_back("lcd:clear");
  }
};
const DisplayPort::Backend kCountingLcd{&LcdCounts::flush, &LcdCounts::clear};

// A dialog that closes itself at once, and a page that opens one from its handler and waits for it.
class Dialog : public Page {
 public:
  explicit Dialog(std::string name, int closeOnDraw = 0)
      : Page(std::move(name), true, true), closeOnDraw_(closeOnDraw) {
    if (closeOnDraw_ == 0) EventDispatcher::addEvent(EVENT_CLOSE);
  }
  bool draw() override {
    Page::draw();
    if (++draws_ == closeOnDraw_) EventDispatcher::addEvent(EVENT_CLOSE);
    return true;
  }

 private:
  int closeOnDraw_;
  int draws_ = 0;
};

class Asker : public Page {
 public:
  Asker(std::string name, int closeOnDraw) : Page(std::move(name)), closeOnDraw_(closeOnDraw) {}
  bool onEvent(int code) override {
    Page::onEvent(code);
    new Dialog("dialog", closeOnDraw_);
    waitModal();
    g_seen.push_back(name_ + ":answered");
    return false;
  }

 private:
  int closeOnDraw_;
};

// Answers queued before a dialog opens: each dialog is gone before the events behind its answer are offered.
class Answering : public Page {
 public:
  Answering(std::string name, int answer) : Page(std::move(name), true), answer_(answer) {}
  bool onEvent(int code) override {
    Page::onEvent(code);
    if (code == answer_) EventDispatcher::addEvent(EVENT_CLOSE);
    return true;
  }

 private:
  int answer_;
};

class TwoQuestions : public Page {
 public:
  TwoQuestions() : Page("asker", true) {}
  bool onEvent(int code) override {
    Page::onEvent(code);
    if (code != EVENT_FS1_PRESS) return true;
    new Answering("first", EVENT_ENC1_RELEASE);
    waitModal();
    new Answering("second", EVENT_ENC2_RELEASE);
    waitModal();
    return true;
  }
};

TEST_F(Dispatch, CloseQueuedByAHandlerComesBeforeTheQueuedEvents) {
  new TwoQuestions();
  for (int code : {EVENT_FS1_PRESS, EVENT_ENC1_RELEASE, EVENT_ENC2_RELEASE, EVENT_FS2_PRESS})
    EventDispatcher::addEvent(code);
  // The modal loops sleep between their passes: the outer dispatch may run out of its time budget.
  for (int i = 0; i < 4; i++) EventDispatcher::dispatch();
  // The display beat of the modal loops may offer redraws in between.
  g_seen.erase(std::remove_if(g_seen.begin(), g_seen.end(),
                              [](const std::string& s) { return s.find(":draw") != std::string::npos; }),
               g_seen.end());
  EXPECT_EQ(g_seen, (std::vector<std::string>{"asker:16", "first:13", "first:deleted", "second:43", "second:deleted",
                                              "asker:46"}));
}

// The offer of an event ends at a handler that ran a modal dialog, wherever the display beat falls: the beat counter
// is shared with every loop of the thread, so each row first finds its phase and puts the beat before or inside the
// modal loop. A standing clock keeps the dispatcher's time budget from adding passes on a slow machine.
TEST_F(Dispatch, OfferEndsAfterAHandlerRanAModalDialog) {
  EventDispatcher::setClock([]() -> int64_t { return 0; });
  struct RestoreClock {
    ~RestoreClock() { EventDispatcher::setClock(nullptr); }
  } restore;
  DisplayPort::setBackend(&kCountingLcd);
  struct Row {
    int passesAfterTheBeat;
    std::vector<std::string> seen;
  } rows[] = {
      {0, {"asker:12", "dialog:deleted", "asker:answered"}},
      // The dialog is gone when the beat draws what is left; the page below the asker never sees the event.
      {kRedrawPasses - 1,
       {"asker:12", "dialog:deleted", "lcd:clear", "asker:draw", "bottom:draw", "lcd:flush", "lcd:clear",
        "asker:answered"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.passesAfterTheBeat);
    EventDispatcher::reset();
    LcdCounts::flushes = 0;
    for (int i = 0; i < kRedrawPasses && LcdCounts::flushes == 0; i++) system_tasks_pass();
    ASSERT_EQ(LcdCounts::flushes, 1);
    for (int i = 0; i < row.passesAfterTheBeat; i++) system_tasks_pass();
    ASSERT_EQ(LcdCounts::flushes, 1);
    new Page("bottom", true);
    Asker* asker = new Asker("asker", 0);
    g_seen.clear();
    EventDispatcher::addEvent(EVENT_ENC1_PRESS);
    EXPECT_EQ(EventDispatcher::dispatch(), 1);
    EXPECT_EQ(g_seen, row.seen);
    EXPECT_TRUE(EventDispatcher::hasFocus(asker));
  }
}

bool isLcd(const std::string& s) {
  return s.rfind("lcd:", 0) == 0;
}
bool isDraw(const std::string& s) {
  return s.find(":draw") != std::string::npos;
}

TEST_F(Dispatch, DisplayBeatEverySixthPass) {
  LcdCounts::flushes = LcdCounts::clears = 0;
  DisplayPort::setBackend(&kCountingLcd);
  new Page("page", false, true);
  // The beat counter is shared with every loop of the thread: find its phase first.
  for (int i = 0; i < 6 && LcdCounts::flushes == 0; i++) system_tasks_pass();
  ASSERT_EQ(LcdCounts::flushes, 1);
  g_seen.clear();
  std::vector<int> beats;
  for (int pass = 1; pass <= 12; pass++) {
    system_tasks_pass();
    if (!g_seen.empty()) {
      beats.push_back(pass);
      // The screen emptied, the page drawn, the frame rendered, the screen emptied: one step.
      EXPECT_EQ(g_seen, (std::vector<std::string>{"lcd:clear", "page:draw", "lcd:flush", "lcd:clear"}));
    }
    g_seen.clear();
  }
  EXPECT_EQ(beats, (std::vector<int>{6, 12}));
  EXPECT_EQ(LcdCounts::flushes, 3);
}

// A page that closes itself on any event it gets, over one that draws; both draw. Events come at every pass.
class SelfCloser : public Page {
 public:
  explicit SelfCloser(std::string name) : Page(std::move(name), true, false) {}
  bool onEvent(int code) override {
    Page::onEvent(code);
    EventDispatcher::addEvent(EVENT_CLOSE);
    return true;
  }
};

// What the graphics layer holds after a draw may point into the page that drew it: no event, and above all no
// close, may come between a draw and the render of what it drew, and the screen is empty whenever an event is
// handled.
TEST_F(Dispatch, NoEventBetweenADrawAndItsRender) {
  LcdCounts::flushes = LcdCounts::clears = 0;
  DisplayPort::setBackend(&kCountingLcd);
  new Page("bottom", true, true);
  for (int pass = 0; pass < 40; pass++) {
    if (pass % 7 == 0) new SelfCloser("closer" + std::to_string(pass));
    EventDispatcher::addEvent(EVENT_ENC1_NEXT);
    system_tasks_pass();
  }
  ASSERT_GE(LcdCounts::flushes, 5);
  ASSERT_GE(std::count_if(g_seen.begin(), g_seen.end(), [](const std::string& s) { return s.ends_with(":deleted"); }),
            4);
  bool screenEmpty = true;
  for (size_t i = 0; i < g_seen.size(); i++) {
    const std::string& s = g_seen[i];
    SCOPED_TRACE(::testing::Message() << "entry " << i << " " << s);
    if (isDraw(s)) {
      screenEmpty = false;
      ASSERT_LT(i + 1, g_seen.size());
      EXPECT_TRUE(isDraw(g_seen[i + 1]) || g_seen[i + 1] == "lcd:flush") << "after a draw: " << g_seen[i + 1];
    } else if (s == "lcd:flush") {
      ASSERT_LT(i + 1, g_seen.size());
      EXPECT_EQ(g_seen[i + 1], "lcd:clear");
    } else if (s == "lcd:clear") {
      screenEmpty = true;
    } else {
      EXPECT_TRUE(screenEmpty) << "an event handled while drawn objects wait for their render";
    }
  }
}

TEST_F(Dispatch, ModalLoopKeepsTheBeatAndReturnsOnClose) {
  LcdCounts::flushes = LcdCounts::clears = 0;
  DisplayPort::setBackend(&kCountingLcd);
  new Asker("asker", 2);  // its dialog closes on its second draw, two beats later
  EventDispatcher::addEvent(EVENT_ENC3_PRESS);
  EventDispatcher::dispatch();
  std::vector<std::string> pages;
  std::copy_if(g_seen.begin(), g_seen.end(), std::back_inserter(pages), [](const std::string& s) { return !isLcd(s); });
  EXPECT_EQ(pages,
            (std::vector<std::string>{"asker:242", "dialog:draw", "dialog:draw", "dialog:deleted", "asker:answered"}));
  EXPECT_EQ(LcdCounts::flushes, 2);
  // Each beat empties the screen before the pages draw and after the render.
  EXPECT_EQ(LcdCounts::clears, 4);
}

class TestBoard : public Bsp {
 public:
  void initialize() override { initialized++; }
  void eventLoop() override { scans++; }
  int initialized = 0;
  int scans = 0;
};

class TickListener : public Page {
 public:
  TickListener() : Page("ticks", true) {}
  void onBroadcast(int code) override { broadcasts.push_back(code); }
  std::vector<int> broadcasts;
};

TEST_F(Dispatch, TickEvery200MsAtMostOnePassLate) {
  struct Case {
    int64_t step;
    bool board;
    int period;  // passes between ticks
  } cases[] = {{10000, true, 20}, {10001, false, 20}, {9999, true, 21}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    EventDispatcher::reset();
    g_seen.clear();
    TestBoard board;
    Board::board = c.board ? &board : nullptr;
    Time::initialized = false;
    auto* ticks = new TickListener();
    EventTasksState state;
    std::vector<int> tick_passes;
    for (int pass = 0; pass <= 5 * c.period; pass++) {
      event_tasks_pass(state, 123456 + pass * c.step);
      EventDispatcher::dispatch();
      if (!g_seen.empty()) tick_passes.push_back(pass);
      g_seen.clear();
    }
    std::vector<int> expected;
    for (int k = 1; k <= 5; k++) expected.push_back(k * c.period);
    EXPECT_EQ(tick_passes, expected);
    EXPECT_EQ(ticks->broadcasts, std::vector<int>(5, EVENT_TICK));
    EXPECT_EQ(board.scans, c.board ? 5 * c.period + 1 : 0);
    EXPECT_TRUE(Time::initialized);
    Board::board = nullptr;
  }
}

TEST_F(Dispatch, EventLoopRunsTheStorageRounds) {
  qvtest::TempDataDir data;
  Storage::resetForTest();
  NodeItem root(nullptr, "root", "", "", "system");
  NodeItem alias(&root, "alias", "Alias", "", "string");
  Storage::addItem(&alias);
  alias.setValue("bench");
  std::string file = "home/storage/" + std::string(alias.getStorageId());
  ASSERT_EQ(data.read(file).find("bench"), std::string::npos);
  EventTasksState state;
  for (int pass = 0; pass < 200; pass++) event_tasks_pass(state, pass * 10000);
  EXPECT_NE(data.read(file).find("bench"), std::string::npos);
  Storage::resetForTest();
}

TEST_F(Dispatch, BoardForwardsToTheLastConstructed) {
  TestBoard first;
  TestBoard second;
  Board::initialize();
  Board::eventLoop();
  EXPECT_EQ(first.initialized + first.scans, 0);
  EXPECT_EQ(second.initialized, 1);
  EXPECT_EQ(second.scans, 1);
}

}  // namespace

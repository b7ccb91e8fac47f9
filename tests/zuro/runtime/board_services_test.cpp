// The board's periodic services in the "eventTasks" pass: after the board's scan and the tick, in slot order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "zuro/Board.h"
#include "zuro/BoardServices.h"
#include "zuro/Event.h"
#include "zuro/SystemLoops.h"

namespace {

std::vector<std::string> g_order;

class OrderBoard : public Bsp {
 public:
  void initialize() override {}
  void eventLoop() override { g_order.push_back("scan"); }
};

class TickPage : public Listener {
 public:
  bool draw() override { return false; }
  bool onEvent(int) override { return false; }
  void onBroadcast(int code) override {
    if (code == EVENT_TICK) g_order.push_back("tick");
  }
};

void io_pass() {
  g_order.push_back("io");
}
void light_pass() {
  g_order.push_back("light");
}

class BoardServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EventDispatcher::reset();
    g_order.clear();
  }
  void TearDown() override {
    BoardServices::set(BoardService::IoArray, nullptr);
    BoardServices::set(BoardService::Light, nullptr);
    Board::board = nullptr;
    EventDispatcher::reset();
  }
  qvtest::TempDataDir data;
};

TEST_F(BoardServicesTest, RunAfterScanAndTickInSlotOrder) {
  struct Case {
    bool io, light;
    std::vector<std::string> pass;  // the pass that posts a tick
  } cases[] = {
      {true, true, {"scan", "tick", "io", "light"}},
      {false, true, {"scan", "tick", "light"}},
      {true, false, {"scan", "tick", "io"}},
      {false, false, {"scan", "tick"}},
  };
  OrderBoard board;
  new TickPage();
  EventDispatcher::dispatch();  // publishes the stack to the broadcasts of "eventTasks"
  for (const auto& c : cases) {
    // Registered in the opposite order: the slots decide.
    BoardServices::set(BoardService::Light, c.light ? &light_pass : nullptr);
    BoardServices::set(BoardService::IoArray, c.io ? &io_pass : nullptr);
    EventTasksState state;
    event_tasks_pass(state, 0);
    g_order.clear();
    event_tasks_pass(state, kTickIntervalUs + 1);
    EXPECT_EQ(g_order, c.pass);
  }
}

}  // namespace

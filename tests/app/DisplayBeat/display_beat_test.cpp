// The display thread's beat on the whole PRO edition, stepped through the "systemTasks" pass as the unit runs it
// (the LCD's own flush and clear as the display):
// - pages closed between their draw and the display's render: a page that hands the graphics layer memory of its
//   own (the equaliser editor's curve points and fill canvas) must never have it read after the page is deleted;
//   under AddressSanitizer such a read ends the test with a report;
// - the home pages' draw never starts a process: the power state comes from the "powerMonitor" thread.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/PlenxPro.h"
#include "audio/AudioRouter.h"
#include "lv_qv.h"
#include "lvgl.h"
#include "porting/port_paths.h"
#include "tests/app/EditionHarness.h"
#include "tests/app/PagesHarness.h"
#include "tests/support/WaitUntil.h"
#include "ui/LCD.h"
#include "ui/pages/CoreHome.h"
#include "ui/pages/DrawerParametricEq.h"
#include "ui/pages/Home.h"
#include "ui/pages/PowerMonitor.h"
#include "zuro/DisplayPort.h"
#include "zuro/Event.h"
#include "zuro/NodeBlock.h"
#include "zuro/SystemLoops.h"

namespace {

// The equaliser editor, telling when it has drawn.
class WatchedEq : public DrawerParametricEq {
 public:
  using DrawerParametricEq::DrawerParametricEq;
  bool draw() override {
    drawn = true;
    return DrawerParametricEq::draw();
  }
  static inline bool drawn = false;
};

bool showsText(const std::string& text) {
  for (const auto& r : lvqv::rendered_of("label"))
    if (r.text == text) return true;
  return false;
}

struct CloseCase {
  const char* name;
  std::vector<int> before;  // events that bring the page to where the close starts (before it draws)
  std::vector<int> close;   // the gesture that closes it, sent after it has drawn
};

class CloseBetweenDrawAndRender : public ::testing::TestWithParam<CloseCase> {
 protected:
  void SetUp() override {
    pro = edtest::edition<PlenxPro>();
    keeper.take();
    edpages::close_above(3);
    lv_init();
    lv_display_set_resolution(lv_display_get_default(), 320, 170);
    DisplayPort::setBackend(&lcd);
  }
  void TearDown() override {
    DisplayPort::setBackend(nullptr);
    keeper.putBack();
  }

  const DisplayPort::Backend lcd{&LCD::flush, &LCD::clear};
  PlenxPro* pro = nullptr;
  edtest::UnitKeeper keeper;
};

TEST_P(CloseBetweenDrawAndRender, EqualiserEditorNeverReadAfterItsClose) {
  const CloseCase& c = GetParam();
  auto* eq = dynamic_cast<NodeBlock*>(edtest::node("root\\app\\parametric_eq"));
  ASSERT_NE(eq, nullptr);
  pro->router->setBlockAt(eq, 0, 9);
  const int below = EventDispatcher::elements();
  new WatchedEq(eq, pro->router, 0, 9);
  for (int code : c.before) EventDispatcher::addEvent(code);
  edpages::pump();

  // The unit's loop until the editor has drawn; then the gesture that closes it, at the next passes.
  WatchedEq::drawn = false;
  for (int pass = 0; pass < 3 * kRedrawPasses && !WatchedEq::drawn; pass++) system_tasks_pass();
  ASSERT_TRUE(WatchedEq::drawn);
  for (int code : c.close) EventDispatcher::addEvent(code);
  int pass = 0;
  for (; pass < 20 * kRedrawPasses && EventDispatcher::elements() > below; pass++) system_tasks_pass();
  ASSERT_EQ(EventDispatcher::elements(), below) << "the editor did not close";

  // The renders that follow show the page below, never the deleted editor.
  const uint64_t renders = lvqv::render_count();
  for (int more = 0; more < 2 * kRedrawPasses; more++) system_tasks_pass();
  ASSERT_GT(lvqv::render_count(), renders);
  EXPECT_FALSE(showsText("Parametric EQ"));
  EXPECT_TRUE(lvqv::rendered_of("canvas").empty());
}

INSTANTIATE_TEST_SUITE_P(Closes, CloseBetweenDrawAndRender,
                         ::testing::Values(CloseCase{"Encoder2Release", {}, {EVENT_ENC2_PRESS, EVENT_ENC2_RELEASE}},
                                           CloseCase{"Idle", {}, {EVENT_IDLE}},
                                           // Trash row, "Remove block?", Ok.
                                           CloseCase{"RemoveBlockOk",
                                                     {EVENT_ENC1_PREV, EVENT_ENC1_PREV},
                                                     {EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT,
                                                      EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE}}),
                         [](const ::testing::TestParamInfo<CloseCase>& p) { return std::string(p.param.name); });

// What the stand-ins of the system commands were asked to run so far (one line per command started).
std::string commandsLog() {
  std::ifstream in(port::data_dir() + "/sim/commands.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeThrottled(const char* value) {
  std::ofstream(port::data_dir() + "/sim/throttled") << value << "\n";
}

class HomeDisplay : public CloseBetweenDrawAndRender {};

// Both editions' home pages on top, drawn over more than one query interval: no command is started meanwhile.
// (Runs before PowerStateComesFromItsOwnThread, which starts the thread that does query.)
TEST_F(HomeDisplay, DrawStartsNoProcess) {
  for (int edition = 0; edition < 2; edition++) {
    SCOPED_TRACE(edition == 0 ? "PRO home" : "CORE home");
    Listener* home = edition == 0 ? static_cast<Listener*>(new Home(System::appNode(), nullptr, pro->preset, pro->tuner,
                                                                    pro->tempo, pro->assign, pro->router))
                                  : new PlenxCoreDrawers::Home(System::appNode(), nullptr, pro->preset, pro->tuner,
                                                               pro->assign, pro->router);
    const std::string before = commandsLog();
    int drawn = 0;
    for (int beat = 0; beat < 3; beat++) {
      display_beat();
      drawn += lvqv::rendered_of("label").empty() ? 0 : 1;
      std::this_thread::sleep_for(std::chrono::microseconds(PowerMonitor::kIntervalUs / 2 + 1000));
    }
    EXPECT_EQ(drawn, 3);
    EXPECT_EQ(commandsLog(), before) << "commands started while the home page drew";
    EventDispatcher::removeListener(home);
  }
}

// The home page shows the low-power screen from what the thread last read, and leaves it when power is back.
TEST_F(HomeDisplay, PowerStateComesFromItsOwnThread) {
  writeThrottled("0x5");
  ASSERT_TRUE(PowerMonitor::start());
  auto lowPowerShown = [] {
    display_beat();
    for (const auto& r : lvqv::rendered_of("label"))
      if (r.text == "Low Power") return true;
    return false;
  };
  EXPECT_TRUE(qvtest::wait_until(lowPowerShown, std::chrono::seconds(30), std::chrono::milliseconds(20)));
  EXPECT_NE(commandsLog().find("vcgencmd get_throttled"), std::string::npos);
  writeThrottled("0x0");
  EXPECT_TRUE(
      qvtest::wait_until([&] { return !lowPowerShown(); }, std::chrono::seconds(30), std::chrono::milliseconds(20)));
  PowerMonitor::stop();
}

}  // namespace

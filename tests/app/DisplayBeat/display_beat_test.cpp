// The display thread's beat on the whole PRO edition, stepped through the "systemTasks" pass as the unit runs it
// (the LCD's own flush and clear as the display): pages closed between their draw and the display's render. A
// page that hands the graphics layer memory of its own (the equaliser editor's curve points and fill canvas) must
// never have it read after the page is deleted; under AddressSanitizer such a read ends the test with a report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/PlenxPro.h"
#include "audio/AudioRouter.h"
#include "lv_qv.h"
#include "lvgl.h"
#include "tests/app/EditionHarness.h"
#include "tests/app/PagesHarness.h"
#include "ui/LCD.h"
#include "ui/pages/DrawerParametricEq.h"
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
    while (EventDispatcher::elements() > 3) {
      EventDispatcher::addEvent(EVENT_CLOSE);
      edpages::pump();
    }
    lv_init();
    lv_display_set_resolution(lv_display_get_default(), 320, 170);
    DisplayPort::setBackend(&lcd);
  }
  void TearDown() override { DisplayPort::setBackend(nullptr); }

  const DisplayPort::Backend lcd{&LCD::flush, &LCD::clear};
  PlenxPro* pro = nullptr;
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

}  // namespace

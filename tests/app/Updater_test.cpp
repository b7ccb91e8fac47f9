// The recovery-mode update pages: the screen they draw, the events they take, the board they bring up and the
// identity texts both editions write into the system folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "app/EditionIdentity.h"
#include "app/PlenxCoreUpdater.h"
#include "app/PlenxProUpdater.h"
#include "app/Update/Update.h"
#include "app/UpdateHooks.h"
#include "lv_qv.h"
#include "lvgl.h"
#include "porting/host/port_host.h"
#include "tests/app/RecoveryMode.h"
#include "tests/support/TestSupport.h"
#include "zuro/Control.h"
#include "zuro/Event.h"
#include "zuro/NodeItem.h"
#include "zuro/System.h"

namespace {

// Runs the update pages against the real node tree, event stack and launcher state, all shared by
// the whole process. SetUp() clears the controls, listeners and launcher role for each test, but
// System is initialized once, so node values written by one test are still there in the next. A
// test picks recovery mode itself, before it builds a page.
class Updater : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    Control::resetForTest();
    EventDispatcher::reset();
    Update::reset();
    if (!System::initialized) {
      // With APP_CALLED set, a launcher decision taken during start-up selects the normal role, so
      // no child is run and recovery is not entered.
      setenv("APP_CALLED", "1", 1);
      install_launcher_hook();
      System::initialize();
    }
    // Start-up needed the variable, the tests must not inherit it: each begins with no role
    // decided.
    unsetenv("APP_CALLED");
    Update::reset();
  }
  void TearDown() override {
    // Pages are created with new and never deleted by the tests; they stay on the listener stack
    // until reset() deletes them.
    EventDispatcher::reset();
    Update::reset();
    unsetenv("APP_CALLED");
  }
  static std::string value(const char* path) {
    // The cast of a null pointer is null too, so an absent path and a node of another type both
    // give "<missing>", which no check expects.
    auto* item = dynamic_cast<NodeItem*>(System::rootNode()->pathToNode(path));
    return item != nullptr ? item->getValue() : "<missing>";
  }
};

// A page on top that takes nothing.
struct GlassPage : Listener {
  bool draw() override { return false; }
  bool onEvent(int) override { return false; }
};

TEST_F(Updater, DrawsTheUpdateScreen) {
  enter_recovery_mode();
  auto* page = new PlenxProUpdater(System::appNode(), System::rootNode());
  lv_init();
  lv_obj_clean(lv_screen_active());
  // The theme set here is the light one (dark flag false), so the dark colours checked below have
  // to come from draw().
  lv_display_set_theme(lv_display_get_default(),
                       lv_theme_default_init(lv_display_get_default(), lv_palette_main(LV_PALETTE_BLUE),
                                             lv_palette_main(LV_PALETTE_RED), false, &lv_font_montserrat_14));
  EXPECT_TRUE(page->draw());
  // Marks the whole screen as dirty, so that the timer handler has something to render before the
  // labels are read back.
  lv_obj_invalidate(lv_screen_active());
  lv_timer_handler();

  auto labels = lvqv::rendered_of("label");
  // Stops the test on a wrong count, because the loop below indexes two labels.
  ASSERT_EQ(labels.size(), 2u);
  // LVGL areas include their last pixel: {0, 40, 319, 90} is 320 wide and 51 high, {78, 129, 312,
  // 157} is 235 by 29.
  struct Expected {
    const char* text;
    lv_area_t rect;
    const lv_font_t* font;
    lv_text_align_t align;
  } expected[] = {{"Update Mode", {0, 40, 319, 90}, &lv_font_montserrat_40, LV_TEXT_ALIGN_CENTER},
                  {"press BROWSE for settings", {78, 129, 312, 157}, &lv_font_montserrat_16, LV_TEXT_ALIGN_AUTO}};
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(expected[i].text);
    EXPECT_EQ(labels[i].text, expected[i].text);
    EXPECT_EQ(labels[i].rect.x1, expected[i].rect.x1);
    EXPECT_EQ(labels[i].rect.y1, expected[i].rect.y1);
    EXPECT_EQ(labels[i].rect.x2, expected[i].rect.x2);
    EXPECT_EQ(labels[i].rect.y2, expected[i].rect.y2);
    EXPECT_EQ(labels[i].font, expected[i].font);
    EXPECT_EQ(lv_label_get_long_mode(labels[i].obj), LV_LABEL_LONG_MODE_DOTS);
    EXPECT_EQ(lv_obj_get_style_text_align(labels[i].obj, LV_PART_MAIN), expected[i].align);
    // The mask drops the alpha byte that lv_color_to_u32() fills in, leaving the RGB value to
    // compare.
    EXPECT_EQ(lv_color_to_u32(labels[i].text_color) & 0xFFFFFF, 0xFFFFFFu);  // dark theme, no colour of its own
  }
  auto screens = lvqv::rendered_of("screen");
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(lv_color_to_u32(screens[0].bg_color) & 0xFFFFFF, 0x15171Au);
  // The active screen is global to LVGL, so the labels are removed for whatever draws next.
  lv_obj_clean(lv_screen_active());
}

// The one code the page takes, EVENT_ENC1_RELEASE, is absent from this list. The release after a
// long press has its own code and must not open the menu; a stack still one deep shows that
// nothing was opened.
TEST_F(Updater, OnlyTheBrowseClickIsTaken) {
  enter_recovery_mode();
  auto* page = new PlenxProUpdater(System::appNode(), System::rootNode());
  for (int code : {EVENT_ENC1_NEXT, EVENT_ENC1_PREV, EVENT_ENC1_PRESS, EVENT_ENC1_LONG, EVENT_ENC1_LONG_RELEASE,
                   EVENT_ENC2_RELEASE, EVENT_FS1_PRESS, EVENT_FS1_RELEASE, EVENT_IDLE, EVENT_TICK, EVENT_FS12}) {
    EXPECT_FALSE(page->onEvent(code)) << code;
  }
  EXPECT_EQ(EventDispatcher::elements(), 1);
}

TEST_F(Updater, BrowseClickOpensTheSystemMenuWhichThenTakesTheClicks) {
  enter_recovery_mode();
  new PlenxCoreUpdater(System::appNode(), System::rootNode());
  // The click goes through the queue, not straight to onEvent(), so the dispatcher decides who
  // receives it: first the page, and after the menu has opened, the menu.
  EventDispatcher::addEvent(EVENT_ENC1_RELEASE);
  EventDispatcher::dispatch();
  ASSERT_EQ(EventDispatcher::elements(), 2);
  // Encoder 2 closes the menu: the update page is on top again.
  EventDispatcher::addEvent(EVENT_ENC2_RELEASE);
  EventDispatcher::dispatch();
  EXPECT_EQ(EventDispatcher::elements(), 1);
}

TEST_F(Updater, BrowseClickBelowAnotherPageOpensNothingAndIsTaken) {
  enter_recovery_mode();
  auto* page = new PlenxProUpdater(System::appNode(), System::rootNode());
  auto* glass = new GlassPage();
  // Called directly, so the page gets the click although it is not on top. It reports the click as
  // taken but opens nothing: the two elements are the page and the glass.
  EXPECT_TRUE(page->onEvent(EVENT_ENC1_RELEASE));
  EXPECT_EQ(EventDispatcher::elements(), 2);
  EventDispatcher::removeListener(glass);
  EXPECT_TRUE(EventDispatcher::hasFocus(page));
  EXPECT_TRUE(page->onEvent(EVENT_ENC1_RELEASE));
  // Two again, but now the page and the menu, since the glass is gone and the page had the focus.
  EXPECT_EQ(EventDispatcher::elements(), 2);
}

TEST_F(Updater, ProPageBringsUpThePedalBoardAndProIdentity) {
  enter_recovery_mode();
  auto* pro = new PlenxProUpdater(System::appNode(), System::rootNode());
  // Building the page is enough to bring up the board: the global pointer already refers to the
  // page's own board.
  EXPECT_EQ(Board::board, pro->board);
  EXPECT_EQ(value("root\\sys\\_name"), "Quintarvello PRO");
  EXPECT_EQ(value("root\\sys\\_ver"), "Update Mode");
  EXPECT_NE(Control::getSource("ctrl"), nullptr);  // the PRO board's pedal source
  // rfind() with position 0 can match at the very start only, so this is a prefix test: RECOVERY=1
  // has to be the first line.
  EXPECT_EQ(data.read("sim/sudo/0.stdin").rfind("RECOVERY=1\n", 0), 0u);
}

TEST_F(Updater, CorePageBringsUpTheCoreBoardAndCoreIdentity) {
  enter_recovery_mode();
  auto* core = new PlenxCoreUpdater(System::appNode(), System::rootNode());
  EXPECT_EQ(Board::board, core->board);
  EXPECT_EQ(value("root\\sys\\_name"), "Quintarvello CORE");
  EXPECT_EQ(value("root\\sys\\_ver"), "Update Mode");
  // Relies on Control::resetForTest() in SetUp(): a source registered by a PRO page in an earlier
  // test would otherwise still be found.
  EXPECT_EQ(Control::getSource("ctrl"), nullptr);
  EXPECT_EQ(data.read("sim/sudo/0.stdin").rfind("RECOVERY=1\n", 0), 0u);
}

// The name follows the edition alone; the version follows the edition only outside recovery, where
// both editions show "Update Mode" instead.
TEST_F(Updater, IdentityOfBothEditions) {
  struct Case {
    bool pro, recovery;
    const char* name;
    const char* version;
  } cases[] = {{true, false, "Quintarvello PRO", "2.2.6"},
               {false, false, "Quintarvello CORE", "1.0.4"},
               {true, true, "Quintarvello PRO", "Update Mode"},
               {false, true, "Quintarvello CORE", "Update Mode"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + c.version);
    // Drops the recovery role of the case before, so the cases do not depend on their order. The
    // nodes are not cleared; each case overwrites the same ones.
    Update::reset();
    if (c.recovery) enter_recovery_mode();
    write_edition_identity(c.pro);
    EXPECT_EQ(value("root\\sys\\_name"), c.name);
    EXPECT_EQ(value("root\\sys\\_author"), "MELDRIX Audio Systems");
    EXPECT_EQ(value("root\\sys\\_ver"), c.version);
    EXPECT_EQ(value("root\\sys\\_logo"), "");
  }
}

}  // namespace

// What a player of the PRO edition meets on the home page: holding footswitch 3 for the tuner never jumps to a
// preset chosen long before, and "Save as..." on a full preset list says so and keeps the selection and edits.
#include <gtest/gtest.h>

#include <string>

#include "app/EditionPages.h"
#include "app/Effects/Tempo.h"
#include "app/Effects/Tuner.h"
#include "app/PlenxPro.h"
#include "tests/app/EditionHarness.h"
#include "tests/app/PagesHarness.h"
#include "ui/menus/DrawerKeyboard.h"
#include "ui/pages/PageParts.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/System.h"

namespace {

using edpages::send;

class ProPlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    pro = edtest::edition<PlenxPro>();
    keeper.take();
    edpages::fresh_start_pages([this] { make_pro_pages(pro, System::appNode()); });
    for (int i = 0; i < 9; i++) pro->presets->setElementAt(i, "p" + std::to_string(i), nullptr);
    pro->preset->setValue("p0");
    pro->tuner->getOnOff()->setValue("OFF");
    pro->tempo->manualReset();
    edpages::ticks(45);
  }
  void TearDown() override {
    for (int i = 0; i < pro->presets->getElementCount(); i++) pro->presets->deleteAt(i);
    pro->tuner->getOnOff()->setValue("OFF");
    pro->tempo->manualReset();
    edpages::ticks(45);
    keeper.putBack();
  }
  int index() { return pro->preset->getIndex(); }
  // Holds footswitch 3: press, long press; then lets go and ends tuning.
  void holdFs3() { send({EVENT_FS3_PRESS, EVENT_FS3_LONG}); }
  void letGoFs3() {
    send({EVENT_FS3_LONG_RELEASE, EVENT_FS3_RELEASE});
    pro->tuner->getOnOff()->setValue("OFF");
    pro->tempo->manualReset();
  }

  PlenxPro* pro = nullptr;
  edtest::UnitKeeper keeper;
};

TEST_F(ProPlayer, HoldingFs3ReturnsOnlyToWhereItsOwnPressCameFrom) {
  // An earlier hold from 01B: the press went to 01C, the long press back to 01B.
  pro->preset->setByIndex(1);
  holdFs3();
  ASSERT_EQ(index(), 1);
  letGoFs3();
  // What the player chose since, then a hold on the slot now selected (a tap press): the preset stays.
  const struct {
    const char* what;
    int chosen;
  } cases[] = {{"BROWSE or the protocol to 02C", 5}, {"the protocol to 01C", 2}, {"the protocol to 03C", 8}};
  for (const auto& c : cases) {
    pro->preset->setByIndex(c.chosen);
    holdFs3();
    EXPECT_EQ(index(), c.chosen) << c.what;
    EXPECT_TRUE(pro->tuner->getOnOff()->isValue("ON")) << c.what;
    letGoFs3();
  }
}

TEST_F(ProPlayer, AChangeBetweenThePressAndTheLongPressIsKept) {
  pro->preset->setByIndex(0);
  send({EVENT_FS3_PRESS});
  ASSERT_EQ(index(), 2);
  pro->preset->setByIndex(4);  // the protocol, while the footswitch is held
  send({EVENT_FS3_LONG});
  EXPECT_EQ(index(), 4);
  EXPECT_TRUE(pro->tuner->getOnOff()->isValue("ON"));
  letGoFs3();
}

TEST_F(ProPlayer, APressWhileABankIsPendingRemembersNothing) {
  pro->preset->setByIndex(0);
  send({EVENT_FS2_PRESS, EVENT_FS2_RELEASE});  // 01B, remembering 01A
  ASSERT_EQ(index(), 1);
  send({EVENT_FS23});  // bank 02 pending
  holdFs3();           // the press does nothing while the bank is pending
  EXPECT_EQ(index(), 1) << "not back to 01A";
  letGoFs3();
}

// "Save as..." with a new name: key 1 ("a") appended to the current name and accepted; then a redraw of what the
// save shows, answered with a click. The screen keeps what that redraw built.
void saveAsWithAnA() {
  lv_obj_clean(lv_screen_active());
  edpages::queue({EVENT_ENC3_LONG, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  for (int k = 1; k < DrawerKeyboard::kLetterOk; k++) edpages::queue({EVENT_ENC1_NEXT});
  edpages::queue({EVENT_ENC1_RELEASE, EVENT_REDRAW, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  edpages::pump();
  lv_obj_invalidate(lv_screen_active());
  lv_timer_handler();
}

TEST_F(ProPlayer, SaveAsOnAFullListSaysSoAndKeepsSelectionAndEdits) {
  for (int i = 9; i < pro->presets->getElementCount(); i++)
    pro->presets->setElementAt(i, "p" + std::to_string(i), nullptr);
  pro->preset->setValue("p0");
  Node* gain = edtest::node("root\\app\\amp\\gain");
  ASSERT_NE(gain, nullptr);
  gain->edit(true);
  gain->edit(true);
  const std::string edited = gain->toString();
  ASSERT_TRUE(pro->preset->isEdited());
  saveAsWithAnA();
  EXPECT_TRUE(edpages::shows(pages::kPresetListFull)) << edpages::all_texts();
  EXPECT_EQ(EventDispatcher::elements(), 3) << "the popup has closed";
  EXPECT_EQ(pro->preset->getValue(), "p0");
  EXPECT_EQ(index(), 0);
  EXPECT_TRUE(pro->preset->isEdited()) << "the next preset step still asks";
  EXPECT_EQ(gain->toString(), edited);
  EXPECT_LT(pro->presets->indexOf("p0a"), 0);
  gain->reset();
}

TEST_F(ProPlayer, SaveAsWithRoomStoresAndSelectsTheNewPreset) {
  Node* gain = edtest::node("root\\app\\amp\\gain");
  ASSERT_NE(gain, nullptr);
  gain->edit(true);
  const std::string edited = gain->toString();
  edpages::queue({EVENT_ENC3_LONG, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  for (int k = 1; k < DrawerKeyboard::kLetterOk; k++) edpages::queue({EVENT_ENC1_NEXT});
  edpages::queue({EVENT_ENC1_RELEASE});
  edpages::pump();
  EXPECT_EQ(EventDispatcher::elements(), 3);
  EXPECT_EQ(pro->preset->getValue(), "p0a");
  EXPECT_EQ(index(), 9) << "the first empty slot";
  EXPECT_FALSE(pro->preset->isEdited());
  EXPECT_EQ(gain->toString(), edited);
  gain->reset();
}

}  // namespace

// The PRO edition's pages on the whole edition: the stack at start, the home page's gestures (footswitches and
// pending banks, tap tempo, tuner long press, knobs, assign overlays, BROWSE), the chain editor's cursor, drag and
// assignments, the block picker, and what the pages draw.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/EditionPages.h"
#include "app/Effects/Tempo.h"
#include "app/Effects/Tuner.h"
#include "app/PlenxPro.h"
#include "audio/AudioRouter.h"
#include "tests/app/EditionHarness.h"
#include "tests/app/PagesHarness.h"
#include "ui/pages/Chain.h"
#include "ui/pages/DrawerBlock.h"
#include "ui/pages/DrawerParametricEq.h"
#include "ui/pages/DrawerTempo.h"
#include "ui/pages/DrawerTuner.h"
#include "ui/pages/Home.h"
#include "ui/pages/Picker.h"
#include "ui/ui_fonts.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeList.h"
#include "zuro/System.h"

namespace {

using edpages::redraw;
using edpages::send;
using edpages::shows;
using edpages::ticks;

class ProPages : public ::testing::Test {
 protected:
  void SetUp() override {
    pro = edtest::edition<PlenxPro>();
    keeper.take();
    // Every test starts from the three pages of the start as the edition builds them: what a test left open is
    // closed and the home page's own state (remembered position, overlays) does not carry into the next test.
    edpages::fresh_start_pages([this] { make_pro_pages(pro, System::appNode()); });
    for (int i = 0; i < 9; i++) pro->presets->setElementAt(i, "p" + std::to_string(i), nullptr);
    pro->preset->setValue("p0");
    pro->tuner->getOnOff()->setValue("OFF");
    pro->tempo->manualReset();
    ticks(45);  // every overlay and pending bank times out
    pro->router->loadDefaultChain();
  }
  void TearDown() override {
    for (int i = 0; i < 9; i++) pro->presets->deleteAt(i);
    keeper.putBack();
  }

  int index() { return pro->preset->getIndex(); }
  // The big position label of the home page ("01A"; a pending bank shows its number and a blinking dash).
  std::string bigLabel() {
    redraw();
    for (const auto& r : lvqv::rendered_of("label")) {
      if (r.font == &ui_font_arzet_light102) return r.text;
    }
    return "";
  }

  PlenxPro* pro = nullptr;
  edtest::UnitKeeper keeper;
};

TEST_F(ProPages, StackAtStartIsHomeTempoTuner) {
  EXPECT_EQ(EventDispatcher::elements(), 3);
  // With the tuner off and no tap sequence the overlays draw nothing: the home page shows the preset.
  redraw();
  EXPECT_TRUE(shows("p0")) << edpages::all_texts();
  EXPECT_TRUE(shows("01A")) << edpages::all_texts();
  EXPECT_FALSE(shows("Tuner"));
  EXPECT_FALSE(shows("TAP Tempo"));
}

// Footswitch presses select slot n of the current bank and remember the position they left.
TEST_F(ProPages, FootswitchPressesSelectInTheBank) {
  const struct {
    int start;
    int event;
    int expected;
  } cases[] = {
      {0, EVENT_FS2_PRESS, 1}, {0, EVENT_FS3_PRESS, 2}, {4, EVENT_FS1_PRESS, 3},
      {4, EVENT_FS3_PRESS, 5}, {8, EVENT_FS1_PRESS, 6}, {6, EVENT_FS2_PRESS, 7},
  };
  for (const auto& c : cases) {
    pro->preset->setByIndex(c.start);
    send({c.event});
    EXPECT_EQ(index(), c.expected) << "from " << c.start << " event " << c.event;
    EXPECT_FALSE(pro->tempo->isTapRunning()) << "from " << c.start;
  }
  // On the selected slot the press is a tap, not a reselection.
  pro->preset->setByIndex(4);
  send({EVENT_FS2_PRESS});
  EXPECT_EQ(index(), 4);
  EXPECT_TRUE(pro->tempo->isTapRunning());
}

TEST_F(ProPages, PendingBankChosenByPairsAppliedByRelease) {
  send({EVENT_FS23});
  EXPECT_EQ(index(), 0) << "a pair does not change the sound";
  EXPECT_EQ(bigLabel().substr(0, 2), "02");
  send({EVENT_FS23, EVENT_FS23});  // the last non-empty preset is in bank 2 (03)
  EXPECT_EQ(bigLabel().substr(0, 2), "03");
  send({EVENT_FS12});
  EXPECT_EQ(bigLabel().substr(0, 2), "02");
  send({EVENT_FS3_RELEASE});
  EXPECT_EQ(index(), 5);
  EXPECT_EQ(bigLabel(), "02C");

  // Bank 0 stays the lowest.
  pro->preset->setByIndex(1);
  send({EVENT_FS12, EVENT_FS12});
  EXPECT_EQ(bigLabel().substr(0, 2), "01");
  // An empty slot leaves the bank pending; the time-out drops it after 40 to 41 ticks.
  pro->presets->deleteAt(2);
  send({EVENT_FS3_RELEASE});
  EXPECT_EQ(index(), 1);
  EXPECT_EQ(bigLabel().substr(0, 2), "01");
  ticks(39);
  EXPECT_NE(bigLabel(), "01B") << "still pending";
  ticks(2);
  EXPECT_EQ(bigLabel(), "01B");
}

TEST_F(ProPages, TapTempoFromTheFootswitchOfTheSelectedSlot) {
  // Five taps on the selected slot start the tempo page; the BROWSE encoder then nudges the tempo.
  for (int i = 0; i < 4; i++) send({EVENT_FS1_PRESS});
  redraw();
  EXPECT_FALSE(shows("TAP Tempo")) << "four taps: nothing drawn yet";
  const float before = pro->tempo->getTempoNode()->getValue();
  send({EVENT_ENC1_NEXT});
  EXPECT_NEAR(pro->tempo->getTempoNode()->getValue(), before + 0.1f, 1e-3f) << "from the second tap on";
  send({EVENT_FS1_PRESS});
  EXPECT_TRUE(pro->tempo->manualStatus());
  redraw();
  EXPECT_TRUE(shows("TAP Tempo")) << edpages::all_texts();
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(pro->tempo->getTempoNode()->getValue()));
  EXPECT_TRUE(shows(text)) << edpages::all_texts();

  // While the tap runs the pairs and releases do nothing and the ticks stay with the tempo page.
  send({EVENT_FS23, EVENT_FS2_RELEASE});
  EXPECT_EQ(index(), 0);
  // The sequence ends 20 ticks after the last tap or nudge.
  ticks(19);
  EXPECT_TRUE(pro->tempo->isTapRunning());
  ticks(1);
  EXPECT_FALSE(pro->tempo->isTapRunning());
  redraw();
  EXPECT_FALSE(shows("TAP Tempo"));
}

TEST_F(ProPages, TempoNudgeStopsAtTheRange) {
  pro->tempo->setTempo(30.0f);
  send({EVENT_FS1_PRESS, EVENT_FS1_PRESS});
  send({EVENT_ENC1_PREV});
  EXPECT_FLOAT_EQ(pro->tempo->getTempoNode()->getValue(), 30.0f);
  pro->tempo->manualReset();
  pro->tempo->setTempo(120.0f);
}

TEST_F(ProPages, TunerLongPressAndTunerPage) {
  // Holding footswitch 3 on 01B: the press selects 01C, the long press goes back to 01B and starts the tuner.
  pro->preset->setByIndex(1);
  send({EVENT_FS3_PRESS});
  EXPECT_EQ(index(), 2);
  send({EVENT_FS3_LONG});
  EXPECT_EQ(index(), 1);
  EXPECT_TRUE(pro->tuner->getOnOff()->isValue("ON"));
  redraw();
  EXPECT_TRUE(shows("Tuner")) << edpages::all_texts();
  EXPECT_TRUE(shows("---.- Hz"));
  EXPECT_TRUE(shows("---.- dB"));
  EXPECT_EQ(lvqv::rendered_of("bar").size(), 0u) << "no pitch: no cents bar";
  EXPECT_EQ(lvqv::rendered_of("scale").size(), 1u);

  // The long release is swallowed; BROWSE sets the reference; a press is swallowed, its release ends tuning.
  send({EVENT_FS3_LONG_RELEASE});
  const std::string ref = pro->tuner->getRefNode()->toString();
  send({EVENT_ENC1_NEXT});
  EXPECT_NE(pro->tuner->getRefNode()->toString(), ref);
  send({EVENT_ENC1_PREV});
  send({EVENT_FS2_PRESS});
  EXPECT_EQ(index(), 1) << "swallowed while tuning";
  EXPECT_TRUE(pro->tuner->getOnOff()->isValue("ON"));
  send({EVENT_FS2_RELEASE});
  EXPECT_TRUE(pro->tuner->getOnOff()->isValue("OFF"));
}

TEST_F(ProPages, TunerLongPressWithNothingRememberedKeepsThePreset) {
  // The press on the selected slot was a tap: no position remembered, the preset stays where it is.
  pro->preset->setByIndex(2);
  send({EVENT_FS3_PRESS, EVENT_FS3_LONG});
  EXPECT_EQ(index(), 2);
  EXPECT_TRUE(pro->tuner->getOnOff()->isValue("ON"));
  send({EVENT_FS3_LONG_RELEASE, EVENT_FS3_RELEASE});
  EXPECT_TRUE(pro->tuner->getOnOff()->isValue("OFF"));
}

TEST_F(ProPages, KnobsEditAndShowTheValueOverlay) {
  redraw();
  EXPECT_TRUE(shows("Low")) << edpages::all_texts();
  send({EVENT_ENC2_NEXT});
  redraw();
  EXPECT_TRUE(shows("Low")) << "the overlay names the parameter";
  EXPECT_FALSE(shows("01A")) << "the overlay replaces the page";
  ticks(6);
  redraw();
  EXPECT_TRUE(shows("01A"));
  // The volume with the BROWSE button up.
  const float vol = pro->vol->getValue();
  send({EVENT_ENC1_NEXT});
  EXPECT_GT(pro->vol->getValue(), vol);
  redraw();
  EXPECT_TRUE(shows("Volume")) << edpages::all_texts();
  send({EVENT_ENC1_PREV});
  pro->vol->setValue(vol);
}

TEST_F(ProPages, AssignOverlayEditsTheAssignedBlock) {
  // Knob 2's assign item names 0_5, the drive.
  send({EVENT_ENC3_RELEASE});
  redraw();
  EXPECT_TRUE(shows(pro->router->getBlockAt(0, 5)->getDisplayName())) << edpages::all_texts();
  // Knob k steps the block's quick-access parameter k: the first float among them here.
  const std::vector<Node*> fast = ChainRow::getFastNodes(pro->router->getBlockAt(0, 5));
  int k = 0;
  while (k < 4 && k < static_cast<int>(fast.size()) && std::string(fast[k]->getType()) != "float") k++;
  ASSERT_LT(k, static_cast<int>(fast.size()));
  ASSERT_LT(k, 4);
  const int next[4] = {EVENT_ENC2_NEXT, EVENT_ENC3_NEXT, EVENT_ENC4_NEXT, EVENT_ENC5_NEXT};
  auto* param = static_cast<NodeFloat*>(fast[k]);
  const float before = param->getValue();
  send({next[k]});
  EXPECT_GT(param->getValue(), before);
  send({next[k] + 1});
  EXPECT_NEAR(param->getValue(), before, 1e-4f);
  ticks(40);
  redraw();
  EXPECT_TRUE(shows("in")) << "the meters are back after 40 ticks";
}

TEST_F(ProPages, BrowseHeldStepsPresetsAndReleaseOpensChainEditor) {
  send({EVENT_ENC1_PRESS, EVENT_ENC1_NEXT});
  EXPECT_EQ(index(), 1);
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 3) << "a release after a turn does not open the chain editor";
  send({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 4);
  redraw();
  EXPECT_TRUE(shows("Preset")) << edpages::all_texts();
  EXPECT_TRUE(shows("01B"));
  // Footswitches still reach the home page under the chain editor.
  send({EVENT_FS3_PRESS});
  EXPECT_EQ(index(), 2);
  send({EVENT_ENC2_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 3);
}

// The chain editor on its own (constructed as the home page does).
class ProChain : public ProPages {
 protected:
  void SetUp() override {
    ProPages::SetUp();
    chain = new Chain(System::appNode(), nullptr, pro->preset, pro->level, pro->vol, pro->assign, pro->router);
    // The page stack holds its pages for the rest of the program; a test's stack is emptied before the next test,
    // so the page is kept reachable here, as the edition keeps its own.
    static auto* held = new std::vector<Chain*>();
    held->push_back(chain);
  }
  Chain* chain = nullptr;
};

TEST_F(ProChain, CursorBoundsAndScroll) {
  EXPECT_EQ(chain->getCursor(), -1);
  send({EVENT_ENC1_PREV});
  EXPECT_EQ(chain->getCursor(), -1);
  send({EVENT_ENC1_NEXT});
  EXPECT_EQ(chain->getCursor(), 0);
  EXPECT_EQ(chain->scrollX(), 0);
  for (int i = 0; i < 20; i++) send({EVENT_ENC1_NEXT});
  EXPECT_EQ(chain->getCursor(), 13) << "no wrap";
  EXPECT_EQ(chain->scrollX(), 540);
  send({EVENT_ENC1_PREV});
  EXPECT_EQ(chain->scrollX(), 60 * 12 - 12 * 4 * 60 / 13);
}

TEST_F(ProChain, DragPastFixedCellsAndBack) {
  // Drive in column 5; the amp in column 6 is fixed: one step right puts the drive in 7 and the ir in 5.
  for (int i = 0; i < 6; i++) send({EVENT_ENC1_NEXT});
  ASSERT_EQ(chain->getCursor(), 5);
  const auto before = edtest::grid_blocks(pro->router);
  send({EVENT_ENC1_PRESS, EVENT_ENC1_NEXT});
  auto after = edtest::grid_blocks(pro->router);
  EXPECT_EQ(after[7], before[5]);
  EXPECT_EQ(after[5], before[7]);
  EXPECT_EQ(after[6], before[6]);
  EXPECT_EQ(chain->getCursor(), 7);
  send({EVENT_ENC1_PREV});
  EXPECT_EQ(edtest::grid_blocks(pro->router), before);
  EXPECT_EQ(chain->getCursor(), 5);
  // The release after a drag does not open an editor.
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 4);
  // A fixed block cannot be lifted: its press and turn move the cursor instead.
  send({EVENT_ENC1_NEXT, EVENT_ENC1_PRESS});
  EXPECT_FALSE(chain->isLifted());
  send({EVENT_ENC1_LONG_RELEASE});
}

TEST_F(ProChain, LongPressSwitchesAndKnobLongPressAssigns) {
  for (int i = 0; i < 4; i++) send({EVENT_ENC1_NEXT});
  ASSERT_EQ(chain->getCursor(), 3);
  Node* status = ChainRow::getStatusNode(chain->getSelectedBlock());
  ASSERT_NE(status, nullptr);
  const std::string was = status->toString();
  send({EVENT_ENC1_PRESS, EVENT_ENC1_LONG, EVENT_ENC1_LONG_RELEASE});
  EXPECT_NE(status->toString(), was);
  send({EVENT_ENC1_PRESS, EVENT_ENC1_LONG, EVENT_ENC1_LONG_RELEASE});
  EXPECT_EQ(status->toString(), was);

  pro->assign[0]->setValue("0_3");
  send({EVENT_ENC3_LONG});
  EXPECT_EQ(pro->assign[1]->getValue(), "0_3");
  EXPECT_EQ(pro->assign[0]->getValue(), "") << "a cell is assigned to one knob";
  redraw();
  EXPECT_TRUE(shows("2")) << edpages::all_texts();
  pro->assign[0]->setValue("0_2");
  pro->assign[1]->setValue("0_5");
}

TEST_F(ProChain, ReleaseOpensPickerBlockEditorAndEqEditor) {
  // Column 9 is empty in the default chain: the picker.
  for (int i = 0; i < 10; i++) send({EVENT_ENC1_NEXT});
  send({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 5);
  redraw();
  EXPECT_TRUE(shows("Choose effect")) << edpages::all_texts();
  send({EVENT_ENC2_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 4);

  // Place the parametric equaliser and open it: the EQ graph.
  auto* eq = dynamic_cast<NodeBlock*>(edtest::node("root\\app\\parametric_eq"));
  ASSERT_NE(eq, nullptr);
  pro->router->setBlockAt(eq, 0, 9);
  send({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 5);
  redraw();
  EXPECT_TRUE(shows("B1")) << edpages::all_texts();
  EXPECT_TRUE(shows("Freq"));
  send({EVENT_ENC2_RELEASE});
  // Any other block: the block editor with its trash row.
  send({EVENT_ENC1_PREV, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 5);
  redraw();
  EXPECT_TRUE(shows(pro->router->getBlockAt(0, 8)->getDisplayName())) << edpages::all_texts();
  EXPECT_TRUE(shows(LV_SYMBOL_TRASH));
  send({EVENT_ENC2_RELEASE});
}

TEST_F(ProChain, PickerRefusedBlockKeepsThePageAndSaysSo) {
  auto* picker = new Picker(pro->router, 0, 9);
  // Find a block entry (not a folder) and place its block elsewhere meanwhile, as the remote protocol could.
  int row = -1;
  for (int i = 0; i < picker->itemCount(); i++) {
    if (!picker->entryAt(i)->isCategory) row = i;
  }
  ASSERT_GE(row, 0);
  NodeBlock* taken = picker->entryAt(row)->block;
  pro->router->setBlockAt(taken, 0, 13);
  for (int i = 0; i < row; i++) send({EVENT_ENC1_NEXT});
  const int pages = EventDispatcher::elements();
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), pages) << "the picker stays open";
  EXPECT_EQ(pro->router->getBlockAt(0, 9), nullptr);
  EXPECT_FALSE(picker->getNotice().empty());
  redraw();
  EXPECT_TRUE(shows(picker->getNotice()));
  for (int i = 0; i < picker->itemCount(); i++) {
    const Picker::Entry* e = picker->entryAt(i);
    EXPECT_TRUE(e->isCategory || e->block != taken) << "the taken block is no longer offered";
  }
  send({EVENT_ENC2_RELEASE});
}

TEST_F(ProChain, PickerScrollsAndOpensCategories) {
  auto* picker = new Picker(pro->router, 0, 9);
  const int n = picker->itemCount();
  ASSERT_GT(n, 4);
  for (int i = 0; i < 4; i++) send({EVENT_ENC1_NEXT});
  EXPECT_EQ(picker->getCursor(), 4);
  EXPECT_EQ(picker->getFirst(), 1);
  for (int i = 0; i < 40; i++) send({EVENT_ENC1_NEXT});
  EXPECT_EQ(picker->getCursor(), n - 1);
  EXPECT_EQ(picker->getFirst(), n - 4);
  for (int i = 0; i < 40; i++) send({EVENT_ENC1_PREV});
  EXPECT_EQ(picker->getCursor(), -1) << "column 9 has a link row";
  EXPECT_EQ(picker->getFirst(), 0);
  const std::string link = pro->router->getLinkAt(0, 9);
  send({EVENT_ENC1_RELEASE});
  EXPECT_NE(pro->router->getLinkAt(0, 9), link);
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(pro->router->getLinkAt(0, 9), link);
  // The EQ folder: its blocks by display name; choosing one fills the cell and closes.
  send({EVENT_ENC1_NEXT});
  int eqRow = -1;
  for (int i = 0; i < n; i++) {
    if (picker->entryAt(i)->isCategory && picker->entryAt(i)->name == "EQ") eqRow = i;
  }
  ASSERT_GE(eqRow, 0);
  for (int i = 0; i < eqRow; i++) send({EVENT_ENC1_NEXT});
  send({EVENT_ENC1_RELEASE});
  EXPECT_FALSE(picker->isTopLevel());
  redraw();
  EXPECT_TRUE(shows("EQ"));
  EXPECT_TRUE(shows("Parametric EQ")) << edpages::all_texts();
  const int pages = EventDispatcher::elements();
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), pages - 1);
  EXPECT_NE(pro->router->getBlockAt(0, 9), nullptr);
}

TEST_F(ProChain, EqualiserEditorBandsAndReset) {
  auto* eq = dynamic_cast<NodeBlock*>(edtest::node("root\\app\\parametric_eq"));
  pro->router->setBlockAt(eq, 0, 9);
  auto* page = new DrawerParametricEq(eq, pro->router, 0, 9);
  for (int i = 0; i < 6; i++) send({EVENT_ENC1_NEXT});
  EXPECT_EQ(page->getBand(), 3) << "stops at the fourth band";
  for (int i = 0; i < 3; i++) send({EVENT_ENC1_PREV});
  EXPECT_EQ(page->getBand(), 0);
  send({EVENT_ENC1_PREV});
  EXPECT_EQ(page->getCursor(), -1) << "column 9 has a link";
  send({EVENT_ENC1_PREV});
  EXPECT_EQ(page->getCursor(), -2);
  send({EVENT_ENC1_NEXT, EVENT_ENC1_NEXT});
  EXPECT_EQ(page->getCursor(), 0);
  // A long press on encoder 4 resets band 2 while band 0 is selected.
  Node* q2 = edtest::node("root\\app\\parametric_eq\\eq_par\\q_2");
  ASSERT_NE(q2, nullptr);
  const std::string def = q2->toString();
  q2->edit(true);
  q2->edit(true);
  EXPECT_NE(q2->toString(), def);
  send({EVENT_ENC4_LONG});
  EXPECT_EQ(q2->toString(), def);
  send({EVENT_ENC2_RELEASE});
}

}  // namespace

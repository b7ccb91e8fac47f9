// The CORE edition's row of the save and discard prompts both editions share (tests/app/PagesPrompts.h; on the
// CORE home page knob 1 steps the presets), and what only CORE does: the quick save through the chain page, where
// knob 1's long press passes through to the home page; the parameter each knob turns on a chain cell (both knob
// pages) and on the home page's three slider pages; and the picker when every block is placed. The expected node of
// each knob is written out per block from the rules for quick-access parameters, not computed by the code under test.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/EditionPages.h"
#include "app/Effects/Tuner.h"
#include "app/PlenxCore.h"
#include "audio/AudioRouter.h"
#include "tests/app/EditionHarness.h"
#include "tests/app/PagesHarness.h"
#include "tests/app/PagesProbe.h"
#include "tests/app/PagesPrompts.h"
#include "ui/menus/DrawerList.h"
#include "ui/pages/CoreChain.h"
#include "ui/pages/PageParts.h"
#include "ui/pages/Picker.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/System.h"

namespace {

using edpages::redraw;
using edpages::send;
using edpages::shows;

#define OK EVENT_ENC1_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE

class CorePromptsKnobs : public ::testing::Test {
 protected:
  void SetUp() override {
    core = edtest::edition<PlenxCore>();
    keeper.take();
    // The two pages of the start, fresh for every test (see the PRO page tests).
    edpages::fresh_start_pages([this] { make_core_pages(core, System::appNode(), System::rootNode()); });
    for (int i = 0; i < kSlots; i++) core->presets->deleteAt(i);
    for (int i = 0; i < 3; i++) core->presets->setElementAt(i, "c" + std::to_string(i), nullptr);
    core->preset->setValue("c0");
    core->tuner->getOnOff()->setValue("OFF");
    core->onOff->setValue("ON");
    edtest::node_as<NodeEnum>("root\\settings\\misc\\fsw_mode")->setValue("A-B-C");
    edpages::ticks(45);
    gain = edtest::node_as<NodeFloat>("root\\app\\amp\\gain");
    ASSERT_NE(gain, nullptr);
    originalValue = gain->getValue();
    original = gain->toString();
  }
  void TearDown() override {
    gain->setValue(originalValue);
    for (int i = 0; i < kSlots; i++) core->presets->deleteAt(i);
    keeper.putBack();
  }

  std::string edit() {
    for (int i = 0; i < 3; i++) gain->edit(true);
    EXPECT_TRUE(core->preset->isEdited());
    return gain->toString();
  }
  std::string storedGain(int i) {
    core->preset->setByIndex(i);
    return gain->toString();
  }
  int index() { return core->preset->getIndex(); }
  void openChain() {
    send({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
    ASSERT_EQ(EventDispatcher::elements(), 3);
  }
  // One step of a knob (the other way when the parameter is at its end) changes exactly `expected` among every
  // value of the application; the value is put back afterwards.
  void expectTurnEdits(int next, const std::string& expected, const std::string& where) {
    edprobe::Restore keep(edtest::node(expected));
    const auto before = edprobe::values(System::appNode());
    send({next});
    auto after = edprobe::values(System::appNode());
    if (edprobe::changed(before, after).empty()) {
      send({next + 1});
      after = edprobe::values(System::appNode());
    }
    EXPECT_EQ(edprobe::changed(before, after), std::vector<std::string>{expected}) << where;
  }

  static constexpr int kSlots = 12;
  PlenxCore* core = nullptr;
  NodeFloat* gain = nullptr;
  float originalValue = 0;
  std::string original;
  edtest::UnitKeeper keeper;
};

// Knob 1's long press on the chain page is not the chain page's: the home page below asks "Overwrite changes?".
TEST_F(CorePromptsKnobs, OverwriteThroughTheChainPage) {
  const std::string edited = edit();
  openChain();
  edprobe::gesture_with_look({EVENT_ENC2_LONG}, {OK});
  EXPECT_TRUE(edprobe::read_dialog().shows("Overwrite changes?")) << edpages::all_texts();
  EXPECT_EQ(EventDispatcher::elements(), 3) << "the chain page stays open";
  EXPECT_FALSE(core->preset->isEdited());
  send({EVENT_ENC2_RELEASE});
  EXPECT_EQ(storedGain(1), original);
  EXPECT_EQ(storedGain(0), edited);
}

// The CORE cells and the parameters of knob 1 and knob 2 on knob page 0 and, after knob 2's click, page 1.
// "-": a model or impulse-response selector over an empty list, not checked.
TEST_F(CorePromptsKnobs, OnAChainCellTheKnobsTurnTheBlocksQuickParameters) {
  const struct {
    int column;
    const char* block;
    const char* page0[2];
    const char* page1[2];
  } cells[] = {
      {0, "gate", {"threshold", "attack"}, {"release", "hysteresis"}},
      {1, "drive", {"-", "gain"}, {"lvl", "low"}},
      {2, "amp", {"-", "gain"}, {"lvl", "low"}},
      {3, "ir", {"-", "lo_cut"}, {"hi_cut", "blend"}},
      {4, "reverb", {"mode", "decay"}, {"mix", "lvl"}},
  };
  openChain();
  send({EVENT_ENC1_NEXT});
  for (const auto& c : cells) {
    ASSERT_EQ(core->router->getBlockAt(0, c.column)->getName(), std::string(c.block));
    const std::string path = std::string("root\\app\\") + c.block + "\\";
    for (int k = 0; k < 2; k++) {
      if (std::string(c.page0[k]) != "-")
        expectTurnEdits(k == 0 ? EVENT_ENC2_NEXT : EVENT_ENC3_NEXT, path + c.page0[k], c.block);
    }
    send({EVENT_ENC3_RELEASE});
    for (int k = 0; k < 2; k++) expectTurnEdits(k == 0 ? EVENT_ENC2_NEXT : EVENT_ENC3_NEXT, path + c.page1[k], c.block);
    // The knob page stays when the cursor moves: back to page 0 for the next cell.
    send({EVENT_ENC3_RELEASE, EVENT_ENC1_NEXT});
  }
  send({EVENT_ENC2_RELEASE});
}

TEST_F(CorePromptsKnobs, OnTheHomePageTheKnobsTurnTheSlidersOfThePageShown) {
  // Main page: BROWSE the volume, knob 2 the amp's gain (knob 1 steps presets, tested with the discard prompt).
  expectTurnEdits(EVENT_ENC1_NEXT, "root\\app\\output\\vol", "main page, BROWSE");
  expectTurnEdits(EVENT_ENC3_NEXT, "root\\app\\amp\\gain", "main page, knob 2");
  send({EVENT_ENC3_RELEASE});
  expectTurnEdits(EVENT_ENC2_NEXT, "root\\app\\amp\\low", "page 1, knob 1");
  expectTurnEdits(EVENT_ENC1_NEXT, "root\\app\\amp\\mid", "page 1, BROWSE");
  expectTurnEdits(EVENT_ENC3_NEXT, "root\\app\\amp\\treble", "page 1, knob 2");
  send({EVENT_ENC3_RELEASE});
  expectTurnEdits(EVENT_ENC2_NEXT, "root\\app\\reverb\\mix", "page 2, knob 1");
  expectTurnEdits(EVENT_ENC1_NEXT, "root\\app\\reverb\\decay", "page 2, BROWSE");
  expectTurnEdits(EVENT_ENC3_NEXT, "root\\app\\gate\\threshold", "page 2, knob 2");
  send({EVENT_ENC2_RELEASE});
  EXPECT_EQ(index(), 0);
}

TEST_F(CorePromptsKnobs, PickerWithEveryBlockPlacedSaysNoBlocksAvailable) {
  ASSERT_TRUE(core->router->getAvailableBlocks().empty()) << "the CORE grid holds all five blocks";
  new Picker(core->router, 0, 4);
  redraw();
  EXPECT_TRUE(shows("Choose effect")) << edpages::all_texts();
  EXPECT_TRUE(shows("No blocks available"));
  const auto* none = edpages::find_label("No blocks available");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->rect.x1, 7);
  EXPECT_EQ(none->rect.y1, 88);
  EXPECT_EQ(edpages::rgb(none->text_color), 0x777777u);
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 3) << "nothing to choose";
  send({EVENT_ENC2_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 2);
}

}  // namespace

namespace edprompts {
namespace {

Unit open_core() {
  PlenxCore* core = edtest::edition<PlenxCore>();
  return {core->preset, core->presets, core->router};
}

void core_start_pages() {
  make_core_pages(edtest::edition<PlenxCore>(), System::appNode(), System::rootNode());
}

void prepare_core() {
  PlenxCore* core = edtest::edition<PlenxCore>();
  core->tuner->getOnOff()->setValue("OFF");
  core->onOff->setValue("ON");
  edtest::node_as<NodeEnum>("root\\settings\\misc\\fsw_mode")->setValue("A-B-C");
}

INSTANTIATE_TEST_SUITE_P(
    Core, EditionPrompts,
    ::testing::Values(Edition{
        "Core", open_core, core_start_pages, prepare_core, "c", 2, {EVENT_ENC2_NEXT}, {}, true, 12}),
    edition_name);

}  // namespace
}  // namespace edprompts

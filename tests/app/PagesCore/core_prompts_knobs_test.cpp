// The CORE edition's save and discard prompts (home page and chain page, where knob 1's long press passes through
// to the home page), the parameter each knob turns on a chain cell (both knob pages) and on the home page's three
// slider pages, and the picker when every block is placed. The expected node of each knob is written out per
// block from the rules for quick-access parameters, not computed by the code under test.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/Effects/Tuner.h"
#include "app/PlenxCore.h"
#include "audio/AudioRouter.h"
#include "tests/app/EditionHarness.h"
#include "tests/app/PagesHarness.h"
#include "tests/app/PagesProbe.h"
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

#define BACK EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE
#define OK EVENT_ENC1_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE
#define SAVE EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE

class CorePromptsKnobs : public ::testing::Test {
 protected:
  void SetUp() override {
    core = edtest::edition<PlenxCore>();
    edpages::close_above(2);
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
};

TEST_F(CorePromptsKnobs, OverwriteFromTheHomePageAndThroughTheChainPage) {
  send({EVENT_ENC2_LONG});
  EXPECT_EQ(EventDispatcher::elements(), 2) << "nothing edited: no question";

  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC2_LONG}, {BACK});
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows("Overwrite changes?")) << edpages::all_texts();
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Back", "Ok"}));
  EXPECT_EQ(d.selected, 0);
  EXPECT_TRUE(core->preset->isEdited());

  // Knob 1's long press on the chain page is not the chain page's: the home page below asks.
  openChain();
  edprobe::gesture_with_look({EVENT_ENC2_LONG}, {OK});
  EXPECT_TRUE(edprobe::read_dialog().shows("Overwrite changes?")) << edpages::all_texts();
  EXPECT_EQ(EventDispatcher::elements(), 3) << "the chain page stays open";
  EXPECT_FALSE(core->preset->isEdited());
  send({EVENT_ENC2_RELEASE});
  EXPECT_EQ(storedGain(1), original);
  EXPECT_EQ(storedGain(0), edited);
}

TEST_F(CorePromptsKnobs, SaveAsNewNameAndSameName) {
  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::type_and_accept("b"));
  EXPECT_TRUE(shows("Save as...")) << edpages::all_texts();
  EXPECT_EQ(core->preset->getValue(), "c0b");
  EXPECT_EQ(index(), 3);
  EXPECT_FALSE(core->preset->isEdited());
  EXPECT_EQ(storedGain(0), original);
  EXPECT_EQ(storedGain(3), edited);

  // The same name accepted: the overwrite question, asked even though nothing is edited now.
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::cat({edprobe::type_and_accept(""), {EVENT_REDRAW, BACK}}));
  EXPECT_TRUE(edprobe::read_dialog().shows("Overwrite changes?")) << edpages::all_texts();
  EXPECT_EQ(EventDispatcher::elements(), 2);
  // An erased name: nothing.
  edit();
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::type_and_accept("", 3));
  EXPECT_EQ(EventDispatcher::elements(), 2);
  EXPECT_TRUE(core->preset->isEdited());
  for (int i = 4; i < kSlots; i++) EXPECT_EQ(core->presets->nameAt(i), "") << i;
}

// As on PRO: "Save as..." under the name of another stored preset asks before it stores over it.
TEST_F(CorePromptsKnobs, SaveAsTheNameOfAnotherPresetAsksBeforeReplacingIt) {
  core->preset->saveAs(5, "c0a");  // holds the unedited gain
  core->preset->setValue("c0");
  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::cat({edprobe::type_and_accept("a"), {EVENT_REDRAW, BACK}}));
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows(pages::kReplacePreset)) << edpages::all_texts();
  EXPECT_TRUE(d.shows("c0a")) << edpages::all_texts();
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Back", "Ok"}));
  EXPECT_EQ(d.selected, 0);
  EXPECT_EQ(EventDispatcher::elements(), 2);
  EXPECT_EQ(core->preset->getValue(), "c0");
  EXPECT_TRUE(core->preset->isEdited());
  EXPECT_EQ(storedGain(5), original) << "Back leaves c0a as it was";

  core->preset->setByIndex(0);
  edit();
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::cat({edprobe::type_and_accept("a"), {OK}}));
  EXPECT_EQ(EventDispatcher::elements(), 2);
  EXPECT_EQ(core->preset->getValue(), "c0a");
  EXPECT_EQ(index(), 5);
  EXPECT_EQ(core->presets->nameAt(3), "");
  EXPECT_FALSE(core->preset->isEdited());
  EXPECT_EQ(storedGain(0), original);
  EXPECT_EQ(storedGain(5), edited);
}

// As on PRO: with no preset selected the quick save says nothing is saved, and a cancelled "Save as..." asks
// nothing.
TEST_F(CorePromptsKnobs, QuickSaveWithNoPresetSelectedSaysNothingIsSaved) {
  core->preset->setValue("");
  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC2_LONG}, {EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows(pages::kNoPresetSelected)) << edpages::all_texts();
  EXPECT_TRUE(d.shows(pages::kNothingSaved)) << edpages::all_texts();
  EXPECT_EQ(d.buttons, std::vector<std::string>{"Ok"});
  EXPECT_EQ(EventDispatcher::elements(), 2);
  EXPECT_EQ(core->preset->getValue(), "");
  EXPECT_TRUE(core->preset->isEdited());
  EXPECT_EQ(gain->toString(), edited);
  for (int i = 3; i < kSlots; i++) EXPECT_EQ(core->presets->nameAt(i), "") << i;

  edpages::queue({EVENT_ENC3_LONG, EVENT_ENC2_RELEASE, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  edpages::pump();
  EXPECT_EQ(EventDispatcher::elements(), 3) << "the click after the cancel opened the chain page";
  EXPECT_TRUE(core->preset->isEdited());
  send({EVENT_ENC2_RELEASE});
}

// As on PRO: renaming another preset on the list (from the chain page's header) asks "Discard changes?" first.
TEST_F(CorePromptsKnobs, RenamingAnotherPresetOnTheListAsksDiscardFirst) {
  openChain();
  send({EVENT_ENC3_RELEASE});
  ASSERT_EQ(EventDispatcher::elements(), 4) << "the preset list";
  const std::string edited = edit();
  send({EVENT_ENC1_NEXT});  // c1
  edprobe::gesture_with_look({EVENT_ENC1_LONG, EVENT_ENC1_RELEASE},
                             edprobe::cat({edprobe::type_and_accept("a"), {EVENT_REDRAW, BACK}}));
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows(DrawerList::kDiscardChanges)) << edpages::all_texts();
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Back", "Ok", "Save"}));
  EXPECT_EQ(EventDispatcher::elements(), 4);
  EXPECT_EQ(core->presets->nameAt(1), "c1a");
  EXPECT_EQ(core->preset->getValue(), "c0");
  EXPECT_TRUE(core->preset->isEdited());
  EXPECT_EQ(gain->toString(), edited);
  edpages::close_above(2);
}

TEST_F(CorePromptsKnobs, DiscardOnTheHomePageShowsItsThreeAnswers) {
  edit();
  edprobe::gesture_with_look({EVENT_ENC2_NEXT}, {BACK});
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows("Discard changes?")) << edpages::all_texts();
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Back", "Ok", "Save"}));
  EXPECT_EQ(d.selected, 0);
  EXPECT_EQ(index(), 0);
  EXPECT_TRUE(core->preset->isEdited());
}

TEST_F(CorePromptsKnobs, DiscardOnTheChainHeaderBackOkSave) {
  openChain();
  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC2_NEXT}, {BACK});
  EXPECT_TRUE(edprobe::read_dialog().shows("Discard changes?")) << edpages::all_texts();
  EXPECT_EQ(edprobe::read_dialog().buttons, (std::vector<std::string>{"Back", "Ok", "Save"}));
  EXPECT_EQ(index(), 0);
  EXPECT_TRUE(core->preset->isEdited());
  edprobe::gesture_with_look({EVENT_ENC2_NEXT}, {SAVE});
  EXPECT_EQ(index(), 0) << "Save on the chain page stores and does not step";
  EXPECT_FALSE(core->preset->isEdited());
  for (int i = 0; i < 3; i++) gain->edit(false);
  edprobe::gesture_with_look({EVENT_ENC2_NEXT}, {OK});
  EXPECT_EQ(index(), 1);
  EXPECT_FALSE(core->preset->isEdited());
  EXPECT_EQ(EventDispatcher::elements(), 3);
  send({EVENT_ENC2_RELEASE});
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

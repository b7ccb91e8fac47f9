// The PRO edition's save and discard prompts as a player meets them: "Overwrite changes?" on a long press of knob 1,
// the "Save as..." keyboard on a long press of knob 2 (a new name, the same name, an erased name), and "Discard
// changes?" when an edited preset is stepped from the home page (BROWSE held) or from the chain editor's header.
// Each answer is checked by what it did to the stored presets, and each dialog by what it showed.
#include <gtest/gtest.h>

#include <string>

#include "app/Effects/Tempo.h"
#include "app/Effects/Tuner.h"
#include "app/PlenxPro.h"
#include "audio/AudioRouter.h"
#include "tests/app/EditionHarness.h"
#include "tests/app/PagesHarness.h"
#include "tests/app/PagesProbe.h"
#include "ui/menus/DrawerKeyboard.h"
#include "ui/menus/DrawerList.h"
#include "ui/pages/PageParts.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"

namespace {

using edpages::send;

// Answers of a popup: the full press and release of encoder 1 on the wanted button.
#define BACK EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE
#define OK EVENT_ENC1_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE
#define SAVE EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE

class ProPrompts : public ::testing::Test {
 protected:
  void SetUp() override {
    pro = edtest::edition<PlenxPro>();
    edpages::close_above(3);
    for (int i = 0; i < kSlots; i++) pro->presets->deleteAt(i);
    for (int i = 0; i < 3; i++) pro->presets->setElementAt(i, "p" + std::to_string(i), nullptr);
    pro->preset->setValue("p0");
    pro->tuner->getOnOff()->setValue("OFF");
    pro->tempo->manualReset();
    edpages::ticks(45);
    gain = edtest::node_as<NodeFloat>("root\\app\\amp\\gain");
    ASSERT_NE(gain, nullptr);
    originalValue = gain->getValue();
    original = gain->toString();
  }
  void TearDown() override {
    gain->setValue(originalValue);
    for (int i = 0; i < kSlots; i++) pro->presets->deleteAt(i);
  }

  // Turns the amp's gain up three steps: the preset is edited.
  std::string edit() {
    for (int i = 0; i < 3; i++) gain->edit(true);
    EXPECT_TRUE(pro->preset->isEdited());
    EXPECT_NE(gain->toString(), original);
    return gain->toString();
  }
  // The gain stored in slot i, read by recalling the slot (which drops unsaved edits).
  std::string storedGain(int i) {
    pro->preset->setByIndex(i);
    return gain->toString();
  }
  int index() { return pro->preset->getIndex(); }

  static constexpr int kSlots = 12;
  PlenxPro* pro = nullptr;
  NodeFloat* gain = nullptr;
  float originalValue = 0;
  std::string original;
};

TEST_F(ProPrompts, OverwriteAsksOnlyForAnEditedPresetAndSavesOnOk) {
  // Nothing edited: the long press asks nothing.
  send({EVENT_ENC2_LONG});
  EXPECT_EQ(EventDispatcher::elements(), 3);

  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC2_LONG}, {BACK});
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows("Overwrite changes?")) << edpages::all_texts();
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Back", "Ok"}));
  EXPECT_EQ(d.selected, 0) << "Back is offered first";
  EXPECT_EQ(EventDispatcher::elements(), 3);
  EXPECT_TRUE(pro->preset->isEdited()) << "Back saves nothing";
  EXPECT_EQ(gain->toString(), edited) << "and keeps the edits";

  edprobe::gesture_with_look({EVENT_ENC2_LONG}, {EVENT_ENC1_NEXT, EVENT_REDRAW, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  EXPECT_EQ(edprobe::read_dialog().selected, 1) << "the turn moved to Ok";
  EXPECT_EQ(index(), 0);
  EXPECT_EQ(pro->preset->getValue(), "p0");
  EXPECT_FALSE(pro->preset->isEdited());
  EXPECT_EQ(gain->toString(), edited);
  EXPECT_EQ(storedGain(1), original);
  EXPECT_EQ(storedGain(0), edited) << "saved into p0";
}

TEST_F(ProPrompts, SaveAsANewNameStoresInTheFirstEmptySlotAndSelectsIt) {
  const std::string edited = edit();
  // The keyboard opens titled "Save as..." on the current name; "a" is appended and accepted.
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::type_and_accept("a"));
  EXPECT_TRUE(edpages::shows("Save as...")) << edpages::all_texts();
  EXPECT_TRUE(edpages::shows("p0")) << "the keyboard starts on the current name";
  EXPECT_EQ(EventDispatcher::elements(), 3);
  EXPECT_EQ(pro->preset->getValue(), "p0a");
  EXPECT_EQ(index(), 3) << "the first empty slot";
  EXPECT_FALSE(pro->preset->isEdited());
  EXPECT_EQ(gain->toString(), edited);
  EXPECT_EQ(storedGain(0), original) << "the preset it came from keeps what it had";
  EXPECT_EQ(storedGain(3), edited);
}

TEST_F(ProPrompts, SaveAsTheSameNameAsksOverwriteEvenUnedited) {
  // Accepted unchanged on an unedited preset: the overwrite question all the same; Back stores nothing.
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::cat({edprobe::type_and_accept(""), {EVENT_REDRAW, BACK}}));
  EXPECT_TRUE(edprobe::read_dialog().shows("Overwrite changes?")) << edpages::all_texts();
  EXPECT_EQ(EventDispatcher::elements(), 3);
  EXPECT_EQ(pro->preset->getValue(), "p0");

  // Accepted unchanged on an edited preset, then Ok: the edits are stored under the same name, no slot is added.
  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::cat({edprobe::type_and_accept(""), {OK}}));
  EXPECT_EQ(EventDispatcher::elements(), 3);
  EXPECT_EQ(pro->preset->getValue(), "p0");
  EXPECT_FALSE(pro->preset->isEdited());
  EXPECT_EQ(pro->presets->nameAt(3), "");
  EXPECT_EQ(storedGain(1), original);
  EXPECT_EQ(storedGain(0), edited);
}

// The keyboard's own cancel (knob 1's click) leaves no name: nothing is saved and nothing is asked.
TEST_F(ProPrompts, SaveAsCancelledDoesNothing) {
  const std::string edited = edit();
  edpages::queue({EVENT_ENC3_LONG, EVENT_ENC2_RELEASE});
  edpages::pump();
  EXPECT_EQ(EventDispatcher::elements(), 3);
  EXPECT_EQ(pro->preset->getValue(), "p0");
  EXPECT_TRUE(pro->preset->isEdited());
  EXPECT_EQ(gain->toString(), edited);
  EXPECT_EQ(storedGain(0), original);
}

TEST_F(ProPrompts, SaveAsWithTheNameErasedSavesNothing) {
  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::type_and_accept("", 2));
  EXPECT_EQ(EventDispatcher::elements(), 3) << "no question follows";
  EXPECT_EQ(pro->preset->getValue(), "p0");
  EXPECT_TRUE(pro->preset->isEdited());
  EXPECT_EQ(gain->toString(), edited);
  for (int i = 3; i < kSlots; i++) EXPECT_EQ(pro->presets->nameAt(i), "") << i;
  EXPECT_EQ(storedGain(0), original);
}

// "Save as..." under the name of another stored preset stores over it only when the player confirms: Back keeps
// both presets as they were, Ok stores the edits there and selects it.
TEST_F(ProPrompts, SaveAsTheNameOfAnotherPresetAsksBeforeReplacingIt) {
  pro->preset->saveAs(5, "p0a");  // holds the unedited gain
  pro->preset->setValue("p0");
  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::cat({edprobe::type_and_accept("a"), {EVENT_REDRAW, BACK}}));
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows(pages::kReplacePreset)) << edpages::all_texts();
  EXPECT_TRUE(d.shows("p0a")) << "the dialog names the preset it would replace";
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Back", "Ok"}));
  EXPECT_EQ(d.selected, 0);
  EXPECT_EQ(EventDispatcher::elements(), 3);
  EXPECT_EQ(pro->preset->getValue(), "p0");
  EXPECT_TRUE(pro->preset->isEdited()) << "Back keeps the edits";
  EXPECT_EQ(gain->toString(), edited);
  EXPECT_EQ(storedGain(5), original) << "and p0a as it was";

  pro->preset->setByIndex(0);
  edit();
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::cat({edprobe::type_and_accept("a"), {OK}}));
  EXPECT_EQ(EventDispatcher::elements(), 3);
  EXPECT_EQ(pro->preset->getValue(), "p0a");
  EXPECT_EQ(index(), 5) << "stored where p0a was, no slot added";
  EXPECT_EQ(pro->presets->nameAt(3), "");
  EXPECT_FALSE(pro->preset->isEdited());
  EXPECT_EQ(storedGain(0), original);
  EXPECT_EQ(storedGain(5), edited);
}

// On a fresh unit no preset is selected ("---"): the quick save says that nothing is saved instead of asking a
// question whose Ok stores nothing; "Save as..." left with no name asks nothing.
TEST_F(ProPrompts, QuickSaveWithNoPresetSelectedSaysNothingIsSaved) {
  pro->preset->setValue("");  // a recall of no name: nothing selected
  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC2_LONG}, {EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows(pages::kNoPresetSelected)) << edpages::all_texts();
  EXPECT_TRUE(d.shows(pages::kNothingSaved)) << edpages::all_texts();
  EXPECT_EQ(d.buttons, std::vector<std::string>{"Ok"});
  EXPECT_EQ(EventDispatcher::elements(), 3);
  EXPECT_EQ(pro->preset->getValue(), "");
  EXPECT_TRUE(pro->preset->isEdited()) << "the triangle stays: the edits are still unsaved";
  EXPECT_EQ(gain->toString(), edited);
  for (int i = 3; i < kSlots; i++) EXPECT_EQ(pro->presets->nameAt(i), "") << i;

  // "Save as..." cancelled: the click that follows reaches the home page (it opens the chain editor); no question
  // was left open to take it.
  edpages::queue({EVENT_ENC3_LONG, EVENT_ENC2_RELEASE, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  edpages::pump();
  EXPECT_EQ(EventDispatcher::elements(), 4);
  EXPECT_TRUE(pro->preset->isEdited());
  edpages::close_above(3);
}

// Renaming another preset on the preset list (opened from the chain editor's header) asks before its recall drops
// the unsaved edits of the current one; Back keeps them, and the new name.
TEST_F(ProPrompts, RenamingAnotherPresetOnTheListAsksDiscardFirst) {
  send({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE, EVENT_ENC3_RELEASE});
  ASSERT_EQ(EventDispatcher::elements(), 5) << "the chain editor and its preset list";
  const std::string edited = edit();
  send({EVENT_ENC1_NEXT});  // p1
  edprobe::gesture_with_look({EVENT_ENC1_LONG, EVENT_ENC1_RELEASE},
                             edprobe::cat({edprobe::type_and_accept("a"), {EVENT_REDRAW, BACK}}));
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows(DrawerList::kDiscardChanges)) << edpages::all_texts();
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Back", "Ok", "Save"}));
  EXPECT_EQ(d.selected, 0);
  EXPECT_EQ(EventDispatcher::elements(), 5) << "the list stays open";
  EXPECT_EQ(pro->presets->nameAt(1), "p1a");
  EXPECT_EQ(pro->preset->getValue(), "p0");
  EXPECT_TRUE(pro->preset->isEdited());
  EXPECT_EQ(gain->toString(), edited);
  edpages::close_above(3);
}

// Stepping an edited preset with BROWSE held: the release of BROWSE comes first and must not answer the dialog.
TEST_F(ProPrompts, DiscardOnTheHomePageBackOkSave) {
  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC1_PRESS, EVENT_ENC1_NEXT}, {EVENT_ENC1_RELEASE, BACK});
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows("Discard changes?")) << edpages::all_texts();
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Back", "Ok", "Save"}));
  EXPECT_EQ(d.selected, 0);
  EXPECT_EQ(index(), 0);
  EXPECT_TRUE(pro->preset->isEdited());
  EXPECT_EQ(gain->toString(), edited);
  EXPECT_EQ(EventDispatcher::elements(), 3) << "the release did not open the chain editor";

  // Save: stored under the current name, and the selection stays.
  edprobe::gesture_with_look({EVENT_ENC1_PRESS, EVENT_ENC1_NEXT}, {EVENT_ENC1_RELEASE, SAVE});
  EXPECT_EQ(index(), 0);
  EXPECT_FALSE(pro->preset->isEdited());
  EXPECT_EQ(gain->toString(), edited);

  // Ok: steps on and drops the edits.
  for (int i = 0; i < 3; i++) gain->edit(false);
  ASSERT_TRUE(pro->preset->isEdited());
  edprobe::gesture_with_look({EVENT_ENC1_PRESS, EVENT_ENC1_NEXT}, {EVENT_ENC1_RELEASE, OK});
  EXPECT_EQ(index(), 1);
  EXPECT_FALSE(pro->preset->isEdited());
  EXPECT_EQ(gain->toString(), original);
  EXPECT_EQ(storedGain(0), edited) << "what Save stored, not the later edit";
}

TEST_F(ProPrompts, DiscardOnTheChainHeaderBackOkSave) {
  send({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  ASSERT_EQ(EventDispatcher::elements(), 4) << "the chain editor, cursor on its header";
  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC2_NEXT}, {BACK});
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows("Discard changes?")) << edpages::all_texts();
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Back", "Ok", "Save"}));
  EXPECT_EQ(d.selected, 0);
  EXPECT_EQ(index(), 0);
  EXPECT_TRUE(pro->preset->isEdited());
  EXPECT_EQ(EventDispatcher::elements(), 4);

  edprobe::gesture_with_look({EVENT_ENC2_NEXT}, {SAVE});
  EXPECT_EQ(index(), 0) << "Save does not step";
  EXPECT_FALSE(pro->preset->isEdited());

  for (int i = 0; i < 3; i++) gain->edit(false);
  edprobe::gesture_with_look({EVENT_ENC2_NEXT}, {OK});
  EXPECT_EQ(index(), 1);
  EXPECT_FALSE(pro->preset->isEdited());
  // Unedited, knob 1 steps without asking, both ways.
  send({EVENT_ENC2_NEXT});
  EXPECT_EQ(index(), 2);
  send({EVENT_ENC2_PREV, EVENT_ENC2_PREV});
  EXPECT_EQ(index(), 0);
  EXPECT_EQ(gain->toString(), edited);
  send({EVENT_ENC2_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 3);
}

}  // namespace

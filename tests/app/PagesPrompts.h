// The save and discard prompts that both editions share, as a player meets them: "Overwrite changes?" on a long
// press of knob 1, the "Save as..." keyboard on a long press of knob 2 (a new name, the same name, an erased name,
// the name of another preset: "Replace preset?"), the no-preset popup of the quick save, "Discard changes?" when an
// edited preset is stepped from the home page or from the chain page's header, and when another preset is renamed
// on the preset list. Each answer is checked by what it did to the stored presets, and each dialog by what it
// showed. A question acts on the record it was opened on, whatever a client did to the list while it waited. One table
// over the editions: each test program builds one edition, so each instantiates its own row
// (INSTANTIATE_TEST_SUITE_P(Pro, EditionPrompts, ...)) after including this file; what only one edition does stays
// in that edition's test.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "porting/port_nvs.h"
#include "remote/ComInterface.h"
#include "tests/app/EditionHarness.h"
#include "tests/app/PagesHarness.h"
#include "tests/app/PagesProbe.h"
#include "tests/support/ListRecords.h"
#include "ui/menus/DrawerList.h"
#include "ui/menus/ListRefusal.h"
#include "ui/pages/PageParts.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/System.h"
#include "zuro/TreeLock.h"

namespace edprompts {

// Answers of a popup: the full press and release of encoder 1 on the wanted button.
inline const std::vector<int> kBack{EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE};
inline const std::vector<int> kOk{EVENT_ENC1_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE};
inline const std::vector<int> kSave{EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE};

// The edition's nodes the prompts act on.
struct Unit {
  NodePreset* preset = nullptr;
  NodeList* presets = nullptr;
  AudioRouter* router = nullptr;  // the routing grid the chain page edits
};

// One edition's row.
struct Edition {
  const char* name;
  // Builds the process's edition (once) and hands its nodes over.
  Unit (*open)();
  // Builds the edition's start pages (what a test left open, and the home page's own state, does not carry into
  // the next test, whatever ran before it).
  void (*startPages)();
  // Sets what the edition's home page needs for these tests (the unit is put back afterwards).
  void (*prepare)();
  // The names of the test presets in slots 0, 1 and 2 are this and the slot's number.
  const char* prefix;
  // Pages on the stack with the home page on top (the chain page is one more, its preset list two more).
  int home;
  // The step to the next preset on the home page; when its last event is still held, the release comes with
  // the first answer (BROWSE held and turned on PRO, knob 1 on CORE).
  std::vector<int> step;
  std::vector<int> stepRelease;
  // Whether Save on that step's question steps on after it has stored the edits (CORE), or stays (PRO).
  bool saveStepsOn;
  // The MIDI control change of the edition's "Preset UP" (root\\pst_up): a foot controller's switch steps on.
  int presetUpCc;
};

// Its members are public: the shared runs of the questions below take the fixture.
class EditionPrompts : public ::testing::TestWithParam<Edition> {
 public:
  void SetUp() override {
    const Unit unit = GetParam().open();
    preset = unit.preset;
    presets = unit.presets;
    router = unit.router;
    home = GetParam().home;
    keeper.take();
    edpages::fresh_start_pages(GetParam().startPages);
    for (int i = 0; i < kSlots; i++) presets->deleteAt(i);
    for (int i = 0; i < 3; i++) presets->setElementAt(i, name(i), nullptr);
    preset->setValue(name(0));
    GetParam().prepare();
    edpages::ticks(45);
    gain = edtest::node_as<NodeFloat>("root\\app\\amp\\gain");
    ASSERT_NE(gain, nullptr);
    original = gain->toString();
  }
  void TearDown() override {
    edpages::close_above(home);
    keeper.putBack();
  }

  std::string name(int slot) const { return GetParam().prefix + std::to_string(slot); }
  // Turns the amp's gain up three steps: the preset is edited.
  std::string edit() {
    for (int i = 0; i < 3; i++) gain->edit(true);
    EXPECT_TRUE(preset->isEdited());
    EXPECT_NE(gain->toString(), original);
    return gain->toString();
  }
  // The gain stored in slot i, read by recalling the slot (which drops unsaved edits).
  std::string storedGain(int i) {
    preset->setByIndex(i);
    return gain->toString();
  }
  int index() { return preset->getIndex(); }
  // Presets p0 to p2 and p0a at positions 0 to 3, each with its own gain (-2 dB for p0, -4 for p1 and so on), every
  // other position empty; p0 selected and edited (its gain three steps up). The edited sound as a preset's text.
  std::string fourPresetsEditingP0() {
    for (int i = 0; i < kSlots; i++) presets->discardAt(i);
    const std::string names[] = {name(0), name(1), name(2), name(0) + "a"};
    for (int i = 0; i < 4; i++) {
      gain->setValue(-2.0f * static_cast<float>(i + 1));
      preset->saveAs(i, names[i]);
    }
    preset->setValue(name(0));
    for (int i = 0; i < 3; i++) gain->edit(true);
    return preset->presetToString();
  }
  // The home page's step to the next preset, answered.
  void stepWith(const std::vector<int>& answer) {
    edprobe::gesture_with_look(GetParam().step, edprobe::cat({GetParam().stepRelease, answer}));
  }

  static constexpr int kSlots = 12;
  NodePreset* preset = nullptr;
  NodeList* presets = nullptr;
  AudioRouter* router = nullptr;
  NodeFloat* gain = nullptr;
  int home = 0;
  std::string original;
  edtest::UnitKeeper keeper;
};

inline void PrintTo(const Edition& e, std::ostream* os) {
  *os << e.name;
}

inline std::string edition_name(const ::testing::TestParamInfo<Edition>& info) {
  return info.param.name;
}

TEST_P(EditionPrompts, OverwriteAsksOnlyForAnEditedPresetAndSavesOnOk) {
  // Nothing edited: the long press asks nothing.
  edpages::send({EVENT_ENC2_LONG});
  EXPECT_EQ(EventDispatcher::elements(), home);

  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC2_LONG}, kBack);
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows("Overwrite changes?")) << edpages::all_texts();
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Back", "Ok"}));
  EXPECT_EQ(d.selected, 0) << "Back is offered first";
  EXPECT_EQ(EventDispatcher::elements(), home);
  EXPECT_TRUE(preset->isEdited()) << "Back saves nothing";
  EXPECT_EQ(gain->toString(), edited) << "and keeps the edits";

  edprobe::gesture_with_look({EVENT_ENC2_LONG}, {EVENT_ENC1_NEXT, EVENT_REDRAW, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  EXPECT_EQ(edprobe::read_dialog().selected, 1) << "the turn moved to Ok";
  EXPECT_EQ(index(), 0);
  EXPECT_EQ(preset->getValue(), name(0));
  EXPECT_FALSE(preset->isEdited());
  EXPECT_EQ(gain->toString(), edited);
  EXPECT_EQ(storedGain(1), original);
  EXPECT_EQ(storedGain(0), edited) << "saved into " << name(0);
}

// A quick save that the disk does not take is held and written once it can be; the display says so, as a client is
// told preset_not_stored after its save.
TEST_P(EditionPrompts, AQuickSaveTheDiskDoesNotTakeSaysSo) {
  static std::string unwritable;
  unwritable = storage_key(presets->getPath() + ":" + std::to_string(presets->storageIndexAt(0)));
  port::nvs_set_write_fault([](const char* key) { return unwritable == key ? ENOSPC : 0; });
  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC2_LONG},
                             edprobe::cat({kOk, {EVENT_REDRAW, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE}}));
  port::nvs_set_write_fault(nullptr);
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows(menu::kNotStoredYet)) << edpages::all_texts();
  EXPECT_TRUE(d.shows(menu::kRefusedNotStored)) << edpages::all_texts();
  EXPECT_EQ(d.buttons, std::vector<std::string>{"Ok"});
  EXPECT_EQ(EventDispatcher::elements(), home);
  EXPECT_FALSE(presets->writtenAt(0));
  EXPECT_FALSE(preset->isEdited()) << "the unit holds the save";
  Storage::flush();
  EXPECT_TRUE(presets->writtenAt(0));
  EXPECT_EQ(storedGain(0), edited);
}

TEST_P(EditionPrompts, SaveAsANewNameStoresInTheFirstEmptySlotAndSelectsIt) {
  const std::string edited = edit();
  // The keyboard opens titled "Save as..." on the current name; "a" is appended and accepted.
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::type_and_accept("a"));
  EXPECT_TRUE(edpages::shows("Save as...")) << edpages::all_texts();
  EXPECT_TRUE(edpages::shows(name(0))) << "the keyboard starts on the current name";
  EXPECT_EQ(EventDispatcher::elements(), home);
  EXPECT_EQ(preset->getValue(), name(0) + "a");
  EXPECT_EQ(index(), 3) << "the first empty slot";
  EXPECT_FALSE(preset->isEdited());
  EXPECT_EQ(gain->toString(), edited);
  EXPECT_EQ(storedGain(0), original) << "the preset it came from keeps what it had";
  EXPECT_EQ(storedGain(3), edited);
}

// "Save as..." stores the sound as it stands at the keyboard's Ok: a value a client wrote while the keyboard was open
// is in the preset stored (what it refuses is a recall meanwhile: ASaveQuestionStoresOnlyTheSoundItWasAskedAbout).
TEST_P(EditionPrompts, SaveAsStoresTheSoundAsItStandsAtTheOk) {
  edit();
  ComInterface client(System::rootNode());
  std::string written;
  const bool waited = edprobe::gesture_with_client(
      {EVENT_ENC3_LONG},
      [&] {
        const std::string line = gain->getPath() + ":{\"value\":7.5}";
        ASSERT_EQ(client.processRequest("write " + line), line + "\r\n");
        written = gain->toString();
      },
      edprobe::type_and_accept("a"));
  ASSERT_TRUE(waited) << "no keyboard waited for the person";
  EXPECT_EQ(EventDispatcher::elements(), home);
  EXPECT_EQ(preset->getValue(), name(0) + "a");
  EXPECT_EQ(index(), 3) << "the first empty slot";
  EXPECT_FALSE(preset->isEdited());
  EXPECT_EQ(storedGain(3), written) << "the client's value, written while the keyboard was open";
  EXPECT_EQ(storedGain(0), original);
}

TEST_P(EditionPrompts, SaveAsTheSameNameAsksOverwriteEvenUnedited) {
  // Accepted unchanged on an unedited preset: the overwrite question all the same; Back stores nothing.
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::cat({edprobe::type_and_accept(""), {EVENT_REDRAW}, kBack}));
  EXPECT_TRUE(edprobe::read_dialog().shows("Overwrite changes?")) << edpages::all_texts();
  EXPECT_EQ(EventDispatcher::elements(), home);
  EXPECT_EQ(preset->getValue(), name(0));

  // Accepted unchanged on an edited preset, then Ok: the edits are stored under the same name, no slot is added.
  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::cat({edprobe::type_and_accept(""), kOk}));
  EXPECT_EQ(EventDispatcher::elements(), home);
  EXPECT_EQ(preset->getValue(), name(0));
  EXPECT_FALSE(preset->isEdited());
  EXPECT_EQ(presets->nameAt(3), "");
  EXPECT_EQ(storedGain(1), original);
  EXPECT_EQ(storedGain(0), edited);
}

// The keyboard's own cancel (knob 1's click) leaves no name: nothing is saved and nothing is asked.
TEST_P(EditionPrompts, SaveAsCancelledDoesNothing) {
  const std::string edited = edit();
  edpages::queue({EVENT_ENC3_LONG, EVENT_ENC2_RELEASE});
  edpages::pump();
  EXPECT_EQ(EventDispatcher::elements(), home);
  EXPECT_EQ(preset->getValue(), name(0));
  EXPECT_TRUE(preset->isEdited());
  EXPECT_EQ(gain->toString(), edited);
  EXPECT_EQ(storedGain(0), original);
}

// The name erased to nothing and accepted, on an edited preset and on one just saved under a new name.
TEST_P(EditionPrompts, SaveAsWithTheNameErasedSavesNothing) {
  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::type_and_accept("", 2));
  EXPECT_EQ(EventDispatcher::elements(), home) << "no question follows";
  EXPECT_EQ(preset->getValue(), name(0));
  EXPECT_TRUE(preset->isEdited());
  EXPECT_EQ(gain->toString(), edited);
  for (int i = 3; i < kSlots; i++) EXPECT_EQ(presets->nameAt(i), "") << i;
  EXPECT_EQ(storedGain(0), original);

  edit();
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::type_and_accept("b"));
  ASSERT_EQ(preset->getValue(), name(0) + "b");
  edit();
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::type_and_accept("", 3));
  EXPECT_EQ(EventDispatcher::elements(), home);
  EXPECT_EQ(preset->getValue(), name(0) + "b");
  EXPECT_TRUE(preset->isEdited());
  for (int i = 4; i < kSlots; i++) EXPECT_EQ(presets->nameAt(i), "") << i;
}

// "Save as..." under the name of another stored preset stores over it only when the player confirms: Back keeps
// both presets as they were, Ok stores the edits there and selects it.
TEST_P(EditionPrompts, SaveAsTheNameOfAnotherPresetAsksBeforeReplacingIt) {
  const std::string other = name(0) + "a";
  preset->saveAs(5, other);  // holds the unedited gain
  preset->setValue(name(0));
  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::cat({edprobe::type_and_accept("a"), {EVENT_REDRAW}, kBack}));
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows(pages::kReplacePreset)) << edpages::all_texts();
  EXPECT_TRUE(d.shows(other)) << "the dialog names the preset it would replace";
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Back", "Ok"}));
  EXPECT_EQ(d.selected, 0);
  EXPECT_EQ(EventDispatcher::elements(), home);
  EXPECT_EQ(preset->getValue(), name(0));
  EXPECT_TRUE(preset->isEdited()) << "Back keeps the edits";
  EXPECT_EQ(gain->toString(), edited);
  EXPECT_EQ(storedGain(5), original) << "and " << other << " as it was";

  preset->setByIndex(0);
  edit();
  edprobe::gesture_with_look({EVENT_ENC3_LONG}, edprobe::cat({edprobe::type_and_accept("a"), kOk}));
  EXPECT_EQ(EventDispatcher::elements(), home);
  EXPECT_EQ(preset->getValue(), other);
  EXPECT_EQ(index(), 5) << "stored where " << other << " was, no slot added";
  EXPECT_EQ(presets->nameAt(3), "");
  EXPECT_FALSE(preset->isEdited());
  EXPECT_EQ(storedGain(0), original);
  EXPECT_EQ(storedGain(5), edited);
}

// On a fresh unit no preset is selected ("---"): the quick save says that nothing is saved instead of asking a
// question whose Ok stores nothing; "Save as..." left with no name asks nothing.
TEST_P(EditionPrompts, QuickSaveWithNoPresetSelectedSaysNothingIsSaved) {
  preset->setValue("");  // a recall of no name: nothing selected
  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC2_LONG}, {EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows(pages::kNoPresetSelected)) << edpages::all_texts();
  EXPECT_TRUE(d.shows(pages::kNothingSaved)) << edpages::all_texts();
  EXPECT_EQ(d.buttons, std::vector<std::string>{"Ok"});
  EXPECT_EQ(EventDispatcher::elements(), home);
  EXPECT_EQ(preset->getValue(), "");
  EXPECT_TRUE(preset->isEdited()) << "the triangle stays: the edits are still unsaved";
  EXPECT_EQ(gain->toString(), edited);
  for (int i = 3; i < kSlots; i++) EXPECT_EQ(presets->nameAt(i), "") << i;

  // "Save as..." cancelled: the click that follows reaches the home page (it opens the chain page); no question
  // was left open to take it.
  edpages::queue({EVENT_ENC3_LONG, EVENT_ENC2_RELEASE, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  edpages::pump();
  EXPECT_EQ(EventDispatcher::elements(), home + 1);
  EXPECT_TRUE(preset->isEdited());
}

// Renaming another preset on the preset list (opened from the chain page's header) asks before its recall drops
// the unsaved edits of the current one; Back keeps them, and the new name.
TEST_P(EditionPrompts, RenamingAnotherPresetOnTheListAsksDiscardFirst) {
  edpages::send({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE, EVENT_ENC3_RELEASE});
  ASSERT_EQ(EventDispatcher::elements(), home + 2) << "the chain page and its preset list";
  const std::string edited = edit();
  edpages::send({EVENT_ENC1_NEXT});  // slot 1
  edprobe::gesture_with_look({EVENT_ENC1_LONG, EVENT_ENC1_RELEASE},
                             edprobe::cat({edprobe::type_and_accept("a"), {EVENT_REDRAW}, kBack}));
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows(DrawerList::kDiscardChanges)) << edpages::all_texts();
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Back", "Ok", "Save"}));
  EXPECT_EQ(d.selected, 0);
  EXPECT_EQ(EventDispatcher::elements(), home + 2) << "the list stays open";
  EXPECT_EQ(presets->nameAt(1), name(1) + "a");
  EXPECT_EQ(preset->getValue(), name(0));
  EXPECT_TRUE(preset->isEdited());
  EXPECT_EQ(gain->toString(), edited);
}

// Stepping an edited preset from the home page: Back keeps it and its edits (a held control's release must not
// answer the dialog, nor open the chain page), Save stores them (and stays, or steps on: see Edition), Ok steps on
// and drops them.
TEST_P(EditionPrompts, DiscardOnTheHomePageBackOkSave) {
  const std::string edited = edit();
  stepWith(kBack);
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows("Discard changes?")) << edpages::all_texts();
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Back", "Ok", "Save"}));
  EXPECT_EQ(d.selected, 0);
  EXPECT_EQ(index(), 0);
  EXPECT_TRUE(preset->isEdited());
  EXPECT_EQ(gain->toString(), edited);
  EXPECT_EQ(EventDispatcher::elements(), home) << "the release did not open the chain page";

  // Save: stored under the current name; the selection stays, or steps on to a preset that holds the original.
  const bool steps = GetParam().saveStepsOn;
  stepWith(kSave);
  EXPECT_EQ(index(), steps ? 1 : 0);
  EXPECT_FALSE(preset->isEdited());
  EXPECT_EQ(gain->toString(), steps ? original : edited);

  // Ok: steps on and drops the edits (turned back on the saved gain, up again on the original one).
  for (int i = 0; i < 3; i++) gain->edit(steps);
  ASSERT_TRUE(preset->isEdited());
  stepWith(kOk);
  EXPECT_EQ(index(), steps ? 2 : 1);
  EXPECT_FALSE(preset->isEdited());
  EXPECT_EQ(gain->toString(), original);
  EXPECT_EQ(EventDispatcher::elements(), home);
  EXPECT_EQ(storedGain(0), edited) << "what Save stored, not the later edit";
}

TEST_P(EditionPrompts, DiscardOnTheChainHeaderBackOkSave) {
  edpages::send({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  ASSERT_EQ(EventDispatcher::elements(), home + 1) << "the chain page, cursor on its header";
  const std::string edited = edit();
  edprobe::gesture_with_look({EVENT_ENC2_NEXT}, kBack);
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows("Discard changes?")) << edpages::all_texts();
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Back", "Ok", "Save"}));
  EXPECT_EQ(d.selected, 0);
  EXPECT_EQ(index(), 0);
  EXPECT_TRUE(preset->isEdited());
  EXPECT_EQ(EventDispatcher::elements(), home + 1);

  edprobe::gesture_with_look({EVENT_ENC2_NEXT}, kSave);
  EXPECT_EQ(index(), 0) << "Save does not step";
  EXPECT_FALSE(preset->isEdited());

  for (int i = 0; i < 3; i++) gain->edit(false);
  edprobe::gesture_with_look({EVENT_ENC2_NEXT}, kOk);
  EXPECT_EQ(index(), 1);
  EXPECT_FALSE(preset->isEdited());
  EXPECT_EQ(EventDispatcher::elements(), home + 1);
  // Unedited, knob 1 steps without asking, both ways.
  edpages::send({EVENT_ENC2_NEXT});
  EXPECT_EQ(index(), 2);
  edpages::send({EVENT_ENC2_PREV, EVENT_ENC2_PREV});
  EXPECT_EQ(index(), 0);
  EXPECT_EQ(gain->toString(), edited);
  edpages::send({EVENT_ENC2_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), home);
  EXPECT_EQ(storedGain(0), edited);
}

// What a client does to the record a question would store into or recall, while the person reads the question:
// writes a whole new record at its position (the sound of position 2), gives it up, swaps it with position 2, or
// exchanges names with position 2 by three renames (to "tmp", the other to its name, "tmp" to the other's name).
enum class Meanwhile { kSaveOver, kGiveUp, kSwap, kNameExchange };

inline const char* meanwhileName(Meanwhile m) {
  return m == Meanwhile::kSaveOver ? "a client's save over it"
         : m == Meanwhile::kGiveUp ? "a client's give-up"
         : m == Meanwhile::kSwap   ? "a client's swap"
                                   : "a client's name exchange";
}

inline void clientChange(NodeList* list, int position, Meanwhile m) {
  constexpr int kOther = 2;
  const std::string name = list->nameAt(position);
  const std::string other = list->nameAt(kOther);
  ASSERT_FALSE(name.empty());
  switch (m) {
    case Meanwhile::kSaveOver: {
      std::vector<uint8_t> record(static_cast<size_t>(list->getElementSize()));
      {
        TreeGuard guard;
        std::memcpy(record.data(), list->dataAt(kOther), record.size());
      }
      list->setElementAt(position, name, record.data());
      ASSERT_EQ(list->nameAt(position), name);
      break;
    }
    case Meanwhile::kGiveUp:
      list->discardAt(position);
      ASSERT_TRUE(list->emptyAt(position));
      break;
    case Meanwhile::kSwap:
      ASSERT_TRUE(list->swap(position, kOther));
      break;
    case Meanwhile::kNameExchange:
      list->setNameAt(position, "tmp");
      list->setNameAt(kOther, name);
      list->setNameAt(position, other);
      ASSERT_EQ(list->nameAt(position), other);
      ASSERT_EQ(list->nameAt(kOther), name);
      break;
  }
}

// Every record by its slot: name and bytes.
inline std::map<int, std::string> records(NodeList* list) {
  return qvtest::list_records(list);
}

// The pages opened before a question of the preset list (the chain page, its preset list, the cursor on p1).
inline const std::vector<int> kPresetList{EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE, EVENT_ENC3_RELEASE, EVENT_ENC1_NEXT};

// A question that ends in a save or a recall of a stored preset.
struct Question {
  const char* what;
  std::vector<int> open;     // the pages opened first
  std::vector<int> gesture;  // what opens the question
  std::vector<int> answer;
  int held;  // the position of the record it stores into (saves) or recalls, and that record's name
  std::string heldName;
  bool saves;
  const char* refusedTitle;
  std::string selected;  // the selection once done
  int pages;             // pages on the stack above the home page once done
};

// "Overwrite changes?", "Replace preset?", the Save of "Discard changes?" (home page, chain page, preset list), and
// the recalls after a question (of the preset renamed on the list; the step to a preset found before its question,
// on the home page and the chain page's header), for presets p0 to p2 and p0a at positions 0 to 3 with p0 selected and
// edited. `name` names slot i.
inline std::vector<Question> record_questions(const Edition& e, const std::function<std::string(int)>& name) {
  const std::vector<int> chainPage{EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE};
  const std::vector<int> renameOnList =
      edprobe::cat({{EVENT_ENC1_LONG, EVENT_ENC1_RELEASE}, edprobe::type_and_accept("a")});
  std::vector<Question> questions = {
      {"Overwrite changes? Ok", {}, {EVENT_ENC2_LONG}, kOk, 0, name(0), true, menu::kNotSaved, name(0), 0},
      {"Save as p0a: Replace preset? Ok",
       {},
       edprobe::cat({{EVENT_ENC3_LONG}, edprobe::type_and_accept("a")}),
       kOk,
       3,
       name(0) + "a",
       true,
       menu::kNotSaved,
       name(0) + "a",
       0},
      // CORE's Save steps on to the next preset afterwards (the recall of p1, which no client touched).
      {"the home page's step: Discard changes? Save",
       {},
       e.step,
       edprobe::cat({e.stepRelease, kSave}),
       0,
       name(0),
       true,
       menu::kNotSaved,
       e.saveStepsOn ? name(1) : name(0),
       0},
      {"the chain page's step: Discard changes? Save",
       chainPage,
       {EVENT_ENC2_NEXT},
       kSave,
       0,
       name(0),
       true,
       menu::kNotSaved,
       name(0),
       1},
      {"the preset list's rename of p1: Discard changes? Save", kPresetList, renameOnList, kSave, 0, name(0), true,
       menu::kNotSaved, name(0), 2},
      {"the preset list's rename of p1: Discard changes? Ok recalls it", kPresetList, renameOnList, kOk, 1,
       name(1) + "a", false, menu::kNotRecalled, name(1) + "a", 2},
  };
  // Ok steps to the preset found next when its question opened, on the home page and on the chain page's header.
  questions.push_back({"the home page's step: Discard changes? Ok recalls the next preset",
                       {},
                       e.step,
                       edprobe::cat({e.stepRelease, kOk}),
                       1,
                       name(1),
                       false,
                       menu::kNotRecalled,
                       name(1),
                       0});
  questions.push_back({"the chain page's step: Discard changes? Ok recalls the next preset",
                       chainPage,
                       {EVENT_ENC2_NEXT},
                       kOk,
                       1,
                       name(1),
                       false,
                       menu::kNotRecalled,
                       name(1),
                       1});
  return questions;
}

// The questions above store into the record they were opened on, and recall the record they were opened on: one a
// client only moved is followed; one it saved over, gave up or renamed away is left, nothing is stored or recalled,
// and the display and the log say so. Presets p0 to p2 and p0a stand at positions 0 to 3, each with its own gain; p0
// is selected and edited.
TEST_P(EditionPrompts, AQuestionActsOnTheRecordItWasOpenedOn) {
  const std::vector<Question> questions = record_questions(GetParam(), [this](int i) { return name(i); });
  const char* messages[] = {menu::kRefusedGone, menu::kRefusedChanged};
  for (const Question& q : questions) {
    for (Meanwhile m : {Meanwhile::kSaveOver, Meanwhile::kGiveUp, Meanwhile::kSwap, Meanwhile::kNameExchange}) {
      SCOPED_TRACE(std::string(q.what) + ", " + meanwhileName(m));
      edpages::close_above(home);
      const std::string editedText = fourPresetsEditingP0();
      ASSERT_TRUE(preset->isEdited());
      const std::string edited = gain->toString();
      edpages::send({EVENT_TICK});  // the home page has drawn the edits
      for (int c : q.open) edpages::send({c});
      ASSERT_EQ(EventDispatcher::elements(), home + q.pages);

      const bool refused = m != Meanwhile::kSwap;
      int heldSlot = -1;
      std::map<int, std::string> afterClient;
      std::vector<int> answer = q.answer;
      if (refused) answer.insert(answer.end(), {EVENT_REDRAW, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
      LogCapture log;
      const bool waited = edprobe::gesture_with_client(
          q.gesture,
          [&] {
            ASSERT_EQ(presets->nameAt(q.held), q.heldName) << "the record the question holds";
            heldSlot = presets->storageIndexAt(q.held);
            clientChange(presets, q.held, m);
            afterClient = records(presets);
          },
          answer);
      ASSERT_TRUE(waited) << "no question waited for the person";
      const edprobe::Dialog d = edprobe::read_dialog();
      if (refused) {
        EXPECT_TRUE(d.shows(q.refusedTitle)) << edpages::all_texts();
        EXPECT_TRUE(d.shows(m == Meanwhile::kSaveOver ? menu::kRefusedChanged : menu::kRefusedGone))
            << edpages::all_texts();
        EXPECT_TRUE(log.contains("meanwhile; nothing is changed")) << log.text();
      } else {
        for (const char* message : messages) EXPECT_FALSE(edpages::shows(message)) << message;
      }
      EXPECT_EQ(EventDispatcher::elements(), home + q.pages);

      // Every record as the client left it, but the one held when the question stored into it.
      const std::map<int, std::string> now = records(presets);
      EXPECT_EQ(now.size(), afterClient.size());
      for (const auto& [slot, record] : now) {
        const auto before = afterClient.find(slot);
        if (before == afterClient.end()) {
          ADD_FAILURE() << "a record appeared: " << record.substr(0, record.find(':'));
          continue;
        }
        const std::string name = record.substr(0, record.find(':'));
        if (q.saves && !refused && slot == heldSlot) {
          std::string text = record.substr(record.find(':') + 1);
          text.resize(std::strlen(text.c_str()));
          EXPECT_EQ(name, q.heldName);
          EXPECT_TRUE(text == editedText) << "the edits stored into " << q.heldName;
        } else {
          EXPECT_TRUE(record == before->second) << name << " (slot " << slot << ") written";
        }
      }
      if (refused) {
        EXPECT_EQ(preset->getValue(), name(0)) << "the selection stays";
        EXPECT_TRUE(preset->isEdited()) << "and so do its edits";
        EXPECT_EQ(gain->toString(), edited);
      } else {
        EXPECT_EQ(preset->getValue(), q.selected);
        EXPECT_FALSE(preset->isEdited());
        if (!q.saves) {
          EXPECT_FLOAT_EQ(gain->getValue(), -4.0f) << "the sound of the record recalled";
        }
      }
    }
  }
}

// What recalls a preset while a question waits: a client's write of the preset node (another preset, or the one
// whose edits the question is about), a MIDI program change (another preset, as a foot controller sends it) and a
// foot controller's preset-up switch (a MIDI control change: the preset after p0).
enum class Recall { kClientOther, kMidiOther, kFootController, kClientSame };

inline const char* recallName(Recall r) {
  return r == Recall::kClientOther      ? "a client recalls p2"
         : r == Recall::kMidiOther      ? "a MIDI program change recalls p2"
         : r == Recall::kFootController ? "a foot controller's preset-up switch recalls the preset after p0"
                                        : "a client recalls p0 again";
}

// A question of record_questions (or one like them) answered after a preset was recalled while it waited, and the
// popup of its refusal closed: it did nothing. The popup shows `title` over `text` and the log `logged` followed by
// the name of the preset recalled; every record (name and bytes) is as the recall left it, and the unit plays the
// preset recalled, unedited. Presets p0 to p2 and p0a at positions 0 to 3, p0 selected and edited.
inline void expect_nothing_done_after_a_recall(EditionPrompts& t, const Question& q, Recall r, const char* title,
                                               const char* text, const std::string& logged) {
  ComInterface client(System::rootNode());
  edpages::close_above(t.home);
  t.fourPresetsEditingP0();
  ASSERT_TRUE(t.preset->isEdited());
  edpages::send({EVENT_TICK});  // the home page has drawn the edits
  for (int c : q.open) edpages::send({c});
  ASSERT_EQ(EventDispatcher::elements(), t.home + q.pages);

  const int recalled = r == Recall::kClientSame ? 0 : r == Recall::kFootController ? 1 : 2;
  std::string recalledName;
  std::map<int, std::string> afterRecall;
  LogCapture log;
  const bool waited = edprobe::gesture_with_client(
      q.gesture,
      [&] {
        recalledName = t.presets->nameAt(recalled);
        if (r == Recall::kMidiOther) {
          uint8_t program[2] = {0xC0, static_cast<uint8_t>(recalled)};
          edtest::midi_source()->send(program, 2);
        } else if (r == Recall::kFootController) {
          edtest::send_cc(t.GetParam().presetUpCc, 127);
          edtest::run_actions();
        } else {
          const std::string line = t.preset->getPath() + ":{\"value\":\"" + recalledName + "\"}";
          ASSERT_EQ(client.processRequest("write " + line), line + "\r\n");
        }
        ASSERT_EQ(t.preset->getValue(), recalledName) << "recalled while the question waits";
        ASSERT_FALSE(t.preset->isEdited());
        afterRecall = records(t.presets);
      },
      edprobe::cat({q.answer, {EVENT_REDRAW, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE}}));
  ASSERT_TRUE(waited) << "no question waited for the person";
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows(title)) << edpages::all_texts();
  EXPECT_TRUE(d.shows(text)) << edpages::all_texts();
  EXPECT_TRUE(log.contains(logged + " (" + recalledName + " is selected now)")) << log.text();
  EXPECT_EQ(EventDispatcher::elements(), t.home + q.pages);
  // Every record (name and bytes) as the recall left it.
  const std::map<int, std::string> now = records(t.presets);
  EXPECT_EQ(now.size(), afterRecall.size()) << "a record appeared or went";
  for (const auto& [slot, record] : now) {
    const auto before = afterRecall.find(slot);
    EXPECT_TRUE(before != afterRecall.end() && record == before->second)
        << record.substr(0, record.find(':')) << " (slot " << slot << ") written";
  }
  EXPECT_EQ(t.preset->getValue(), recalledName) << "the selection as the recall left it";
  EXPECT_FALSE(t.preset->isEdited());
  EXPECT_FLOAT_EQ(t.gain->getValue(), -2.0f * static_cast<float>(recalled + 1)) << "the sound recalled plays";
}

inline constexpr Recall kRecalls[] = {Recall::kClientOther, Recall::kMidiOther, Recall::kFootController,
                                      Recall::kClientSame};

// A save question holds the sound it was asked about as well as the record: a recall while it waits (from any source,
// of the same preset too) dropped those edits, so its Ok stores nothing, whatever plays then; the display and the log
// say so, and the unit stays on what the recall left. The questions above that store, and the saves that wait for a
// keyboard or a menu: "Save as..." a new name, the preset list's Overwrite of p1 and its new entry in an empty row.
// After a recall while the keyboard was open, "Save as..." under the preset's own name or another preset's asks
// nothing: its question could only refuse, and the refusal shows at once.
TEST_P(EditionPrompts, ASaveQuestionStoresOnlyTheSoundItWasAskedAbout) {
  std::vector<Question> questions;
  for (const Question& q : record_questions(GetParam(), [this](int i) { return name(i); })) {
    if (q.saves) questions.push_back(q);
  }
  const std::vector<int> typeB = edprobe::type_and_accept("b");
  questions.push_back({"Save as p0b", {}, {EVENT_ENC3_LONG}, typeB, -1, "", true, menu::kNotSaved, "", 0});
  questions.push_back({"Save as p0, its own name, a recall while the keyboard is open",
                       {},
                       {EVENT_ENC3_LONG},
                       edprobe::type_and_accept(""),
                       0,
                       name(0),
                       true,
                       menu::kNotSaved,
                       "",
                       0});
  questions.push_back({"Save as p0a, another preset's name, a recall while the keyboard is open",
                       {},
                       {EVENT_ENC3_LONG},
                       edprobe::type_and_accept("a"),
                       3,
                       name(0) + "a",
                       true,
                       menu::kNotSaved,
                       "",
                       0});
  questions.push_back({"the preset list's Overwrite of p1",
                       kPresetList,
                       {EVENT_ENC1_LONG},
                       {EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE},
                       1,
                       name(1),
                       true,
                       menu::kNotSaved,
                       "",
                       2});
  questions.push_back({"the preset list's new entry at position 4",
                       edprobe::cat({kPresetList, {EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT}}),
                       {EVENT_ENC1_RELEASE},
                       typeB,
                       4,
                       "",
                       true,
                       menu::kNotSaved,
                       "",
                       2});
  for (const Question& q : questions) {
    for (Recall r : kRecalls) {
      SCOPED_TRACE(std::string(q.what) + ", " + recallName(r));
      expect_nothing_done_after_a_recall(*this, q, r, menu::kNotSaved, menu::kRefusedRecalled,
                                         "not saved: a preset was recalled after the save was asked for");
    }
  }
}

// "Discard changes?" holds the sound it was asked about as well as the preset its Ok recalls: a recall while it
// waits (from any source, of the same preset too) dropped those edits and chose what plays, so its Ok recalls
// nothing over that choice; the display and the log say so. The questions above that recall: the step from the home
// page and from the chain page's header, and the rename of another preset on the preset list.
TEST_P(EditionPrompts, ADiscardQuestionRecallsNothingOverARecallMeanwhile) {
  for (const Question& q : record_questions(GetParam(), [this](int i) { return name(i); })) {
    if (q.saves) continue;
    for (Recall r : kRecalls) {
      SCOPED_TRACE(std::string(q.what) + ", " + recallName(r));
      expect_nothing_done_after_a_recall(*this, q, r, menu::kNotRecalled, menu::kRefusedRecalledKept,
                                         "not recalled: a preset was recalled after this recall was asked for");
    }
  }
}

// After the current preset was deleted, the unit keeps its name and the quick save stores the sound as a new
// preset under it; a preset of that name that a client saved while "Overwrite changes?" waited is never written
// over: nothing is stored, and the display says so.
TEST_P(EditionPrompts, AQuickSaveOfADeletedPresetNeverGoesOverOneSavedMeanwhile) {
  for (bool clientSaves : {false, true}) {
    SCOPED_TRACE(clientSaves ? "a client saves a preset of that name meanwhile" : "no client");
    for (int i = 0; i < 3; i++) presets->setElementAt(i, name(i), nullptr);
    preset->setValue(name(0));
    const std::string edited = edit();
    const std::string editedText = preset->presetToString();
    presets->deleteAt(0);
    ASSERT_EQ(preset->getValue(), name(0)) << "the selection keeps the deleted name";
    std::map<int, std::string> afterClient;
    std::vector<int> answer = kOk;
    if (clientSaves) answer.insert(answer.end(), {EVENT_REDRAW, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
    LogCapture log;
    ASSERT_TRUE(edprobe::gesture_with_client(
        {EVENT_ENC2_LONG},
        [&] {
          if (clientSaves) {
            const std::vector<uint8_t> record(static_cast<size_t>(presets->getElementSize()), 'c');
            presets->setElementAt(5, name(0), record.data());
          }
          afterClient = records(presets);
        },
        answer));
    const std::map<int, std::string> now = records(presets);
    if (clientSaves) {
      const edprobe::Dialog d = edprobe::read_dialog();
      EXPECT_TRUE(d.shows(menu::kNotSaved)) << edpages::all_texts();
      EXPECT_TRUE(d.shows(menu::kRefusedChanged)) << edpages::all_texts();
      EXPECT_TRUE(log.contains("meanwhile; nothing is changed")) << log.text();
      EXPECT_TRUE(now == afterClient) << "a record written";
      EXPECT_TRUE(preset->isEdited());
      EXPECT_EQ(gain->toString(), edited);
    } else {
      EXPECT_EQ(presets->nameAt(0), name(0)) << "a new preset in the first empty position";
      EXPECT_EQ(now.size(), afterClient.size() + 1);
      EXPECT_FALSE(preset->isEdited());
      TreeGuard guard;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(presets->dataAt(0))), editedText);
    }
    EXPECT_EQ(EventDispatcher::elements(), home);
    presets->deleteAt(5);
  }
}

}  // namespace edprompts

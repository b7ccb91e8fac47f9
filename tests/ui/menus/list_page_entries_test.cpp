// The list page's entry flows where they must not lose or invent data: renaming the current preset keeps its
// unsaved edits, renaming another one asks before its recall drops them, an empty slot of a model list is not
// created from the unit, a model's or a response's row offers no Overwrite (its record comes from a transfer, and the
// unit has nothing to store into it), and a page without a selector can still be left by its "Back" row.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "tests/platform/lvgl/LvTestSupport.h"
#include "tests/support/ModalWatch.h"
#include "tests/ui/menus/MenuTestTree.h"
#include "ui/menus/DrawerKeyboard.h"
#include "ui/menus/DrawerList.h"
#include "zuro/DisplayPort.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/NodePreset.h"
#include "zuro/TreeLock.h"

namespace {

using menutest::BasePage;
using pagetest::queue;
using pagetest::send;

class ListEntries : public pagetest::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    root = nodes.make<NodeItem>(nullptr, "root", "", "", "system");
    presets = nodes.make<NodeList>(root, "presets", "Presets", "pst_pst", 1024, 6);
    models = nodes.make<NodeList>(root, "models", "Models", "nam_mdl", 256, 4);
    app = nodes.make<NodeItem>(root, "app", "Application", "", "system");
    preset = nodes.make<NodePreset>(app, "preset", "Preset", "", presets);
    model = nodes.make<NodeParList>(root, "model", "Model", "", models);
    gain = nodes.make<NodeFloat>(app, "gain", "Gain", 0.0f, 10.0f, 1.0f, "", 1.0f, false, 1);
    gain->setValue(1.0f);
    preset->saveAs(0, "Clean");
    gain->setValue(4.0f);
    preset->saveAs(1, "Lead");
    preset->setValue("Clean");
  }
  pagetest::Nodes nodes;
  NodeItem* root;
  NodeList* presets;
  NodeList* models;
  NodeItem* app;
  NodePreset* preset;
  NodeParList* model;
  NodeFloat* gain;
};

// A long press on the row under the cursor, the entry menu's "Rename", then "x" appended and accepted, then the
// codes of `after`; the modal loops take the answers from the queue.
void renameAppendingX(const std::vector<int>& after = {}) {
  queue({EVENT_ENC1_LONG, EVENT_ENC1_RELEASE});           // the chooser's first option, "Rename"
  for (int k = 0; k < 27; k++) queue({EVENT_ENC1_NEXT});  // "x" in the letter layout
  queue({EVENT_ENC1_RELEASE});
  for (int k = 27; k < DrawerKeyboard::kLetterOk + DrawerKeyboard::kLetterKeys; k++) queue({EVENT_ENC1_NEXT});
  queue({EVENT_ENC1_RELEASE});
  for (int code : after) queue({code});
  pagetest::pump();
}

TEST_F(ListEntries, RenamingTheCurrentPresetKeepsItsUnsavedEdits) {
  gain->setValue(9.0f);
  ASSERT_TRUE(preset->isEdited());
  new BasePage();
  new DrawerList(preset);  // the cursor on "Clean", the current preset
  renameAppendingX();
  EXPECT_EQ(presets->nameAt(0), "Cleanx");
  EXPECT_EQ(preset->getValue(), "Cleanx") << "the selection follows the new name";
  EXPECT_FLOAT_EQ(gain->getValue(), 9.0f) << "not recalled over the edits";
  EXPECT_TRUE(preset->isEdited()) << "the edits are still unsaved edits";
  // The stored preset itself is unchanged.
  preset->setValue("Lead");
  preset->setValue("Cleanx");
  EXPECT_FLOAT_EQ(gain->getValue(), 1.0f);
}

// Renaming another preset selects it, which recalls it: over unsaved edits the list asks "Discard changes?" first.
// The rename stands whatever the answer. A redraw queued behind the new name draws the dialog while it waits, and
// the frame is read afterwards.
TEST_F(ListEntries, RenamingAnotherPresetAsksBeforeItsRecallDropsUnsavedEdits) {
  const std::vector<int> back{EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE};
  const std::vector<int> ok{EVENT_ENC1_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE};
  const std::vector<int> save{EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE};
  // Edited cases ask; the gain is 9 while edited, 1 as stored in "Clean" and 4 as stored in "Lead".
  const struct {
    const char* what;
    bool edited;
    std::vector<int> answer;  // encoder 1 on the dialog
    std::string selected;
    float gain;
    bool editedAfter;
    float storedClean;  // what "Clean" holds afterwards
  } cases[] = {
      {"nothing edited: no question, the renamed preset is recalled", false, {}, "Leadx", 4.0f, false, 1.0f},
      {"Back: the current preset and its edits stay", true, back, "Clean", 9.0f, true, 1.0f},
      {"Ok: the renamed preset is recalled over the edits", true, ok, "Leadx", 4.0f, false, 1.0f},
      {"Save: the edits go into the current preset, which stays", true, save, "Clean", 9.0f, false, 9.0f},
  };
  // Nothing cleans the screen while the dialog waits: the frame rendered at the end shows what it drew.
  DisplayPort::setBackend(nullptr);
  for (const auto& c : cases) {
    EventDispatcher::reset();
    presets->setNameAt(1, "Lead");
    preset->setValue("Clean");
    if (c.edited) gain->setValue(9.0f);
    ASSERT_EQ(preset->isEdited(), c.edited) << c.what;
    new BasePage();
    new DrawerList(preset);
    send({EVENT_ENC1_NEXT});  // "Lead"
    lv_obj_clean(lv_screen_active());
    std::vector<int> after{EVENT_REDRAW};
    after.insert(after.end(), c.answer.begin(), c.answer.end());
    renameAppendingX(after);
    lvtest::render();
    EXPECT_EQ(pagetest::label(DrawerList::kDiscardChanges) != nullptr, c.edited) << c.what;
    EXPECT_EQ(pagetest::label("Save") != nullptr, c.edited) << c.what << ": the dialog's third button";
    EXPECT_EQ(EventDispatcher::elements(), 2) << c.what << ": the list stays open";
    EXPECT_EQ(presets->nameAt(1), "Leadx") << c.what;
    EXPECT_EQ(preset->getValue(), c.selected) << c.what;
    EXPECT_FLOAT_EQ(gain->getValue(), c.gain) << c.what;
    EXPECT_EQ(preset->isEdited(), c.editedAfter) << c.what;
    preset->setValue("Leadx");
    preset->setValue("Clean");
    EXPECT_FLOAT_EQ(gain->getValue(), c.storedClean) << c.what;
    gain->setValue(1.0f);
    preset->saveAs(0, "Clean");
  }
}

TEST_F(ListEntries, AnEmptySlotOfAModelListIsNotCreatedFromTheUnit) {
  new BasePage();
  auto* page = new DrawerList(model);
  ASSERT_EQ(page->getCursor(), 0);
  // A click on the empty slot; a keyboard, had one opened, would take the keys that follow and name it "a".
  queue({EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  for (int k = 1; k < DrawerKeyboard::kLetterOk; k++) queue({EVENT_ENC1_NEXT});
  queue({EVENT_ENC1_RELEASE});
  pagetest::pump();
  // Whatever the queued keys did on the list page itself, no slot was named and nothing selected.
  for (int i = 0; i < models->getElementCount(); i++) EXPECT_TRUE(models->emptyAt(i)) << "slot " << i;
  EXPECT_EQ(model->getValue(), "");
}

// The row's menu as a person sees it (drawn while it waits), and its third row taken: Overwrite on a preset's row,
// which stores the current parameters into it; Back on a model's or a response's row, where nothing changes and
// nothing is logged.
TEST_F(ListEntries, OnlyAPresetRowOffersOverwrite) {
  NodeList* responses = nodes.make<NodeList>(root, "ir_list", "Impulses", "wav_48000", 256, 4);
  NodeParList* response = nodes.make<NodeParList>(root, "cab", "Cabinet", "", responses);
  const std::vector<uint8_t> amp(256, 'a');
  models->setElementAt(0, "AmpA", amp.data());
  responses->setElementAt(0, "CabA", amp.data());
  gain->setValue(7.0f);  // unsaved edits of "Clean"
  const struct {
    NodeParList* selector;
    NodeList* list;
    std::vector<std::string> rows;
    std::string stored;  // what the row's record holds afterwards, read as text
  } cases[] = {
      {preset, presets, {"Rename", "Delete", "Overwrite", "Back"}, preset->presetToString()},
      {model, models, {"Rename", "Delete", "Back"}, std::string(256, 'a')},
      {response, responses, {"Rename", "Delete", "Back"}, std::string(256, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list->getPath());
    EventDispatcher::reset();
    new BasePage();
    auto* page = new DrawerList(c.selector);
    ASSERT_EQ(page->getCursor(), 0);
    std::vector<std::string> rows;
    LogCapture log;
    {
      qvtest::ModalHook hook(
          [&] {
            lv_obj_clean(lv_screen_active());
            EventDispatcher::redraw();
            lvtest::render();
            rows = pagetest::rowNames();
          },
          {EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
      EventDispatcher::addEvent(EVENT_ENC1_LONG);
      for (int i = 0; i < 8; i++) EventDispatcher::dispatch();
      EXPECT_TRUE(hook.ran()) << "the row's menu opened";
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(EventDispatcher::elements(), 2) << "the list stays open";
    TreeGuard guard;
    const char* data = reinterpret_cast<const char*>(c.list->dataAt(0));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, strnlen(data, static_cast<size_t>(c.list->getElementSize()))), c.stored);
    EXPECT_EQ(log.text().find("not found"), std::string::npos) << log.text();
  }
  EXPECT_FALSE(preset->isEdited()) << "the preset's Overwrite stored its edits";
}

TEST_F(ListEntries, APageWithoutASelectorClosesOnItsBackRow) {
  new BasePage();
  auto* page = new DrawerList(nullptr);
  EXPECT_EQ(page->getCount(), 1) << "only the Back row";
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 1);
}

}  // namespace

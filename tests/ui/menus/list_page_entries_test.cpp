// The list page's entry flows where they must not lose or invent data: renaming the current preset keeps its
// unsaved edits, an empty slot of a model list is not created from the unit, and a page without a selector can
// still be left by its "Back" row.
#include <gtest/gtest.h>

#include <string>

#include "tests/ui/menus/MenuTestTree.h"
#include "ui/menus/DrawerKeyboard.h"
#include "ui/menus/DrawerList.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/NodePreset.h"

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

// A long press on the row under the cursor, the entry menu's "Rename", then "x" appended and accepted; the
// modal loops take the answers from the queue.
void renameAppendingX() {
  queue({EVENT_ENC1_LONG, EVENT_ENC1_RELEASE});           // the chooser's first option, "Rename"
  for (int k = 0; k < 27; k++) queue({EVENT_ENC1_NEXT});  // "x" in the letter layout
  queue({EVENT_ENC1_RELEASE});
  for (int k = 27; k < DrawerKeyboard::kLetterOk + DrawerKeyboard::kLetterKeys; k++) queue({EVENT_ENC1_NEXT});
  queue({EVENT_ENC1_RELEASE});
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

TEST_F(ListEntries, RenamingAnotherPresetStillSelectsIt) {
  gain->setValue(9.0f);
  new BasePage();
  new DrawerList(preset);
  send({EVENT_ENC1_NEXT});  // "Lead"
  renameAppendingX();
  EXPECT_EQ(presets->nameAt(1), "Leadx");
  EXPECT_EQ(preset->getValue(), "Leadx");
  EXPECT_FLOAT_EQ(gain->getValue(), 4.0f) << "the renamed preset is recalled, as before";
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

TEST_F(ListEntries, APageWithoutASelectorClosesOnItsBackRow) {
  new BasePage();
  auto* page = new DrawerList(nullptr);
  EXPECT_EQ(page->getCount(), 1) << "only the Back row";
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 1);
}

}  // namespace

// The preset list page over a real preset selector, and the Setup page over the system tree: rows, window,
// wrap-around, selection, the entry flows with their answers queued, and the refused names.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/ui/menus/MenuTestTree.h"
#include "ui/menus/DrawerKeyboard.h"
#include "ui/menus/DrawerList.h"
#include "ui/menus/DrawerNode.h"
#include "ui/menus/DrawerSetup.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/Storage.h"
#include "zuro/System.h"

namespace {

using menutest::BasePage;
using pagetest::queue;
using pagetest::redraw;
using pagetest::send;

// Keyboard strokes from key 0 of the letter layout.
void typeA() {
  queue({EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
}  // "a", leaves the key on 1
// Walks from the given key to the check key, so the caller must know where the cursor stands: from
// key 1 that is 22 steps. The strokes are only queued and run at the next pump.
void acceptFromKey(int key) {  // the check key (23)
  for (int k = key; k < DrawerKeyboard::kLetterOk; k++) queue({EVENT_ENC1_NEXT});
  queue({EVENT_ENC1_RELEASE});
}

// Fixture with a ten-slot list of which slots 0, 5 and 7 are filled, each with its own gain, so a
// test can tell from the gain alone which preset was recalled or overwritten.
class PresetList : public pagetest::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    root = nodes.make<NodeItem>(nullptr, "root", "", "", "system");
    list = nodes.make<NodeList>(root, "presets", "Presets", "pst_pst", 1024, 10);
    app = nodes.make<NodeItem>(root, "app", "Application", "", "system");
    preset = nodes.make<NodePreset>(app, "preset", "Preset", "", list);
    gain = nodes.make<NodeFloat>(app, "gain", "Gain", 0.0f, 10.0f, 5.0f, "", 1.0f, false, 1);
    save(0, "Clean", 1.0f);
    save(5, "a", 2.0f);
    save(7, "Lead", 3.0f);
    // The saves above leave the gain at 3.0. Selecting "Clean" recalls its own value and puts
    // every test at slot 0.
    preset->setValue("Clean");
  }
  void save(int position, const char* name, float value) {
    // The gain is set first because saveAs stores the parameters as they stand at that moment.
    gain->setValue(value);
    preset->saveAs(position, name);
  }
  // The gain stored in the preset of that name.
  float stored(const char* name) {
    // A preset's content can only be seen here by recalling it. The gain is put back afterwards
    // but the selection stays on the given name, so tests check the selected preset before they
    // call this.
    const float now = gain->getValue();
    preset->setValue(name);
    const float value = gain->getValue();
    gain->setValue(now);
    return value;
  }
  // Each call puts a new base page and a list page on the dispatcher, and base then points to the
  // newest one. A test that opens twice therefore counts two base pages at its end.
  DrawerList* open() {
    base = new BasePage();
    return new DrawerList(preset);
  }
  pagetest::Nodes nodes;
  NodeItem* root;
  NodeList* list;
  NodeItem* app;
  NodePreset* preset;
  NodeFloat* gain;
  BasePage* base = nullptr;
};

TEST_F(PresetList, OpensOnTheCurrentEntryAtTheBottomOfTheWindow) {
  preset->setValue("Lead");
  DrawerList* page = open();
  // Ten slots and the "Back" row.
  EXPECT_EQ(page->getCount(), 11);
  EXPECT_EQ(page->getCursor(), 7);
  // Five rows are visible, so with row 7 at the bottom the window starts at 7 - 4 = 3.
  EXPECT_EQ(page->getFirstRow(), 3);
  redraw();
  EXPECT_EQ(pagetest::title(), "Preset");
  EXPECT_EQ(pagetest::rowNames(), (std::vector<std::string>{"02A --------------------", "02B --------------------",
                                                            "02C a", "03A --------------------", "03B Lead"}));
  EXPECT_EQ(pagetest::selectedRow(), 4);
  ASSERT_NE(pagetest::label("03B Lead"), nullptr);
  // A copy, owned by keep, so the checks below do not depend on what a later label() lookup does
  // to its result.
  const lvqv::RenderedObject* current = new lvqv::RenderedObject(*pagetest::label("03B Lead"));
  std::unique_ptr<const lvqv::RenderedObject> keep(current);
  EXPECT_EQ(lv_obj_get_style_text_decor(current->obj, LV_PART_MAIN), LV_TEXT_DECOR_UNDERLINE);
  EXPECT_EQ(lv_obj_get_style_text_decor(pagetest::label("02C a")->obj, LV_PART_MAIN), LV_TEXT_DECOR_NONE);
  EXPECT_EQ(current->rect.x2 - current->rect.x1 + 1, 287);
  // The underline shows on the label's bottom line (black on the white cursor row).
  int dark = 0;
  for (int x = current->rect.x1; x < current->rect.x1 + 40; x++) dark += lvqv::pixel(x, current->rect.y2) == 0 ? 1 : 0;
  EXPECT_EQ(dark, 40);

  const lv_obj_t* bar = pagetest::scrollBar();
  ASSERT_NE(bar, nullptr);
  // The bar counts from the end of the list: 11 rows less first row 3 gives the upper value 8, and
  // five visible rows below that give the start 3.
  EXPECT_EQ(lv_bar_get_start_value(bar), 3);
  EXPECT_EQ(lv_bar_get_value(bar), 8);
  // Three slots share a number: 59 / 3 + 1 = 20, and the remainder 2 gives the letter C.
  EXPECT_EQ(DrawerList::slotNumber(59), "20C");
}

TEST_F(PresetList, TurningWrapsAtBothEnds) {
  DrawerList* page = open();
  EXPECT_EQ(page->getCursor(), 0);
  send({EVENT_ENC1_PREV});
  EXPECT_EQ(page->getCursor(), 10);
  // "Back" is row 10 and sits at the bottom of the window, so the first row is 10 - 4 = 6.
  EXPECT_EQ(page->getFirstRow(), 6);
  redraw();
  EXPECT_EQ(pagetest::rowNames().back(), "Back");
  send({EVENT_ENC1_NEXT});
  EXPECT_EQ(page->getCursor(), 0);
  EXPECT_EQ(page->getFirstRow(), 0);
  for (int i = 0; i < 5; i++) send({EVENT_ENC1_NEXT});
  // Rows 0 to 4 fit the window. The fifth step reaches row 5 and scrolls by just one.
  EXPECT_EQ(page->getFirstRow(), 1);
}

TEST_F(PresetList, ClickingTheCurrentEntryClosesWithoutARecall) {
  preset->setValue("Clean");
  gain->setValue(9.0f);  // an unsaved edit
  open();
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 1);
  // A recall of "Clean" would have brought back its stored 1.0 and lost the edit.
  EXPECT_FLOAT_EQ(gain->getValue(), 9.0f);
  // Another entry is recalled.
  open();
  for (int i = 0; i < 7; i++) send({EVENT_ENC1_NEXT});
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(preset->getValue(), "Lead");
  EXPECT_FLOAT_EQ(gain->getValue(), 3.0f);
  EXPECT_EQ(EventDispatcher::elements(), 2);  // the two base pages
}

TEST_F(PresetList, IdleAndEncoderTwoClose) {
  open();
  send({EVENT_IDLE});
  // Idle closes the page and is also handed to the page below.
  EXPECT_EQ(base->taken, std::vector<int>{EVENT_IDLE});
  EXPECT_EQ(EventDispatcher::elements(), 1);
  open();
  send({EVENT_FS1_PRESS, EVENT_ENC2_RELEASE});
  // Unlike idle, neither the footswitch press nor the encoder 2 click that closes the list reaches
  // the page below.
  EXPECT_TRUE(base->taken.empty());
  EXPECT_EQ(EventDispatcher::elements(), 2);
}

TEST_F(PresetList, NamingAnEmptySlotSavesIntoItAndSelectsIt) {
  preset->setValue("Clean");
  gain->setValue(6.0f);
  DrawerList* page = open();
  // These moves are handled at once. The strokes after them are queued before the pump, since the
  // click on the slot opens a keyboard that takes its answers from the queue.
  send({EVENT_ENC1_NEXT, EVENT_ENC1_NEXT});
  // "ab", then accept.
  queue({EVENT_ENC1_RELEASE});
  typeA();
  queue({EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  // "b" left the cursor on key 2, so 21 steps remain.
  acceptFromKey(2);
  pagetest::pump();
  EXPECT_EQ(list->nameAt(2), "ab");
  // Checked before stored(), which selects the preset itself and would hide a missing selection.
  EXPECT_EQ(preset->getValue(), "ab");
  EXPECT_EQ(EventDispatcher::elements(), 2);  // the page stays open
  EXPECT_EQ(page->getCursor(), 2);
  EXPECT_FLOAT_EQ(stored("ab"), 6.0f);
  preset->setValue("ab");
  redraw();
  EXPECT_EQ(lv_obj_get_style_text_decor(pagetest::label("01C ab")->obj, LV_PART_MAIN), LV_TEXT_DECOR_UNDERLINE);
}

TEST_F(PresetList, CancelledNamingLeavesTheSlotEmpty) {
  open();
  send({EVENT_ENC1_NEXT});
  queue({EVENT_ENC1_RELEASE});
  typeA();
  // Encoder 2 cancels the keyboard, and the "a" already typed is dropped.
  queue({EVENT_ENC2_RELEASE});
  pagetest::pump();
  EXPECT_TRUE(list->emptyAt(1));
  EXPECT_EQ(EventDispatcher::elements(), 2);
}

TEST_F(PresetList, ANameInUseIsRefusedAndOverwritesNothing) {
  preset->setValue("Clean");
  gain->setValue(9.0f);
  open();
  send({EVENT_ENC1_NEXT});
  // Name the empty slot 1 "a", which slot 5 bears; the message is dismissed with a click.
  queue({EVENT_ENC1_RELEASE});
  typeA();
  acceptFromKey(1);
  queue({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  pagetest::pump();
  EXPECT_TRUE(list->emptyAt(1));
  EXPECT_EQ(preset->getValue(), "Clean");
  EXPECT_FLOAT_EQ(gain->getValue(), 9.0f);
  // Slot 5 still holds the 2.0 from SetUp, not the edited 9.0. This comes last because it changes
  // the selection.
  EXPECT_FLOAT_EQ(stored("a"), 2.0f);
  EXPECT_EQ(EventDispatcher::elements(), 2);
}

TEST_F(PresetList, LongPressOnAnEmptySlotOrLeftOnBackChangesNothing) {
  open();
  send({EVENT_ENC1_NEXT, EVENT_ENC1_LONG});
  EXPECT_EQ(EventDispatcher::elements(), 2);
  send({EVENT_ENC1_PREV});
  // The entry menu starts on "Rename", followed by delete and overwrite, so three steps land on
  // its "Back".
  queue({EVENT_ENC1_LONG, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  pagetest::pump();
  EXPECT_EQ(list->nameAt(0), "Clean");
  EXPECT_EQ(EventDispatcher::elements(), 2);
}

TEST_F(PresetList, DeleteAndOverwrite) {
  preset->setValue("Clean");
  gain->setValue(8.0f);
  open();
  // Overwrite "Clean" with the current parameters.
  queue({EVENT_ENC1_LONG, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  pagetest::pump();
  EXPECT_FLOAT_EQ(stored("Clean"), 8.0f);
  // Delete "Lead".
  for (int i = 0; i < 7; i++) send({EVENT_ENC1_NEXT});
  // Delete is one step below "Rename" in the entry menu.
  queue({EVENT_ENC1_LONG, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  pagetest::pump();
  EXPECT_TRUE(list->emptyAt(7));
  EXPECT_EQ(EventDispatcher::elements(), 2);
}

TEST_F(PresetList, RenameTakesTheNewName) {
  open();
  // Rename "Clean" (slot 0) to "Cleana".
  queue({EVENT_ENC1_LONG, EVENT_ENC1_RELEASE});
  // The keyboard opens with the old name in it, so the letter is appended.
  typeA();
  acceptFromKey(1);
  pagetest::pump();
  EXPECT_EQ(list->nameAt(0), "Cleana");
  // The renamed entry was the selected one, and the selection follows it to the new name.
  EXPECT_EQ(preset->getValue(), "Cleana");
}

TEST_F(PresetList, RefusedOrCancelledRenameRecallsNothing) {
  preset->setValue("Lead");
  gain->setValue(9.0f);  // unsaved edits of "Lead"
  DrawerList* page = open();
  while (page->getCursor() != 0) send({EVENT_ENC1_PREV});
  // Rename "Clean" to "a" (slot 5 bears it): erase five letters, type "a", accept, dismiss the message.
  queue({EVENT_ENC1_LONG, EVENT_ENC1_RELEASE});
  for (int k = 0; k < DrawerKeyboard::kLetterBackspace; k++) queue({EVENT_ENC1_NEXT});
  for (int i = 0; i < 5; i++) queue({EVENT_ENC1_RELEASE});
  // Back from the backspace key to key 1, the "a", where acceptFromKey(1) below expects the
  // cursor.
  for (int k = DrawerKeyboard::kLetterBackspace; k > 1; k--) queue({EVENT_ENC1_PREV});
  queue({EVENT_ENC1_RELEASE});
  acceptFromKey(1);
  queue({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  pagetest::pump();
  EXPECT_EQ(list->nameAt(0), "Clean");
  EXPECT_EQ(preset->getValue(), "Lead");
  // Recalling "Lead" again would also keep the right name selected. Only the gain shows that the
  // unsaved edit survived.
  EXPECT_FLOAT_EQ(gain->getValue(), 9.0f);
  EXPECT_EQ(EventDispatcher::elements(), 2);
  // Cancelled: nothing either.
  queue({EVENT_ENC1_LONG, EVENT_ENC1_RELEASE, EVENT_ENC2_RELEASE});
  pagetest::pump();
  EXPECT_EQ(preset->getValue(), "Lead");
  EXPECT_FLOAT_EQ(gain->getValue(), 9.0f);
}

TEST_F(PresetList, NamesAreLimitedToWhatASlotKeeps) {
  // One letter short of the longest name, so exactly one more fits.
  list->setElementAt(1, std::string(kListNameMax - 1, 'n'), nullptr);
  open();
  send({EVENT_ENC1_NEXT});
  // Rename: the keyboard starts from the 62 letters and takes one more only.
  queue({EVENT_ENC1_LONG, EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE, EVENT_ENC1_RELEASE,
         EVENT_ENC1_RELEASE});
  acceptFromKey(1);
  pagetest::pump();
  // "a" was clicked three times but went in once. The further clicks are ignored and the name can
  // still be accepted.
  EXPECT_EQ(list->nameAt(1), std::string(kListNameMax - 1, 'n') + "a");
}

// ---- Setup page, on the system tree ----

class SetupPage : public pagetest::PageTest {
 protected:
  // The system tree is built once per process and shared by the tests here, so whatever a test
  // adds to it stays for the next one. Storage is reset before the tree is initialized.
  void SetUp() override {
    PageTest::SetUp();
    if (!System::initialized) {
      setenv("APP_CALLED", "1", 1);
      Storage::resetForTest();
      System::initialize();
    }
  }
};

TEST_F(SetupPage, ListsTheSettingsFoldersAndTheSystem) {
  // These nodes hang under the shared root and must outlive the test, hence static. The flag keeps
  // a repeated run from adding them twice.
  static pagetest::Nodes nodes;
  static bool built = false;
  if (!built) {
    built = true;
    auto* settings = nodes.make<NodeItem>(System::rootNode(), "settings", "Settings", "", "sfolder");
    nodes.make<NodeFloat>(settings, "bright", "Brightness", 0.0f, 100.0f, 50.0f, "%", 1.0f, false, 0);
    auto* usb = nodes.make<NodeItem>(System::rootNode(), "usb", "USB", "", "sfolder");
    nodes.make<NodeFloat>(usb, "lvl", "Level", 0.0f, 100.0f, 50.0f, "%", 1.0f, false, 0);
    usb->setStyleVisible(false);                                                // listed all the same
    nodes.make<NodeItem>(System::rootNode(), "empty", "Empty", "", "sfolder");  // no children: not listed
  }
  new BasePage();
  auto* setup = new DrawerSetup();
  // Settings, USB, System and "Back".
  EXPECT_EQ(setup->getCount(), 4);
  redraw();
  EXPECT_EQ(pagetest::title(), "Setup");
  EXPECT_EQ(pagetest::rowNames(), (std::vector<std::string>{"Settings", "USB", "System", "Back"}));
  EXPECT_EQ(pagetest::scrollBar(), nullptr);
  EXPECT_EQ(pagetest::rows()[0].value, LV_SYMBOL_MINUS LV_SYMBOL_RIGHT);
  send({EVENT_ENC1_PREV});
  // This page stops at its ends where the preset list wraps: one step up stays on row 0, and five
  // steps down stop at row 3.
  EXPECT_EQ(setup->getCursor(), 0);
  for (int i = 0; i < 5; i++) send({EVENT_ENC1_NEXT});
  EXPECT_EQ(setup->getCursor(), 3);
  // The long press and the footswitches go below.
  send({EVENT_ENC1_LONG, EVENT_ENC1_PRESS, EVENT_FS1_PRESS});
  EXPECT_EQ(EventDispatcher::elements(), 2);
  // One step up from "Back" is the System row, and its click adds a third page.
  send({EVENT_ENC1_PREV, EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 3);
  redraw();
  EXPECT_EQ(pagetest::title(), "System");
  // Back to the Setup page, then "Back" closes it.
  send({EVENT_ENC2_RELEASE});
  // The cursor is still on System, so a single step reaches "Back".
  send({EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 1);
}

TEST_F(SetupPage, LongPressOnTheApplicationMenuOpensSetup) {
  new BasePage();
  new DrawerNode(System::appNode());
  send({EVENT_ENC1_LONG});
  // The base page, the application menu and Setup on top.
  EXPECT_EQ(EventDispatcher::elements(), 3);
  redraw();
  EXPECT_EQ(pagetest::title(), "Setup");
  // On any other menu the long press does nothing.
  send({EVENT_IDLE});
  pagetest::pump();
  // Idle has closed both Setup and the application menu. The count below relies on only the base
  // page being left.
  ASSERT_EQ(EventDispatcher::elements(), 1);
  new DrawerNode(System::systemNode());
  send({EVENT_ENC1_LONG});
  EXPECT_EQ(EventDispatcher::elements(), 2);
  redraw();
  EXPECT_EQ(pagetest::title(), "System");
}

}  // namespace

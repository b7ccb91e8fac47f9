// The list page says what a client's error line says when a change made on the unit is refused or not stored (a
// record that could not be read, a name such a record may hold, a disk that takes no write), and offers the delete
// of a slot whose record could not be read, the way out of a file that never reads, after a question that says what
// it loses.
#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "porting/port_nvs.h"
#include "tests/platform/lvgl/LvTestSupport.h"
#include "tests/ui/menus/MenuTestTree.h"
#include "ui/menus/DrawerKeyboard.h"
#include "ui/menus/DrawerList.h"
#include "ui/menus/ListRefusal.h"
#include "zuro/DisplayPort.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/Storage.h"

namespace {

using menutest::BasePage;
using pagetest::queue;

// The key whose reads fail (a bad block), and the key whose writes fail.
std::string g_unreadable;
std::string g_unwritable;
int read_fault(const char* key) {
  return g_unreadable == key ? EIO : 0;
}
int write_fault(const char* key) {
  return g_unwritable == key ? ENOSPC : 0;
}

// A small unit: the presets Keep0, Keep1 and Keep2 in the first three of six slots.
struct Unit {
  pagetest::Nodes nodes;
  NodeItem* root = nodes.make<NodeItem>(nullptr, "root", "", "", "system");
  NodeList* presets = nodes.make<NodeList>(root, "presets", "Presets", "pst_pst", 1024, 6);
  NodeItem* app = nodes.make<NodeItem>(root, "app", "Application", "", "system");
  NodePreset* preset = nodes.make<NodePreset>(app, "preset", "Preset", "", presets);
  NodeFloat* gain = nodes.make<NodeFloat>(app, "gain", "Gain", 0.0f, 10.0f, 1.0f, "", 1.0f, false, 1);
};

class ListRefusals : public pagetest::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    Storage::resetForTest();
    {
      Unit stored;
      for (int n = 0; n < 3; n++) stored.preset->saveAs(n, "Keep" + std::to_string(n));
    }
    Storage::resetForTest();  // a restart, with slot 2's record failing every read
    g_unreadable = storage_key("root\\presets:2");
    g_unwritable.clear();
    port::nvs_set_read_fault(read_fault);
    port::nvs_set_write_fault(write_fault);
    unit = std::make_unique<Unit>();
    // Nothing cleans the screen while a dialog waits: the frame rendered at the end shows what it drew.
    DisplayPort::setBackend(nullptr);
  }
  void TearDown() override {
    port::nvs_set_read_fault(nullptr);
    port::nvs_set_write_fault(nullptr);
    unit.reset();
    Storage::resetForTest();
    PageTest::TearDown();
  }
  std::unique_ptr<Unit> unit;
};

}  // namespace

TEST_F(ListRefusals, AChangeRefusedOnTheUnitSaysWhyAsTheClientIsTold) {
  const std::vector<int> renameX = [] {
    std::vector<int> codes{EVENT_ENC1_LONG, EVENT_ENC1_RELEASE};    // the entry menu's "Rename"
    for (int k = 0; k < 27; k++) codes.push_back(EVENT_ENC1_NEXT);  // "x" in the letter layout
    codes.push_back(EVENT_ENC1_RELEASE);
    for (int k = 27; k < DrawerKeyboard::kLetterOk + DrawerKeyboard::kLetterKeys; k++) codes.push_back(EVENT_ENC1_NEXT);
    codes.push_back(EVENT_ENC1_RELEASE);
    return codes;
  }();
  const struct Case {
    const char* what;
    int row;
    std::vector<int> gesture;
    bool unwritable;  // the row's slot takes no write
    const char* title;
    const char* text;
    std::vector<std::string> names;  // afterwards
  } cases[] = {
      {"a click on the unread slot",
       2,
       {EVENT_ENC1_RELEASE},
       false,
       menu::kNotSaved,
       menu::kRefusedNotRead,
       {"Keep0", "Keep1", "", "", "", ""}},
      {"a rename to a name the unread record may hold",
       0,
       renameX,
       false,
       menu::kNotRenamed,
       menu::kRefusedNotRead,
       {"Keep0", "Keep1", "", "", "", ""}},
      {"an overwrite the disk does not take",
       1,
       {EVENT_ENC1_LONG, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE},
       true,
       menu::kNotStoredYet,
       menu::kRefusedNotStored,
       {"Keep0", "Keep1", "", "", "", ""}},
      // The delete the unread slot offers asks first: its Back (the question's first button) keeps the record.
      {"the delete the unread slot offers, answered Back",
       2,
       {EVENT_ENC1_LONG, EVENT_ENC1_RELEASE},
       false,
       menu::kDiscardTitle,
       menu::kDiscardText,
       {"Keep0", "Keep1", "", "", "", ""}},
      {"the delete the unread slot offers, answered Ok",
       2,
       {EVENT_ENC1_LONG, EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE},
       false,
       nullptr,
       nullptr,
       {"Keep0", "Keep1", "", "", "", ""}},
  };
  unit->gain->setValue(7.0f);  // an overwrite has something to store
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventDispatcher::reset();
    lv_obj_clean(lv_screen_active());
    g_unwritable = c.unwritable ? storage_key("root\\presets:" + std::to_string(c.row)) : "";
    new BasePage();
    auto* page = new DrawerList(unit->preset);
    // The page opens on the selected preset.
    for (int k = page->getCursor(); k < c.row; k++) queue({EVENT_ENC1_NEXT});
    for (int k = page->getCursor(); k > c.row; k--) queue({EVENT_ENC1_PREV});
    pagetest::pump();
    ASSERT_EQ(page->getCursor(), c.row);
    for (int code : c.gesture) queue({code});
    queue({EVENT_REDRAW});
    if (c.title != nullptr) queue({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
    pagetest::pump();
    lvtest::render();
    if (c.title != nullptr) {
      EXPECT_NE(pagetest::label(c.title), nullptr) << c.title;
      EXPECT_NE(pagetest::label(c.text), nullptr) << c.text;
    } else {
      EXPECT_EQ(pagetest::label(menu::kNotDeleted), nullptr);
      EXPECT_EQ(pagetest::label(menu::kNotStoredYet), nullptr);
    }
    EXPECT_EQ(EventDispatcher::elements(), 2) << "the message closed, the list stays open";
    std::vector<std::string> names;
    for (int p = 0; p < unit->presets->getElementCount(); p++) names.push_back(unit->presets->nameAt(p));
    EXPECT_EQ(names, c.names);
    if (c.title == nullptr) {
      EXPECT_FALSE(unit->presets->unreadAt(2)) << "the delete discarded the unread record";
    } else if (c.row == 2) {
      EXPECT_TRUE(unit->presets->unreadAt(2)) << "nothing gave the unread record up";
    }
  }
}

// The unread slot shows as not read, not as an empty slot; once deleted it is an empty slot, and a new preset can
// be named in it.
TEST_F(ListRefusals, AnUnreadSlotShowsAsNotReadUntilItsDelete) {
  new BasePage();
  new DrawerList(unit->preset);
  pagetest::redraw();
  auto names = pagetest::rowNames();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[2], DrawerList::slotNumber(2) + " " + DrawerList::kNotRead);
  unit->presets->deleteAt(2);  // a plain delete gives nothing up
  pagetest::redraw();
  EXPECT_EQ(pagetest::rowNames()[2], DrawerList::slotNumber(2) + " " + DrawerList::kNotRead);
  unit->presets->discardAt(2);
  pagetest::redraw();
  names = pagetest::rowNames();
  EXPECT_EQ(names[2], DrawerList::slotNumber(2) + " " + std::string(20, '-'));
}

// Recovery mode as a person uses it: a BROWSE click on the update screen opens the system menu, which edits the
// alias through the keyboard; the new alias is stored.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "app/PlenxCoreUpdater.h"
#include "app/PlenxProUpdater.h"
#include "app/Update/Update.h"
#include "tests/app/RecoveryMode.h"
#include "tests/ui/PageTest.h"
#include "ui/menus/DrawerKeyboard.h"
#include "zuro/Control.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"
#include "zuro/System.h"

namespace {

class RecoveryMenu : public pagetest::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    Control::resetForTest();
    Update::reset();
    if (!System::initialized) {
      setenv("APP_CALLED", "1", 1);
      System::initialize();
    }
    unsetenv("APP_CALLED");
    Update::reset();
    enter_recovery_mode();
  }
  void TearDown() override {
    PageTest::TearDown();
    Update::reset();
    unsetenv("APP_CALLED");
  }
  // The row of the alias in the system menu.
  static int aliasRow() { return System::systemNode()->childIndex(System::alias, true); }
};

template <class Updater>
void browseAndEditAlias(int aliasRow) {
  new Updater(System::appNode(), System::rootNode());
  pagetest::redraw();
  ASSERT_NE(pagetest::label("press BROWSE for settings"), nullptr);

  pagetest::send({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  ASSERT_EQ(EventDispatcher::elements(), 2);
  pagetest::redraw();
  EXPECT_EQ(pagetest::title(), "System");
  const auto names = pagetest::rowNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], System::systemNode()->childrenAt(0, true)->getDisplayName());

  // Down to "Alias", open it, type "ab" and accept.
  ASSERT_GE(aliasRow, 0);
  for (int i = 0; i < aliasRow; i++) pagetest::send({EVENT_ENC1_NEXT});
  pagetest::redraw();
  ASSERT_GE(pagetest::selectedRow(), 0);
  EXPECT_EQ(pagetest::rows()[pagetest::selectedRow()].name, "Alias");
  pagetest::queue(
      {EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  for (int k = 2; k < DrawerKeyboard::kLetterOk; k++) pagetest::queue({EVENT_ENC1_NEXT});
  pagetest::queue({EVENT_ENC1_RELEASE});
  pagetest::pump();
  EXPECT_EQ(System::alias->getValue(), "ab");
  EXPECT_EQ(EventDispatcher::elements(), 2);
  pagetest::redraw();
  EXPECT_EQ(pagetest::rows()[pagetest::selectedRow()].value, "ab");

  // The storage round robin writes it.
  for (int i = 0; i < 20000 && System::alias->getStorageStatus() != STORAGE_SYNCED; i++) Storage::tasks();
  EXPECT_EQ(System::alias->getStorageStatus(), STORAGE_SYNCED);

  // Encoder 2 leaves the menu: the update screen again.
  pagetest::send({EVENT_ENC2_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 1);
  pagetest::redraw();
  EXPECT_NE(pagetest::label("Update Mode"), nullptr);
}

TEST_F(RecoveryMenu, ProBrowseOpensTheSystemMenuAndEditsTheAlias) {
  System::alias->setValue("");
  browseAndEditAlias<PlenxProUpdater>(aliasRow());
}

TEST_F(RecoveryMenu, CoreBrowseOpensTheSystemMenuAndEditsTheAlias) {
  System::alias->setValue("");
  browseAndEditAlias<PlenxCoreUpdater>(aliasRow());
}

}  // namespace

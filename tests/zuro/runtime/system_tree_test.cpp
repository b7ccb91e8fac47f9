// The fixed system tree, in normal and recovery mode, with the stored alias. System::initialize runs once per
// process (ctest runs every test in its own).
#include <stdlib.h>

#include <string>
#include <vector>

#include "app/Update/Update.h"
#include "app/UpdateHooks.h"
#include "porting/host/port_host.h"
#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "zuro/DeviceIdentity.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"
#include "zuro/System.h"

namespace {

// Holds a node's fields as strings, so that comparisons go by content and not by pointer.
struct Item {
  std::string id, display, value, type;
};

std::vector<Item> children_of(Node* folder) {
  std::vector<Item> out;
  for (Node* n : folder->getChildren()) {
    // The cast is unchecked: each child of the folder passed in must be a NodeItem.
    auto* item = static_cast<NodeItem*>(n);
    out.push_back({n->getName(), n->getDisplayName(), item->getValue(), item->getItemType()});
  }
  return out;
}

// GoogleTest needs this operator to compare vectors of Item, and finds PrintTo below by argument
// lookup to show them when they differ.
bool operator==(const Item& a, const Item& b) {
  return a.id == b.id && a.display == b.display && a.value == b.value && a.type == b.type;
}
void PrintTo(const Item& i, std::ostream* os) {
  *os << i.id << "|" << i.display << "|" << i.value << "|" << i.type;
}

class SystemTree : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a second test in the same process never
    // meets a tree that is already built.
    if (System::initialized) GTEST_SKIP() << "needs a process of its own";
    Storage::resetForTest();
    Update::reset();
    // Each test starts without APP_CALLED. The normal-mode tests set it before System::initialize,
    // while the recovery test leaves it unset.
    unsetenv("APP_CALLED");
    install_launcher_hook();
  }
  void TearDown() override { unsetenv("APP_CALLED"); }
};

TEST_F(SystemTree, NormalModeTree) {
  setenv("APP_CALLED", "1", 1);
  {
    // Before initialize, each accessor logs one error and returns null, or an empty name. The
    // inner block ends this capture before the next one starts.
    LogCapture log;
    EXPECT_EQ(System::rootNode(), nullptr);
    EXPECT_EQ(System::appNode(), nullptr);
    EXPECT_EQ(System::systemNode(), nullptr);
    EXPECT_EQ(System::getName(), "");
    EXPECT_EQ(log.text(),
              "ERROR (System): System must be initialized before using root node\n"
              "ERROR (System): System must be initialized before using app node\n"
              "ERROR (System): System must be initialized before using system node\n"
              "ERROR (System): System must be initialized before getting name\n");
  }
  LogCapture log;
  System::initialize();
  EXPECT_TRUE(log.contains("I (Update): Started main app\n"));
  EXPECT_FALSE(Update::isRecovery());

  NodeItem* root = System::rootNode();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->getParent(), nullptr);
  EXPECT_EQ(children_of(root),
            (std::vector<Item>{{"app", "Application", "", "system"}, {"sys", "System", "", "system"}}));
  // The order of the root's children matters: app is at index 0 and sys at index 1.
  EXPECT_EQ(System::appNode(), root->childrenAt(0));
  EXPECT_EQ(System::systemNode(), root->childrenAt(1));
  EXPECT_STREQ(root->getName(), "root");
  EXPECT_STREQ(root->getDisplayName(), "");

  std::string id = DeviceIdentity::getID();
  EXPECT_EQ(id.size(), 28u);
  EXPECT_EQ(children_of(System::systemNode()), (std::vector<Item>{
                                                   {"_name", "Name", "Quobe Device", "system"},
                                                   {"alias", "Alias", "", "string"},
                                                   {"_arch", "Arch", "CM4", "system"},
                                                   {"_author", "Author", "Quobe team", "system"},
                                                   {"_ver", "Version", "1.0", "system"},
                                                   {"_logo", "Logo", "", "system"},
                                                   {"_id", "Id", id, "system"},
                                               }));
  EXPECT_EQ(System::upd, nullptr);
  EXPECT_EQ(System::getName(), "Quobe Device");
  EXPECT_EQ(System::getID(), id);
  // The path begins with the root's own name and separates the levels with one backslash, doubled
  // here by C++ escaping. The lookup must return the very node System::name points to.
  EXPECT_EQ(root->pathToNode("root\\sys\\_name"), System::name);
  // The alias counts as synced even though nothing was stored for it and its value is empty.
  EXPECT_EQ(System::alias->getStorageStatus(), STORAGE_SYNCED);
}

TEST_F(SystemTree, RecoveryModeShowsTheUpdateItem) {
  // The simulated pin level must be in place before System::initialize, which settles both the
  // mode and the list of nodes.
  port::host::write_sim_file("sim/gpio/40", "0\n");
  System::initialize();
  EXPECT_TRUE(Update::isRecovery());
  std::vector<std::string> ids;
  for (Node* n : System::systemNode()->getChildren()) ids.push_back(n->getName());
  // The update item sits between _arch and _author, making eight nodes instead of the seven of
  // normal mode, where System::upd stays null.
  EXPECT_EQ(ids, (std::vector<std::string>{"_name", "alias", "_arch", "_upd", "_author", "_ver", "_logo", "_id"}));
  ASSERT_NE(System::upd, nullptr);
  EXPECT_EQ(System::upd->getValue(), "upd");
  EXPECT_STREQ(System::upd->getDisplayName(), "Update");
}

TEST_F(SystemTree, StoredAliasIsLoadedAtStart) {
  {
    // The same path in an earlier run of the unit.
    NodeItem root(nullptr, "root", "", "", "system");
    // The ids root, sys and alias must match those of the real tree, or the stored value would
    // belong to another path.
    NodeItem sys(&root, "sys", "System", "", "system");
    NodeItem alias(&sys, "alias", "Alias", "", "string");
    Storage::addItem(&alias);
    alias.setValue("Stage left");
    alias.storeStorage();
  }
  // The node that held the text was destroyed with the block above, so the value expected below
  // has to come from what was stored.
  Storage::resetForTest();
  setenv("APP_CALLED", "1", 1);
  System::initialize();
  EXPECT_EQ(System::alias->getValue(), "Stage left");
}

}  // namespace

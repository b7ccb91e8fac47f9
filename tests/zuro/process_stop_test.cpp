// The clean stop's order: a change admitted before the stop began ends before the settings are saved, and none is
// admitted once it has begun.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "porting/port_log.h"
#include "tests/support/StopTest.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeItem.h"
#include "zuro/ProcessStop.h"
#include "zuro/Storage.h"

namespace {

// Whether the change the test holds had ended when the stop's hooks ran (after the save).
std::atomic<bool> g_change_ended{false};
std::atomic<int> g_hook_runs{0};
void record_hook() {
  g_hook_runs++;
  EXPECT_TRUE(g_change_ended.load()) << "the settings were saved while an admitted change was being made";
}

using ProcessStopTest = qvtest::StopTest;

TEST_F(ProcessStopTest, AChangeAdmittedBeforeTheStopIsInTheSave) {
  static bool hooked = false;  // hooks stay for the process
  if (!hooked) process_stop::addHook(record_hook);
  hooked = true;
  g_change_ended = false;
  g_hook_runs = 0;
  TestFolder root(nullptr, "root");
  NodeItem alias(&root, "alias", "Alias", "unit", "string");
  Storage::addItem(&alias);

  std::thread stop;
  {
    process_stop::Change change;
    ASSERT_TRUE(change.admitted());
    stop = std::thread([] { process_stop::stopSequence(SIGTERM); });
    EXPECT_TRUE(qvtest::wait_until([] { return process_stop::stopping(); }));
    // A save that does not wait for the change is given the time to show itself; none may come.
    EXPECT_FALSE(qvtest::wait_until([this] { return log.contains("Settings saved"); }, std::chrono::milliseconds(200)));
    // Made while the stop runs: the save must come after it.
    alias.setValue("stage left");
    g_change_ended = true;
  }
  stop.join();
  EXPECT_EQ(g_hook_runs.load(), 1);
  EXPECT_EQ(data.read(std::string("home/storage/") + alias.getStorageId()), std::string("stage left") + '\0');

  // Once the stop has begun nothing more is admitted.
  process_stop::Change late;
  EXPECT_FALSE(late.admitted());
}

// The stop's line tells the settings saved from the writes the stop itself made: those the storage task had not made
// yet. Every setting is in its file afterwards either way, except one whose file cannot be written (a folder in its
// place): the line is then an error naming it, whether its change was pending or already written before.
TEST_F(ProcessStopTest, TheStopLineCountsTheWritesStillPending) {
  struct Case {
    int stored;   // settings changed and written by the storage task before the stop
    int pending;  // settings changed since, not yet written
    int blocked;  // the setting whose file is replaced by a folder before the stop; -1 none
    const char* line;
  } cases[] = {
      {3, 0, -1, "I (Stop): Settings saved; 0 written at the stop, the rest already before\n"},
      {0, 2, -1, "I (Stop): Settings saved; 2 written at the stop, the rest already before\n"},
      {3, 1, -1, "I (Stop): Settings saved; 1 written at the stop, the rest already before\n"},
      {0, 0, -1, "I (Stop): Settings saved; 0 written at the stop, the rest already before\n"},
      {0, 1, 0,
       "ERROR (Stop): Settings not saved: 1 could not be written (root\\alias); other writes made at the stop: 0\n"},
      {0, 3, 1,
       "ERROR (Stop): Settings not saved: 1 could not be written (root\\gain); other writes made at the stop: 2\n"},
      {3, 0, 2,
       "ERROR (Stop): Settings not saved: 1 could not be written (root\\ref); other writes made at the stop: 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << " stored, " << c.pending << " pending, " << c.blocked << " blocked");
    Storage::resetForTest();
    process_stop::resetForTest();
    log.clear();
    std::filesystem::remove_all(data.file("home/storage"));
    TestFolder root(nullptr, "root");
    NodeItem items[] = {{&root, "alias", "Alias", "unit", "string"},
                        {&root, "gain", "Gain", "0", "string"},
                        {&root, "ref", "Reference", "440", "string"}};
    for (NodeItem& item : items) Storage::addItem(&item);
    for (int i = 0; i < c.stored; i++) items[i].setValue("kept " + std::to_string(i));
    Storage::flush();  // what the storage task does while the unit runs
    for (int i = 0; i < c.pending; i++) items[i].setValue("pending " + std::to_string(i));
    if (c.blocked >= 0) {
      const std::string file = data.file(std::string("home/storage/") + items[c.blocked].getStorageId());
      ASSERT_TRUE(std::filesystem::remove(file));
      ASSERT_TRUE(std::filesystem::create_directory(file));
    }

    process_stop::stopSequence(SIGTERM);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    EXPECT_EQ(log.contains("I (Stop): Settings saved"), c.blocked < 0) << log.text();
    for (int i = 0; i < 3; i++) {
      if (i == c.blocked) continue;
      const std::string expected = i < c.pending  ? "pending " + std::to_string(i)
                                   : i < c.stored ? "kept " + std::to_string(i)
                                                  : items[i].toString();
      EXPECT_EQ(data.read(std::string("home/storage/") + items[i].getStorageId()), expected + '\0') << i;
    }
  }
}

}  // namespace

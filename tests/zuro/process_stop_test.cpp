// The clean stop's order: a change admitted before the stop began ends before the settings are saved, and none is
// admitted once it has begun.
#include <signal.h>

#include <atomic>
#include <chrono>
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
    EXPECT_FALSE(qvtest::wait_until([this] { return log.contains("settings saved"); }, std::chrono::milliseconds(200)));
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

}  // namespace

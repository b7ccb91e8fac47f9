// The remote protocol while the process stops: the settings that the stop saves hold every change a client was
// told of. Once the stop has begun, a line that would change the unit is refused with an error line; reading
// goes on.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "porting/port_log.h"
#include "remote/ComInterface.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/StopTest.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "zuro/NodeItem.h"
#include "zuro/ProcessStop.h"
#include "zuro/Storage.h"

using remotetest::FakeCommands;

namespace {

using StopWriteTest = qvtest::StopTest;

TEST_F(StopWriteTest, OnceTheStopHasBegunChangesAreRefusedAndReadsServed) {
  FakeCommands tree;
  ComInterface iface(nullptr);
  iface.serveWith(&tree);
  process_stop::stopSequence(SIGTERM);

  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      // A write line is echoed as always; the error line says it was not carried out.
      {"write root\\app\\gain:{\"value\":\"2\"}", "root\\app\\gain:{\"value\":\"2\"}\r\nerror stopping\r\n"},
      {"dwrite root\\presets:{}", "error stopping\r\n"},
      {"dswap root\\presets:{}", "error stopping\r\n"},
      {"dmove root\\presets:{}", "error stopping\r\n"},
      {"supd 4096", "error stopping\r\n"},
      {"upd 00ff", "error stopping\r\n"},
      {"dread root\\presets:{}", "L[root\\presets:{}]"},
      {"browse root\\app\\gain", "root\\app\\gain:{\"value\":\"1.00\"}"},
      {"read root\\app\\gain", "root\\app\\gain:{\"value\":\"1.00\"}"},
      {"browse root\\sys\\name\r\nwrite a\r\nbrowse root\\app\\gain",
       "root\\sys\\name:{\"value\":\"unit\"}a\r\nerror stopping\r\nroot\\app\\gain:{\"value\":\"1.00\"}"},
      {"bogus", "\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iface.processRequest(c.request), c.reply) << "request: " << c.request;
  }
  EXPECT_TRUE(tree.writes.empty());
  EXPECT_EQ(tree.list_lines, std::vector<std::string>{"dread root\\presets:{}"});
}

// A client writes a stored text as fast as it can while the stop runs on another thread, as "comTasks" and
// "stopTasks" do. Its last write acknowledged without an error line is the text the stop saved.
TEST_F(StopWriteTest, TheLastAcknowledgedWriteIsTheSavedOne) {
  NodeItem root(nullptr, "root", "Root", "", "vfolder");
  NodeItem app(&root, "app", "App", "", "vfolder");
  NodeItem alias(&app, "alias", "Alias", "unit", "string");
  Storage::addItem(&alias);
  ComInterface iface(&root);

  constexpr int kMaxWrites = 200000;
  std::atomic<int> acknowledged{0};
  std::atomic<bool> stopped{false};
  std::string last;  // the writer's until it is joined
  std::thread writer([&] {
    int after_stop = 0;
    for (int i = 1; i <= kMaxWrites; i++) {
      // Read before the request: a request that began after the stop returned can only be refused.
      const bool stop_returned = stopped.load();
      const std::string value = "v" + std::to_string(i);
      const std::string echo = "root\\app\\alias:{\"value\":\"" + value + "\"}";
      const std::string reply = iface.processRequest("write " + echo);
      if (reply != echo + "\r\n") break;  // refused
      last = value;
      acknowledged++;
      // Without a refusal the writer would go on for ever: a few writes after the stop show the fault.
      if (stop_returned && ++after_stop == 3) break;
    }
  });
  EXPECT_TRUE(qvtest::wait_until([&] { return acknowledged.load() >= 20; }));
  process_stop::stopSequence(SIGTERM);
  stopped = true;
  writer.join();

  ASSERT_FALSE(last.empty());
  EXPECT_EQ(data.read(std::string("home/storage/") + alias.getStorageId()), last + '\0');
  EXPECT_EQ(alias.getValue(), last);  // a refused write changed nothing
}

}  // namespace

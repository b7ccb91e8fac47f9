// One request holds "comTasks", and with it every client and transport, only for a bounded time: every command
// line counts by the time it takes, and a line that has started is never cut.
#include <gtest/gtest.h>

#include <string>

#include "remote/ComInterface.h"
#include "tests/remote/RemoteTestSupport.h"

using remotetest::FakeCommands;

namespace {

// Commands that cost what the unit's do: each moves the interface's clock on by the cost of its kind.
class CostlyCommands : public FakeCommands {
 public:
  explicit CostlyCommands(int64_t& clock) : clock_(clock) {}
  std::string write(const std::string& node_line, SoundSeen& sound) override {
    clock_ += write_cost;
    return FakeCommands::write(node_line, sound);
  }
  std::string listCommand(const std::string& whole, const std::string& argument) override {
    clock_ += list_cost;
    return FakeCommands::listCommand(whole, argument);
  }
  std::string updateData(const std::string& argument) override {
    clock_ += update_cost;
    return FakeCommands::updateData(argument);
  }
  int64_t write_cost = 0;
  int64_t list_cost = 0;
  int64_t update_cost = 0;

 private:
  int64_t& clock_;
};

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// 500 reads of chunk 1 of a 1 MiB model held "comTasks" for 25 s and a request of password writes (a key
// derivation each) for minutes; now such a request ends once its lines have taken the budget, each line whole.
TEST(RequestBudget, EveryCommandCountsByTheTimeItTakes) {
  struct Case {
    const char* name;
    std::string line;
    std::string output;  // what one line adds to the reply
    int64_t CostlyCommands::*cost;
    int64_t us;
  };
  const std::string dread = "dread root\\nam:{\"index\":0,\"chunk\":1}";
  const std::string pwd = "write root\\sys\\pwd:{\"value\":\"guess\"}";
  const std::string dwrite = "dwrite root\\nam:{\"index\":0,\"chunk\":3,\"value\":\"00\"}";
  const Case cases[] = {
      {"chunk 1 of a 1 MiB model", dread, "L[root\\nam:{\"index\":0,\"chunk\":1}]", &CostlyCommands::list_cost, 50000},
      {"password write", pwd, pwd.substr(6) + "\r\n", &CostlyCommands::write_cost, 150000},
      {"list chunk write", dwrite, "L[" + dwrite.substr(7) + "]", &CostlyCommands::list_cost, 20000},
      {"image piece", "upd 00ff", "U[00ff]", &CostlyCommands::update_cost, 30000},
      {"one line over the whole budget", dread, "L[root\\nam:{\"index\":0,\"chunk\":1}]", &CostlyCommands::list_cost,
       4 * ComInterface::kWorkBudgetUs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t now = 1000;
    CostlyCommands tree(now);
    tree.*c.cost = c.us;
    ComInterface iface(nullptr);
    iface.serveWith(&tree);
    iface.setClockForTest([&now] { return now; });
    std::string request;
    for (int i = 0; i < 500; i++) request += c.line + "\r\n";
    const int64_t start = now;
    const std::string reply = iface.processRequest(request);
    // The lines that fit the budget ran, the first always, each one whole; the rest did not.
    const int64_t fit = (ComInterface::kWorkBudgetUs + c.us - 1) / c.us;
    EXPECT_EQ(count_of(reply, c.output), fit);
    EXPECT_EQ(reply, [&] {
      std::string expected;
      for (int64_t i = 0; i < fit; i++) expected += c.output;
      return expected + ComInterface::kReplyLimitNotice;
    }());
    EXPECT_LT(now - start, ComInterface::kWorkBudgetUs + c.us);
  }
}

// A request cut by the budget leaves nothing behind: the next request of the same client runs from its first line.
TEST(RequestBudget, NextRequestStartsAfresh) {
  int64_t now = 1000;
  CostlyCommands tree(now);
  tree.write_cost = 100000;
  ComInterface iface(nullptr);
  iface.serveWith(&tree);
  iface.setClockForTest([&now] { return now; });
  std::string request;
  for (int i = 0; i < 10; i++) request += "write root\\app\\gain:{\"value\":\"" + std::to_string(i) + "\"}\r\n";
  const std::string first = iface.processRequest(request);
  EXPECT_EQ(tree.writes.size(), 3u);
  EXPECT_EQ(first.substr(first.size() - std::string(ComInterface::kReplyLimitNotice).size()),
            ComInterface::kReplyLimitNotice);
  EXPECT_EQ(iface.processRequest("write root\\app\\gain:{\"value\":\"x\"}"), "root\\app\\gain:{\"value\":\"x\"}\r\n");
  EXPECT_EQ(tree.writes.size(), 4u);
}

}  // namespace

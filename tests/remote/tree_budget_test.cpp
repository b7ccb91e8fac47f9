// Costly requests over the real tree: reads of chunk 1 of a 1 MiB model and writes of the login password end in
// bounded work, so "comTasks" goes on to the other clients and transports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "porting/port_log.h"
#include "remote/ComInterface.h"
#include "remote/Security.h"
#include "tests/support/TestSupport.h"
#include "zuro/ChangeSource.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/Storage.h"
#include "zuro/TreeAnchors.h"

namespace {

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

class TreeBudgetTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    Storage::resetForTest();
    tree_anchors::publish(&root, &app, &sys);
    Security::initialize(&sys);
  }
  void TearDown() override {
    Storage::resetForTest();
    Security::initializeWith(nullptr, "");
    // The password node that Security::initialize made; the unit keeps it for the whole process.
    delete Security::password;
    Security::password = nullptr;
    tree_anchors::publish(nullptr, nullptr, nullptr);
  }
  // The reply and the seconds it took (for the figures only).
  std::pair<std::string, double> timed(ComInterface& iface, const std::string& request) {
    auto start = std::chrono::steady_clock::now();
    std::string reply = iface.processRequest(request);
    return {reply, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  }

  LogCapture log;
  NodeItem root{nullptr, "root", "Root", "", "vfolder"};
  NodeItem app{&root, "app", "App", "", "vfolder"};
  NodeItem sys{&root, "sys", "System", "", "vfolder"};
};

TEST_F(TreeBudgetTest, ReadsOfTheFirstChunkOfALargeModelDeflateItOnce) {
  const int size = 1 << 20;
  NodeList models(&app, "nam", "Models", "nam", size, 2, 1024, true);
  std::vector<uint8_t> model(static_cast<size_t>(size));
  for (size_t i = 0; i < model.size(); i++) model[i] = static_cast<uint8_t>((i * i + i / 7) % 253);
  models.setElementAt(0, "amp", model.data());
  ComInterface iface(&root);
  std::string request;
  for (int i = 0; i < 500; i++) request += "dread root\\app\\nam:{\"index\":0,\"chunk\":1}\r\n";
  auto [reply, seconds] = timed(iface, request);
  const int answered = count_of(reply, "dread root\\app\\nam:{\"index\":0,\"size\":");
  std::printf("figures: 500 reads of chunk 1 of a 1 MiB model: %d answered in %.2f s, %d deflated\n", answered, seconds,
              models.imageBuilds());
  EXPECT_GE(answered, 1);
  EXPECT_EQ(models.imageBuilds(), 1);
  if (answered < 500) {
    EXPECT_EQ(reply.substr(reply.size() - 23), ComInterface::kReplyLimitNotice);
  }
}

// Chunks after 1 that alternate between two models, with no chunk 1: the link's image is always of the other model,
// so each line takes the image of its own as it stands, a deflate of 1 MiB (as chunk 1s alternating between them
// do). The request's budget bounds them: every line that ran is answered with a chunk of the model it names, and the
// request ends with the notice when its lines took the budget (its reply stays far below 1 MiB).
TEST_F(TreeBudgetTest, ReadsAlternatingBetweenTwoModelsWithoutChunkOneEndAtTheBudget) {
  const int size = 1 << 20;
  NodeList models(&app, "nam", "Models", "nam", size, 2, 1024, true);
  for (int p = 0; p < 2; p++) {
    std::vector<uint8_t> model(static_cast<size_t>(size));
    for (size_t i = 0; i < model.size(); i++) model[i] = static_cast<uint8_t>((i * i + i / (7 + p)) % 253);
    models.setElementAt(p, p == 0 ? "amp" : "drive", model.data());
  }
  ComInterface iface(&root);
  const int lines = 300;
  std::string request;
  for (int i = 0; i < lines; i++) {
    request += "dread root\\app\\nam:{\"index\":" + std::to_string(i % 2) + ",\"chunk\":2}\r\n";
  }
  auto [reply, seconds] = timed(iface, request);
  const int answered = count_of(reply, ",\"chunk\":2,\"value\":\"");
  std::printf("figures: %d reads of chunk 2 alternating between two 1 MiB models: %d answered in %.2f s, %d deflated\n",
              lines, answered, seconds, models.imageBuilds());
  ASSERT_GE(answered, 2) << reply.substr(0, 200);
  // Chunk 2 of each model as a link reads it after its chunk 1.
  std::string wanted[2];
  {
    ChangeSourceScope on("another client", new_change_source_id());
    for (int p = 0; p < 2; p++) {
      const std::string head = "root\\app\\nam:{\"index\":" + std::to_string(p);
      ASSERT_NE(models.parseReadJSON(head + ",\"chunk\":1}"), "");
      wanted[p] = models.parseReadJSON(head + ",\"chunk\":2}");
    }
  }
  for (const std::string& line : wanted) ASSERT_NE(line.find(",\"value\":\""), std::string::npos) << line;
  ASSERT_NE(wanted[0].substr(wanted[0].find(",\"value\":\"")), wanted[1].substr(wanted[1].find(",\"value\":\"")))
      << "the two models must differ at chunk 2";
  EXPECT_EQ(count_of(reply, wanted[0]), (answered + 1) / 2);
  EXPECT_EQ(count_of(reply, wanted[1]), answered / 2);
  if (answered < lines) {
    EXPECT_TRUE(reply.ends_with(ComInterface::kReplyLimitNotice))
        << reply.substr(reply.size() - std::min<size_t>(reply.size(), 200));
  }
}

// Each write of the password derives its key (scrypt, a large part of a second on the unit); 20 of them took
// 4.6 s, a whole request of them minutes.
TEST_F(TreeBudgetTest, RequestOfPasswordWritesEndsAtTheBudget) {
  ComInterface iface(&root);
  std::string request;
  for (int i = 0; i < 20; i++) request += "write root\\sys\\pwd:{\"value\":\"pw" + std::to_string(i) + "\"}\r\n";
  auto [reply, seconds] = timed(iface, request);
  const int written = count_of(reply, "root\\sys\\pwd:");
  std::printf("figures: 20 password writes in one request: %d run in %.2f s\n", written, seconds);
  // A key derivation takes far longer than the budget's share of 20 lines on any machine, so the request ends
  // early, each write that ran whole.
  EXPECT_LT(written, 20);
  EXPECT_GE(written, 1);
  EXPECT_EQ(reply.substr(reply.size() - 23), ComInterface::kReplyLimitNotice);
  EXPECT_TRUE(Security::hasPassword());
}

}  // namespace

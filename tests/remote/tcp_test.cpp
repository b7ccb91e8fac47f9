// The TCP server of the Wi-Fi transport with clients on the loopback address.
#include <gtest/gtest.h>

#include <memory>

#include "tests/remote/RemoteTestSupport.h"
#include "remote/TcpServer.h"
#include "tests/support/TestSupport.h"
#include "porting/port_log.h"

using remotetest::after_token;
using remotetest::FakeCommands;
using remotetest::login_state;
using remotetest::pump_until;
using remotetest::TcpClient;
using remotetest::TestPassword;
using remotetest::token_of;

namespace {

// A command interface carrying the TCP server, as the Wi-Fi transport does.
class TcpInterface : public ComInterface {
 public:
  TcpInterface() : ComInterface(nullptr), server(*this, 0) {}
  void initialize() override { server.initialize(); }
  void tasks() override { server.tasks(); }
  TcpServer server;
};

class TcpTest : public qvtest::DataDirTest {
 protected:
  TcpTest() {
    iface.serveWith(&tree);
    iface.initialize();
    pass = [this] { iface.tasks(); };
    pump_until(pass, [this] { return iface.server.state() == 2; });
    port = iface.server.boundPort();
  }
  std::unique_ptr<TcpClient> connect(int receive_buffer = 0) {
    auto client = std::make_unique<TcpClient>(port, receive_buffer);
    client->pump = pass;
    EXPECT_TRUE(client->waitConnected(pass));
    return client;
  }
  // Passes until the client has a reply; "" (and a failure) when none came.
  std::string reply(TcpClient& client) {
    std::string r;
    bool got = pump_until(pass, [&] {
      client.poll();
      return client.take(&r);
    });
    EXPECT_TRUE(got);
    return r;
  }
  bool closedByServer(TcpClient& client, int limit_ms = 10000) {
    return pump_until(pass, [&] { return !client.poll(); }, limit_ms);
  }

  LogCapture log;
  FakeCommands tree;
  TcpInterface iface;
  std::function<void()> pass;
  int port = 0;
};

TEST_F(TcpTest, ListensOnLoopbackAndFramesRequests) {
  ASSERT_EQ(iface.server.state(), 2);
  EXPECT_TRUE(log.contains("I (Wifi): Listen socket created\n"));
  auto client = connect();
  struct Case {
    std::vector<std::string> sends;
    std::vector<std::string> answers;
  } cases[] = {
      {{std::string("\0", 1)}, {"\r\n"}},
      {{std::string("write a\0write b\0write c\0", 24)}, {"a\r\n", "b\r\n", "c\r\n"}},
      {{"wri", "te d", std::string("\0", 1)}, {"d\r\n"}},
      {{std::string("write e\0wr", 10), std::string("ite f\0", 6)}, {"e\r\n", "f\r\n"}},
  };
  for (const auto& c : cases) {
    for (const auto& s : c.sends) {
      client->send(s);
      for (int i = 0; i < 3; i++) pass();
    }
    for (const auto& answer : c.answers) EXPECT_EQ(reply(*client), answer);
  }
}

TEST_F(TcpTest, ClientsInterleavingPartialRequestsGetTheirOwnReplies) {
  auto a = connect();
  auto b = connect();
  a->send("write fr");
  for (int i = 0; i < 3; i++) pass();
  b->send("write ot");
  for (int i = 0; i < 3; i++) pass();
  a->send(std::string("om-a\0", 5));
  b->send(std::string("her\0", 4));
  EXPECT_EQ(reply(*a), "from-a\r\n");
  EXPECT_EQ(reply(*b), "other\r\n");
}

TEST_F(TcpTest, TwoClientsInterleaveLoginsAndReads) {
  TestPassword pwd("secret");
  auto a = connect();
  auto b = connect();
  a->send(std::string("browse root\0", 12));
  std::string ra = reply(*a);
  b->send(std::string("browse root\0", 12));
  std::string rb = reply(*b);
  ASSERT_EQ(login_state(ra), 'n');
  ASSERT_EQ(login_state(rb), 'n');

  // Each answers its own token; neither replaces the other's.
  a->send("token " + Security::generateHash("secret" + token_of(ra)) + std::string("\r\nwrite A\0", 10));
  b->send("token " + Security::generateHash("secret" + token_of(rb)) + std::string("\r\nwrite B\0", 10));
  ra = reply(*a);
  rb = reply(*b);
  EXPECT_EQ(login_state(ra), 'y');
  EXPECT_EQ(after_token(ra), "A\r\n");
  EXPECT_EQ(login_state(rb), 'y');
  EXPECT_EQ(after_token(rb), "B\r\n");

  // A change is reported to each client by its own read.
  tree.change("root\\app\\gain", "5.00");
  const std::string changed = "root\\app\\gain:{\"value\":\"5.00\"}";
  a->send(std::string("read root\0", 10));
  EXPECT_EQ(after_token(reply(*a)), changed);
  b->send(std::string("read root\0", 10));
  EXPECT_EQ(after_token(reply(*b)), changed);
  a->send(std::string("read root\0", 10));
  EXPECT_EQ(after_token(reply(*a)), "");
}

TEST_F(TcpTest, FourthClientWaitsForAFreeSlotAndSilentClientsAreClosed) {
  auto a = connect();
  auto b = connect();
  auto c = connect();
  ASSERT_TRUE(pump_until(pass, [this] { return iface.server.clientCount() == 3; }));
  auto d = connect();  // completes in the backlog, not served yet
  d->send(std::string("write d\0", 8));
  for (int i = 0; i < 20; i++) pass();
  d->poll();
  EXPECT_TRUE(d->received.empty());

  // a keeps talking; b and c stay silent and are closed after the idle time, which lets d in.
  bool b_open = true, c_open = true;
  for (int round = 0; round < 400 && (b_open || c_open); round++) {
    a->send(std::string("\0", 1));
    reply(*a);
    b_open = b_open && b->poll();
    c_open = c_open && c->poll();
    vTaskDelay(20000);
  }
  EXPECT_FALSE(b_open);
  EXPECT_FALSE(c_open);
  EXPECT_EQ(reply(*d), "d\r\n");
  a->send(std::string("write a\0", 8));
  EXPECT_EQ(reply(*a), "a\r\n");
}

TEST_F(TcpTest, RequestOverTheBufferClosesOnlyItsConnection) {
  auto big = connect();
  auto other = connect();
  std::string huge(TcpServer::kBufferSize + 10, 'z');
  big->send(huge);
  EXPECT_TRUE(closedByServer(*big));
  other->send(std::string("write fine\0", 11));
  EXPECT_EQ(reply(*other), "fine\r\n");
}

TEST_F(TcpTest, ClientLeavingMidReplyDoesNotDisturbTheNext) {
  tree.change("root\\sys\\name", std::string(8 << 20, 'x'));
  {
    auto leaving = connect(4096);
    leaving->send(std::string("browse root\\sys\\name\0", 21));
    for (int i = 0; i < 10; i++) pass();
    char b[100];
    EXPECT_GT(recv(leaving->fd, b, sizeof b, 0), 0);
  }
  auto next = connect();
  next->send(std::string("write next\0", 11));
  EXPECT_EQ(reply(*next), "next\r\n");
}

TEST_F(TcpTest, ClientThatNeverReadsItsReplyIsClosedWhileOthersAreServed) {
  tree.change("root\\sys\\name", std::string(32 << 20, 'x'));
  auto stuck = connect(4096);
  stuck->send(std::string("browse root\\sys\\name\0", 21));
  for (int i = 0; i < 10; i++) pass();
  auto other = connect();
  other->send(std::string("write still\0", 12));
  EXPECT_EQ(reply(*other), "still\r\n");
  // With no progress for the idle time the slot is closed and its reply dropped. The served client goes idle a
  // little later and is closed for that in turn, so a loaded machine may see both go in one pass.
  EXPECT_TRUE(pump_until(pass, [this] { return iface.server.clientCount() < 2; }, 15000));
}

}  // namespace

// The TCP server of the Wi-Fi transport with clients on the loopback address.
#include <gtest/gtest.h>

#include <memory>

#include "porting/port_log.h"
#include "remote/TcpServer.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"
#include "zuro/ChangeSource.h"

using remotetest::after_token;
using remotetest::FakeCommands;
using remotetest::login_state;
using remotetest::pump_until;
using remotetest::TcpClient;
using remotetest::TcpInterface;
using remotetest::TestPassword;
using remotetest::token_of;

namespace {

class TcpTest : public qvtest::DataDirTest {
 protected:
  TcpTest() {
    iface.serveWith(&tree);
    iface.initialize();
    // The idle and yield times run on this clock; only the tests move it.
    iface.server.setClockForTest([this] { return now_us; });
    pass = [this] { iface.tasks(); };
    pump_until(pass, [this] { return iface.server.state() == TcpServer::State::kServe; });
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
    return pump_until(
        pass, [&] { return !client.poll(); }, limit_ms);
  }

  // Sends one request and returns its reply.
  std::string exchange(TcpClient& client, const std::string& request) {
    client.send(request + std::string(1, '\0'));
    return reply(client);
  }
  bool open(TcpClient& client) { return client.poll(); }

  int64_t now_us = 1000000;
  LogCapture log;
  FakeCommands tree;
  TcpInterface iface;
  std::function<void()> pass;
  int port = 0;
};

TEST_F(TcpTest, ListensOnLoopbackAndFramesRequests) {
  ASSERT_EQ(iface.server.state(), TcpServer::State::kServe);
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
  a->send("token " + pwd.answer(token_of(ra)) + std::string("\r\nwrite A\0", 10));
  b->send("token " + pwd.answer(token_of(rb)) + std::string("\r\nwrite B\0", 10));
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

TEST_F(TcpTest, SilentClientsAreClosedAfterTheIdleTime) {
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(pump_until(pass, [this] { return iface.server.clientCount() == 2; }));
  const int64_t connected = now_us;
  // A partial request does not count as activity; a complete one does, an empty one included.
  now_us = connected + TcpServer::kIdleTimeoutUs - 1000;
  b->send("write par");
  EXPECT_EQ(exchange(*a, ""), "\r\n");
  now_us = connected + TcpServer::kIdleTimeoutUs;
  for (int i = 0; i < 5; i++) pass();
  EXPECT_TRUE(open(*b));
  now_us = connected + TcpServer::kIdleTimeoutUs + 1;
  EXPECT_TRUE(closedByServer(*b));
  EXPECT_TRUE(open(*a));
  EXPECT_EQ(iface.server.clientCount(), 1);
  now_us += TcpServer::kIdleTimeoutUs;
  EXPECT_TRUE(closedByServer(*a));
}

// A newcomer that waits gets the slot of a client that has stopped working at once, and otherwise, once it has
// waited its turn, the slot held longest of a host that holds two slots more than its own: three clients of one
// host that work no longer keep another host out for ever.
TEST_F(TcpTest, FourthClientGetsTheSlotOfOneThatStopsElseTheOneHeldLongestInTurn) {
  std::unique_ptr<TcpClient> workers[3];
  for (int i = 0; i < 3; i++) {
    now_us += 1000;  // each has held its slot a little longer than the next
    workers[i] = connect();
    EXPECT_EQ(exchange(*workers[i], "write w"), "w\r\n");
  }
  const int64_t start = now_us;
  for (auto& w : workers) EXPECT_EQ(exchange(*w, "write w"), "w\r\n");
  auto d = connect();  // waits: every slot is taken
  d->send(std::string("write d\0", 8));
  // The third goes on with empty keep-alives only; the first has held its slot longest, but the one that has
  // stopped working goes first.
  now_us = start + TcpServer::kYieldAfterUs - 1;
  for (int i = 0; i < 2; i++) EXPECT_EQ(exchange(*workers[i], "write w"), "w\r\n");
  EXPECT_EQ(exchange(*workers[2], ""), "\r\n");
  for (int i = 0; i < 20; i++) pass();
  d->poll();
  EXPECT_TRUE(d->received.empty());
  now_us = start + TcpServer::kYieldAfterUs;
  EXPECT_EQ(reply(*d), "d\r\n");
  EXPECT_TRUE(closedByServer(*workers[2]));
  EXPECT_TRUE(open(*workers[0]));
  EXPECT_TRUE(open(*workers[1]));

  // Now all three work, and a newcomer from another host waits: not before its turn, then in the slot held longest
  // of the host that holds all three.
  auto e = std::make_unique<TcpClient>(port, 0, "127.0.0.2");
  e->pump = pass;
  ASSERT_TRUE(e->waitConnected(pass));
  e->send(std::string("write e\0", 8));
  const int64_t came = now_us;
  for (int64_t at = came; at < came + TcpServer::kHandOverUs; at += TcpServer::kHandOverUs / 4) {
    now_us = at;
    for (TcpClient* w : {workers[0].get(), workers[1].get(), d.get()}) EXPECT_EQ(exchange(*w, "write w"), "w\r\n");
    e->poll();
    EXPECT_TRUE(e->received.empty()) << at - came;
  }
  now_us = came + TcpServer::kHandOverUs;
  EXPECT_EQ(reply(*e), "e\r\n");
  EXPECT_TRUE(closedByServer(*workers[0]));
  EXPECT_TRUE(open(*workers[1]));
  EXPECT_TRUE(open(*d));
  EXPECT_EQ(exchange(*workers[1], "write a"), "a\r\n");
}

TEST_F(TcpTest, KeepAliveHoldersCannotLockANewcomerOut) {
  std::unique_ptr<TcpClient> holders[3] = {connect(), connect(), connect()};
  ASSERT_TRUE(pump_until(pass, [this] { return iface.server.clientCount() == 3; }));
  // Empty requests every 2 s would keep the slots for ever under the idle time alone.
  for (int round = 0; round < 3; round++) {
    now_us += 2000000;
    for (auto& h : holders) EXPECT_EQ(exchange(*h, ""), "\r\n");
  }
  // Each newcomer is served at once (the clock does not move) in the slot of one of them.
  std::vector<std::unique_ptr<TcpClient>> newcomers;
  for (int i = 0; i < 3; i++) {
    newcomers.push_back(connect());
    EXPECT_EQ(exchange(*newcomers.back(), "write in" + std::to_string(i)), "in" + std::to_string(i) + "\r\n");
    EXPECT_EQ(iface.server.clientCount(), 3);
  }
  for (auto& h : holders) EXPECT_TRUE(closedByServer(*h));
  for (auto& n : newcomers) EXPECT_TRUE(open(*n));
}

TEST_F(TcpTest, ClosedOrHalfClosedClientFreesItsSlotAtOnce) {
  for (int how : {SHUT_RDWR, SHUT_WR}) {
    std::unique_ptr<TcpClient> clients[3] = {connect(), connect(), connect()};
    ASSERT_TRUE(pump_until(pass, [this] { return iface.server.clientCount() == 3; }));
    // Requests sent before the close are still answered.
    clients[0]->send(std::string("write x\0write y\0", 16));
    shutdown(clients[0]->fd, how);
    if (how == SHUT_WR) {
      EXPECT_EQ(reply(*clients[0]), "x\r\n");
      EXPECT_EQ(reply(*clients[0]), "y\r\n");
    }
    auto d = connect();
    EXPECT_EQ(exchange(*d, "write d"), "d\r\n");  // the clock has not moved
    EXPECT_TRUE(closedByServer(*clients[0]));
    for (int i = 1; i < 3; i++) EXPECT_TRUE(open(*clients[i])) << how;
    for (auto& c : clients) c->closeNow();
    d->closeNow();
    ASSERT_TRUE(pump_until(pass, [this] { return iface.server.clientCount() == 0; }));
  }
}

// A guessing client's late answers wait in its buffer while the server goes on serving everyone else.
TEST_F(TcpTest, DelayedLoginAnswerWaitsWithoutHoldingUpOtherClients) {
  TestPassword pwd("secret");
  auto guesser = connect();
  auto other = connect();
  for (int i = 0; i < ComInterface::kFreeLoginFailures; i++) {
    EXPECT_EQ(login_state(exchange(*guesser, "token 0123456789ABCDEF")), 'n');
  }
  guesser->send(std::string("token 0123456789ABCDEF\0", 23));
  for (int i = 0; i < 20; i++) pass();
  guesser->poll();
  EXPECT_TRUE(guesser->received.empty());
  std::string served = exchange(*other, "browse root\\sys\\name");
  EXPECT_EQ(after_token(served), "root\\sys\\name:{\"value\":\"unit\"}");
  // Not before its time.
  now_us += ComInterface::kFirstLoginDelayUs - 1;
  for (int i = 0; i < 20; i++) pass();
  guesser->poll();
  EXPECT_TRUE(guesser->received.empty());
  now_us += 1;
  EXPECT_EQ(login_state(reply(*guesser)), 'n');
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
  // With no progress for the idle time the slot is closed and its reply dropped; the client served every half
  // idle time stays. The kernel may still take a few more bytes of the stuck reply after a loaded moment (each one
  // counts as progress), so the clock moves on in half steps until the stuck slot has sat still for a whole idle
  // time; it must, since its client reads nothing.
  bool stuck_closed = false;
  for (int round = 0; round < 40 && !stuck_closed; round++) {
    now_us += TcpServer::kIdleTimeoutUs / 2;
    EXPECT_EQ(exchange(*other, "write later"), "later\r\n");
    stuck_closed = iface.server.clientCount() == 1;
  }
  EXPECT_TRUE(stuck_closed);
  EXPECT_TRUE(open(*other));
}

}  // namespace

// A request's changes are made in the name of its client, the transport and the peer's address (the log of a factory
// reset says who asked); the server's own thread has no source between requests.
TEST_F(TcpTest, ARequestRunsInTheNameOfItsClient) {
  std::vector<std::string> sources;
  tree.on_write = [&](const std::string&) { sources.push_back(change_source()); };
  auto client = connect();
  EXPECT_EQ(exchange(*client, "write a"), "a\r\n");
  EXPECT_EQ(sources, std::vector<std::string>{"TCP from 127.0.0.1"});
  EXPECT_EQ(change_source(), "");
  tree.on_write = nullptr;
}

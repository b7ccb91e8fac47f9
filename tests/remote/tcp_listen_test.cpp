// The TCP server on a port another program holds: it says so once, keeps trying quietly and serves once the port
// comes free; and each failure of the listener's set-up, over a scripted one, said once while it lasts and again
// when it changes or comes back after serving; and the closes that clients connecting again at once cost, over a
// scripted backlog.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "remote/TcpServer.h"
#include "remote/TcpSockets.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"

using remotetest::FakeCommands;
using remotetest::pump_until;
using remotetest::TcpClient;

namespace {

// A listener on a loopback port of the kernel's choosing: the other program that holds the port.
class PortHolder {
 public:
  PortHolder() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~PortHolder() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ServerOn : public ComInterface {
 public:
  explicit ServerOn(int port) : ComInterface(nullptr), server(*this, port) {}
  void initialize() override { server.initialize(); }
  void tasks() override { server.tasks(); }
  TcpServer server;
};

int lines_with(const LogCapture& log, const std::string& text) {
  std::vector<std::string> lines = log.lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

class TcpListenTest : public qvtest::DataDirTest {
 protected:
  LogCapture log;
  FakeCommands tree;
};

TEST_F(TcpListenTest, APortTakenIsSaidOnceAndServedOnceItIsFree) {
  PortHolder holder;
  ASSERT_NE(holder.port(), 0);
  ServerOn iface(holder.port());
  iface.serveWith(&tree);
  iface.initialize();
  // Each retry takes three passes (create, set up, close): a hundred passes are over thirty retries.
  for (int pass = 0; pass < 100; pass++) iface.tasks();
  EXPECT_NE(iface.server.state(), TcpServer::State::kServe);
  EXPECT_EQ(lines_with(log, "ERROR (Wifi): Listen socket unable to bind: errno 98"), 1) << log.text();
  EXPECT_EQ(lines_with(log, "127.0.0.1:" + std::to_string(holder.port()) + " is in use by another program"), 1)
      << log.text();
  EXPECT_EQ(lines_with(log, "I (Wifi): Listen socket created"), 1) << log.text();

  // The retries go on: the port is taken as soon as it is free, and the server says it serves.
  holder.release();
  ASSERT_TRUE(pump_until([&] { iface.tasks(); }, [&] { return iface.server.state() == TcpServer::State::kServe; }));
  EXPECT_EQ(iface.server.boundPort(), holder.port());
  EXPECT_EQ(lines_with(log, "I (Wifi): Listen socket bound after failed attempts, serving"), 1) << log.text();
  EXPECT_EQ(lines_with(log, "unable to bind"), 1) << log.text();
  TcpClient client(holder.port());
  client.pump = [&] { iface.tasks(); };
  EXPECT_TRUE(client.waitConnected(client.pump));
}

// Where the server listens is said once it does; a QUINTARVELLO_LISTEN that is no address is named, and the
// loopback address is served instead.
TEST_F(TcpListenTest, TheLogSaysWhereTheServerListensAndNamesAnAddressItCannotUse) {
  struct Case {
    const char* wanted;  // null: unset
    const char* listens;
    bool named;  // the value is said to be no address
  };
  const Case cases[] = {
      {nullptr, "127.0.0.1", false},      {"127.0.55.9", "127.0.55.9", false}, {"localhost", "127.0.0.1", true},
      {"127.0.0.256", "127.0.0.1", true}, {"::1", "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted == nullptr ? "unset" : c.wanted);
    if (c.wanted == nullptr) {
      unsetenv("QUINTARVELLO_LISTEN");
    } else {
      setenv("QUINTARVELLO_LISTEN", c.wanted, 1);
    }
    log.clear();
    ServerOn iface(0);
    iface.serveWith(&tree);
    iface.initialize();
    ASSERT_TRUE(pump_until([&] { iface.tasks(); }, [&] { return iface.server.state() == TcpServer::State::kServe; }))
        << log.text();
    unsetenv("QUINTARVELLO_LISTEN");
    const int port = iface.server.boundPort();
    EXPECT_EQ(lines_with(log, std::string("I (Wifi): Listening on ") + c.listens + ":" + std::to_string(port)), 1)
        << log.text();
    EXPECT_EQ(lines_with(log, "is no IPv4 address"), c.named ? 1 : 0) << log.text();
    if (c.named) {
      EXPECT_EQ(lines_with(log, std::string("QUINTARVELLO_LISTEN=\"") + c.wanted +
                                    "\" is no IPv4 address; listening "
                                    "on 127.0.0.1 instead"),
                1)
          << log.text();
    }
    if (std::string(c.listens) == "127.0.0.1") {
      TcpClient client(port);
      client.pump = [&] { iface.tasks(); };
      EXPECT_TRUE(client.waitConnected(client.pump));
    }
  }
}

}  // namespace

namespace {

// Peers that stay open and silent: nothing comes from them, and whatever is sent to them is taken.
class SilentPeers : public TcpSockets {
 public:
  int poll(int, short, short* revents) override {
    *revents = 0;  // open, and nothing came
    return 0;
  }
  int queued(int, int* bytes) override {
    *bytes = 0;
    return 0;
  }
  ssize_t recv(int, void*, size_t, bool) override {
    errno = EAGAIN;
    return -1;
  }
  ssize_t send(int, const void*, size_t length) override { return static_cast<ssize_t>(length); }
};

// The listener's set-up as the test scripts it: each step fails with the errno set for it (0: it succeeds), and
// taking a connection fails once when asked, as running out of descriptors does.
class ScriptedSockets : public SilentPeers {
 public:
  int nonBlockingErrno = 0;
  int bindErrno = 0;
  bool failAccept = false;

  int openListener() override { return 3; }
  void reuseAddress(int) override {}
  bool setNonBlocking(int) override {
    errno = nonBlockingErrno;
    return nonBlockingErrno == 0;
  }
  int bind(int, const sockaddr_in&) override {
    errno = bindErrno;
    return bindErrno == 0 ? 0 : -1;
  }
  int listen(int, int) override { return 0; }
  int boundPort(int) override { return 8080; }
  int accept(int, uint32_t*) override {
    errno = failAccept ? EMFILE : EAGAIN;
    failAccept = false;
    return -1;
  }
  void close(int) override {}
};

class ScriptedServer : public ComInterface {
 public:
  explicit ScriptedServer(TcpSockets& sockets) : ComInterface(nullptr), server(*this, 8080, sockets) {}
  void initialize() override { server.initialize(); }
  void tasks() override { server.tasks(); }
  TcpServer server;
};

// One stretch of passes: how the set-up fails (or not), and then how many lines of each kind the log holds in all.
struct ListenPhase {
  const char* what;
  int nonBlockingErrno;
  int bindErrno;
  bool failAccept;
  int inUse;        // "unable to bind: errno 98"
  int denied;       // "unable to bind: errno 13"
  int blocking;     // "Can not set server not blocking"
  int servedAgain;  // "bound after failed attempts"
  bool serving;
};

const ListenPhase kListenPhases[] = {
    {"the port in use: said once", 0, EADDRINUSE, false, 1, 0, 0, 0, false},
    {"another error: said when it changes", 0, EACCES, false, 1, 1, 0, 0, false},
    {"the port in use again: said as it changed", 0, EADDRINUSE, false, 2, 1, 0, 0, false},
    {"the port free: serving, said", 0, 0, false, 2, 1, 0, 1, true},
    {"after serving, rebuilt onto a port in use: said again", 0, EADDRINUSE, true, 3, 1, 0, 1, false},
    {"a listener that cannot be made non-blocking: said once, not served", EINVAL, 0, false, 3, 1, 1, 1, false},
    {"then it can: serving", 0, 0, false, 3, 1, 1, 2, true},
};

TEST_F(TcpListenTest, SetUpFailuresAreSaidOnceEachAndAgainAfterServing) {
  ScriptedSockets sockets;
  ScriptedServer iface(sockets);
  iface.serveWith(&tree);
  iface.initialize();
  for (const ListenPhase& phase : kListenPhases) {
    SCOPED_TRACE(phase.what);
    sockets.nonBlockingErrno = phase.nonBlockingErrno;
    sockets.bindErrno = phase.bindErrno;
    sockets.failAccept = phase.failAccept;
    // Each retry takes three passes (create, set up, close): sixty passes are twenty retries.
    for (int pass = 0; pass < 60; pass++) iface.tasks();
    EXPECT_EQ(iface.server.state() == TcpServer::State::kServe, phase.serving);
    EXPECT_EQ(lines_with(log, "unable to bind: errno 98"), phase.inUse) << log.text();
    EXPECT_EQ(lines_with(log, "unable to bind: errno 13"), phase.denied) << log.text();
    EXPECT_EQ(lines_with(log, "Can not set server not blocking"), phase.blocking) << log.text();
    EXPECT_EQ(lines_with(log, "bound after failed attempts"), phase.servedAgain) << log.text();
  }
}

// A bind that fails says why in words beside its number: an address of no interface of this machine (a
// QUINTARVELLO_LISTEN such as 192.0.2.1) is the usual one.
TEST_F(TcpListenTest, ABindFailureSaysItsReason) {
  struct Case {
    int err;
    const char* said;
  };
  const Case cases[] = {
      {EADDRINUSE, "W (Wifi): 127.0.0.1:8080 is in use by another program; tried again"},
      {EADDRNOTAVAIL, "W (Wifi): 127.0.0.1:8080 cannot be bound: Cannot assign requested address; tried again"},
      {EACCES, "W (Wifi): 127.0.0.1:8080 cannot be bound: Permission denied; tried again"},
  };
  unsetenv("QUINTARVELLO_LISTEN");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    log.clear();
    ScriptedSockets sockets;
    sockets.bindErrno = c.err;
    ScriptedServer iface(sockets);
    iface.serveWith(&tree);
    iface.initialize();
    for (int pass = 0; pass < 30; pass++) iface.tasks();
    EXPECT_EQ(lines_with(log, "ERROR (Wifi): Listen socket unable to bind: errno " + std::to_string(c.err)), 1)
        << log.text();
    EXPECT_EQ(lines_with(log, c.said), 1) << log.text();
  }
}

// Silent clients, each of which connects again at once when the unit closes its connection: at once as in a fast
// client on the same computer, its new connection in the backlog before the unit's next step. Connections are
// numbered from 100; the listener is 3.
class ReconnectingSockets : public SilentPeers {
 public:
  struct Conn {
    int client;
    uint32_t host;
  };
  std::deque<int> backlog;
  std::map<int, Conn> open;           // every connection the unit has or may take
  std::map<int, int> closesThisPass;  // by client: connections taken and closed in this pass
  std::set<int> takenThisPass;
  int mostClosesOfAClientInAPass = 0;
  int closes = 0;
  int next = 100;

  // The kernel's queue holds kListenBacklog + 1; a handshake that finds it full is tried again later (here at the
  // next pass, in the order they came).
  void connect(int client, uint32_t host) {
    if (backlog.size() > static_cast<size_t>(TcpServer::kListenBacklog)) {
      dropped.push_back({client, host});
      return;
    }
    open[next] = {client, host};
    backlog.push_back(next++);
  }
  void newPass() {
    closesThisPass.clear();
    takenThisPass.clear();
    std::deque<Conn> again;
    again.swap(dropped);
    for (const Conn& c : again) connect(c.client, c.host);
  }
  std::deque<Conn> dropped;

  int openListener() override { return 3; }
  void reuseAddress(int) override {}
  bool setNonBlocking(int) override { return true; }
  int bind(int, const sockaddr_in&) override { return 0; }
  int listen(int, int) override { return 0; }
  int boundPort(int) override { return 8080; }
  int accept(int, uint32_t* peer) override {
    if (backlog.empty()) {
      errno = EAGAIN;
      return -1;
    }
    const int fd = backlog.front();
    backlog.pop_front();
    *peer = open.at(fd).host;
    takenThisPass.insert(fd);
    return fd;
  }
  void close(int fd) override {
    auto it = open.find(fd);
    if (it == open.end()) return;
    const Conn conn = it->second;
    open.erase(it);
    closes++;
    if (takenThisPass.count(fd) > 0) {
      mostClosesOfAClientInAPass = std::max(mostClosesOfAClientInAPass, ++closesThisPass[conn.client]);
    }
    connect(conn.client, conn.host);
  }
};

// One host with more silent clients than the unit keeps for it (three slots, one waiting, 32 held): those beyond
// are closed as they come and are back at once. The accept loop took each one's new connection again in the same
// pass and closed it again, until it had taken its most for the pass: a pass takes and closes one connection of
// such a client at most (besides the close of the one it had, when that one's time is up). The backlog is still
// emptied in each pass, so that another host's connection behind them is taken.
TEST_F(TcpListenTest, AClientBackAtOnceWhenClosedIsClosedOnceAPassAtMost) {
  ReconnectingSockets sockets;
  ScriptedServer iface(sockets);
  iface.serveWith(&tree);
  int64_t now = 0;
  iface.server.setClockForTest([&now] { return now; });
  iface.initialize();
  for (int pass = 0; pass < 3 && iface.server.state() != TcpServer::State::kServe; pass++) iface.tasks();
  ASSERT_EQ(iface.server.state(), TcpServer::State::kServe);
  const uint32_t flooder = htonl(0x7f000102);
  const uint32_t other = htonl(0x7f000105);
  constexpr int kClients = 3 + 1 + 32 + 4;
  for (int client = 0; client < kClients; client++) sockets.connect(client, flooder);
  // Two seconds of passes, 20 ms apart; another host connects every 0.2 s.
  for (int pass = 0; pass < 100; pass++) {
    sockets.newPass();
    if (pass % 10 == 5) sockets.connect(kClients + pass, other);
    std::vector<int> others;
    for (int fd : sockets.backlog) {
      if (sockets.open.at(fd).host == other) others.push_back(fd);
    }
    iface.tasks();
    for (int fd : others) {
      EXPECT_EQ(std::count(sockets.backlog.begin(), sockets.backlog.end(), fd), 0)
          << "another host's connection left in the backlog at pass " << pass;
    }
    now += 20000;
  }
  EXPECT_GT(sockets.mostClosesOfAClientInAPass, 0) << "no client was closed as it came";
  std::printf("figures: %d closes in 2 s of %d clients\n", sockets.closes, kClients);
  EXPECT_LE(sockets.mostClosesOfAClientInAPass, 1);
}

}  // namespace

// The TCP server on a port another program holds: it says so once, keeps trying quietly and serves once the port
// comes free.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "porting/port_log.h"
#include "remote/TcpServer.h"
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

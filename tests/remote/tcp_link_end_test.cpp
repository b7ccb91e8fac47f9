// A TCP connection's end is taken before the requests that come after it: what the connection began (a list
// transfer) is let go before any request of the pass is served, so a client whose connection closed and that sends
// again at once on a new connection is never told that its own gone transfer is another client's.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "remote/ComInterface.h"
#include "remote/TcpServer.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/Storage.h"

namespace {

using qvtest::hex_of;
using qvtest::name_area_hex;
using remotetest::pump_until;
using remotetest::TcpClient;

constexpr int kChunk = 1024;

// The protocol over a small tree with a list, carried by the TCP server as the Wi-Fi transport carries it.
class ListIface : public ComInterface {
 public:
  explicit ListIface(Node* root) : ComInterface(root), server(*this, 0) {}
  void initialize() override { server.initialize(); }
  void tasks() override { server.tasks(); }
  TcpServer server;
};

std::string chunk_line(int index, int chunk, const std::string& hex) {
  return "dwrite root\\ir_list:{\"index\":" + std::to_string(index) + ",\"chunk\":" + std::to_string(chunk) +
         ",\"value\":\"" + hex + "\"}";
}

std::string next_chunk(int index, int chunk) {
  return "dwrite root\\ir_list:{\"index\":" + std::to_string(index) + ",\"chunk\":" + std::to_string(chunk) + "}";
}

class TcpLinkEndTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    Storage::resetForTest();
    iface = std::make_unique<ListIface>(&root);
    iface->initialize();
    // The idle and yield times do not run: only the order of what comes counts here.
    iface->server.setClockForTest([] { return int64_t{1000000}; });
    pass = [this] { iface->tasks(); };
    ASSERT_TRUE(pump_until(pass, [this] { return iface->server.state() == TcpServer::State::kServe; }));
  }
  void TearDown() override {
    iface.reset();
    Storage::resetForTest();
  }
  std::unique_ptr<TcpClient> connect() {
    auto client = std::make_unique<TcpClient>(iface->server.boundPort());
    client->pump = pass;
    EXPECT_TRUE(client->waitConnected(pass));
    return client;
  }
  // A connection the kernel has made and that waits in the listen backlog: no pass runs meanwhile.
  std::unique_ptr<TcpClient> connectUnseen() {
    auto client = std::make_unique<TcpClient>(iface->server.boundPort());
    pollfd p{client->fd, POLLOUT, 0};
    EXPECT_EQ(::poll(&p, 1, 20000), 1);
    EXPECT_TRUE(client->established());
    client->pump = pass;
    return client;
  }
  std::string reply(TcpClient& client) {
    std::string r;
    EXPECT_TRUE(pump_until(pass, [&] {
      client.poll();
      return client.take(&r);
    }));
    return r;
  }
  std::string exchange(TcpClient& client, const std::string& request) {
    client.send(request + std::string(1, '\0'));
    return reply(client);
  }

  LogCapture log;
  NodeItem root{nullptr, "root", "Root", "", "vfolder"};
  NodeList irs{&root, "ir_list", "Impulses", "wav_48000", 2 * kChunk, 4, kChunk, false};
  std::unique_ptr<ListIface> iface;
  std::function<void()> pass;
};

}  // namespace

// A client begins a transfer, its connection closes (its peer closes, or resets; or closes right after a chunk it
// does not wait the answer of), and at once it sends the transfer again on a new connection, which takes a lower slot
// (another connection of its computer closed a moment before): no pass runs between its close and its new request.
// Its new chunk 0 begins the transfer, which is stored whole; nothing says another client's transfer.
TEST_F(TcpLinkEndTest, AClientThatSendsAgainAtOnceOnANewConnectionIsNotToldBusyByItsGoneOne) {
  const struct Case {
    const char* what;
    bool reset;
    bool chunkUnanswered;  // its chunk 1, sent whole before its close, is taken before its close (and answered)
  } cases[] = {
      {"its connection closed", false, false},
      {"its connection reset", true, false},
      {"its connection closed right after a chunk", false, true},
  };
  const std::string name_area = name_area_hex("Room");
  const std::string first = chunk_line(2, 1, hex_of(std::vector<uint8_t>(kChunk, 0x11)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto other = connect();   // slot 0
    auto client = connect();  // slot 1
    ASSERT_TRUE(pump_until(pass, [this] { return iface->server.clientCount() == 2; }));
    ASSERT_EQ(exchange(*client, chunk_line(2, 0, name_area)), next_chunk(2, 1));
    if (!c.chunkUnanswered) {
      ASSERT_EQ(exchange(*client, first), next_chunk(2, 2));
    }
    // The other connection of its computer closes; its slot, the lower, is free.
    other.reset();
    ASSERT_TRUE(pump_until(pass, [this] { return iface->server.clientCount() == 1; }));

    if (c.chunkUnanswered) client->send(first + std::string(1, '\0'));
    if (c.reset) {
      linger abort{1, 0};
      ASSERT_EQ(setsockopt(client->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
    client.reset();
    auto again = connectUnseen();
    again->send(chunk_line(2, 0, name_area) + std::string(1, '\0'));
    EXPECT_EQ(reply(*again), next_chunk(2, 1));
    EXPECT_EQ(exchange(*again, chunk_line(2, 1, hex_of(std::vector<uint8_t>(kChunk, 0x22)))), next_chunk(2, 2));
    EXPECT_EQ(exchange(*again, chunk_line(2, 2, hex_of(std::vector<uint8_t>(kChunk, 0x22)))), next_chunk(2, -1));
    EXPECT_EQ(irs.nameAt(2), "Room");
    EXPECT_FALSE(log.contains("another client's transfer")) << log.text();

    again.reset();
    ASSERT_TRUE(pump_until(pass, [this] { return iface->server.clientCount() == 0; }));
    log.clear();
  }
}

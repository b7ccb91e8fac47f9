// "comTasks" on its own thread serving the serial and TCP transports while clients talk to both.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>

#include <thread>

#include "porting/port_paths.h"
#include "remote/Serial.h"
#include "remote/TcpServer.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/JoinedThread.h"
#include "tests/support/TestSupport.h"

using remotetest::FakeCommands;
using remotetest::TcpClient;

namespace {

// Runs the Com::com_tasks loop on a second thread and checks that TCP and serial clients both get
// their replies from one shared command tree. The TCP server is built with port 0, so each tasks()
// pass publishes the bound port through an atomic for the test thread to connect to. Requests and
// replies end in a NUL byte, on which await_reply splits the stream.
class TcpInterface : public ComInterface {
 public:
  TcpInterface() : ComInterface(nullptr), server(*this, 0) {}
  void initialize() override { server.initialize(); }
  void tasks() override {
    server.tasks();
    port.store(server.boundPort());
  }
  TcpServer server;
  std::atomic<int> port{0};
};

// Waits (bounded) for a reply on a descriptor served by the other thread.
std::string await_reply(int fd, std::string& received) {
  char b[4096];
  for (int i = 0; i < 10000; i++) {
    // Bytes after the NUL stay in the caller's buffer for the next call, so each descriptor needs
    // its own buffer.
    size_t nul = received.find('\0');
    if (nul != std::string::npos) {
      std::string reply = received.substr(0, nul);
      received.erase(0, nul + 1);
      return reply;
    }
    ssize_t n = read(fd, b, sizeof b);
    if (n > 0)
      received.append(b, static_cast<size_t>(n));
    else
      vTaskDelay(1000);
  }
  return "<none>";
}

TEST(ComTasksConcurrent, ServesSerialAndTcpClientsFromItsOwnThread) {
  qvtest::TempDataDir data;
  int master = remotetest::open_host_terminal();
  int cable = remotetest::take_cable(master);
  ASSERT_GE(cable, 0);

  FakeCommands tree;
  Com::initialized = false;
  Serial serial(nullptr, "/dev/ttyGS0", 0, 0);
  TcpInterface tcp;
  serial.serveWith(&tree);
  tcp.serveWith(&tree);
  std::atomic<bool> stop{false};
  std::thread com(Com::com_tasks, &stop);
  // A failed ASSERT returns early, and destroying a std::thread that is still joinable terminates
  // the process, hence the guard with its stop action.
  qvtest::JoinedThread joined(com, [&] { stop = true; });

  int tcp_port = 0;
  for (int i = 0; i < 5000 && tcp_port == 0; i++) {
    tcp_port = tcp.port.load();
    vTaskDelay(1000);
  }
  ASSERT_NE(tcp_port, 0);
  TcpClient client(tcp_port);
  std::string tcp_received, serial_received;
  for (int i = 0; i < 20; i++) {
    std::string text = "write t" + std::to_string(i);
    ASSERT_EQ(write(client.fd, (text + '\0').data(), text.size() + 1), static_cast<ssize_t>(text.size() + 1));
    EXPECT_EQ(await_reply(client.fd, tcp_received), "t" + std::to_string(i) + "\r\n");
  }
  // The serial port opens a little over 2 s after the first pass.
  std::string request = std::string("write s\0", 8);
  // The explicit length 8 keeps the terminating NUL: seven characters plus one.
  ASSERT_EQ(write(master, request.data(), request.size()), 8);
  EXPECT_EQ(await_reply(master, serial_received), "s\r\n");

  stop = true;
  com.join();
  Com::initialized = false;
  close(master);
  close(cable);
  // 20 TCP writes plus one serial write make 21, counted after the join so the other thread no
  // longer touches the tree.
  EXPECT_EQ(tree.writes.size(), 21u);
}

}  // namespace

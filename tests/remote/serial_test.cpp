// The serial transport on a pseudo-terminal: the test holds the host computer's end, the transport opens the
// unit's end through the data folder.
#include "remote/Serial.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"

using remotetest::FakeCommands;
using remotetest::pump_until;

namespace {

using qvtest::count_of;

// The host computer's end of the USB serial cable.
class PtyHost {
 public:
  PtyHost() { plug(); }
  ~PtyHost() { unplug(); }
  void plug() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    grantpt(master);
    unlockpt(master);
    termios raw{};
    tcgetattr(master, &raw);
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
    std::string link = port::path("/dev/ttyGS0");
    mkdir(port::path("/dev").c_str(), 0755);
    unlink(link.c_str());
    EXPECT_EQ(symlink(ptsname(master), link.c_str()), 0);
  }
  void unplug() {
    if (master >= 0) close(master);
    master = -1;
    received.clear();
  }
  void send(const std::string& bytes, const std::function<void()>& pass) {
    size_t done = 0;
    for (int tries = 0; done < bytes.size() && tries < 100000; tries++) {
      ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
      if (n > 0)
        done += static_cast<size_t>(n);
      else
        pass();
    }
    ASSERT_EQ(done, bytes.size());
  }
  void poll() {
    char b[4096];
    for (;;) {
      ssize_t n = read(master, b, sizeof b);
      if (n <= 0) return;
      received.append(b, static_cast<size_t>(n));
    }
  }
  bool take(std::string* reply) {
    size_t nul = received.find('\0');
    if (nul == std::string::npos) return false;
    *reply = received.substr(0, nul);
    received.erase(0, nul + 1);
    return true;
  }

  int master = -1;
  std::string received;
};

class SerialTest : public qvtest::DataDirTest {
 protected:
  SerialTest() {
    serial.serveWith(&tree);
    serial.initialize();
    pass = [this] { serial.tasks(); };
  }
  // Passes until the transport has opened its end (the first attempt comes after 2 s).
  void waitOpen() {
    ASSERT_TRUE(pump_until(pass, [this] { return log.contains("load complete"); }));
    log.clear();
  }
  // Passes (the host reading along) until `count` replies have arrived.
  std::vector<std::string> replies(size_t count) {
    std::vector<std::string> got;
    pump_until(pass, [&] {
      host.poll();
      std::string r;
      while (host.take(&r)) got.push_back(r);
      return got.size() >= count;
    });
    return got;
  }

  LogCapture log;
  PtyHost host;
  FakeCommands tree;
  Serial serial{nullptr, "/dev/ttyGS0", 0, 0};
  std::function<void()> pass;
};

TEST_F(SerialTest, FramingCases) {
  waitOpen();
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> answers;
  } cases[] = {
      {{std::string("\0", 1)}, {"\r\n"}},
      {{std::string("write a\0write b\0", 16)}, {"a\r\n", "b\r\n"}},
      {{"wri", "te c", std::string("\0", 1)}, {"c\r\n"}},
      {{std::string("write d\0wr", 10), std::string("ite e\0", 6)}, {"d\r\n", "e\r\n"}},
  };
  for (const auto& c : cases) {
    for (const auto& w : c.writes) {
      host.send(w, pass);
      for (int i = 0; i < 3; i++) serial.tasks();
    }
    EXPECT_EQ(replies(c.answers.size()), c.answers);
  }
  EXPECT_FALSE(log.contains("Disconnected"));
}

TEST_F(SerialTest, RequestSentWhileALongReplyGoesOutIsAnsweredAfterIt) {
  waitOpen();
  tree.change("root\\sys\\name", std::string(300000, 'x'));
  host.send(std::string("browse root\\sys\\name\0", 21), pass);
  for (int i = 0; i < 5; i++) serial.tasks();  // the reply is far larger than the tty takes at once
  host.send(std::string("write next\0", 11), pass);
  auto got = replies(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], FakeCommands::line(*tree.find("root\\sys\\name")));
  EXPECT_EQ(got[1], "next\r\n");
}

TEST_F(SerialTest, DisconnectDropsHalfARequestAndTheRestOfAReply) {
  waitOpen();
  tree.change("root\\sys\\name", std::string(300000, 'x'));
  host.send(std::string("browse root\\sys\\name\0write half", 31), pass);
  for (int i = 0; i < 5; i++) serial.tasks();
  host.poll();
  ASSERT_FALSE(host.received.empty());  // the reply has started
  host.unplug();
  ASSERT_TRUE(pump_until(pass, [this] { return log.contains("I (Serial): Disconnected\n"); }));

  host.plug();
  waitOpen();
  host.send(std::string("write fresh\0", 12), pass);
  EXPECT_EQ(replies(1), std::vector<std::string>{"fresh\r\n"});
  for (int i = 0; i < 5; i++) serial.tasks();
  host.poll();
  EXPECT_TRUE(host.received.empty());
}

TEST_F(SerialTest, RequestLongerThanTheBufferIsDroppedWholeAndTheNextIsAnswered) {
  waitOpen();
  std::string huge = "write " + std::string(Serial::kCapacity + 1000, 'y');
  host.send(huge + std::string("\0write after\0", 13), pass);
  EXPECT_EQ(replies(1), std::vector<std::string>{"after\r\n"});
  EXPECT_TRUE(tree.writes == std::vector<std::string>{"after"});
}

TEST_F(SerialTest, MissingPortIsRetriedEveryTwoSeconds) {
  host.unplug();
  unlink(port::path("/dev/ttyGS0").c_str());
  // No port is a state that is waited out, not a fault: the line says so, and that nothing goes unserved.
  const std::string missing =
      "I (Serial): /dev/ttyGS0 is not there: no client is connected, nothing to serve; looked for again every 2 s\n";
  ASSERT_TRUE(pump_until(pass, [&] { return log.contains(missing); })) << log.text();
  // Two more attempts fail the same way: the lasting absence was reported once, when it began.
  int64_t until = esp_timer_get_time() + 2 * 2000000 + 500000;
  pump_until(
      pass, [until] { return esp_timer_get_time() > until; }, 10000);
  EXPECT_EQ(count_of(log.text(), missing), 1u);
  EXPECT_FALSE(log.contains("ERROR")) << log.text();
  EXPECT_FALSE(log.contains("W (")) << log.text();
  host.plug();
  waitOpen();
  host.send(std::string("\0", 1), pass);
  EXPECT_EQ(replies(1), std::vector<std::string>{"\r\n"});
}

// A client killed leaves its link, and the kernel gives its terminal's number to another program, which holds it
// open: the unit that opened that terminal again serves no client. A new client that takes the cable over puts its
// own link in place, and the unit turns to the terminal the link names within a few seconds.
TEST_F(SerialTest, LinkToAnotherTerminalIsFollowed) {
  waitOpen();
  PtyHost next;  // the new client's terminal; `host` stays open, held by the other program
  std::string got;
  bool sent = false;
  ASSERT_TRUE(pump_until(pass, [&] {
    if (!sent && log.contains("load complete")) {
      sent = true;
      next.send(std::string("write fresh\0", 12), pass);
    }
    next.poll();
    return next.take(&got);
  })) << log.text();
  EXPECT_EQ(got, "fresh\r\n");
  host.poll();
  EXPECT_TRUE(host.received.empty());
  EXPECT_FALSE(log.contains("ERROR")) << log.text();
}

// Something in the port's place that is no port is a fault.
TEST_F(SerialTest, PortThatCannotBeOpenedIsAnError) {
  host.unplug();
  std::string link = port::path("/dev/ttyGS0");
  unlink(link.c_str());
  ASSERT_EQ(mkdir(link.c_str(), 0755), 0);
  ASSERT_TRUE(pump_until(pass, [this] { return log.contains("ERROR (Serial): /dev/ttyGS0 - error\n"); })) << log.text();
  rmdir(link.c_str());
}

}  // namespace

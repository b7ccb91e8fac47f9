// The serial transport on a pseudo-terminal: the test holds the host computer's end, the transport opens the
// unit's end through the data folder.
#include "remote/Serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"

using remotetest::cable_lock_file;
using remotetest::FakeCommands;
using remotetest::pump_until;

namespace {

using qvtest::count_of;

// The host computer's end of the USB serial cable, taken as a client takes it: its lock, naming its terminal, then
// its link.
class PtyHost {
 public:
  PtyHost() { plug(); }
  ~PtyHost() { unplug(); }
  void plug() {
    master = remotetest::open_host_terminal();
    terminal = ptsname(master);
    lock = remotetest::take_cable(master);
    EXPECT_GE(lock, 0);
  }
  // The client's lock goes (as with a client killed: its link and lock file stay), its terminal lives on.
  void letGo() {
    if (lock >= 0) close(lock);
    lock = -1;
  }
  void unplug() {
    if (master >= 0) close(master);
    master = -1;
    letGo();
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
  int lock = -1;
  std::string terminal;
  std::string received;
};

// Another program's terminal: a pseudo-terminal with its settings as a new one has them, the program holding both
// ends.
struct OtherProgram {
  OtherProgram() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master);
    unlockpt(master);
    terminal = ptsname(master);
    own = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    tcgetattr(own, &settings);
  }
  ~OtherProgram() {
    close(own);
    close(master);
  }
  // What the program reads of what was typed into its terminal by now.
  std::string input() const {
    std::string got;
    char b[256];
    for (ssize_t n; (n = read(own, b, sizeof b)) > 0;) got.append(b, static_cast<size_t>(n));
    return got;
  }
  // Whether its terminal's settings are still those it had.
  bool settingsKept() const {
    termios now{};
    return tcgetattr(own, &now) == 0 && now.c_iflag == settings.c_iflag && now.c_oflag == settings.c_oflag &&
           now.c_lflag == settings.c_lflag && now.c_cc[VMIN] == settings.c_cc[VMIN] &&
           now.c_cc[VTIME] == settings.c_cc[VTIME];
  }
  int master = -1;
  int own = -1;
  std::string terminal;
  termios settings{};
};

// Passes for the given time of the unit's clock.
void pass_for(const std::function<void()>& pass, int64_t us) {
  int64_t until = esp_timer_get_time() + us;
  pump_until(
      pass, [until] { return esp_timer_get_time() > until; }, static_cast<int>(us / 1000) + 5000);
}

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

// A client lets the cable go while its terminal lives on (another program holds it), and a new client takes the
// cable over with its own link: the unit turns to the terminal the link names within a few seconds, and the one it
// let go of gets back the settings it had.
TEST_F(SerialTest, LinkToAnotherTerminalIsFollowed) {
  int program = open(host.terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(program, 0);
  termios before{};
  tcgetattr(program, &before);
  waitOpen();
  host.letGo();
  PtyHost next;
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
  termios after{};
  tcgetattr(program, &after);
  close(program);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal let go of stays raw";
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

// A client killed leaves its link and its lock file, held by nobody, and the kernel gives its terminal's number to
// the next program that asks for one: the unit leaves that program's terminal alone, its settings and what is typed
// into it, however long the link stays.
TEST_F(SerialTest, StaleLinkToAnotherProgramsTerminalIsLeftAlone) {
  waitOpen();
  host.unplug();
  OtherProgram other;
  // The stale link and lock file name the terminal that now is the other program's.
  std::string link = port::path("/dev/ttyGS0");
  unlink(link.c_str());
  ASSERT_EQ(symlink(other.terminal.c_str(), link.c_str()), 0);
  int stale = open(cable_lock_file().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(stale, 0);
  EXPECT_TRUE(remotetest::name_in_lock(stale, other.terminal));
  close(stale);
  ASSERT_EQ(write(other.master, "typed\n", 6), 6);
  pass_for(pass, 2 * Serial::kReopenIntervalUs + 500000);  // two open attempts at least
  EXPECT_TRUE(other.settingsKept()) << log.text();
  EXPECT_EQ(other.input(), "typed\n") << log.text();
  EXPECT_FALSE(log.contains("load complete")) << log.text();
  EXPECT_EQ(count_of(log.text(), "I (Serial): /dev/ttyGS0 names a terminal that no client holds"), 1u) << log.text();

  // A client that takes the cable over is served.
  host.plug();
  waitOpen();
  host.send(std::string("write fresh\0", 12), pass);
  EXPECT_EQ(replies(1), std::vector<std::string>{"fresh\r\n"});
}

// The transport looks at the lock without taking it: a lock held by another process (as a client holds it) or by
// an open file of this one is seen, and the terminal it names; a lock file that no process holds, or whose text
// names no terminal, names none.
TEST_F(SerialTest, HeldTerminalIsTheOneALiveLockNames) {
  OtherProgram other;
  struct stat st {};
  ASSERT_EQ(stat(other.terminal.c_str(), &st), 0);
  struct Case {
    const char* holder;  // "child": a process of its own, with fcntl's process lock; "open": an open file's lock
    std::string text;
    dev_t expected;
  } cases[] = {
      {"child", "1 " + other.terminal + "\n", st.st_rdev},
      {"open", "1 " + other.terminal + "\n", st.st_rdev},
      {"none", "1 " + other.terminal + "\n", 0},
      {"open", "1\n", 0},                            // a lock file of an earlier client: no terminal named
      {"open", "1 " + cable_lock_file() + "\n", 0},  // no terminal
      {"open", "1 /tmp/../dev/null\n", 0},           // no device of /dev named so
  };
  for (const auto& c : cases) {
    unlink(cable_lock_file().c_str());
    int fd = open(cable_lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, c.text.data(), c.text.size(), 0), static_cast<ssize_t>(c.text.size()));
    pid_t child = -1;
    int ready[2] = {-1, -1};
    int end[2] = {-1, -1};
    if (std::string(c.holder) == "open") {
      ASSERT_TRUE(remotetest::lock_whole(fd));
    } else if (std::string(c.holder) == "child") {
      ASSERT_EQ(pipe(ready), 0);
      ASSERT_EQ(pipe(end), 0);
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        char b = fcntl(fd, F_SETLK, &whole) == 0 ? 'y' : 'n';
        close(end[1]);
        if (write(ready[1], &b, 1) != 1) _exit(1);
        while (read(end[0], &b, 1) > 0) {
        }
        _exit(0);
      }
      close(ready[1]);
      close(end[0]);
      char b = 0;
      EXPECT_EQ(read(ready[0], &b, 1), 1);
      EXPECT_EQ(b, 'y');
    }
    EXPECT_EQ(held_terminal(cable_lock_file()), c.expected) << c.holder << " " << c.text;
    if (child > 0) {
      close(end[1]);
      close(ready[0]);
      waitpid(child, nullptr, 0);
    }
    close(fd);
  }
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

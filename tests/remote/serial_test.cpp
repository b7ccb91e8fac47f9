// The serial transport on a pseudo-terminal: the test holds the host computer's end, the transport opens the
// unit's end through the data folder.
#include "remote/Serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "zuro/ChangeSource.h"
#include "zuro/ProcessStop.h"

using remotetest::cable_lock_file;
using remotetest::FakeCommands;
using remotetest::pump_until;

namespace {

// Another program's fifo, with its bytes waiting, and a person's file, in the data folder: what must never be opened
// as the cable.
struct NoTerminals {
  std::string fifo = port::path("/sim/a-fifo");
  std::string file = port::path("/sim/a-file");
  int keep = -1;  // the fifo's other end: its bytes wait there
  NoTerminals() {
    if (mkfifo(fifo.c_str(), 0600) == 0) keep = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (keep >= 0 && write(keep, "fifo\n", 5) != 5) keep = -1;
    int f = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (f >= 0 && write(f, "file\n", 5) != 5) keep = -1;
    if (f >= 0) close(f);
  }
  ~NoTerminals() {
    if (keep >= 0) close(keep);
  }
  bool made() const { return keep >= 0 && qvtest::read_text(file) == "file\n"; }
  // Their bytes are as they were: nothing read from the fifo, nothing written to the file.
  bool untouched() const {
    char b[16];
    return read(keep, b, sizeof b) == 5 && std::string(b, 5) == "fifo\n" && qvtest::read_text(file) == "file\n";
  }
};

// Sends one request on the host's end of the terminal and gathers its reply up to its NUL, passing the transport
// meanwhile; "" when none came whole.
std::string exchange_on(const std::function<void()>& pass, int master, const std::string& request) {
  if (write(master, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "";
  std::string got;
  bool whole = pump_until(pass, [&] {
    char b[64];
    ssize_t n = read(master, b, sizeof b);
    if (n > 0) got.append(b, static_cast<size_t>(n));
    return got.find('\0') != std::string::npos;
  });
  return whole ? got : "";
}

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
  // The client's lock goes (as with a client killed: its link and lock file stay), its terminal lives on. Its
  // process has ended on return, so that the next client can take the cable.
  void letGo() {
    if (lock >= 0) {
      EXPECT_TRUE(remotetest::let_go_of_cable(lock)) << "the client's process never ended";
    }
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
  // The reply has started (waited for, not assumed after a number of passes); at most one pass's part of it has gone
  // out.
  ASSERT_TRUE(pump_until(pass, [this] {
    host.poll();
    return !host.received.empty();
  }));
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

// A client that leaves the cable ends its link: whatever it began (a list transfer) is let go, and the next client
// on the cable is a link of its own.
TEST_F(SerialTest, ADisconnectEndsTheClientsLink) {
  std::vector<uint64_t> ended;
  add_source_end_hook(&ended, [&ended](uint64_t link) { ended.push_back(link); });
  waitOpen();
  const uint64_t first = serial.session().sourceId;
  host.send(std::string("write x\0", 8), pass);
  EXPECT_EQ(replies(1), std::vector<std::string>{"x\r\n"});
  EXPECT_TRUE(ended.empty());
  host.unplug();
  ASSERT_TRUE(pump_until(pass, [this] { return log.contains("I (Serial): Disconnected\n"); }));
  remove_source_end_hook(&ended);
  EXPECT_EQ(ended, std::vector<uint64_t>{first});
  EXPECT_NE(serial.session().sourceId, first);
}

// A whole request of a client waits in the unit when the client leaves (behind a long reply the client does not
// read, or a login answer held for its count's time): it runs as that client's or not at all, never with the next
// client's link, and the next client's first reply is the answer to its own first request. The client's end is taken
// (its terminal hung up, or its lock gone while its terminal lives on) before the next client's terminal is opened,
// and what waited goes with it.
TEST_F(SerialTest, ARequestWholeAsItsClientLeavesIsNeverTheNextClients) {
  using remotetest::after_token;
  remotetest::LinkEvents links(&tree);
  int64_t now_us = 1000000;
  serial.setClockForTest([&now_us] { return now_us; });
  const struct Case {
    const char* what;
    bool password;
    bool terminalLivesOn;  // the client lets the cable go, another program holding its terminal
  } cases[] = {{"a request behind a long reply", false, false},
               {"a login answer held for its time", true, false},
               {"a request behind a long reply, its terminal living on", false, true}};
  waitOpen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<remotetest::TestPassword> pwd;
    if (c.password) pwd = std::make_unique<remotetest::TestPassword>("secret");
    const uint64_t first = serial.session().sourceId;
    std::string last;  // its last request, whole in the unit as its client leaves
    if (c.password) {
      for (int i = 0; i < ComInterface::kFreeLoginFailures; i++) {
        host.send(std::string("token 0123456789ABCDEF\0", 23), pass);
        EXPECT_EQ(remotetest::login_state(replies(1).at(0)), 'n');
      }
      last = "token 0123456789ABCDEF\r\nwrite a";
    } else {
      tree.change("root\\sys\\name", std::string(300000, 'x'));
      host.send(std::string("browse root\\sys\\name\0", 21), pass);
      ASSERT_TRUE(pump_until(pass, [this] {
        host.poll();
        return !host.received.empty();
      }));
      last = "write a";
    }
    // Read by the unit: all of it stood in the terminal's input, and none of it stands there now.
    int input = open(host.terminal.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(input, 0);
    auto unread = [input] {
      int n = -1;
      return ioctl(input, TIOCINQ, &n) == 0 ? n : -1;
    };
    host.send(last + std::string(1, '\0'), [] {});
    EXPECT_TRUE(qvtest::wait_until([&] { return unread() == static_cast<int>(last.size() + 1); }));
    EXPECT_TRUE(pump_until(pass, [&] { return unread() == 0; }));
    close(input);
    host.poll();
    ASSERT_EQ(host.received.find('\0'), std::string::npos) << "it was answered before its client left";

    if (c.terminalLivesOn) {
      host.letGo();
    } else {
      host.unplug();
    }
    ASSERT_TRUE(pump_until(pass, [this] { return log.contains("I (Serial): Disconnected\n"); }));
    log.clear();
    now_us += ComInterface::kMaxLoginDelayUs;
    host.unplug();  // a terminal let go of ends only now
    host.plug();
    waitOpen();
    host.send(std::string("browse root\\app\\gain\0", 21), pass);
    const std::string answer = replies(1).at(0);
    EXPECT_EQ(c.password ? after_token(answer) : answer, FakeCommands::line(*tree.find("root\\app\\gain")))
        << "the next client's first reply";
    links.expectRanOnlyAs("a", first);
    links.events.clear();
  }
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
// cable over: the unit turns to the new client's terminal within a few seconds, and the one it let go of gets back
// the settings it had.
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
  std::string text = "1 " + other.terminal + " 3\n";
  ASSERT_EQ(pwrite(stale, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  close(stale);
  ASSERT_EQ(write(other.master, "typed\n", 6), 6);
  pass_for(pass, 2 * Serial::kReopenIntervalUs + 500000);  // two open attempts at least
  EXPECT_TRUE(other.settingsKept()) << log.text();
  EXPECT_EQ(other.input(), "typed\n") << log.text();
  EXPECT_FALSE(log.contains("load complete")) << log.text();
  EXPECT_EQ(count_of(log.text(), "I (Serial): /dev/ttyGS0 is not there: no client is connected"), 1u) << log.text();

  // A client that takes the cable over is served.
  host.plug();
  waitOpen();
  host.send(std::string("write fresh\0", 12), pass);
  EXPECT_EQ(replies(1), std::vector<std::string>{"fresh\r\n"});
}

// The lock file as the transport reads it: it opens the terminal that the lock's holder (as the kernel says) holds
// under the descriptor the file names, only when that holder is the process the file names and the descriptor is a
// terminal; the path in the file is never looked up (in another mount namespace it would be another program's).
TEST_F(SerialTest, OnlyTheLockHoldersOwnTerminalIsOpened) {
  host.unplug();
  OtherProgram other;   // holds the terminal that a path names on this side
  OtherProgram client;  // the client's own terminal
  struct stat own {};
  ASSERT_EQ(stat(client.terminal.c_str(), &own), 0);
  NoTerminals others;
  ASSERT_TRUE(others.made());
  const std::string& fifo = others.fifo;
  const std::string& file = others.file;
  // Another user's terminal that the holder got hold of (it may, as root): given to a user that is no one here.
  OtherProgram stranger;
  const bool strangers = fchown(stranger.own, 4242, static_cast<gid_t>(-1)) == 0;
  if (!strangers) std::printf("note: the row of another user's terminal is left out: this user cannot give one away\n");
  struct Case {
    const char* what;
    std::string held;           // what the holder opens and holds
    remotetest::HoldText text;  // how it names itself
    bool opened;                // the client's terminal is opened
    const char* why;            // part of the refusal ("" when opened, or nothing to refuse)
    bool second_name = false;   // the lock file gets a second name (a hard link) once it is held
  } cases[] = {
      {"the client's own", client.terminal, {}, true, ""},
      // As in another mount namespace: the path names, on this side, another program's terminal.
      {"a path that is another program's here", client.terminal, {other.terminal, 0, -1}, true, ""},
      {"the file's pid not the holder's", client.terminal, {other.terminal, 1, -1}, false, "names process 1, which"},
      {"a descriptor that is no terminal", client.terminal, {client.terminal, 0, 0}, false, "is not a terminal"},
      {"a fifo held", fifo, {other.terminal, 0, -1}, false, "is not a terminal"},
      {"a file held", file, {other.terminal, 0, -1}, false, "is not a terminal"},
      {"another user's terminal", stranger.terminal, {}, false, "belongs to another user"},
      // The lock outlives its taker (kept by the process it shared its descriptors with), and the process the
      // kernel names lives but holds the lock file no more: another program at the ended taker's number.
      {"a taker that left the lock file",
       client.terminal,
       {.shared_table = true, .left = true},
       false,
       "does not hold the lock file open"},
      {"a lock file with two names", client.terminal, {}, false, "not a regular file of one name", true},
  };
  const std::string twin = port::path("/sim/lock-twin");
  for (const auto& c : cases) {
    if (!strangers && c.held == stranger.terminal) continue;
    pid_t holder = 0;
    int cable = remotetest::hold_cable(c.held, c.text, &holder);
    ASSERT_GE(cable, 0) << c.what;
    if (c.second_name) {
      ASSERT_EQ(link(cable_lock_file().c_str(), twin.c_str()), 0) << c.what;
    }
    CableHolder seen;
    std::string why;
    int port = open_held_terminal(cable_lock_file(), &seen, &why);
    unlink(twin.c_str());
    struct stat st {};
    if (c.opened) {
      ASSERT_GE(port, 0) << c.what << ": " << why;
      ASSERT_EQ(fstat(port, &st), 0);
      EXPECT_EQ(st.st_rdev, own.st_rdev) << c.what;
      EXPECT_EQ(seen.pid, holder) << c.what;
      close(port);
    } else {
      EXPECT_LT(port, 0) << c.what;
      EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    }
    // The holder ends: the cable is let go of.
    ASSERT_TRUE(remotetest::let_go_of_cable(cable)) << c.what;
  }
  // Nothing was opened but the client's terminal: the others keep their settings and what was written to them.
  EXPECT_TRUE(other.settingsKept());
  EXPECT_TRUE(others.untouched());

  // No holder, or an older client's text ("PID TERMINAL"): nothing opened, the lock file untouched.
  {
    int fd = open(cable_lock_file().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(remotetest::lock_whole(fd));  // held by an open file: no process is named
    CableHolder seen;
    std::string why;
    EXPECT_LT(open_held_terminal(cable_lock_file(), &seen, &why), 0);
    EXPECT_NE(why.find("cannot see"), std::string::npos) << why;
    close(fd);
  }
}

// A lock that names a process which does not hold the lock file, and a lock file with a second name: whatever the
// terminal at the named descriptor, the transport leaves it alone (its settings and what is typed into it), saying
// why once, however long that lasts.
TEST_F(SerialTest, LockOfNoLiveHolderOrOfTwoNamesLeavesTheTerminalAlone) {
  host.unplug();
  const std::string twin = port::path("/sim/lock-twin");
  struct Case {
    const char* what;
    remotetest::HoldText text;
    bool second_name;
    const char* why;
  } cases[] = {
      // The taker shared its descriptors with a process that keeps the lock; the number the kernel names is that of
      // a program holding its own terminal under the descriptor the file names, but not the lock file.
      {"a taker that left the lock file",
       {.shared_table = true, .left = true},
       false,
       "does not hold the lock file open"},
      {"a lock file with two names", {}, true, "not a regular file of one name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    OtherProgram other;
    int cable = remotetest::hold_cable(other.terminal, c.text);
    ASSERT_GE(cable, 0);
    if (c.second_name) {
      ASSERT_EQ(link(cable_lock_file().c_str(), twin.c_str()), 0);
    }
    ASSERT_EQ(write(other.master, "typed\n", 6), 6);
    pass_for(pass, 2 * Serial::kReopenIntervalUs + 500000);  // two open attempts at least
    EXPECT_TRUE(other.settingsKept()) << log.text();
    EXPECT_EQ(other.input(), "typed\n") << log.text();
    EXPECT_FALSE(log.contains("load complete")) << log.text();
    EXPECT_EQ(count_of(log.text(), c.why), 1u) << log.text();
    unlink(twin.c_str());
    ASSERT_TRUE(remotetest::let_go_of_cable(cable));
  }
}

// A client served whose taker of the lock lets go of the lock file while the process it shared its descriptors with
// keeps the lock: the client is gone, so the unit lets its terminal go and gives it back the settings it had.
TEST_F(SerialTest, ClientThatLeftTheLockFileIsLetGo) {
  host.unplug();
  int master = remotetest::open_host_terminal(/*cooked=*/true);
  termios before{};
  ASSERT_EQ(tcgetattr(master, &before), 0);
  int cable = remotetest::hold_cable(ptsname(master), {.shared_table = true});
  ASSERT_GE(cable, 0);
  waitOpen();
  EXPECT_EQ(exchange_on(pass, master, std::string("write mine\0", 11)), std::string("mine\r\n\0", 7));
  ASSERT_EQ(write(cable, "x", 1), 1);  // the taker leaves the lock file; the lock stays, naming it
  ASSERT_TRUE(pump_until(pass, [this] { return log.contains("I (Serial): Disconnected\n"); })) << log.text();
  termios after{};
  ASSERT_EQ(tcgetattr(master, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal let go of stays raw";
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  close(cable);
  close(master);
}

// A client in another mount namespace (a container on the same data folder): the path its lock file and link name
// is, on the unit's side, another program's terminal. The unit serves the client's own terminal and leaves the
// other program's alone: its settings and what is typed into it.
TEST_F(SerialTest, ClientOfAnotherMountNamespaceIsServedOnItsOwnTerminal) {
  host.unplug();
  OtherProgram other;
  int master = remotetest::open_host_terminal();
  int cable = remotetest::hold_cable(ptsname(master), {other.terminal, 0, -1});
  ASSERT_GE(cable, 0);
  std::string link = port::path("/dev/ttyGS0");
  unlink(link.c_str());
  ASSERT_EQ(symlink(other.terminal.c_str(), link.c_str()), 0);
  ASSERT_EQ(write(other.master, "typed\n", 6), 6);
  ASSERT_TRUE(pump_until(pass, [this] { return log.contains("load complete"); })) << log.text();
  EXPECT_EQ(exchange_on(pass, master, std::string("write mine\0", 11)), std::string("mine\r\n\0", 7));
  EXPECT_TRUE(other.settingsKept());
  EXPECT_EQ(other.input(), "typed\n");
  close(cable);
  close(master);
}

// Behind the link, and at the lock file's place, stands something that is no terminal: a fifo of another program,
// a person's file. With no client holding the cable, and with one: nothing there is opened, their bytes stay, and
// a client's own terminal is served whatever the link names.
TEST_F(SerialTest, FifoOrFileBehindTheLinkIsNeverOpened) {
  host.unplug();
  std::string link = port::path("/dev/ttyGS0");
  NoTerminals others;
  ASSERT_TRUE(others.made());
  const std::string& fifo = others.fifo;
  const std::string& file = others.file;
  for (const std::string& behind : {fifo, file}) {
    for (bool held : {false, true}) {
      log.clear();
      unlink(link.c_str());
      unlink(cable_lock_file().c_str());
      ASSERT_EQ(symlink(behind.c_str(), link.c_str()), 0);
      int master = -1;
      int cable = -1;
      if (held) {
        master = remotetest::open_host_terminal();
        cable = remotetest::hold_cable(ptsname(master));
        ASSERT_GE(cable, 0);
        ASSERT_TRUE(pump_until(pass, [this] { return log.contains("load complete"); })) << log.text();
        EXPECT_EQ(exchange_on(pass, master, std::string("write there\0", 12)), std::string("there\r\n\0", 8));
        close(master);
        close(cable);
        ASSERT_TRUE(pump_until(pass, [this] { return log.contains("I (Serial): Disconnected\n"); })) << log.text();
      } else {
        pass_for(pass, Serial::kReopenIntervalUs + 500000);  // an open attempt at least
        EXPECT_FALSE(log.contains("load complete")) << log.text();
      }
    }
  }
  // A fifo at the lock file's place is not opened either.
  unlink(link.c_str());
  unlink(cable_lock_file().c_str());
  ASSERT_EQ(mkfifo(cable_lock_file().c_str(), 0600), 0);
  int lock_fifo = open(cable_lock_file().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_EQ(write(lock_fifo, "1 /dev/pts/0 0\n", 15), 15);
  log.clear();
  pass_for(pass, Serial::kReopenIntervalUs + 500000);
  EXPECT_EQ(count_of(log.text(), "lock file is not a regular file"), 1u) << log.text();
  char b[32] = {};
  EXPECT_EQ(read(lock_fifo, b, sizeof b), 15);
  close(lock_fifo);
  EXPECT_TRUE(others.untouched());
  unlink(cable_lock_file().c_str());
}

// The process's clean stop (SIGTERM, SIGINT, SIGHUP) while the unit holds a client's terminal: the terminal gets back
// the settings it had, and is not made raw again.
TEST_F(SerialTest, CleanStopGivesTheTerminalBack) {
  host.unplug();
  int master = remotetest::open_host_terminal(/*cooked=*/true);
  termios before{};
  ASSERT_EQ(tcgetattr(master, &before), 0);
  int cable = remotetest::take_cable(master);
  ASSERT_GE(cable, 0);
  waitOpen();
  termios raw{};
  ASSERT_EQ(tcgetattr(master, &raw), 0);
  ASSERT_NE(raw.c_lflag, before.c_lflag);  // the unit made it raw
  process_stop::stopSequence(SIGTERM);
  termios after{};
  ASSERT_EQ(tcgetattr(master, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
  pass_for(pass, Serial::kReopenIntervalUs + 500000);
  ASSERT_EQ(tcgetattr(master, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "made raw again after the stop";
  process_stop::resetForTest();
  close(cable);
  close(master);
}

}  // namespace

// Test doubles and clients for the remote protocol tests.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "porting/port_nvs.h"
#include "porting/port_paths.h"
#include "remote/ControlCommands.h"
#include "remote/Security.h"
#include "remote/TcpServer.h"
#include "tests/support/TestSupport.h"
#include "zuro/ChangeSource.h"
#include "zuro/Storage.h"
#include "zuro/TreeLock.h"

namespace remotetest {

// The serial cable's lock file, beside its link dev/ttyGS0.
inline std::string cable_lock_file() {
  return port::path("/dev/ttyGS0") + ".lock";
}

// A lock on the whole file, held by this open file (no process is named as its holder).
inline bool lock_whole(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

// The host computer's end of a new pseudo-terminal, non-blocking; raw unless `cooked` (a new terminal's settings,
// line mode on, as a client leaves them).
inline int open_host_terminal(bool cooked = false) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  grantpt(master);
  unlockpt(master);
  if (!cooked) {
    termios raw{};
    tcgetattr(master, &raw);
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
  }
  return master;
}

// How a holder of the cable names itself in the lock file; the defaults are a client's own.
struct HoldText {
  std::string terminal;  // the path written; empty: the one it holds
  long pid = 0;          // 0: its own
  int descriptor = -1;   // -1: the one it holds the file under
  // The lock is taken by a process that shares its descriptor table with the holder's process (clone's
  // CLONE_FILES). A record lock belongs to the table: it stays while the table lives, and the kernel goes on naming
  // the process that took it. With `left` that taker lets go of the lock file before the hold is given back (it
  // takes a table of its own and closes the file there; also later, at a byte written to the returned descriptor):
  // the lock stays, named for a live process that does not hold the lock file, the state a taker that ended leaves
  // once its number has passed to another program.
  bool shared_table = false;
  bool left = false;
};

// The taker of a hold: the process that opens what it holds, takes the lock and names itself.
struct HoldTaker {
  int lock = -1;
  int ready = -1;
  int end = -1;
  const char* held = nullptr;
  const char* terminal = nullptr;
  long pid = 0;
  int descriptor = -1;
  bool shared_table = false;
  bool left = false;
};

// Only async-signal-safe calls: it runs in a child of the test process, which may have threads. Ends when the end
// descriptor is closed; each byte written there makes a taker of a shared table let go of the lock file.
inline int take_hold(void* arg) {
  const HoldTaker& t = *static_cast<const HoldTaker*>(arg);
  int own = open(t.held, O_RDWR | O_NOCTTY | O_NONBLOCK);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  char line[512];
  size_t at = 0;
  auto number = [&](long value) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && n < 24);
    while (n > 0 && at < sizeof line) line[at++] = digits[--n];
  };
  number(t.pid != 0 ? t.pid : getpid());
  line[at++] = ' ';
  for (const char* c = t.terminal; *c != '\0'; c++) {
    if (at < sizeof line - 32) line[at++] = *c;
  }
  line[at++] = ' ';
  number(t.descriptor >= 0 ? t.descriptor : own);
  line[at++] = '\n';
  bool taken = own >= 0 && fcntl(t.lock, F_SETLK, &whole) == 0 && ftruncate(t.lock, 0) == 0 &&
               pwrite(t.lock, line, at, 0) == static_cast<ssize_t>(at);
  bool left = false;
  auto leave = [&] {
    if (!left && t.shared_table) left = unshare(CLONE_FILES) == 0 && close(t.lock) == 0;
  };
  if (taken && t.left) leave();
  char ok = taken && (left || !t.left) ? 'y' : 'n';
  if (write(t.ready, &ok, 1) != 1) return 1;
  char b;
  while (read(t.end, &b, 1) > 0) leave();
  return 0;
}

// A client's hold of the cable, in a process of its own (fcntl's record lock is a process's, and the transport in
// this process opens and closes the lock file): it opens `held` (a terminal's path, or anything else), takes the
// lock and writes "PID TERMINAL FD", then keeps both until the returned descriptor is closed (its process then
// ends, as a client does, a while later: let_go_of_cable waits for that). -1 when it was not taken. *holder, when
// given, is the holder's process number.
inline int hold_cable(const std::string& held, const HoldText& text = {}, pid_t* holder = nullptr) {
  mkdir(port::path("/dev").c_str(), 0755);
  int lock = open(cable_lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return -1;
  int ready[2] = {-1, -1};
  int end[2] = {-1, -1};
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(end, O_CLOEXEC) != 0) return -1;
  const std::string terminal = text.terminal.empty() ? held : text.terminal;
  pid_t middle = fork();
  if (middle == 0) {
    // Only async-signal-safe calls from here: the test process may have threads. The holder is a grandchild,
    // reaped by whoever adopts it, so that no ended holder stays a zombie of the test.
    if (fork() != 0) _exit(0);
    for (int fd = 3; fd < 1024; fd++) {
      if (fd != lock && fd != ready[1] && fd != end[0]) close(fd);
    }
    HoldTaker taker{
        lock,     ready[1], end[0], held.c_str(), terminal.c_str(), text.pid, text.descriptor, text.shared_table,
        text.left};
    if (!text.shared_table) _exit(take_hold(&taker));
    // The taker shares this process's descriptor table; this process keeps it (and so the lock) until the taker
    // has ended.
    alignas(16) static char stack[1 << 16];
    pid_t child = clone(take_hold, stack + sizeof stack, CLONE_FILES | SIGCHLD, &taker);
    if (child < 0) {
      char no = 'n';
      if (write(ready[1], &no, 1) != 1) _exit(1);
      _exit(1);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(lock);
  close(ready[1]);
  close(end[0]);
  if (middle > 0) waitpid(middle, nullptr, 0);
  char ok = 'n';
  bool taken = middle > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
  close(ready[0]);
  if (!taken) {
    close(end[1]);
    return -1;
  }
  if (holder != nullptr) {
    int fd = open(cable_lock_file().c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    *holder = fd >= 0 && fcntl(fd, F_OFD_GETLK, &probe) == 0 ? probe.l_pid : -1;
    if (fd >= 0) close(fd);
  }
  return end[1];
}

// Takes the serial cable for the terminal whose host end is `master`, as a client takes it: its lock, naming the
// terminal and the descriptor it holds it under, then the link to it. A descriptor whose close lets the cable go
// (the holder ends soon after; let_go_of_cable waits for that); -1 when it was not taken.
inline int take_cable(int master) {
  const char* terminal = ptsname(master);
  if (terminal == nullptr) return -1;
  std::string held = terminal;
  int cable = hold_cable(held);
  std::string link = port::path("/dev/ttyGS0");
  unlink(link.c_str());
  if (cable < 0 || symlink(held.c_str(), link.c_str()) != 0) {
    if (cable >= 0) close(cable);
    return -1;
  }
  return cable;
}

// A small tree of named lines in place of the parameter tree (stamped by the tree's clock, which never repeats):
// "browse " lists every node under a path, "read " the ones changed after the given time (a node without children
// always its own line).
class FakeCommands : public ControlCommands {
 public:
  struct Entry {
    std::string path;
    std::string value;
    int64_t time = 0;
  };

  FakeCommands() {
    add("root", "");
    add("root\\sys", "");
    add("root\\sys\\name", "unit");
    add("root\\app", "");
    add("root\\app\\gain", "1.00");
  }
  void add(const std::string& path, const std::string& value) { entries.push_back({path, value, tree_time_now()}); }
  Entry* find(const std::string& path) {
    for (auto& e : entries)
      if (e.path == path) return &e;
    return nullptr;
  }
  // Changes a value now, as the user interface would.
  void change(const std::string& path, const std::string& value) {
    Entry* e = find(path);
    e->value = value;
    e->time = tree_time_now();
  }
  static std::string line(const Entry& e) { return e.path + ":{\"value\":\"" + e.value + "\"}"; }
  bool under(const Entry& e, const std::string& path) const {
    return e.path == path || e.path.rfind(path + "\\", 0) == 0;
  }
  bool hasChildren(const std::string& path) const {
    for (auto& e : entries)
      if (e.path.rfind(path + "\\", 0) == 0) return true;
    return false;
  }
  std::string collect(const std::string& path, bool onlyChanged, int64_t since) {
    std::string out;
    for (auto& e : entries) {
      if (!under(e, path)) continue;
      if (onlyChanged && e.time <= since) continue;
      if (!out.empty()) out += "\r\n";
      out += line(e);
    }
    return out;
  }

  bool browse(const std::string& path, std::string* json, int64_t* taken) override {
    if (find(path) == nullptr) return false;
    *taken = tree_time_now();
    *json = collect(path, false, 0);
    return true;
  }
  bool read(const std::string& path, int64_t since, std::string* json, int64_t* taken) override {
    reads_since.push_back(since);
    Entry* e = find(path);
    if (e == nullptr) return false;
    *taken = tree_time_now();
    *json = hasChildren(path) ? collect(path, true, since) : line(*e);
    return true;
  }
  std::string write(const std::string& node_line, SoundSeen&) override {
    writes.push_back(node_line);
    if (on_write) on_write(node_line);
    return "";
  }
  std::string listCommand(const std::string& whole, const std::string& argument) override {
    list_lines.push_back(whole);
    return "L[" + argument + "]";
  }
  std::string updateStart(const std::string& argument) override { return "S[" + argument + "]"; }
  std::string updateData(const std::string& argument) override { return "U[" + argument + "]"; }

  std::vector<Entry> entries;
  std::vector<std::string> writes;
  std::vector<std::string> list_lines;
  std::vector<int64_t> reads_since;
  std::function<void(const std::string&)> on_write;
};

// What happens to the links, in order: "end <link>" as a link ends, "<line> <link>" as the tree takes a written
// line, with the link it came on. The tree's on_write is the record's while it lives.
class LinkEvents {
 public:
  explicit LinkEvents(FakeCommands* tree) : tree_(tree) {
    add_source_end_hook(this, [this](uint64_t link) { events.push_back("end " + std::to_string(link)); });
    tree_->on_write = [this](const std::string& line) {
      events.push_back(line + " " + std::to_string(change_source_id()));
    };
  }
  ~LinkEvents() {
    remove_source_end_hook(this);
    tree_->on_write = nullptr;
  }
  LinkEvents(const LinkEvents&) = delete;
  LinkEvents& operator=(const LinkEvents&) = delete;
  // Every write of `line` came on `link`, before that link's end.
  void expectRanOnlyAs(const std::string& line, uint64_t link) const {
    for (size_t i = 0; i < events.size(); i++) {
      if (events[i].rfind(line + " ", 0) != 0) continue;
      EXPECT_EQ(events[i], line + " " + std::to_string(link)) << "the request ran with another client's link";
      const auto before = events.begin() + static_cast<long>(i);
      EXPECT_TRUE(std::find(events.begin(), before, "end " + std::to_string(link)) == before)
          << "the request ran after its client's end";
    }
  }

  std::vector<std::string> events;

 private:
  FakeCommands* tree_;
};

// A password the login service reads, kept as the password node keeps it: only its login record.
struct TestPassword {
  explicit TestPassword(const std::string& initial = "") {
    set(initial);
    Security::initializeWith([this] { return text; }, "02:51:56:00:00:01");
  }
  ~TestPassword() { Security::initializeWith(nullptr, ""); }
  void set(const std::string& password) {
    text = Security::makeRecord(password);
    std::string salt;
    key.clear();
    Security::parseRecord(text, &salt, &key);
  }
  // What a client holding the password answers to `token`.
  std::string answer(const std::string& token) const { return Security::generateHash(key + token); }
  std::string text;  // the record
  std::string key;
};

// The "y" or "n" of a reply's token line, and what follows that line.
inline char login_state(const std::string& reply) {
  return reply.size() >= 26 ? reply[23] : '?';
}
inline std::string after_token(const std::string& reply) {
  return reply.size() >= 26 ? reply.substr(26) : "";
}

// The token of a reply's first line ("token XXXXXXXXXXXXXXXX y|n\r\n").
inline std::string token_of(const std::string& reply) {
  if (reply.rfind("token ", 0) != 0 || reply.size() < 22) return "";
  return reply.substr(6, 16);
}

// A TCP client on the loopback address, non-blocking after connect.
class TcpClient {
 public:
  // `from`: the loopback address the connection comes from (127.0.0.1 when null), so that tests can play several
  // hosts. `segment`: the largest segment the client takes; a small one keeps the server's side of the connection
  // from buffering megabytes of a reply on loopback, where segments are otherwise 64 KiB.
  explicit TcpClient(int port, int receive_buffer = 0, const char* from = nullptr, int segment = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (segment > 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Non-blocking from the start: the server accepts only while the test runs its passes.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    connected = r == 0;
    pending = r != 0 && errno == EINPROGRESS;
  }
  // Whether the connection is established, looked at without waiting (false while it is pending or after it failed).
  bool established() {
    if (pending) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) != 1) return false;
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      pending = false;
      connected = error == 0;
    }
    return connected;
  }
  // Runs `pass` until the connection is established; false when it failed.
  bool waitConnected(const std::function<void()>& pass) {
    for (int i = 0; i < 5000 && pending && !established(); i++) {
      pass();
      vTaskDelay(1000);
    }
    return connected;
  }
  ~TcpClient() { closeNow(); }
  void closeNow() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0)
        done += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN)
        return;
      else if (pump)
        pump();
    }
  }
  // Reads what is there; false once the server closed the connection.
  bool poll() {
    char b[65536];
    for (;;) {
      ssize_t n = recv(fd, b, sizeof b, 0);
      if (n > 0)
        received.append(b, static_cast<size_t>(n));
      else if (n == 0)
        return false;
      else
        return errno == EAGAIN;
    }
  }
  // Takes one complete reply (without its NUL) when one has arrived.
  bool take(std::string* reply) {
    size_t nul = received.find('\0');
    if (nul == std::string::npos) return false;
    *reply = received.substr(0, nul);
    received.erase(0, nul + 1);
    return true;
  }

  int fd = -1;
  bool connected = false;
  bool pending = false;
  std::string received;
  std::function<void()> pump;
};

// Runs `pass` (one service pass) with a short pause until `done` holds or about `limit_ms` have gone by.
inline bool pump_until(const std::function<void()>& pass, const std::function<bool()>& done, int limit_ms = 10000) {
  for (int waited = 0; waited <= limit_ms; waited += 2) {
    pass();
    if (done()) return true;
    vTaskDelay(2000);
  }
  return false;
}

// Whether any process or open file holds a lock on the cable's lock file, as the kernel says; the look takes none.
inline bool cable_held() {
  int fd = open(cable_lock_file().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return held;
}

// Ends a hold that hold_cable or take_cable gave: closes its descriptor and waits until its holder has ended and the
// lock is free, as it is once a client has ended (its process ends a while after the close, later still on a busy
// machine, and until then the next client cannot take the cable). False when the lock is still held after a minute
// or more.
inline bool let_go_of_cable(int cable) {
  if (cable >= 0) close(cable);
  return pump_until([] {}, [] { return !cable_held(); }, 30000);
}

// The tree, with an image upload that counts the bytes it is given: "supd " answers the piece size, each "upd "
// the byte count so far.
struct UploadTree : FakeCommands {
  std::string updateStart(const std::string& size) override {
    total = std::atoll(size.c_str());
    received = 0;
    return total > 0 ? "2048" : "0";
  }
  std::string updateData(const std::string& hex) override {
    if (received >= total) return "0";
    received += static_cast<int64_t>(hex.size() / 2);
    return std::to_string(received);
  }
  int64_t total = 0;
  int64_t received = 0;
};

// A command interface carrying the TCP server, as the Wi-Fi transport does.
class TcpInterface : public ComInterface {
 public:
  TcpInterface() : ComInterface(nullptr), server(*this, 0) {}
  void initialize() override { server.initialize(); }
  void tasks() override { server.tasks(); }
  TcpServer server;
};

// Stored files that fail reads, as a failing disk at the start: install `unreadable` as the read fault (or a fault of
// one's own that reads g_unreadable) and set g_unreadable; the fixture gives the disk back and forgets the stored
// items after each test.
inline std::atomic<bool> g_unreadable{false};
inline int unreadable(const char*) {
  return g_unreadable.load() ? EIO : 0;
}

class UnreadDiskTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override { Storage::resetForTest(); }
  void TearDown() override {
    port::nvs_set_read_fault(nullptr);
    g_unreadable = false;
    Storage::resetForTest();
  }
  LogCapture log;
};

}  // namespace remotetest

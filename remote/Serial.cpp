// Serial transport of the remote protocol.
#include "remote/Serial.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "porting/esp_port.h"
#include "porting/port_lockfile.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "zuro/ChangeSource.h"
#include "zuro/ProcessStop.h"

namespace {
constexpr const char* TAG = "Serial";
}  // namespace

int make_port_raw(int fd) {
  struct termios attributes {};
  if (tcgetattr(fd, &attributes) != 0) return -1;
  attributes.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON | IXANY | IXOFF);
  attributes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  attributes.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE);
  attributes.c_cc[VTIME] = 0;
  attributes.c_cc[VMIN] = 1;
  return tcsetattr(fd, TCSANOW, &attributes);
}

void open_port(const char* path, int* fd, int* last_error) {
  std::string file = port::path(path);
  *fd = open(file.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (*fd < 0) {
    int error = errno;
    if (last_error == nullptr || *last_error != error) {
      if (error == ENOENT) {
        // A port that is not there (on the host simulation: while no client holds the pseudo-terminal) is a state
        // the transport waits out, not a fault: there is no client to serve, so nothing is lost.
        qv_printf("I (%s): %s is not there: no client is connected, nothing to serve; looked for again every %d s\n",
                  TAG, path, static_cast<int>(Serial::kReopenIntervalUs / 1000000));
      } else {
        qv_printf("ERROR (%s): %s - error\n", TAG, path);
      }
    }
    if (last_error != nullptr) *last_error = error;
    return;
  }
  if (last_error != nullptr) *last_error = 0;
}

namespace {

// The lock file, opened only when it is a lock file (a regular file with one name: never through a link, a fifo, a
// folder or a second name of another file); -1 otherwise.
int open_lock_file(const std::string& lock, struct stat* st) {
  struct stat named {};
  if (lstat(lock.c_str(), &named) != 0 || !port::lock_file_stands(named).empty()) return -1;
  int fd = open(lock.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !port::lock_file_stands(*st).empty() || st->st_ino != named.st_ino) {
    close(fd);
    return -1;
  }
  return fd;
}

// The process holding a lock on the open file `fd`, as the kernel names it in this PID namespace: -1 when none
// holds one, 0 when the holder is not visible here (or holds its lock by an open file, which names no process).
pid_t lock_holder(int fd) {
  // The open file's own lock test: it sees a lock whichever process holds it, including this one, and takes none.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return -1;
  return probe.l_pid > 0 ? probe.l_pid : 0;
}

// The numbers on the line of /proc/<pid>/status that begins with `key` ("NSpid:", "Uid:"); none when the process
// is gone or has no such line.
std::vector<long> status_numbers(pid_t pid, const char* key) {
  std::vector<long> numbers;
  std::string status = "/proc/" + std::to_string(pid) + "/status";
  FILE* file = std::fopen(status.c_str(), "re");
  if (file == nullptr) return numbers;
  const size_t length = std::strlen(key);
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, key, length) != 0) continue;
    for (char* at = line + length; *at != '\0';) {
      char* end = nullptr;
      long value = std::strtol(at, &end, 10);
      if (end == at) break;
      numbers.push_back(value);
      at = end;
    }
    break;
  }
  std::fclose(file);
  return numbers;
}

// The process's number in its own PID namespace (the last of NSpid); `pid` itself on a kernel without NSpid; -1
// when the process is gone.
long own_pid(pid_t pid) {
  std::vector<long> ids = status_numbers(pid, "NSpid:");
  if (!ids.empty()) return ids.back();
  return status_numbers(pid, "Uid:").empty() ? -1 : pid;
}

// The user a process makes files as (its file-system uid, the last of Uid), as this process sees users; -1 when
// the process is gone.
long file_owner(pid_t pid) {
  std::vector<long> ids = status_numbers(pid, "Uid:");
  return ids.size() == 4 ? ids[3] : -1;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// A pseudo-terminal's end (the terminal side, majors 136 to 143), whatever devpts instance it lives in.
bool is_pty_end(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) < 144;
}

}  // namespace

bool cable_holder(const std::string& lock, CableHolder* holder) {
  struct stat st {};
  int fd = open_lock_file(lock, &st);
  if (fd < 0) return false;
  pid_t pid = lock_holder(fd);
  close(fd);
  if (pid < 0) return false;
  holder->pid = pid;
  holder->lockDev = st.st_dev;
  holder->lockIno = st.st_ino;
  return true;
}

int open_held_terminal(const std::string& lock, CableHolder* holder, std::string* why) {
  why->clear();
  struct stat named {};
  if (lstat(lock.c_str(), &named) == 0 && !port::lock_file_stands(named).empty()) {
    *why = "its lock file is not a regular file of one name (" + port::lock_file_stands(named) +
           " stands there): nothing is opened";
    return -1;
  }
  struct stat st {};
  int fd = open_lock_file(lock, &st);
  if (fd < 0) return -1;
  pid_t pid = lock_holder(fd);
  char text[160] = {};
  ssize_t n = pid > 0 ? pread(fd, text, sizeof text - 1, 0) : 0;
  if (pid < 0) {
    close(fd);
    return -1;
  }
  auto refuse = [&](const std::string& reason) {
    close(fd);
    *why = reason;
    return -1;
  };
  if (pid == 0) {
    return refuse(
        "the client holding the cable is a process this unit cannot see (another PID namespace): its terminal is "
        "left alone");
  }
  // The kernel names the process that took the lock, which may have ended while the lock stays with a process it
  // shared its descriptors with; its number may be another program's by now. Only a process that holds the lock
  // file open itself is the client.
  if (port::held_open(pid, st) != port::HeldOpen::kYes) {
    return refuse("process " + std::to_string(pid) +
                  ", named by the kernel as the lock's holder, does not hold the lock file open (its number may have "
                  "passed to another program): the terminal is left alone");
  }
  // "PID TERMINAL FD": the client's own process number, its terminal's path and the descriptor holding it.
  char* end = nullptr;
  long named_pid = std::strtol(text, &end, 10);
  const char* space = end == text ? nullptr : std::strchr(end, ' ');
  const char* after = space == nullptr ? nullptr : std::strchr(space + 1, ' ');
  long descriptor = -1;
  if (after != nullptr) {
    char* rest = nullptr;
    descriptor = std::strtol(after + 1, &rest, 10);
    if (rest == after + 1 || (*rest != '\n' && *rest != '\0')) descriptor = -1;
  }
  if (n <= 0 || descriptor < 0) {
    return refuse(
        "its lock file names no descriptor of the client's terminal (\"PID TERMINAL FD\"; a client older than this "
        "unit): the terminal is left alone");
  }
  if (own_pid(pid) != named_pid) {
    return refuse("its lock file names process " + std::to_string(named_pid) +
                  ", which is not the process holding the lock: the terminal is left alone");
  }
  std::string through = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(descriptor);
  struct stat before {};
  if (stat(through.c_str(), &before) != 0 || !is_pty_end(before)) {
    return refuse("descriptor " + std::to_string(descriptor) +
                  " of the client holding the cable is not a terminal it holds: nothing is opened");
  }
  // A terminal the client opened for itself is its user's; one it got hold of otherwise (another user's) is not its.
  if (static_cast<long>(before.st_uid) != file_owner(pid)) {
    return refuse("the terminal at descriptor " + std::to_string(descriptor) +
                  " of the client holding the cable belongs to another user: the terminal is left alone");
  }
  int port = open(through.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat opened {};
  struct stat after_open {};
  // Looked at again once it is open here: still the holder's terminal, and the same process still holds the lock
  // and its file.
  bool kept = port >= 0 && fstat(port, &opened) == 0 && same_file(opened, before) &&
              stat(through.c_str(), &after_open) == 0 && same_file(after_open, opened) && lock_holder(fd) == pid &&
              port::held_open(pid, st) == port::HeldOpen::kYes;
  if (!kept) {
    if (port >= 0) close(port);
    return refuse("the client's terminal changed or went while it was opened: the terminal is left alone");
  }
  close(fd);
  holder->pid = pid;
  holder->lockDev = st.st_dev;
  holder->lockIno = st.st_ino;
  return port;
}

namespace {
std::mutex g_serials_mutex;
std::vector<Serial*> g_serials;
std::once_flag g_hook_added;
}  // namespace

void Serial::giveBackTerminals() {
  std::lock_guard<std::mutex> all(g_serials_mutex);
  for (Serial* serial : g_serials) {
    std::lock_guard<std::mutex> lock(serial->portMutex_);
    if (serial->port_ >= 0 && serial->savedValid_) tcsetattr(serial->port_, TCSANOW, &serial->saved_);
    serial->savedValid_ = false;
    serial->givenBack_ = true;
  }
}

Serial::Serial(Node* root, const char* path, int unused1, int unused2)
    : ComInterface(root), unused1_(unused1), unused2_(unused2), path_(path), buffer_(kCapacity) {
  session().source = "the serial cable";
  std::call_once(g_hook_added, [] { process_stop::addHook(giveBackTerminals); });
  std::lock_guard<std::mutex> all(g_serials_mutex);
  g_serials.push_back(this);
}

Serial::~Serial() {
  {
    std::lock_guard<std::mutex> all(g_serials_mutex);
    g_serials.erase(std::remove(g_serials.begin(), g_serials.end(), this), g_serials.end());
  }
  if (port_ < 0) return;
  if (savedValid_) tcsetattr(port_, TCSANOW, &saved_);
  close(port_);
}

void Serial::initialize() {
  port_ = -1;
  enabled_ = true;
}

bool Serial::isGadget() const {
  return std::strcmp(path_, "/dev/ttyGS0") == 0;
}

void Serial::openPort() {
  std::lock_guard<std::mutex> lock(portMutex_);
  if (givenBack_) return;  // the process is stopping
  // On the host the port is the terminal of the client that holds the cable; on the unit, the gadget itself.
  if (port::data_dir().empty()) {
    open_port(path_, &port_, &openError_);
    if (port_ < 0) return;
  } else {
    std::string file = port::path(path_);
    CableHolder holder;
    std::string why;
    port_ = open_held_terminal(file + ".lock", &holder, &why);
    if (port_ < 0) {
      // A lasting state is reported once, when it begins or changes.
      if (why.empty() && (openError_ != ENOENT || !refused_.empty())) {
        qv_printf("I (%s): %s is not there: no client is connected, nothing to serve; looked for again every %d s\n",
                  TAG, path_, static_cast<int>(kReopenIntervalUs / 1000000));
      } else if (!why.empty() && why != refused_) {
        qv_printf("I (%s): %s is not served: %s; looked at again every %d s\n", TAG, path_, why.c_str(),
                  static_cast<int>(kReopenIntervalUs / 1000000));
      }
      openError_ = ENOENT;
      refused_ = why;
      return;
    }
    openError_ = 0;
    refused_.clear();
    holder_ = holder.pid;
    lockDev_ = holder.lockDev;
    lockIno_ = holder.lockIno;
  }
  savedValid_ = tcgetattr(port_, &saved_) == 0;
  qv_printf("I (%s): %s - making serial port raw\n", TAG, path_);
  make_port_raw(port_);
  qv_printf("I (%s): %s - load complete\n", TAG, path_);
}

bool Serial::stillHeld() const {
  CableHolder holder;
  if (!cable_holder(port::path(path_) + ".lock", &holder) || holder.pid != holder_ || holder.lockDev != lockDev_ ||
      holder.lockIno != lockIno_) {
    return false;
  }
  // The lock may outlive its holder (kept by a process it shared its descriptors with): the client is gone once it
  // holds the lock file no more.
  struct stat lock {};
  lock.st_dev = lockDev_;
  lock.st_ino = lockIno_;
  return port::held_open(holder_, lock) == port::HeldOpen::kYes;
}

void Serial::disconnect() {
  if (isGadget()) idleIrq_.restore();
  qv_printf("I (%s): Disconnected\n", TAG);
  {
    // The terminal gets back the settings it had: on the host it lives on with the client.
    std::lock_guard<std::mutex> lock(portMutex_);
    if (savedValid_) tcsetattr(port_, TCSANOW, &saved_);
    savedValid_ = false;
    close(port_);
    port_ = -1;
  }
  // Nothing of this session may reach the next one: neither half a request nor the rest of a reply, nor what its
  // client began (a list transfer): the next client on the cable is a link of its own.
  end_change_source(session().sourceId);
  session().sourceId = new_change_source_id();
  fill_ = 0;
  sent_ = 0;
  pending_.clear();
  discarding_ = false;
}

bool Serial::takeRequest() {
  char* begin = buffer_.data();
  char* end = begin + fill_;
  char* nul = std::find(begin, end, '\0');
  if (nul == end) return false;
  std::string request(begin, nul);
  // A login answer that must wait stays buffered until its time.
  if (!discarding_ && loginWaitUntil(request) != 0) return false;
  // Bytes after the NUL are the start of the next request.
  std::memmove(begin, nul + 1, static_cast<size_t>(end - (nul + 1)));
  fill_ = static_cast<int>(end - (nul + 1));
  if (discarding_) {
    discarding_ = false;  // the tail of a request that outgrew the buffer: refused, not answered
    return true;
  }
  pending_ = processRequest(request);
  sent_ = 0;
  return true;
}

void Serial::tasks() {
  if (!enabled_) return;
  int64_t now = esp_timer_get_time();
  if (!firstPassSeen_) {
    firstPassSeen_ = true;
    lastOpenAttempt_ = now;
  }

  if (fill_ == capacity_ && std::find(buffer_.begin(), buffer_.end(), '\0') == buffer_.end()) {
    // A request longer than the buffer is dropped whole: its tail is skipped up to its NUL.
    fill_ = 0;
    discarding_ = true;
  }

  if (port_ >= 0 && fill_ < capacity_) {
    ssize_t n = read(port_, buffer_.data() + fill_, static_cast<size_t>(capacity_ - fill_));
    if (n == 0) {
      disconnect();
    } else if (n > 0) {
      fill_ += static_cast<int>(n);
    }
  }

  if (port_ >= 0 && now - lastOpenAttempt_ > kReopenIntervalUs && !port::data_dir().empty()) {
    lastOpenAttempt_ = now;
    // On the host the terminal is served while the client it was opened for holds the cable: a client that ended
    // (killed too) has let it go, and one that took the cable over since is served anew.
    if (!stillHeld()) {
      qv_printf("I (%s): no client holds the cable any more\n", TAG);
      disconnect();
      lastOpenAttempt_ = now - kReopenIntervalUs - 1;  // a client that took the cable over is served at once
    }
  }
  if (port_ < 0 && now - lastOpenAttempt_ > kReopenIntervalUs) {
    lastOpenAttempt_ = now;
    // A port that stays missing or unheld is reported once, not at every retry; the open lines mark its return.
    openPort();
  }

  // Every complete request is answered in turn, one reply at a time.
  if (pending_.empty() && port_ >= 0) takeRequest();

  if (!pending_.empty() && isGadget()) idleIrq_.restore();
  if (!pending_.empty() && port_ >= 0) {
    size_t total = pending_.size() + 1;  // the reply and its NUL
    ssize_t n = write(port_, pending_.c_str() + sent_, total - sent_);
    if (n >= 0) sent_ += static_cast<unsigned>(n);
    if (sent_ >= total) {
      pending_.clear();
      sent_ = 0;
    }
  }

  if (pending_.empty() && port_ >= 0 && isGadget()) idleIrq_.step(port_);
}

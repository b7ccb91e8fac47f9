// Serial transport of the remote protocol.
#include "remote/Serial.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"

namespace {
constexpr const char* TAG = "Serial";
// openError_ while the port names a terminal that no client holds: no errno has this value.
constexpr int kNotHeld = -1;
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

dev_t held_terminal(const std::string& lock) {
  int fd = open(lock.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  // The open file's own lock test: it sees a lock whichever process holds it, including this one, and takes none.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  char text[128] = {};
  ssize_t n = held ? pread(fd, text, sizeof text - 1, 0) : -1;
  close(fd);
  if (n <= 0) return 0;
  const char* space = std::strchr(text, ' ');
  if (space == nullptr) return 0;
  std::string terminal(space + 1, std::strcspn(space + 1, "\n"));
  // Only looked at, never opened: the port is opened through its link.
  struct stat st {};
  if (terminal.rfind("/dev/", 0) != 0 || stat(terminal.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  return st.st_rdev;
}

Serial::Serial(Node* root, const char* path, int unused1, int unused2)
    : ComInterface(root), unused1_(unused1), unused2_(unused2), path_(path), buffer_(kCapacity) {
  session().source = "the serial cable";
}

Serial::~Serial() {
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
  std::string file = port::path(path_);
  // On the host the port is a pseudo-terminal's end that a client holds; on the unit, the gadget itself.
  bool host = !port::data_dir().empty();
  dev_t held = host ? held_terminal(file + ".lock") : 0;
  struct stat named {};
  bool unheld = host && stat(file.c_str(), &named) == 0 && S_ISCHR(named.st_mode) && named.st_rdev != held;
  if (!unheld) {
    open_port(path_, &port_, &openError_);
    if (port_ < 0) return;
    // Looked at again once the terminal is held here (its number cannot go to another program while it is): the
    // terminal opened is the one that a client that still lives holds.
    struct stat opened {};
    unheld = host && (fstat(port_, &opened) != 0 || opened.st_rdev != held || held_terminal(file + ".lock") != held);
    if (unheld) {
      close(port_);
      port_ = -1;
    }
  }
  if (unheld) {
    if (openError_ != kNotHeld) {
      qv_printf(
          "I (%s): %s names a terminal that no client holds (a client that ended without letting the cable go "
          "left its link): the terminal is left alone; looked at again every %d s\n",
          TAG, path_, static_cast<int>(kReopenIntervalUs / 1000000));
    }
    openError_ = kNotHeld;
    return;
  }
  savedValid_ = tcgetattr(port_, &saved_) == 0;
  qv_printf("I (%s): %s - making serial port raw\n", TAG, path_);
  make_port_raw(port_);
  qv_printf("I (%s): %s - load complete\n", TAG, path_);
}

void Serial::disconnect() {
  if (isGadget()) idleIrq_.restore();
  qv_printf("I (%s): Disconnected\n", TAG);
  // The terminal gets back the settings it had: on the host it may live on with a program of its own.
  if (savedValid_) tcsetattr(port_, TCSANOW, &saved_);
  savedValid_ = false;
  close(port_);
  port_ = -1;
  // Nothing of this session may reach the next one: neither half a request nor the rest of a reply.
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

  if (port_ >= 0 && now - lastOpenAttempt_ > kReopenIntervalUs) {
    lastOpenAttempt_ = now;
    // On the host the port is a link that a client points at the terminal it holds. A client that took the cable
    // over from one that is gone puts its own link in place: the port followed is the one the link names, and only
    // while a client holds the cable with it.
    std::string file = port::path(path_);
    struct stat named {};
    struct stat held {};
    if (stat(file.c_str(), &named) == 0 && fstat(port_, &held) == 0 && S_ISCHR(named.st_mode) &&
        named.st_rdev != held.st_rdev) {
      qv_printf("I (%s): %s names another terminal now: a new client holds the cable\n", TAG, path_);
      disconnect();
      lastOpenAttempt_ = now - kReopenIntervalUs - 1;  // opened again below, at once
    } else if (!port::data_dir().empty() && fstat(port_, &held) == 0 && held_terminal(file + ".lock") != held.st_rdev) {
      qv_printf("I (%s): no client holds the cable any more\n", TAG);
      disconnect();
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

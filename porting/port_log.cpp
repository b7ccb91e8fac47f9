#include "porting/port_log.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

std::atomic<LogCapture*> g_capture{nullptr};

// A line shorter than this is formatted on the caller's stack: with the backlog made once, putting it allocates
// nothing (the event task logs in its steady state).
constexpr size_t kShortLine = 1024;
// A command's text without a line end is passed on in pieces of this size.
constexpr size_t kChildPieceBytes = 4096;
// What one call of qv_log_take_child_output() takes at most: a command that never stops writing does not hold it.
constexpr size_t kChildTakeBytes = 1024 * 1024;
constexpr size_t kThreadStack = 256 * 1024;

// Hands all of `text` to `fd`, waiting for the reader as long as it takes; gives up when the reader has gone (EPIPE,
// SIGPIPE being ignored by the program) or there is no output.
void write_whole(int fd, const char* text, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, text + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An output that another program made non-blocking: waited for here, as a blocking one would be.
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, -1);
    } else {
      return;
    }
  }
}

// The lines a text counts for the dropped count: a piece without its line end counts as one.
size_t lines_in(const char* text, size_t length) {
  const size_t ends = static_cast<size_t>(std::count(text, text + length, '\n'));
  return ends + (length > 0 && text[length - 1] != '\n' ? 1 : 0);
}

// The log of this process: its backlog, its writer and the pipes of its commands' output.
class Log {
 public:
  // Makes the backlog and starts the threads (`threaded`); the log writes directly (waiting on the output) when they
  // cannot run.
  void start(bool threaded) {
    if (!threaded) {
      direct_ = true;
      return;
    }
    ring_ = std::make_unique<char[]>(kLogBacklogBytes);
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0) {
      child_read_[0] = out[0];
      child_read_[1] = err[0];
      child_write_[0] = out[1];
      child_write_[1] = err[1];
      fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
      fcntl(err[0], F_SETFL, fcntl(err[0], F_GETFL) | O_NONBLOCK);
    } else {
      for (int fd : {out[0], out[1], err[0], err[1]}) {
        if (fd >= 0) ::close(fd);
      }
    }
    // No signal is handled on these threads: a handler that interrupts a write has nothing to do with it.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const bool writer = spawn("logWriter", [](void* log) -> void* {
      static_cast<Log*>(log)->writeBacklog();
      return nullptr;
    });
    if (child_read_[0] >= 0 && !spawn("logRelay", [](void* log) -> void* {
          static_cast<Log*>(log)->relayChildOutput();
          return nullptr;
        })) {
      for (int i = 0; i < 2; i++) {
        ::close(child_read_[i]);
        ::close(child_write_[i]);
        child_read_[i] = child_write_[i] = -1;
      }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!writer) {
      std::lock_guard<std::mutex> lock(mutex_);
      direct_ = true;
    }
  }

  // Puts `text` for the stream `fd` at the back of the backlog, making room by dropping the oldest records.
  void put(int fd, const char* text, size_t length) {
    if (length == 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!direct_) {
        const size_t need = sizeof(Header) + length;
        if (need > kLogBacklogBytes) {
          dropped_ += lines_in(text, length);
        } else {
          // The oldest lines waiting make room: what is kept is the newest (a stop's last lines among them).
          while (used_ + need > kLogBacklogBytes) dropOldest();
          const Header header{static_cast<uint8_t>(fd), static_cast<uint32_t>(length)};
          copyIn(head_ + used_, &header, sizeof header);
          copyIn(head_ + used_ + sizeof header, text, length);
          used_ += need;
        }
        more_.notify_one();
        return;
      }
    }
    write_whole(fd, text, length);
  }

  bool flush(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this] { return direct_ || (used_ == 0 && dropped_ == 0 && !writing_); });
  }

  int childOutput(int stream) const { return stream == 1 ? child_write_[0] : stream == 2 ? child_write_[1] : -1; }

  // Everything the commands have written so far, line by line into the backlog. Serialised with the relay thread,
  // so that what it has read is in the backlog when this returns.
  void takeChildOutput() {
    std::lock_guard<std::mutex> lock(relay_mutex_);
    if (child_read_[0] < 0) return;
    size_t taken = 0;
    for (bool more = true; more && taken < kChildTakeBytes;) {
      more = false;
      for (int i = 0; i < 2; i++) {
        const size_t n = takeSome(i);
        taken += n;
        more = more || n > 0;
      }
    }
  }

 private:
  // A record of the backlog: the stream, the length of the text that follows it.
  struct Header {
    uint8_t fd;
    uint32_t length;
  };

  bool spawn(const char* name, void* (*body)(void*)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, body, this) == 0;
    pthread_attr_destroy(&attr);
    if (started) pthread_setname_np(thread, name);
    return started;
  }

  // The backlog is a ring of kLogBacklogBytes: `used_` bytes of records from `head_` on.
  void copyIn(size_t at, const void* from, size_t length) {
    at %= kLogBacklogBytes;
    const size_t first = std::min(length, kLogBacklogBytes - at);
    std::memcpy(ring_.get() + at, from, first);
    std::memcpy(ring_.get(), static_cast<const char*>(from) + first, length - first);
  }
  void copyOut(size_t at, void* to, size_t length) const {
    at %= kLogBacklogBytes;
    const size_t first = std::min(length, kLogBacklogBytes - at);
    std::memcpy(to, ring_.get() + at, first);
    std::memcpy(static_cast<char*>(to) + first, ring_.get(), length - first);
  }
  // The oldest record, taken off the backlog: its header (its text from `*text_at` on).
  Header takeOldest(size_t* text_at) {
    Header header{};
    copyOut(head_, &header, sizeof header);
    *text_at = (head_ + sizeof header) % kLogBacklogBytes;
    head_ = (head_ + sizeof header + header.length) % kLogBacklogBytes;
    used_ -= sizeof header + header.length;
    return header;
  }
  void dropOldest() {
    size_t at = 0;
    const Header header = takeOldest(&at);
    const size_t first = std::min<size_t>(header.length, kLogBacklogBytes - at);
    const char* text = ring_.get() + at;
    size_t lines = static_cast<size_t>(std::count(text, text + first, '\n')) +
                   static_cast<size_t>(std::count(ring_.get(), ring_.get() + header.length - first, '\n'));
    const char last = header.length == 0 ? '\n' : ring_[(at + header.length - 1) % kLogBacklogBytes];
    dropped_ += lines + (last != '\n' ? 1 : 0);
  }

  // "logWriter": the one thread that writes to the output; only it ever waits there.
  void writeBacklog() {
    std::string said;
    std::string text;
    text.reserve(kLogBacklogBytes);
    for (;;) {
      int fd = STDOUT_FILENO;
      said.clear();
      text.clear();
      {
        std::unique_lock<std::mutex> lock(mutex_);
        more_.wait(lock, [this] { return used_ > 0 || dropped_ > 0; });
        // Said where the lines went missing, as the output takes lines again: taken with the line that follows them,
        // so that lines dropped meanwhile come after that line.
        if (dropped_ > 0) {
          said = "W (Log): " + std::to_string(dropped_) + " log lines dropped: the output was not read\n";
          dropped_ = 0;
        }
        if (used_ > 0) {
          size_t at = 0;
          const Header header = takeOldest(&at);
          fd = header.fd;
          text.resize(header.length);
          copyOut(at, text.data(), header.length);
        }
        writing_ = true;
      }
      write_whole(STDOUT_FILENO, said.data(), said.size());
      write_whole(fd, text.data(), text.size());
      {
        std::lock_guard<std::mutex> lock(mutex_);
        writing_ = false;
      }
      idle_.notify_all();
    }
  }

  // "logRelay": reads the commands' output as it comes.
  void relayChildOutput() {
    pollfd fds[2] = {{child_read_[0], POLLIN, 0}, {child_read_[1], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      std::lock_guard<std::mutex> lock(relay_mutex_);
      for (int i = 0; i < 2; i++) takeSome(i);
    }
  }

  // Reads what the stream `i` holds now (up to a few pieces) and puts its whole lines in the backlog; the bytes read.
  size_t takeSome(int i) {
    const int fd = i == 0 ? STDOUT_FILENO : STDERR_FILENO;
    char buffer[kChildPieceBytes];
    size_t taken = 0;
    for (int reads = 0; reads < 16; reads++) {
      const ssize_t n = ::read(child_read_[i], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      taken += static_cast<size_t>(n);
      std::string& partial = partial_[i];
      partial.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n', start)) {
        put(fd, partial.data() + start, end + 1 - start);
        start = end + 1;
      }
      partial.erase(0, start);
      if (partial.size() >= kChildPieceBytes) {
        put(fd, partial.data(), partial.size());
        partial.clear();
      }
    }
    return taken;
  }

  std::mutex mutex_;
  std::condition_variable more_;  // the writer waits for lines
  std::condition_variable idle_;  // a flush waits for the writer to have written everything
  std::unique_ptr<char[]> ring_;  // the backlog, made once
  size_t head_ = 0;
  size_t used_ = 0;
  size_t dropped_ = 0;
  bool writing_ = false;
  bool direct_ = false;  // no writer thread: lines are written by their callers
  // The commands' standard output [0] and error [1]: read ends (non-blocking) and the ends handed to the commands.
  int child_read_[2] = {-1, -1};
  int child_write_[2] = {-1, -1};
  std::mutex relay_mutex_;  // held while output read from the commands is put in the backlog
  std::string partial_[2];  // a line of each stream not yet ended
};

// The process's log, made and started at the first line, under g_making. Never deleted: its threads and the lines
// of a process that is ending (atexit, a stop) use it to the last moment.
std::atomic<Log*> g_log{nullptr};
std::mutex g_making;
// In a child made by fork(), the parent's log, kept as it was.
std::atomic<Log*> g_parents_log{nullptr};

// A child made by fork() (and not an exec: a test's child that crashes or cuts a write short) has none of the
// parent's threads: it makes a log of its own at its first line, which it writes itself, as it starts no threads.
// The parent's log is left as it was (its lock may have been held by another thread at the fork); g_making is held
// across the fork, so that the child never finds it held by a thread it does not have.
bool g_forked = false;
void before_fork() {
  g_making.lock();
}
void after_fork_in_parent() {
  g_making.unlock();
}
void after_fork_in_child() {
  g_parents_log.store(g_log.exchange(nullptr));
  g_forked = true;
  g_making.unlock();
}

void flush_at_exit() {
  if (Log* log = g_log.load(std::memory_order_acquire)) log->flush(kLogEndFlushMs);
}

Log* the_log() {
  Log* log = g_log.load(std::memory_order_acquire);
  if (log != nullptr) return log;
  std::lock_guard<std::mutex> lock(g_making);
  log = g_log.load(std::memory_order_acquire);
  if (log != nullptr) return log;
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    std::atexit(flush_at_exit);
  }
  log = new Log();
  log->start(!g_forked);
  g_log.store(log, std::memory_order_release);
  return log;
}

}  // namespace

void qv_vprintf(const char* fmt, va_list ap) {
  char small[kShortLine];
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  const char* text = small;
  std::string longer;
  if (static_cast<size_t>(n) >= sizeof small) {
    longer.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(longer.data(), longer.size(), fmt, ap);
    text = longer.data();
  }
  LogCapture* capture = g_capture.load(std::memory_order_acquire);
  if (capture == nullptr) {
    the_log()->put(STDOUT_FILENO, text, static_cast<size_t>(n));
    return;
  }
  std::lock_guard<std::mutex> lock(capture->mutex_);
  capture->text_.append(text, static_cast<size_t>(n));
}

void qv_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  qv_vprintf(fmt, ap);
  va_end(ap);
}

void qv_eprintf(const char* fmt, ...) {
  char text[kShortLine];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // A complaint is one short line: one longer is cut.
  if (n > 0) the_log()->put(STDERR_FILENO, text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

bool qv_log_flush(int timeout_ms) {
  Log* log = g_log.load(std::memory_order_acquire);
  return log == nullptr || log->flush(timeout_ms);
}

int qv_log_child_output(int stream) {
  return the_log()->childOutput(stream);
}

void qv_log_take_child_output() {
  if (Log* log = g_log.load(std::memory_order_acquire)) log->takeChildOutput();
}

LogCapture::LogCapture() {
  g_capture.store(this, std::memory_order_release);
}

LogCapture::~LogCapture() {
  LogCapture* expected = this;
  g_capture.compare_exchange_strong(expected, nullptr);
}

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::string all = text();
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(all.substr(start));
      break;
    }
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool LogCapture::contains(const std::string& needle) const {
  return text().find(needle) != std::string::npos;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.clear();
}

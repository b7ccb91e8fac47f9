#include "porting/port_log.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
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
// After a pass the writer gathers what comes for this long before the next one, unless the backlog fills to
// kWakeWriterBytes or a flush asks for everything: a line that comes meanwhile wakes nobody. A line that finds the
// writer asleep (nothing waited) wakes it at once.
constexpr auto kGather = std::chrono::milliseconds(10);
constexpr size_t kWakeWriterBytes = kLogBacklogBytes / 4;
// Lines dropped while the output took nothing of a write for this long were dropped because nobody read it.
constexpr auto kUnreadAfter = std::chrono::milliseconds(500);
// At a crash, the longest the writing of the lines waiting may take, the writer's own pass included: an output
// that takes nothing meanwhile does not keep the process from ending.
constexpr int kCrashWriteMs = 500;

// Why lines were dropped, as the count says it: "W (Log): N log lines dropped: <words>".
enum Reason : uint8_t { kNotInTime, kNotRead, kTooLong, kReasons };
constexpr const char* kReasonWords[kReasons] = {"the output did not take them in time", "the output was not read",
                                                "too long for the log"};
constexpr char kCountStart[] = "W (Log): ";
constexpr char kCountMiddle[] = " log lines dropped: ";
// The longest count line: its words and the largest count.
constexpr size_t kCountLineBytes = 128;

size_t format_count(char* to, size_t count, Reason reason) {
  const int n =
      std::snprintf(to, kCountLineBytes, "%s%zu%s%s\n", kCountStart, count, kCountMiddle, kReasonWords[reason]);
  return n > 0 ? std::min(static_cast<size_t>(n), kCountLineBytes - 1) : 0;
}

// Whether `text` (one line, with its line end) is a count of dropped lines: its count and reason.
bool parse_count(const char* text, size_t length, size_t* count, Reason* reason) {
  const size_t start = sizeof kCountStart - 1;
  if (length < start + 2 || std::memcmp(text, kCountStart, start) != 0 || text[length - 1] != '\n') return false;
  size_t at = start;
  size_t n = 0;
  for (; at < length && text[at] >= '0' && text[at] <= '9' && at < start + 18; at++) n = n * 10 + (text[at] - '0');
  const size_t middle = sizeof kCountMiddle - 1;
  if (at == start || length - at < middle || std::memcmp(text + at, kCountMiddle, middle) != 0) return false;
  at += middle;
  for (int r = 0; r < kReasons; r++) {
    const size_t words = std::strlen(kReasonWords[r]);
    if (length - at == words + 1 && std::memcmp(text + at, kReasonWords[r], words) == 0) {
      *count = n;
      *reason = static_cast<Reason>(r);
      return true;
    }
  }
  return false;
}

// How a write to the output ended.
enum class Written { kAll, kGone, kFailed };

// Hands all of `text` to `fd`, waiting for the reader as long as it takes. A reader that has gone (EPIPE, SIGPIPE
// being ignored by the program) or no output at all is kGone: nothing will ever take the stream's lines.
Written write_whole(int fd, const char* text, size_t length) {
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
      return n < 0 && (errno == EPIPE || errno == EBADF) ? Written::kGone : Written::kFailed;
    }
  }
  return Written::kAll;
}

// At a crash: hands `text` to `fd` in pieces a pipe takes whole once it is ready for them, while `*budget_ms` lasts
// (each wait takes from it); false once the output took nothing for that long, or is gone. Only calls that a signal
// handler may make.
bool write_at_crash(int fd, const char* text, size_t length, int* budget_ms) {
  constexpr size_t kPiece = 4096;  // PIPE_BUF
  size_t done = 0;
  while (done < length) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, *budget_ms > 0 ? 1 : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (--*budget_ms <= 0) return false;
      continue;
    }
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    const ssize_t n = ::write(fd, text + done, std::min(kPiece, length - done));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
  }
  return true;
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
    bool wake = false;
    bool direct = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      direct = direct_;
      if (!direct) wake = putLocked(fd, text, length);
    }
    if (wake) more_.notify_one();
    if (direct) write_whole(fd, text, length);
  }

  bool flush(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (direct_ || settled()) return true;
    urgent_ = true;
    if (sleeping_ || gathering_) more_.notify_one();
    flushers_++;
    const bool done =
        idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return direct_ || settled(); });
    flushers_--;
    return done;
  }

  // At a crash (a signal handler; the process ends next): the lines waiting in the backlog, written as they are, so
  // that the last ones before the crash are not lost with it. The lock is only tried (the crashing thread may hold
  // it), and a pass of the writer that is writing is given the time to end; the counts of lines dropped that were
  // not said yet are not said. Bounded by kCrashWriteMs in all.
  void writeAtCrash() {
    int budget_ms = kCrashWriteMs;
    const timespec pause{0, 1000 * 1000};
    for (;;) {
      if (mutex_.try_lock()) {
        if (!writing_) break;
        mutex_.unlock();
      }
      if (--budget_ms <= 0) return;
      nanosleep(&pause, nullptr);
    }
    size_t at = head_;
    size_t left = direct_ || ring_ == nullptr ? 0 : used_;
    bool gone[2] = {ended_[0], ended_[1]};
    while (left >= sizeof(Header) && budget_ms > 0) {
      Header header{};
      copyOut(at, &header, sizeof header);
      const size_t text = header.note == 0 ? header.length : 0;
      const int stream = streamOf(header.fd);
      if (text > 0 && !gone[stream]) {
        const size_t from = (at + sizeof header) % kLogBacklogBytes;
        const size_t first = std::min(text, kLogBacklogBytes - from);
        gone[stream] = !write_at_crash(header.fd, ring_.get() + from, first, &budget_ms) ||
                       !write_at_crash(header.fd, ring_.get(), text - first, &budget_ms);
      }
      at = (at + sizeof header + text) % kLogBacklogBytes;
      left -= std::min(left, sizeof header + text);
    }
    mutex_.unlock();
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
  // A record of the backlog: the stream and the text of that length that follows it, or (`note` 1 + a Reason) a
  // count of `length` lines dropped there for that reason, with no text.
  struct Header {
    uint8_t fd;
    uint8_t note;
    uint32_t length;
  };
  // What one pass hands one stream: a stretch of the writer's copy.
  struct Run {
    int fd;
    size_t at;
    size_t length;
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

  static int streamOf(int fd) { return fd == STDERR_FILENO ? 1 : 0; }

  // Whether everything put has been handed to the output, or to nobody as the output went away.
  bool settled() const {
    return !writing_ && (used_ == 0 || (ended_[0] && ended_[1])) && (dropped_ == 0 || ended_[0]) &&
           std::all_of(std::begin(carried_), std::end(carried_), [this](size_t n) { return n == 0 || ended_[0]; });
  }
  bool hasWork() const {
    return used_ > 0 || dropped_ > 0 ||
           std::any_of(std::begin(carried_), std::end(carried_), [](size_t n) { return n > 0; });
  }

  // put() under the lock: whether the writer must be woken.
  bool putLocked(int fd, const char* text, size_t length) {
    if (ended_[streamOf(fd)]) return false;
    const size_t need = sizeof(Header) + length;
    if (need > kLogBacklogBytes) {
      // Said where the line would have stood.
      putNote(kTooLong, lines_in(text, length));
    } else {
      // The oldest lines waiting make room: what is kept is the newest (a stop's last lines among them).
      while (used_ + need > kLogBacklogBytes) dropOldest();
      append(Header{static_cast<uint8_t>(fd), 0, static_cast<uint32_t>(length)}, text);
    }
    return wakeWriter();
  }
  // A count of `count` lines dropped for `reason` at the back of the backlog, added to one just before it.
  void putNote(Reason reason, size_t count) {
    if (ended_[0] || count == 0) return;
    const uint8_t note = static_cast<uint8_t>(1 + reason);
    if (used_ > 0) {
      Header last{};
      copyOut(last_, &last, sizeof last);
      if (last.note == note) {
        last.length = static_cast<uint32_t>(std::min<size_t>(UINT32_MAX, last.length + count));
        copyIn(last_, &last, sizeof last);
        return;
      }
    }
    while (used_ + sizeof(Header) > kLogBacklogBytes) dropOldest();
    append(Header{STDOUT_FILENO, note, static_cast<uint32_t>(std::min<size_t>(UINT32_MAX, count))}, nullptr);
  }
  // A record at the back: `text` of the header's length, or none (a count).
  void append(const Header& header, const char* text) {
    last_ = (head_ + used_) % kLogBacklogBytes;
    copyIn(last_, &header, sizeof header);
    used_ += sizeof header;
    if (text != nullptr) {
      copyIn(last_ + sizeof header, text, header.length);
      used_ += header.length;
    }
  }
  // Whether a line just put must wake the writer: it sleeps (nothing waited), or it gathers and the backlog has
  // filled enough to be written now. Once: the lines that follow find it woken.
  bool wakeWriter() {
    if (sleeping_) {
      sleeping_ = false;
      return true;
    }
    if (gathering_ && used_ >= kWakeWriterBytes) {
      gathering_ = false;
      return true;
    }
    return false;
  }

  // The backlog is a ring of kLogBacklogBytes: `used_` bytes of records from `head_` on, the last one at `last_`.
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
    const size_t text = header.note == 0 ? header.length : 0;
    *text_at = (head_ + sizeof header) % kLogBacklogBytes;
    head_ = (head_ + sizeof header + text) % kLogBacklogBytes;
    used_ -= sizeof header + text;
    return header;
  }
  // Drops the oldest record: its lines are counted, and a count it was is carried on with its reason.
  void dropOldest() {
    size_t at = 0;
    const Header header = takeOldest(&at);
    if (header.note != 0) {
      carried_[header.note - 1] += header.length;
      return;
    }
    const size_t first = std::min<size_t>(header.length, kLogBacklogBytes - at);
    const char* text = ring_.get() + at;
    size_t lines = static_cast<size_t>(std::count(text, text + first, '\n')) +
                   static_cast<size_t>(std::count(ring_.get(), ring_.get() + header.length - first, '\n'));
    const char last = header.length == 0 ? '\n' : ring_[(at + header.length - 1) % kLogBacklogBytes];
    dropped_ += lines + (last != '\n' ? 1 : 0);
    if (writing_) dropped_in_write_ = true;
  }

  // One pass's copy of the backlog, under the lock: the counts of lines dropped where they stand (those dropped at
  // its front first, with the words of why), then the records, as much as the copy holds.
  void takeBatch(Reason own) {
    size_t counts[kReasons] = {};
    for (int r = 0; r < kReasons; r++) counts[r] = carried_[r];
    counts[own] += dropped_;
    dropped_ = 0;
    dropped_in_write_ = false;
    std::fill(std::begin(carried_), std::end(carried_), 0);
    size_t filled = 0;
    runs_count_ = 0;
    // The `length` bytes just copied at `filled`, for `fd`: one run with those before them for the same stream.
    const auto add = [&](int fd, size_t length) {
      if (length == 0) return;
      if (runs_count_ > 0 && runs_[runs_count_ - 1].fd == fd) {
        runs_[runs_count_ - 1].length += length;
      } else {
        runs_[runs_count_++] = Run{fd, filled, length};
      }
      filled += length;
    };
    const auto say_counts = [&] {
      for (int r = 0; r < kReasons; r++) {
        if (counts[r] == 0) continue;
        add(STDOUT_FILENO, format_count(copy_.get() + filled, counts[r], static_cast<Reason>(r)));
        counts[r] = 0;
      }
    };
    // Room is kept for the counts that may come before the last record taken.
    constexpr size_t kCountsRoom = kReasons * kCountLineBytes;
    while (used_ > 0 && runs_count_ + kReasons + 1 < kRuns) {
      Header header{};
      copyOut(head_, &header, sizeof header);
      if (header.note == 0 && filled + header.length + 2 * kCountsRoom > kCopyBytes) break;
      size_t at = 0;
      takeOldest(&at);
      if (header.note != 0) {
        counts[header.note - 1] += header.length;
        continue;
      }
      say_counts();
      copyOut(at, copy_.get() + filled, header.length);
      add(header.fd, header.length);
    }
    say_counts();
  }

  // "logWriter": the one thread that writes to the output; only it ever waits there. It takes the lock once a pass:
  // what the last pass did, then what waits, as one copy that goes out in one write a stream.
  void writeBacklog() {
    copy_ = std::make_unique<char[]>(kCopyBytes);
    runs_ = std::make_unique<Run[]>(kRuns);
    std::unique_lock<std::mutex> lock(mutex_);
    auto pass_began = std::chrono::steady_clock::now();
    bool write_held = false;  // the last pass's write waited on the output for kUnreadAfter or longer
    bool wrote = false;       // the last pass wrote: more lines are likely
    for (;;) {
      if (!hasWork()) {
        urgent_ = false;
        if (flushers_ > 0) idle_.notify_all();
      }
      if (wrote && !urgent_ && used_ < kWakeWriterBytes) {
        // What comes until the next pass's time is gathered, waking nobody (a steady flow of lines never does).
        gathering_ = true;
        more_.wait_until(lock, pass_began + kGather, [this] { return urgent_ || !gathering_; });
        gathering_ = false;
      }
      if (!hasWork()) {
        // Nothing came meanwhile: the next line wakes the writer, and goes out at once.
        wrote = false;
        if (flushers_ > 0) idle_.notify_all();
        sleeping_ = true;
        more_.wait(lock, [this] { return hasWork() || !sleeping_; });
        sleeping_ = false;
        continue;
      }
      takeBatch(dropped_in_write_ && write_held ? kNotRead : kNotInTime);
      const bool ended[2] = {ended_[0], ended_[1]};
      writing_ = true;
      pass_began = std::chrono::steady_clock::now();
      lock.unlock();

      bool gone[2] = {false, false};
      for (size_t i = 0; i < runs_count_; i++) {
        const Run& run = runs_[i];
        const int stream = streamOf(run.fd);
        if (ended[stream] || gone[stream]) continue;
        gone[stream] = write_whole(run.fd, copy_.get() + run.at, run.length) == Written::kGone;
      }
      const auto took = std::chrono::steady_clock::now() - pass_began;
      write_held = took >= kUnreadAfter;

      lock.lock();
      writing_ = false;
      wrote = true;
      for (int stream = 0; stream < 2; stream++) {
        if (gone[stream]) endStream(stream);
      }
    }
  }

  // The reader of a stream has gone: its lines waiting, and all that come later, go nowhere, and nobody is told of
  // them (the counts go to the standard output).
  void endStream(int stream) {
    ended_[stream] = true;
    if (ended_[0] && ended_[1]) {
      head_ = used_ = 0;
    }
    if (stream == 0) {
      dropped_ = 0;
      std::fill(std::begin(carried_), std::end(carried_), 0);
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

  // Reads what the stream `i` holds now (up to a few pieces) and puts its whole lines in the backlog, each piece
  // under one lock; the bytes read. A count of lines that the command (an application with a log of its own) dropped
  // goes in as a count, so that the lines it stands for are counted again if this backlog drops it.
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
      bool wake = false;
      bool direct = false;
      size_t start = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        direct = direct_;
        for (size_t end = partial.find('\n'); !direct && end != std::string::npos; end = partial.find('\n', start)) {
          const char* line = partial.data() + start;
          const size_t length = end + 1 - start;
          size_t count = 0;
          Reason reason = kNotInTime;
          if (parse_count(line, length, &count, &reason)) {
            putNote(reason, count);
            wake = wakeWriter() || wake;
          } else {
            wake = putLocked(fd, line, length) || wake;
          }
          start = end + 1;
        }
      }
      // Without a writer, written here.
      for (size_t end = partial.find('\n', start); direct && end != std::string::npos;
           end = partial.find('\n', start)) {
        write_whole(fd, partial.data() + start, end + 1 - start);
        start = end + 1;
      }
      partial.erase(0, start);
      if (partial.size() >= kChildPieceBytes) {
        put(fd, partial.data(), partial.size());
        partial.clear();
      }
      if (wake) more_.notify_one();
    }
    return taken;
  }

  // The writer's copy of the backlog: its text and the counts said in it.
  static constexpr size_t kCopyBytes = kLogBacklogBytes + 4 * kReasons * kCountLineBytes;
  static constexpr size_t kRuns = 4096;

  std::mutex mutex_;
  std::condition_variable more_;  // the writer waits for lines
  std::condition_variable idle_;  // a flush waits for the writer to have written everything
  std::unique_ptr<char[]> ring_;  // the backlog, made once
  size_t head_ = 0;
  size_t used_ = 0;
  size_t last_ = 0;
  size_t dropped_ = 0;             // lines dropped from the front since the last pass
  bool dropped_in_write_ = false;  // some of them while the writer waited on the output
  size_t carried_[kReasons] = {};  // counts dropped from the front, with their reason
  bool writing_ = false;
  bool sleeping_ = false;   // the writer waits for a line
  bool gathering_ = false;  // the writer waits for more lines, or for the end of its gathering time
  bool urgent_ = false;     // a flush waits: no gathering
  int flushers_ = 0;
  bool ended_[2] = {false, false};  // the reader of the standard output [0] or error [1] has gone
  bool direct_ = false;             // no writer thread: lines are written by their callers
  std::unique_ptr<char[]> copy_;    // the writer's own
  std::unique_ptr<Run[]> runs_;
  size_t runs_count_ = 0;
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
  if (n <= 0) return;
  size_t length = static_cast<size_t>(n);
  // A complaint is one short line: one longer is cut, and keeps its line end.
  if (length >= sizeof text) {
    length = sizeof text - 1;
    text[length - 1] = '\n';
  }
  the_log()->put(STDERR_FILENO, text, length);
}

bool qv_log_flush(int timeout_ms) {
  Log* log = g_log.load(std::memory_order_acquire);
  return log == nullptr || log->flush(timeout_ms);
}

void qv_log_write_at_crash() {
  if (Log* log = g_log.load(std::memory_order_acquire)) log->writeAtCrash();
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

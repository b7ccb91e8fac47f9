// Log output of the unit: printf-style lines on standard output, each starting with its level and the
// module's tag, e.g. qv_printf("I (%s): Initializing storage\n", TAG).
//
// Nothing that logs waits on whoever reads the output (a pager left on its first page, a terminal stopped with
// Ctrl-S, a pipe nobody reads): a line goes into a backlog, and one writer thread of the process ("logWriter") alone
// writes the backlog to the output, waiting there for the reader if it must. It hands the output everything waiting
// at once (one write a stream for each pass, the backlog's lock taken once a pass), and gathers lines for a few
// milliseconds between passes: a line wakes it only when it sleeps with nothing to write, or when the backlog fills.
// The backlog holds at most kLogBacklogBytes; a line that finds it full makes room by dropping the oldest lines
// waiting, which are counted, and where they are missing the output says so once it takes lines again: "W (Log): N
// log lines dropped: the output was not read" when the output took nothing for a while, "... the output did not take
// them in time" when it was slower than the lines came. A line longer than the backlog is dropped, and "... too long
// for the log" stands in its place. A count that a command's log said (the application's, through its launcher) is
// kept as a count: when this backlog drops it, the lines it stands for are added to this one's, so that every line
// missing from the output is in a count said where it is missing.
// A reader that has ended (EPIPE: `| tee` ended by Ctrl-C, `| head`, `less` quit) ends the log of that stream: its
// lines are written nowhere, and nothing waits for them. The commands the process starts write their output into
// pipes of the log (qv_log_child_output) that a thread of its own ("logRelay") always reads, line by line into the
// backlog, so that nothing the process waits for (a command, an application its launcher runs) ever waits on the
// output either.
//
// Threads: any thread but the audio and neural-model threads. A line is formatted on the caller's thread, and one
// under 1 KiB is put without allocating (the backlog is made once, at the process's first line); the caller waits
// only for the backlog's lock, which nobody holds while writing. A child made by fork() without an exec writes its
// lines itself.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#define QV_PRINTF_FORMAT(a, b) __attribute__((format(printf, a, b)))

// The most the backlog holds, in bytes of log text and a few bytes for each line (some 800 lines of the unit's; as
// much again as a pipe holds).
inline constexpr size_t kLogBacklogBytes = 64 * 1024;
// The time the process gives its last lines when it ends (a stop, the launcher's end): an output that takes none
// meanwhile does not keep it.
inline constexpr int kLogEndFlushMs = 2000;

// Formats one log text for standard output, or into the capture sink while one is installed.
void qv_printf(const char* fmt, ...) QV_PRINTF_FORMAT(1, 2);
void qv_vprintf(const char* fmt, va_list ap);
// The same for standard error (what is not a log line of the unit's form: a command's complaint, a perror()).
// Never captured. One of 1 KiB or more is cut, and keeps its line end.
void qv_eprintf(const char* fmt, ...) QV_PRINTF_FORMAT(1, 2);

// Waits until everything logged so far has been handed to the output (or found it gone), at most `timeout_ms`;
// whether it was.
bool qv_log_flush(int timeout_ms);
// From a crash handler, before the process ends: writes the lines still waiting for the writer (those of the last
// few milliseconds), waiting for nothing for long (half a second at most in all). Only what a signal handler may
// call, but for the backlog's lock, which is only tried.
void qv_log_write_at_crash();
// A descriptor (close-on-exec) for a command's standard output (`stream` 1) or standard error (2), whose lines go
// into the log as they are, on the same stream; -1 when the log has no such pipe. Nothing that writes there waits
// on the log's reader.
int qv_log_child_output(int stream);
// Takes into the backlog, before returning, everything written so far into those descriptors (the launcher, once its
// application has ended, so that the application's last lines come before what the launcher says of its end).
void qv_log_take_child_output();

// Collects every log text written while it lives, instead of printing it (tests). Synchronous: a text is in it
// when qv_printf returns.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // All text written so far, in order.
  std::string text() const;
  // The texts split into lines (without their line ends).
  std::vector<std::string> lines() const;
  bool contains(const std::string& needle) const;
  void clear();

 private:
  friend void qv_vprintf(const char* fmt, va_list ap);
  mutable std::mutex mutex_;
  std::string text_;
};

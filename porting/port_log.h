// Log output of the unit: printf-style lines on standard output, each starting with its level and the
// module's tag, e.g. qv_printf("I (%s): Initializing storage\n", TAG).
//
// Threads: any thread but the audio and neural-model threads (formatting writes to stdout).
#pragma once

#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#define QV_PRINTF_FORMAT(a, b) __attribute__((format(printf, a, b)))

// Formats and writes one log text to standard output, or to the capture sink while one is installed.
void qv_printf(const char* fmt, ...) QV_PRINTF_FORMAT(1, 2);
void qv_vprintf(const char* fmt, va_list ap);

// Collects every log text written while it lives, instead of printing it (tests).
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

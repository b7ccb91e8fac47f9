#include "porting/port_log.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<LogCapture*> g_capture{nullptr};
}

void qv_vprintf(const char* fmt, va_list ap) {
  LogCapture* capture = g_capture.load(std::memory_order_acquire);
  if (capture == nullptr) {
    std::vprintf(fmt, ap);
    std::fflush(stdout);
    return;
  }
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  std::string line;
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    line.assign(small, static_cast<size_t>(n));
  } else {
    line.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data(), line.size(), fmt, ap);
    line.resize(static_cast<size_t>(n));
  }
  std::lock_guard<std::mutex> lock(capture->mutex_);
  capture->text_ += line;
}

void qv_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  qv_vprintf(fmt, ap);
  va_end(ap);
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

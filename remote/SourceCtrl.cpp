/*
 * Each pass halves the old filter value, adds the clamped reading and compares the resulting byte
 * with the last one taken; once settled, a jump is sent and opens a window in which smaller
 * changes go out too.
 */
#include "remote/SourceCtrl.h"

#include <cstdlib>
#include <utility>

#include "porting/esp_port.h"
#include "porting/port_log.h"

namespace {
constexpr const char* TAG = "SourceCtrl";
constexpr int kMaxReading = 4095;
}  // namespace

SourceCtrl::SourceCtrl(const char* name, const char* label, int channel_, std::function<int(int)> reader_)
    : Source(name, label), channel(channel_), reader(std::move(reader_)), clock_(esp_timer_get_time) {}

SourceCtrl::SourceCtrl(const char* name, const char* label, int channel_) : SourceCtrl(name, label, channel_, {}) {}

int SourceCtrl::reading() {
  if (!reader) return 0;
  int r = reader(channel);
  if (r < 0) return 0;
  if (r > kMaxReading) return kMaxReading;
  return r;
}

void SourceCtrl::initialize() {
  smoothedValue = 2 * reading();
  int64_t now = clock_();
  windowStart = now;
  startTime = now;
  qv_printf("I (%s): Driver install done\n", TAG);
  enabled = true;
}

void SourceCtrl::tasks() {
  if (!enabled) {
    initialize();
    return;
  }
  // A steady 4095 rests at 4095 + 8190 / 2 = 8190, and 8190 / 32 = 255 still fits the byte.
  smoothedValue = reading() + smoothedValue / 2;
  auto b = static_cast<uint8_t>(smoothedValue / 32);
  if (b == lastByte) return;

  int64_t now = clock_();
  if (now - startTime < kSettleUs) {
    // Settling: the position is tracked, nothing is sent.
    lastByte = b;
    return;
  }
  if (std::abs(static_cast<int>(b) - static_cast<int>(lastByte)) > kJump) {
    lastByte = b;
    windowStart = now;
    send(&lastByte, 1);
    return;
  }
  // Outside the window lastByte stays unchanged, so slow drift adds up against it until it passes
  // kJump.
  if (now - windowStart < kFollowUs) {
    lastByte = b;
    send(&lastByte, 1);
  }
}

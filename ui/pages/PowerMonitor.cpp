#include "ui/pages/PowerMonitor.h"

#include <mutex>

#include "porting/esp_port.h"
#include "porting/port_log.h"

namespace {

void power_monitor_task(void*) {
  for (;;) {
    PowerMonitor::shared().poll();
    vTaskDelay(static_cast<int>(PowerMonitor::kIntervalUs));
  }
}

}  // namespace

PowerMonitor::PowerMonitor() : PowerMonitor(read_throttled, esp_timer_get_time) {}

PowerMonitor::PowerMonitor(Query query, Clock clock) : query(query), clock(clock) {}

void PowerMonitor::poll() {
  const int64_t now = clock();
  if (queried && now - lastQueryUs < kIntervalUs && now >= lastQueryUs) return;
  queried = true;
  lastQueryUs = now;
  const int bits = query();
  // A failed query keeps what was last known (nothing at start).
  if (bits >= 0) low.store((bits & kLowPowerBits) != 0, std::memory_order_relaxed);
}

bool PowerMonitor::isLowPower() const {
  return low.load(std::memory_order_relaxed);
}

PowerMonitor& PowerMonitor::shared() {
  static PowerMonitor monitor;
  return monitor;
}

bool PowerMonitor::start() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    started = xTaskCreatePinnedToCore(power_monitor_task, "powerMonitor", 4096, nullptr, 0, nullptr, 0) == 0;
    if (!started) qv_printf("ERROR (%s): power monitor thread not started\n", "Power");
  });
  return started;
}

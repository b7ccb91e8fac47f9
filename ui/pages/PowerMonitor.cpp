#include "ui/pages/PowerMonitor.h"

#include "porting/esp_port.h"

PowerMonitor::PowerMonitor() : PowerMonitor(read_throttled, esp_timer_get_time) {}

PowerMonitor::PowerMonitor(Query query, Clock clock) : query(query), clock(clock) {}

bool PowerMonitor::isLowPower() {
  const int64_t now = clock();
  if (!queried || now - lastQueryUs >= kIntervalUs || now < lastQueryUs) {
    queried = true;
    lastQueryUs = now;
    const int bits = query();
    // A failed query keeps what was last known (nothing at start).
    if (bits >= 0) low = (bits & kLowPowerBits) != 0;
  }
  return low;
}

PowerMonitor& PowerMonitor::shared() {
  static PowerMonitor monitor;
  return monitor;
}

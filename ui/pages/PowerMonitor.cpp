#include "ui/pages/PowerMonitor.h"

#include <atomic>

#include "porting/esp_port.h"
#include "porting/port_log.h"

namespace {

// The thread's life: stopped, running, asked to stop (it finishes its sleep and its query first).
enum class ThreadState { Stopped, Running, Stopping };
std::atomic<ThreadState> g_thread{ThreadState::Stopped};

void power_monitor_task(void*) {
  for (;;) {
    if (g_thread.load(std::memory_order_acquire) == ThreadState::Running) {
      PowerMonitor::shared().poll();
      vTaskDelay(static_cast<int>(PowerMonitor::kIntervalUs));
      continue;
    }
    // Asked to stop; a start() that came meanwhile has set it running again.
    ThreadState expected = ThreadState::Stopping;
    if (g_thread.compare_exchange_strong(expected, ThreadState::Stopped, std::memory_order_acq_rel)) return;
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
  ThreadState expected = ThreadState::Stopped;
  if (!g_thread.compare_exchange_strong(expected, ThreadState::Running, std::memory_order_acq_rel)) {
    // Running already, or stopping: a stopping thread is told to go on.
    expected = ThreadState::Stopping;
    g_thread.compare_exchange_strong(expected, ThreadState::Running, std::memory_order_acq_rel);
    return true;
  }
  if (xTaskCreatePinnedToCore(power_monitor_task, "powerMonitor", 4096, nullptr, 0, nullptr, 0) != 0) {
    g_thread.store(ThreadState::Stopped, std::memory_order_release);
    qv_printf("ERROR (%s): power monitor thread not started\n", "Power");
    return false;
  }
  return true;
}

void PowerMonitor::stop() {
  ThreadState expected = ThreadState::Running;
  if (!g_thread.compare_exchange_strong(expected, ThreadState::Stopping, std::memory_order_acq_rel) &&
      expected != ThreadState::Stopping)
    return;
  while (g_thread.load(std::memory_order_acquire) != ThreadState::Stopped) vTaskDelay(10000);
}

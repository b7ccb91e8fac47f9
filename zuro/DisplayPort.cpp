/*
 * Forwards display calls through an atomic backend pointer and holds the two flags of the start-up
 * hand-over. The release store in setReady pairs with the acquire load in isReady, so a thread
 * that sees ready also sees the display set up before it.
 */
#include "zuro/DisplayPort.h"

#include "porting/esp_port.h"

namespace {
std::atomic<const DisplayPort::Backend*> g_backend{nullptr};
std::atomic<bool> g_expected{false};
std::atomic<bool> g_ready{false};
}  // namespace

void DisplayPort::flush() {
  const Backend* b = g_backend.load(std::memory_order_acquire);
  if (b != nullptr && b->flush != nullptr) b->flush();
}

void DisplayPort::clear() {
  const Backend* b = g_backend.load(std::memory_order_acquire);
  if (b != nullptr && b->clear != nullptr) b->clear();
}

void DisplayPort::setBackend(const Backend* backend) {
  g_backend.store(backend, std::memory_order_release);
}

void DisplayPort::expect() {
  g_expected.store(true, std::memory_order_release);
}

void DisplayPort::setReady() {
  g_ready.store(true, std::memory_order_release);
}

bool DisplayPort::isReady() {
  return g_ready.load(std::memory_order_acquire);
}

// Without expect() this returns after the first sleep, so expect() must come before that sleep
// ends; with it, readiness is polled every 10000 µs with no time limit.
void DisplayPort::waitReady(unsigned min_us) {
  vTaskDelay(static_cast<int>(min_us));
  while (g_expected.load(std::memory_order_acquire) && !isReady()) vTaskDelay(10000);
}

void DisplayPort::resetForTest() {
  g_backend.store(nullptr, std::memory_order_release);
  g_expected.store(false, std::memory_order_release);
  g_ready.store(false, std::memory_order_release);
}

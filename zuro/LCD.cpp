/*
 * Forwards flush and clear to the backend held in an atomic pointer.
 */
#include "LCD.h"

#include <atomic>

namespace {
std::atomic<const LCD::Backend*> g_backend{nullptr};
}

void LCD::flush() {
  const Backend* b = g_backend.load(std::memory_order_acquire);
  if (b != nullptr && b->flush != nullptr) b->flush();
}

void LCD::clear() {
  const Backend* b = g_backend.load(std::memory_order_acquire);
  if (b != nullptr && b->clear != nullptr) b->clear();
}

// Release pairs with the acquire loads, so callers see the backend's filled-in functions.
void LCD::setBackend(const Backend* backend) { g_backend.store(backend, std::memory_order_release); }

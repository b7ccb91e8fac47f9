/*
 * Keeps one atomic function pointer per service slot, so a pass can be registered or emptied while
 * another thread walks the slots.
 */
#include "zuro/BoardServices.h"

#include <atomic>

namespace {
std::atomic<void (*)()> g_passes[static_cast<int>(BoardService::Count)];
}  // namespace

void BoardServices::set(BoardService slot, void (*pass)()) {
  int i = static_cast<int>(slot);
  if (i < 0 || i >= static_cast<int>(BoardService::Count)) return;
  g_passes[i].store(pass, std::memory_order_release);
}

void BoardServices::run() {
  for (auto& slot : g_passes) {
    // Loaded once, so emptying the slot after the test cannot cause a null call.
    if (void (*pass)() = slot.load(std::memory_order_acquire)) pass();
  }
}

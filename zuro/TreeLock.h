// The lock of the parameter tree and the clock of its time stamps.
//
// Locking scheme: ONE recursive mutex guards every node of the tree (values, children lists, style maps, time
// stamps), the storage item list and the values that storage loads into nodes. Every node operation takes it for
// the length of the operation, so a reader never sees half of a write. It is recursive because setters run change
// callbacks while holding it, and those callbacks may read or set other nodes. Rules:
//   - The audio and neural-model threads never take it (they read compiled fields, never nodes).
//   - A change callback runs with the lock held: it must be short and must never wait for another thread.
//   - File traffic is done outside it: storage copies an item's data under the lock and writes the copy after
//     releasing it (see Storage.cpp).
// Threads that take it: "systemTasks", "eventTasks", "comTasks", "controlLoop", "compileLoop", "action task" and
// the start-up thread.
#pragma once

#include <cstdint>
#include <mutex>

class TreeLock {
 public:
  static std::recursive_mutex& mutex();
};

// Holds the tree lock for a scope.
class TreeGuard {
 public:
  TreeGuard() : lock_(TreeLock::mutex()) {}

 private:
  std::lock_guard<std::recursive_mutex> lock_;
};

// The time of the tree, in microseconds of esp_timer_get_time(), from one source that never returns the same value
// twice: max(clock, previous + 1). Node time stamps and the times that change readers record ("read " of the
// protocol, the edited state of presets) all come from here, so a write made in the same clock microsecond as a
// reader's recorded time still stamps later than it. Any thread but the audio and model threads; lock-free.
int64_t tree_time_now();
// Replaces the clock under tree_time_now (tests freeze it); null restores esp_timer_get_time.
void tree_clock_override(int64_t (*clock)());

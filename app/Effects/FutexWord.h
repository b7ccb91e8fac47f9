// Waking a sleeping thread through a 32-bit word (Linux futex): the waker never blocks, the sleeper waits in the
// kernel until the word changes. The users mark the word when a thread is about to sleep, so that the waker makes
// the system call only then.
//
// Threads: futex_wake_one on the audio thread (one system call, no lock); futex_wait on the thread that sleeps.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free,
              "the kernel waits on the atomic's own storage");

// Sleeps while the word holds `expected` (returns at once when it does not, and on spurious wake-ups).
inline void futex_wait(std::atomic<int32_t>* word, int32_t expected) {
  syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Sleeps while the word holds `expected`, at most until `deadlineNs` on CLOCK_MONOTONIC (absolute); returns at
// once when the word differs, and on spurious wake-ups.
inline void futex_wait_until(std::atomic<int32_t>* word, int32_t expected, int64_t deadlineNs) {
  timespec at{};
  at.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
  at.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC.
  syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, expected, &at, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}

// Wakes one thread sleeping on the word.
inline void futex_wake_one(std::atomic<int32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

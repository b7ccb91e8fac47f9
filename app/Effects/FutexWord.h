// Waking a sleeping thread through a 32-bit word (Linux futex): the waker never blocks, the sleeper waits in the
// kernel until the word changes. The users mark the word when a thread is about to sleep, so that the waker makes
// the system call only then.
//
// Threads: futex_wake_one on the audio thread (one system call, no lock); futex_wait on the thread that sleeps.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free,
              "the kernel waits on the atomic's own storage");

// Sleeps while the word holds `expected` (returns at once when it does not, and on spurious wake-ups).
inline void futex_wait(std::atomic<int32_t>* word, int32_t expected) {
  syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes one thread sleeping on the word.
inline void futex_wake_one(std::atomic<int32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// A fixed ring of codec cycles from the audio thread (the only producer) to one consumer thread.
// Lock-free and allocation-free after construction; the audio thread never waits on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zuro/driver/AudioCycle.h"

class CycleQueue {
 public:
  struct Slot {
    int32_t words[2 * AudioCycle::kFrames];  // interleaved left, right
    uint32_t frames;                         // frames of the cycle that count (the last cycle of a file: fewer)
  };

  // Not real-time: allocates the ring.
  explicit CycleQueue(size_t capacity) : slots_(new Slot[capacity + 1]), size_(capacity + 1) {}

  // Producer: the slot to fill, or null when the ring is full. publish() hands it over.
  Slot* reserve() {
    size_t tail = tail_.load(std::memory_order_relaxed);
    size_t next = tail + 1 == size_ ? 0 : tail + 1;
    if (next == head_.load(std::memory_order_acquire)) return nullptr;
    return &slots_[tail];
  }
  void publish() {
    size_t tail = tail_.load(std::memory_order_relaxed);
    tail_.store(tail + 1 == size_ ? 0 : tail + 1, std::memory_order_release);
  }
  bool full() const {
    size_t tail = tail_.load(std::memory_order_relaxed);
    size_t next = tail + 1 == size_ ? 0 : tail + 1;
    return next == head_.load(std::memory_order_acquire);
  }

  // Consumer: the oldest published slot or null; pop() releases it to the producer.
  const Slot* front() const {
    size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return nullptr;
    return &slots_[head];
  }
  void pop() {
    size_t head = head_.load(std::memory_order_relaxed);
    head_.store(head + 1 == size_ ? 0 : head + 1, std::memory_order_release);
  }
  bool empty() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<Slot[]> slots_;
  const size_t size_;  // one slot always stays free so that full and empty can be told apart
  std::atomic<size_t> head_{0};
  std::atomic<size_t> tail_{0};
};

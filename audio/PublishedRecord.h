// Hands a record of compiled values (gains, delays, flags) from the compile thread to the audio thread as a whole:
// the reader always sees one complete record, the newest published, and neither side waits. A triple buffer, like
// PublishedFloats, over any trivially copyable record.
//
// Owner: the block that embeds it. Threads: one writer (edit, publish; the compile thread, or the thread that
// constructs the block) and one reader (read; the audio thread).
#pragma once

#include <atomic>
#include <type_traits>

namespace qv {

template <class T>
class PublishedRecord {
  static_assert(std::is_trivially_copyable_v<T>, "records are copied between slots");

 public:
  PublishedRecord() = default;
  PublishedRecord(const PublishedRecord&) = delete;
  PublishedRecord& operator=(const PublishedRecord&) = delete;

  // Writer: the record being prepared; holds what was last published until changed.
  T& edit() { return staging_; }
  const T& edit() const { return staging_; }
  // Writer: makes the edited record the one the reader takes at its next read().
  void publish() {
    slots_[back_] = staging_;
    back_ =
        static_cast<int>(middle_.exchange(static_cast<unsigned>(back_) | kFresh, std::memory_order_acq_rel) & kSlot);
  }
  // Reader: the newest complete record. Lock-free, allocation-free.
  const T& read() {
    if (middle_.load(std::memory_order_relaxed) & kFresh) {
      front_ = static_cast<int>(middle_.exchange(static_cast<unsigned>(front_), std::memory_order_acq_rel) & kSlot);
    }
    return slots_[front_];
  }

 private:
  static constexpr unsigned kFresh = 4;
  static constexpr unsigned kSlot = 3;

  T staging_{};
  T slots_[3]{};
  int back_ = 1;   // writer's slot
  int front_ = 0;  // reader's slot
  std::atomic<unsigned> middle_{2};
};

}  // namespace qv

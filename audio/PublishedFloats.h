// Hands a set of floats computed on the compile thread (filter coefficients, compressor curve) to the audio
// thread as a whole: the audio thread always reads one complete set, the newest published, and neither side ever
// waits. A triple buffer: the writer fills its back slot and swaps it with the middle slot; the reader swaps its
// front slot with the middle one when a newer set is there.
//
// Owner: the DSP object that embeds it. Threads: one writer (edit, publish; the compile thread, or the thread
// that constructs the object) and one reader (read; the audio thread). Made at set-up, never freed.
#pragma once

#include <atomic>

namespace qv {

class PublishedFloats {
 public:
  // count floats, all 0 in every slot.
  explicit PublishedFloats(int count);
  ~PublishedFloats();
  PublishedFloats(const PublishedFloats&) = delete;
  PublishedFloats& operator=(const PublishedFloats&) = delete;

  // Writer: the newest values, to be changed in place and then published. Holds what was last published.
  float* edit() { return staging_; }
  const float* edit() const { return staging_; }
  // Writer: makes the edited values the set that the reader takes at its next read().
  void publish();
  // Reader: the newest complete set. Lock-free and allocation-free (one atomic load, one exchange when new).
  const float* read() {
    if (middle_.load(std::memory_order_relaxed) & kFresh) {
      front_ = static_cast<int>(middle_.exchange(static_cast<unsigned>(front_), std::memory_order_acq_rel) & kSlot);
    }
    return slots_[front_];
  }
  int size() const { return count_; }

 private:
  static constexpr unsigned kFresh = 4;
  static constexpr unsigned kSlot = 3;

  int count_;
  float* staging_;
  float* slots_[3];
  int back_ = 1;   // writer's slot
  int front_ = 0;  // reader's slot
  std::atomic<unsigned> middle_{2};
};

}  // namespace qv

// Delay line whose delay changes by crossfading between two taps, with an optional triangle modulation of both.
//
// Threads: setDelay and setModulation on the compile thread; exec on the audio thread; resetStatus on the
// compile thread while the block is out of the grid. The values the two threads share are atomics.
// Owner: the reverb that embeds or allocates it; never freed by the system.
#pragma once

#include <atomic>

#include "audio/AlignedNew.h"

class SimpleDelay {
 public:
  QV_CLASS_ALLOCATOR(SimpleDelay)

  // Largest maximum the constructor takes.
  static constexpr int kMaxSize = 1 << 24;

  // Ring of the smallest power of two at least maximum (at least 1); a maximum above kMaxSize throws
  // std::invalid_argument.
  explicit SimpleDelay(int maximum);
  ~SimpleDelay();
  SimpleDelay(const SimpleDelay&) = delete;
  SimpleDelay& operator=(const SimpleDelay&) = delete;

  // Compile thread. Applied once the running crossfade has settled; values above size - 1 use size - 1.
  void setDelay(int d);
  // Compile thread. rate: phase change per sample; depth: samples (0 turns the modulation off).
  void setModulation(float rate, float depth);
  // Delay of the primary tap A.
  int getDelay() const { return delayA_.load(std::memory_order_relaxed); }
  void resetStatus();
  // Audio thread: n samples (in may equal out).
  void exec(const float* in, float* out, int n);

  int size() const { return size_; }
  float fade() const { return fade_.load(std::memory_order_relaxed); }

 private:
  float* buffer_;
  std::atomic<float> fade_{0.0f};
  std::atomic<float> fadeTarget_{0.0f};
  int size_;
  int mask_;
  int writeIndex_ = 0;
  std::atomic<int> delayA_{0};
  std::atomic<int> delayB_{0};
  int requestedDelay_ = 0;
  std::atomic<float> modRate_{0.0f};
  float modPhase_ = 0.5f;
  float modDirection_ = 1.0f;
  std::atomic<float> modDepth_{0.0f};
};

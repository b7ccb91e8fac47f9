// Block-wise Schroeder all-pass delay section: v[t] = x[t] + g v[t - D], y[t] = v[t - D] - g v[t].
//
// Threads: compile() on the compile thread; exec and resetStatus on the audio thread.
// Owner: the reverb that allocates it; never freed by the system.
#pragma once

#include <atomic>

#include "audio/AlignedNew.h"

class SchroederAllPass {
 public:
  QV_CLASS_ALLOCATOR(SchroederAllPass)

  // Largest block exec takes.
  static constexpr int kMaxBlock = 16;

  // size a power of two of at least kMaxBlock (anything else throws std::invalid_argument); delay = size,
  // gain 0.70710677.
  explicit SchroederAllPass(int size);
  ~SchroederAllPass();
  SchroederAllPass(const SchroederAllPass&) = delete;
  SchroederAllPass& operator=(const SchroederAllPass&) = delete;

  // Compile thread. The delay must be at least the block length the owner passes to exec.
  void compile(float gain, unsigned delay);
  void resetStatus();
  // Audio thread. n samples, at most kMaxBlock and dividing the size; in is overwritten with the section's
  // state v.
  void exec(float* in, float* out, int n);

 private:
  float* line_;
  float* scratch_;
  unsigned writeIndex_ = 0;
  std::atomic<int> delay_;
  std::atomic<float> gain_{0.70710677f};
  int size_;
};

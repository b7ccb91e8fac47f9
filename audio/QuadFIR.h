// Direct convolution filter (cabinet and pickup responses), four outputs per step.
//
// Threads: the load forms on the compile thread (they publish the whole response at once); exec and
// resetStatus on the audio thread (resetStatus also on the compile thread while the block is out of the grid).
// Owner: the effect that allocates it; never freed by the system.
#pragma once

#include "audio/AlignedNew.h"
#include "audio/PublishedFloats.h"

class QuadFIR {
 public:
  QV_CLASS_ALLOCATOR(QuadFIR)

  // N taps, a positive multiple of 4 (anything else throws std::invalid_argument). Starts as a unit impulse.
  explicit QuadFIR(int N);
  ~QuadFIR();
  QuadFIR(const QuadFIR&) = delete;
  QuadFIR& operator=(const QuadFIR&) = delete;

  // Compile thread. taps holds N coefficients; h[0] applies to the newest sample.
  void load(const float* taps);
  // h[i] = blend taps[i], plus 1 - blend on h[0]: the response mixed with the dry signal.
  void load_blend(const float* taps, float blend);
  // One glide step towards the blended response: h = (1 - weight) h + weight (blended response).
  void load_smooth_blend(const float* taps, float blend, float weight);

  // Audio thread.
  void resetStatus();
  // n a positive multiple of 4; in and out distinct or equal.
  void exec(const float* in, float* out, int n);

  int taps() const { return taps_; }
  const float* coefficients() const { return coefficients_.edit(); }

 private:
  int taps_;
  qv::PublishedFloats coefficients_;
  float* history_;  // 2 (N + 4): the ring and its mirrored copy
  int ringLength_;
  int writeIndex_ = 0;
};

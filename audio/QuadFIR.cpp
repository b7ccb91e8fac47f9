#include "audio/QuadFIR.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Four float lanes (SSE on the host, NEON on the unit) through the compiler's vector extension.
typedef float V4 __attribute__((vector_size(16)));

inline V4 load4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

QuadFIR::QuadFIR(int N) : taps_(N), coefficients_(N > 0 ? N : 4), ringLength_(N + 4) {
  if (N <= 0 || N % 4 != 0) throw std::invalid_argument("QuadFIR: taps must be a positive multiple of 4");
  history_ = qv::alloc_floats16(2 * static_cast<std::size_t>(ringLength_));
  coefficients_.edit()[0] = 1.0f;
  coefficients_.publish();
}

QuadFIR::~QuadFIR() {
  std::free(history_);
}

void QuadFIR::load(const float* taps) {
  std::memcpy(coefficients_.edit(), taps, sizeof(float) * static_cast<std::size_t>(taps_));
  coefficients_.publish();
}

void QuadFIR::load_blend(const float* taps, float blend) {
  float* h = coefficients_.edit();
  for (int i = 0; i < taps_; i++) h[i] = blend * taps[i];
  h[0] += 1.0f - blend;
  coefficients_.publish();
}

void QuadFIR::load_smooth_blend(const float* taps, float blend, float weight) {
  float* h = coefficients_.edit();
  for (int i = 0; i < taps_; i++) {
    const float target = blend * taps[i] + (i == 0 ? 1.0f - blend : 0.0f);
    h[i] = (1.0f - weight) * h[i] + weight * target;
  }
  coefficients_.publish();
}

void QuadFIR::resetStatus() {
  std::memset(history_, 0, sizeof(float) * 2 * static_cast<std::size_t>(ringLength_));
  writeIndex_ = 0;
}

void QuadFIR::exec(const float* in, float* out, int n) {
  const float* h = coefficients_.read();
  const int taps = taps_;
  const int len = ringLength_;
  int w = writeIndex_;
  for (int t = 0; t < n; t += 4) {
    float group[4];
    for (int k = 0; k < 4; k++) group[k] = in[t + k];
    for (int k = 0; k < 4; k++) {
      history_[w + k] = group[k];
      history_[w + len + k] = group[k];
    }
    // x[k - j] for output k and tap j: the mirrored copy holds N + 3 samples before the newest unwrapped, so
    // the four outputs of tap j are one unaligned 4-lane load times h[j]. Four accumulators hide the add latency.
    const float* x = history_ + w + len;
    V4 acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
    for (int j = 0; j < taps; j += 4) {
      acc0 += h[j] * load4(x - j);
      acc1 += h[j + 1] * load4(x - j - 1);
      acc2 += h[j + 2] * load4(x - j - 2);
      acc3 += h[j + 3] * load4(x - j - 3);
    }
    const V4 y = (acc0 + acc1) + (acc2 + acc3);
    std::memcpy(out + t, &y, sizeof y);
    w += 4;
    if (w >= len) w -= len;
  }
  writeIndex_ = w;
}

// Element-wise functions of the model runtime. Pure, header-only, used on the model threads.
#pragma once

#include <algorithm>
#include <cmath>
#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace qvnam {

// The rational tanh approximation the platform's runtime uses for every "Tanh" unit and inside the LSTM. Kept in
// float with this exact grouping: the stored reference outputs were made with it, and the exact tanh differs from
// it by far more than rounding (up to about 1e-2 on trained models).
inline float fast_tanh(float x) {
  const float ax = std::fabs(x);
  const float x2 = x * x;
  return (x * (2.45550750702956f + 2.45550750702956f * ax + (0.893229853513558f + 0.821226666969744f * ax) * x2)) /
         (2.44506634652299f + (2.44506634652299f + x2) * std::fabs(x + 0.814642734961073f * x * ax));
}

// Four lanes of the compiler's portable vectors (SSE on x86-64, NEON on the unit). A block row is four of them.
using V4 = float __attribute__((vector_size(16)));

// 1/d for d > 0: the hardware estimate refined by Newton steps to within a few ulp, several times cheaper than
// a vector division (which the unit's core does slowly).
inline V4 reciprocal4(V4 d) {
#if defined(__SSE__) || defined(__x86_64__)
  const V4 r = reinterpret_cast<V4>(_mm_rcp_ps(reinterpret_cast<__m128>(d)));
  return r * (2.0f - d * r);
#elif defined(__ARM_NEON)
  float32x4_t r = vrecpeq_f32(d);
  r = vmulq_f32(vrecpsq_f32(d, r), r);
  r = vmulq_f32(vrecpsq_f32(d, r), r);
  return r;
#else
  return 1.0f / d;
#endif
}

// fast_tanh on four lanes: the same function with |x + c·x·|x|| written as |x| + c·x² (equal for every x) and
// the division done by reciprocal; agrees with the scalar form to about 1e-7, far inside what separates the
// two tanh variants.
inline V4 fast_tanh4(V4 x) {
  using I4 = int __attribute__((vector_size(16)));
  const V4 ax = reinterpret_cast<V4>(reinterpret_cast<I4>(x) & 0x7fffffff);
  const V4 x2 = x * x;
  const V4 num = x * (2.45550750702956f + 2.45550750702956f * ax + (0.893229853513558f + 0.821226666969744f * ax) * x2);
  const V4 den = 2.44506634652299f + (2.44506634652299f + x2) * (ax + 0.814642734961073f * x2);
  return num * reciprocal4(den);
}

inline float fast_sigmoid(float x) {
  return 0.5f * (fast_tanh(0.5f * x) + 1.0f);
}

// The exact logistic function: a WaveNet gate keeps it even where tanh is approximated.
inline float sigmoid(float x) {
  return 1.0f / (1.0f + std::exp(-x));
}

}  // namespace qvnam

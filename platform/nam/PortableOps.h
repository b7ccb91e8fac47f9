// The portable kernel set's vector: four lanes of the compiler's portable vectors, SSE2 on x86-64 (no fused
// multiply-add there) and NEON with fused multiply-add on the unit.
#pragma once

#include <cstring>

#include "NamMath.h"

namespace qvnam {
namespace {

struct PortableOps {
  using V = V4;
  static constexpr int kWidth = 4;
  // Accumulators, one input block and the weights must stay in registers: the 16 vector registers of x86-64 fit
  // two rows, the 32 of the unit's NEON four.
#if defined(__aarch64__)
  static constexpr int kRowsPerPass = 4;
#else
  static constexpr int kRowsPerPass = 2;
#endif
  static V load(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(float* p, V v) {
    std::memcpy(p, &v, sizeof v);
  }
  static V splat(float x) {
    return V{x, x, x, x};
  }
  static V madd(V acc, V a, V b) {
#if defined(__aarch64__)
    return reinterpret_cast<V>(vfmaq_f32(reinterpret_cast<float32x4_t>(acc), reinterpret_cast<float32x4_t>(a),
                                         reinterpret_cast<float32x4_t>(b)));
#else
    return acc + a * b;
#endif
  }
  static V tanh(V x) {
    return fast_tanh4(x);
  }
};

}  // namespace
}  // namespace qvnam

// The biquad variant for x86-64 processors with FMA (built with -mavx2 -mfma; chosen at run time).
#if defined(__AVX2__) && defined(__FMA__)
#include <cmath>

#include "audio/QuadBiquadKernels.h"

namespace {

struct Fused {
  // One vfmadd instruction: the file is built with -mfma.
  static float madd(float a, float b, float c) { return std::fma(a, b, c); }
};

}  // namespace

void biquad_avx2(const float* c, float* s, const float* in, float* out, int n) {
  biquad_run<Fused>(c, s, in, out, n);
}
#endif

// The biquad variants built with the file's default instruction set: plain, SSE2 (x86-64) and NEON (aarch64).
// Built with -ffp-contract=off so that the unfused forms stay unfused on processors with fused multiply-add.
#include "audio/QuadBiquadKernels.h"

#include <cmath>

namespace {

struct Unfused {
  static float madd(float a, float b, float c) { return a * b + c; }
};

#if defined(__aarch64__)
struct Fused {
  static float madd(float a, float b, float c) { return std::fma(a, b, c); }
};
#endif

}  // namespace

void biquad_plain(const float* c, float* s, const float* in, float* out, int n) {
  biquad_run<Unfused>(c, s, in, out, n);
}

#if defined(__x86_64__)
// Scalar SSE2 arithmetic is what x86-64 compiles the plain loop to; the variant exists so that the choice between
// it and the fused one is explicit.
void biquad_sse2(const float* c, float* s, const float* in, float* out, int n) {
  biquad_run<Unfused>(c, s, in, out, n);
}
#endif

#if defined(__aarch64__)
void biquad_neon(const float* c, float* s, const float* in, float* out, int n) {
  biquad_run<Fused>(c, s, in, out, n);
}
#endif

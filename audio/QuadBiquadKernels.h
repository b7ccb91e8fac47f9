// The biquad section's sample loop, one function per variant (audio/VectorUnits.h). A single section is one
// recursion, so there are no lanes to fill: the variants differ in whether the multiply-adds on the recursion's
// path are fused. Plain and SSE2 round every product and sum as the loop reads; AVX2+FMA and NEON fuse them,
// which shortens the chain of dependent operations per sample from a multiply and an add to one instruction.
//
// c: b0, b1, b2, a1, a2; s: s1, s2 (read, then written back).
#pragma once

void biquad_plain(const float* c, float* s, const float* in, float* out, int n);
#if defined(__x86_64__)
void biquad_sse2(const float* c, float* s, const float* in, float* out, int n);
void biquad_avx2(const float* c, float* s, const float* in, float* out, int n);
#endif
#if defined(__aarch64__)
void biquad_neon(const float* c, float* s, const float* in, float* out, int n);
#endif

namespace {

// Transposed direct form II over a multiply-add M::madd(a, b, c) = a b + c (fused or not). Internal linkage:
// each variant file keeps its own copy, built with its own instruction-set flags.
template <class M>
inline void biquad_run(const float* c, float* s, const float* in, float* out, int n) {
  const float b0 = c[0], b1 = c[1], b2 = c[2], a1 = c[3], a2 = c[4];
  float s1 = s[0], s2 = s[1];
  for (int i = 0; i < n; i++) {
    const float x = in[i];
    const float y = M::madd(b0, x, s1);
    out[i] = y;
    s1 = M::madd(-a1, y, M::madd(b1, x, s2));
    s2 = M::madd(-a2, y, b2 * x);
  }
  s[0] = s1;
  s[1] = s2;
}

}  // namespace

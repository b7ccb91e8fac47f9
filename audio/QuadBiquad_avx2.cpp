// QuadBiquad's loop with fused multiply-adds for x86-64 processors that have FMA (chosen at run time).
#if defined(__AVX2__) && defined(__FMA__)
#include "audio/QuadBiquad.h"

void quad_biquad_fma(const float* c, float* state, const float* in, float* out, int n) {
  const float b0 = c[0], b1 = c[1], b2 = c[2], a1 = c[3], a2 = c[4];
  float s1 = state[0], s2 = state[1];
  for (int i = 0; i < n; i++) {
    const float x = in[i];
    // The compiler's own builtin: no shared out-of-line library copy built for FMA.
    const float y = __builtin_fmaf(b0, x, s1);
    out[i] = y;
    s1 = __builtin_fmaf(-a1, y, __builtin_fmaf(b1, x, s2));
    s2 = __builtin_fmaf(-a2, y, b2 * x);
  }
  state[0] = s1;
  state[1] = s2;
}
#endif

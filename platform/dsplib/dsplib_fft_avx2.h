// The 8-lane kernel of the transforms, in its own file built for AVX2 with FMA (internal to the kit).
#pragma once

// Forward (kSign -1) or inverse (+1, scaled by 1/n) transform of n complex points, n a power of two from 16 to
// the kit's limit; x is working memory. Call only when the processor has AVX2 and FMA.
void dsplib_fft_avx2(int sign, int n, float* x, const float* w, float* y);

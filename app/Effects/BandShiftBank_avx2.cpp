// The band bank's kernels for AVX2 with FMA (built with those instructions; chosen at run time).
#if defined(__AVX2__) && defined(__FMA__)
#include "app/Effects/BandShiftKernels.h"

// Eight bands by eight samples at a time through the processor's shuffles.
void bank_transpose_avx2(const float* const* rows, BankSamples& x) {
  // Both 96 and 16 are multiples of 8, so the blocks cover everything with no remainder loop.
  for (int b = 0; b < kBankBands; b += 8) {
    for (int n = 0; n < 16; n += 8) {
      __m256 r[8], t[8], u[8];
      for (int k = 0; k < 8; k++) r[k] = _mm256_loadu_ps(rows[b + k] + n);
      for (int k = 0; k < 8; k += 2) {
        // Interleaves neighbouring bands: t[0] starts r0[0], r1[0], r0[1], r1[1], and its upper
        // half does the same from sample 4.
        t[k] = _mm256_unpacklo_ps(r[k], r[k + 1]);
        t[k + 1] = _mm256_unpackhi_ps(r[k], r[k + 1]);
      }
      for (int k = 0; k < 8; k += 4) {
        // Joins two pairs, so u[0] holds sample 0 of four bands in its lower half and sample 4 in
        // its upper half.
        u[k] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(3, 2, 3, 2));
      }
      for (int k = 0; k < 4; k++) {
        // 0x20 joins the lower halves, giving sample n + k for bands b to b + 7; 0x31 joins the
        // upper halves, giving sample n + k + 4.
        _mm256_storeu_ps(&x[n + k][b], _mm256_permute2f128_ps(u[k], u[k + 4], 0x20));
        _mm256_storeu_ps(&x[n + k + 4][b], _mm256_permute2f128_ps(u[k], u[k + 4], 0x31));
      }
    }
  }
}

void bank_filter_avx2(BankFilterStage* stages, int count, BankSamples& x) {
  bank_filter_lanes<Avx2Lanes>(stages, count, x);
}

void bank_track_avx2(const BankSettings& s, BankState& st, const BankSamples& x, const float* sinePairs,
                     float (*out)[16]) {
  bank_track_lanes<Avx2Lanes>(s, st, x, sinePairs, out);
}
#endif

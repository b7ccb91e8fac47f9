// The band bank's kernels for AVX2 with FMA (built with those instructions; chosen at run time).
#if defined(__AVX2__) && defined(__FMA__)
#include "app/Effects/BandShiftKernels.h"

void bank_filter_avx2(BankFilterStage* stages, int count, BankSamples& x) {
  bank_filter_lanes<Avx2Lanes>(stages, count, x);
}

void bank_track_avx2(const BankSettings& s, BankState& st, const BankSamples& x, const float* sinePairs,
                     float (*out)[16]) {
  bank_track_lanes<Avx2Lanes>(s, st, x, sinePairs, out);
}
#endif

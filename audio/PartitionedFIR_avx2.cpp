// The partitioned convolution's cycle for AVX2 with FMA (built with those instructions; chosen at run time).
#if defined(__AVX2__) && defined(__FMA__)
#include "audio/PartitionedFIRKernels.h"

void pfir_cycle_avx2(const PartitionedFIRTables& t, const float* window, float* ring, float* ringNyquist, int pos,
                     int partitions, const float* spectra, const float* nyquist, float* out) {
  pfir_cycle_lanes<Avx2Lanes>(t, window, ring, ringNyquist, pos, partitions, spectra, nyquist, out);
}
#endif

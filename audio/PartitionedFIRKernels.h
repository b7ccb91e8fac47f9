// One cycle of the partitioned convolution as a template over a lane type of audio/VectorOps.h; included by the
// variant files of PartitionedFIR only.
#pragma once

#include "audio/PartitionedFIR.h"
#include "audio/VectorOps.h"

namespace {

template <class L>
void pfir_cycle_lanes(const PartitionedFIRTables& t, const float* window, float* ring, float* ringNyquist, int pos,
                      int partitions, const float* spectra, const float* nyquist, float* out) {
  using V = typename L::V;
  constexpr int W = L::kWidth;
  constexpr int S = PartitionedFIRTables::kSpectrum;
  constexpr int B = PartitionedFIRTables::kBins;
  constexpr int kSpectrumVectors = S / W;
  constexpr int kBinVectors = B / W;
  const V zero = L::splat(0.0f);

  // The window's spectrum, into the ring twice (the mirror keeps the multiply-accumulate below one plain run).
  V x[kSpectrumVectors];
  for (V& v : x) v = zero;
  float nyq = 0.0f;
  for (int n = 0; n < 2 * PartitionedFIRTables::kBlock; n++) {
    const V sample = L::splat(window[n]);
    for (int j = 0; j < kSpectrumVectors; j++) x[j] = L::fma(sample, L::load(t.forward[n] + j * W), x[j]);
    nyq += (n & 1) != 0 ? -window[n] : window[n];
  }
  float* slot = ring + static_cast<long>(pos) * S;
  float* mirror = ring + static_cast<long>(pos + partitions) * S;
  for (int j = 0; j < kSpectrumVectors; j++) {
    L::store(slot + j * W, x[j]);
    L::store(mirror + j * W, x[j]);
  }
  ringNyquist[pos] = nyq;
  ringNyquist[pos + partitions] = nyq;

  // Sum over partitions p of X(cycle - p) H(p): ring entries pos + 1 .. pos + P (oldest first) against the
  // partitions' spectra stored last partition first. Two sets of sums (even and odd q) halve the chain of
  // dependent multiply-adds.
  const float* xs = ring + static_cast<long>(pos + 1) * S;
  V re[2][kBinVectors], im[2][kBinVectors];
  for (int k = 0; k < kBinVectors; k++) re[0][k] = re[1][k] = im[0][k] = im[1][k] = zero;
  int q = 0;
  for (; q + 2 <= partitions; q += 2) {
#pragma GCC unroll 2
    for (int u = 0; u < 2; u++) {
      const float* a = xs + static_cast<long>(q + u) * S;
      const float* h = spectra + static_cast<long>(q + u) * S;
      for (int k = 0; k < kBinVectors; k++) {
        const V ar = L::load(a + k * W), ai = L::load(a + B + k * W);
        const V hr = L::load(h + k * W), hi = L::load(h + B + k * W);
        re[u][k] = L::fnma(ai, hi, L::fma(ar, hr, re[u][k]));
        im[u][k] = L::fma(ai, hr, L::fma(ar, hi, im[u][k]));
      }
    }
  }
  for (; q < partitions; q++) {
    const float* a = xs + static_cast<long>(q) * S;
    const float* h = spectra + static_cast<long>(q) * S;
    for (int k = 0; k < kBinVectors; k++) {
      const V ar = L::load(a + k * W), ai = L::load(a + B + k * W);
      const V hr = L::load(h + k * W), hi = L::load(h + B + k * W);
      re[0][k] = L::fnma(ai, hi, L::fma(ar, hr, re[0][k]));
      im[0][k] = L::fma(ai, hr, L::fma(ar, hi, im[0][k]));
    }
  }
  alignas(32) float y[S + 1];
  for (int k = 0; k < kBinVectors; k++) {
    L::store(y + k * W, re[0][k] + re[1][k]);
    L::store(y + B + k * W, im[0][k] + im[1][k]);
  }
  const float* xn = ringNyquist + pos + 1;
  V nv = zero;
  int r = 0;
  for (; r + W <= partitions; r += W) nv = L::fma(L::load(xn + r), L::load(nyquist + r), nv);
  float ny = L::sum(nv);
  for (; r < partitions; r++) ny += xn[r] * nyquist[r];
  y[S] = ny;

  // The last 16 samples of the inverse transform: the cycle's output.
  V o[PartitionedFIRTables::kBlock / W];
  for (V& v : o) v = zero;
  for (int j = 0; j <= S; j++) {
    const V c = L::splat(y[j]);
    for (int m = 0; m < PartitionedFIRTables::kBlock / W; m++) o[m] = L::fma(c, L::load(t.inverse[j] + m * W), o[m]);
  }
  for (int m = 0; m < PartitionedFIRTables::kBlock / W; m++) L::store(out + m * W, o[m]);
}

}  // namespace

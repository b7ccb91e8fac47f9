/*
 * Filters audio in 16-sample cycles by multiplying spectra instead of convolving taps. The
 * constructor builds the forward and inverse transform tables and publishes a unit impulse. The
 * load methods change the time-domain coefficients and then call publish, which transforms every
 * partition and hands the complete set over through spectra_. exec slides the input window, picks
 * up the current set and runs the kernel chosen by isa_ on the ring at pos_, then moves pos_ on.
 */
#include "audio/PartitionedFIR.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "audio/PartitionedFIRKernels.h"

// The plain, SSE2 and NEON wrappers differ only in the lane type they pass, so a change to the
// algorithm belongs in pfir_cycle_lanes.
void pfir_cycle_plain(const PartitionedFIRTables& t, const float* window, float* ring, float* ringNyquist, int pos,
                      int partitions, const float* spectra, const float* nyquist, float* out) {
  pfir_cycle_lanes<PlainLanes>(t, window, ring, ringNyquist, pos, partitions, spectra, nyquist, out);
}

#if defined(__x86_64__)
void pfir_cycle_sse2(const PartitionedFIRTables& t, const float* window, float* ring, float* ringNyquist, int pos,
                     int partitions, const float* spectra, const float* nyquist, float* out) {
  pfir_cycle_lanes<Sse2Lanes>(t, window, ring, ringNyquist, pos, partitions, spectra, nyquist, out);
}
#endif

#if defined(__aarch64__)
void pfir_cycle_neon(const PartitionedFIRTables& t, const float* window, float* ring, float* ringNyquist, int pos,
                     int partitions, const float* spectra, const float* nyquist, float* out) {
  pfir_cycle_lanes<NeonLanes>(t, window, ring, ringNyquist, pos, partitions, spectra, nyquist, out);
}
#endif

namespace {

constexpr int kWindow = 2 * PartitionedFIR::kBlock;
constexpr double kTwoPi = 6.283185307179586;

// The angle of exp(-2 pi i k n / 32), reduced to one turn before it is scaled.
double angle(int k, int n) {
  // The wrap is done on integers, so it is exact: k = 15, n = 31 gives 465, which becomes 17/32 of
  // a turn.
  return kTwoPi * static_cast<double>((k * n) % kWindow) / kWindow;
}

}  // namespace

// The initialiser list runs before the check in the body, so it falls back to one partition for N
// <= 0 to keep the spectra size positive.
PartitionedFIR::PartitionedFIR(int N)
    : taps_(N),
      partitions_(N > 0 ? N / kBlock : 1),
      spectra_((N > 0 ? N / kBlock : 1) * (PartitionedFIRTables::kSpectrum + 1)),
      isa_(qv::best_isa()) {
  // Thrown before the raw allocations, since the destructor does not run for an object whose
  // constructor throws.
  if (N <= 0 || N % kBlock != 0) throw std::invalid_argument("PartitionedFIR: taps must be a positive multiple of 16");
  coefficients_ = qv::alloc_floats16(static_cast<std::size_t>(N));
  tables_ = static_cast<PartitionedFIRTables*>(qv::aligned_bytes(32, sizeof(PartitionedFIRTables)));
  for (int n = 0; n < kWindow; n++) {
    for (int k = 0; k < PartitionedFIRTables::kBins; k++) {
      tables_->forward[n][k] = static_cast<float>(std::cos(angle(k, n)));
      tables_->forward[n][PartitionedFIRTables::kBins + k] = static_cast<float>(-std::sin(angle(k, n)));
    }
  }
  for (int m = 0; m < kBlock; m++) {
    // Only the second half of the inverse is tabulated; in overlap-save the first 16 outputs
    // contain wrapped-around samples and are dropped.
    const int n = kBlock + m;
    for (int k = 0; k < PartitionedFIRTables::kBins; k++) {
      // Bins 1 to 15 also stand for their conjugates in the upper half, hence 2/32, while bin 0
      // occurs once and gets 1/32.
      const double weight = (k == 0 ? 1.0 : 2.0) / kWindow;
      tables_->inverse[k][m] = static_cast<float>(weight * std::cos(angle(k, n)));
      tables_->inverse[PartitionedFIRTables::kBins + k][m] =
          k == 0 ? 0.0f : static_cast<float>(-weight * std::sin(angle(k, n)));
    }
    // The Nyquist cosine alternates in sign, so n = 17 gives -1/32.
    tables_->inverse[PartitionedFIRTables::kSpectrum][m] = (n & 1) != 0 ? -1.0f / kWindow : 1.0f / kWindow;
  }
  window_ = qv::alloc_floats16(kWindow);
  // Twice P entries hold the mirrored copy, which makes the last P spectra contiguous: with P = 4
  // and pos = 1, entries 2 to 5 run from oldest to newest.
  ring_ = qv::alloc_floats16(2 * static_cast<std::size_t>(partitions_) * PartitionedFIRTables::kSpectrum);
  ringNyquist_ = qv::alloc_floats16(2 * static_cast<std::size_t>(partitions_));
  coefficients_[0] = 1.0f;
  publish();
}

PartitionedFIR::~PartitionedFIR() {
  std::free(coefficients_);
  std::free(tables_);
  std::free(window_);
  std::free(ring_);
  std::free(ringNyquist_);
}

void PartitionedFIR::load(const float* taps) {
  std::memcpy(coefficients_, taps, sizeof(float) * static_cast<std::size_t>(taps_));
  publish();
}

void PartitionedFIR::load_blend(const float* taps, float blend) {
  for (int i = 0; i < taps_; i++) coefficients_[i] = blend * taps[i];
  // The dry share goes on the newest sample's tap: blend 0.25 gives h[0] = 0.25 * taps[0] + 0.75,
  // and blend 0 gives a unit impulse.
  coefficients_[0] += 1.0f - blend;
  publish();
}

void PartitionedFIR::publish() {
  // One turn of sines and cosines is computed up front, so the loops below only look them up by (k
  // * n) % 32.
  double c[kWindow], sn[kWindow];
  for (int i = 0; i < kWindow; i++) {
    c[i] = std::cos(angle(1, i));
    sn[i] = std::sin(angle(1, i));
  }
  float* s = spectra_.edit();
  float* nyquist = s + static_cast<std::size_t>(partitions_) * PartitionedFIRTables::kSpectrum;
  for (int p = 0; p < partitions_; p++) {
    const float* h = coefficients_ + p * kBlock;
    // Partitions are stored in reverse to match the ring's oldest-to-newest order, so partition 0,
    // which applies to the newest input, comes last.
    const int q = partitions_ - 1 - p;
    float* spectrum = s + static_cast<std::size_t>(q) * PartitionedFIRTables::kSpectrum;
    for (int k = 0; k < PartitionedFIRTables::kBins; k++) {
      double re = 0.0, im = 0.0;
      // The sum stops at 16 because the other half of the 32-point input is zero padding.
      for (int n = 0; n < kBlock; n++) {
        re += h[n] * c[(k * n) % kWindow];
        im -= h[n] * sn[(k * n) % kWindow];
      }
      spectrum[k] = static_cast<float>(re);
      spectrum[PartitionedFIRTables::kBins + k] = static_cast<float>(im);
    }
    double ny = 0.0;
    for (int n = 0; n < kBlock; n++) ny += (n & 1) != 0 ? -h[n] : h[n];
    nyquist[q] = static_cast<float>(ny);
  }
  // Comes after the last partition is written, so the new response is handed over whole.
  spectra_.publish();
}

// Clears the signal history but keeps the coefficients and published spectra, so the same response
// continues from silence.
void PartitionedFIR::resetStatus() {
  std::memset(window_, 0, sizeof(float) * kWindow);
  std::memset(ring_, 0, sizeof(float) * 2 * static_cast<std::size_t>(partitions_) * PartitionedFIRTables::kSpectrum);
  std::memset(ringNyquist_, 0, sizeof(float) * 2 * static_cast<std::size_t>(partitions_));
  pos_ = 0;
}

void PartitionedFIR::exec(const float* in, float* out) {
  std::memcpy(window_, window_ + kBlock, sizeof(float) * kBlock);
  // The input is copied before the kernel writes out, which is what allows in and out to be the
  // same buffer.
  std::memcpy(window_ + kBlock, in, sizeof(float) * kBlock);
  const float* s = spectra_.read();
  const float* nyquist = s + static_cast<std::size_t>(partitions_) * PartitionedFIRTables::kSpectrum;
  switch (isa_) {
#if defined(__x86_64__)
    case qv::Isa::kSse2:
      pfir_cycle_sse2(*tables_, window_, ring_, ringNyquist_, pos_, partitions_, s, nyquist, out);
      break;
    case qv::Isa::kAvx2Fma:
      pfir_cycle_avx2(*tables_, window_, ring_, ringNyquist_, pos_, partitions_, s, nyquist, out);
      break;
#endif
#if defined(__aarch64__)
    case qv::Isa::kNeon:
      pfir_cycle_neon(*tables_, window_, ring_, ringNyquist_, pos_, partitions_, s, nyquist, out);
      break;
#endif
    // Any variant without a case in this build runs the plain kernel.
    default:
      pfir_cycle_plain(*tables_, window_, ring_, ringNyquist_, pos_, partitions_, s, nyquist, out);
      break;
  }
  // Advances after the kernel has written its spectrum at pos_, and wraps at P because the kernel
  // fills the mirrored entry itself.
  pos_ = pos_ + 1 == partitions_ ? 0 : pos_ + 1;
}

// Long convolution (the cabinet's 2048-sample responses) by uniformly partitioned overlap-save with partitions of
// one cycle: each cycle's 16 new samples and the 16 before them go through a 32-point transform, the spectra of
// the last P cycles are multiplied with the P partitions' spectra and summed, and one inverse transform gives the
// cycle's 16 outputs. A partition of 16 samples is the cycle itself, so the output is that of the direct form
// (to float rounding) with no added latency, for about a quarter of the multiply-adds of QuadFIR.
//
// Threads: the load forms on the compile thread (they transform and publish the whole response at once); exec and
// resetStatus on the audio thread (resetStatus also on the compile thread while the block is out of the grid).
// Owner: the effect that allocates it; never freed by the system.
#pragma once

#include "audio/AlignedNew.h"
#include "audio/PublishedFloats.h"
#include "audio/VectorUnits.h"

// The 32-point transforms and the bins of one spectrum: bins 0 .. 15 as 16 real parts then 16 imaginary parts,
// the real Nyquist bin kept apart.
struct PartitionedFIRTables {
  static constexpr int kBlock = 16;
  static constexpr int kBins = 16;
  static constexpr int kSpectrum = 2 * kBins;
  // forward[n] = the spectrum of a unit sample at n of the 32-sample window.
  alignas(32) float forward[2 * kBlock][kSpectrum];
  // inverse[j] = the last 16 samples of the inverse transform of spectrum entry j (j = 32: the Nyquist bin).
  alignas(32) float inverse[kSpectrum + 1][kBlock];
};

// One cycle of the convolution: window = the last 32 input samples; ring = 2 P spectra (mirrored: entry i and
// i + P hold the same) and ringNyquist its Nyquist bins, the newest written at pos and pos + P by this call;
// spectra and nyquist = the P partitions' spectra, last partition first. out = 16 samples.
void pfir_cycle_plain(const PartitionedFIRTables& t, const float* window, float* ring, float* ringNyquist, int pos,
                      int partitions, const float* spectra, const float* nyquist, float* out);
#if defined(__x86_64__)
void pfir_cycle_sse2(const PartitionedFIRTables& t, const float* window, float* ring, float* ringNyquist, int pos,
                     int partitions, const float* spectra, const float* nyquist, float* out);
void pfir_cycle_avx2(const PartitionedFIRTables& t, const float* window, float* ring, float* ringNyquist, int pos,
                     int partitions, const float* spectra, const float* nyquist, float* out);
#endif
#if defined(__aarch64__)
void pfir_cycle_neon(const PartitionedFIRTables& t, const float* window, float* ring, float* ringNyquist, int pos,
                     int partitions, const float* spectra, const float* nyquist, float* out);
#endif

class PartitionedFIR {
 public:
  QV_CLASS_ALLOCATOR(PartitionedFIR)

  static constexpr int kBlock = PartitionedFIRTables::kBlock;

  // N taps, a positive multiple of 16 (anything else throws std::invalid_argument). Starts as a unit impulse.
  explicit PartitionedFIR(int N);
  ~PartitionedFIR();
  PartitionedFIR(const PartitionedFIR&) = delete;
  PartitionedFIR& operator=(const PartitionedFIR&) = delete;

  // Compile thread. taps holds N coefficients; h[0] applies to the newest sample.
  void load(const float* taps);
  // h[i] = blend taps[i], plus 1 - blend on h[0]: the response mixed with the dry signal.
  void load_blend(const float* taps, float blend);

  // Audio thread.
  void resetStatus();
  // One cycle of 16 samples; in and out distinct or equal.
  void exec(const float* in, float* out);

  int taps() const { return taps_; }
  // Compile thread: the response last loaded.
  const float* coefficients() const { return coefficients_; }

  // The variant the kernel runs (best_isa() unless a test or benchmark chose another this processor runs).
  qv::Isa isa() const { return isa_; }
  void setIsa(qv::Isa isa) { isa_ = isa; }

 private:
  // Compile thread: transforms coefficients_ into the published spectra.
  void publish();

  int taps_;
  int partitions_;
  float* coefficients_;
  qv::PublishedFloats spectra_;  // P spectra (last partition first), then their P Nyquist bins
  PartitionedFIRTables* tables_;
  float* window_;       // 32 samples: the previous cycle's input, then this cycle's
  float* ring_;         // 2 P spectra
  float* ringNyquist_;  // 2 P
  int pos_ = 0;
  qv::Isa isa_;
};

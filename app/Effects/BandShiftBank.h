// The harmonizer's 96 bands side by side: their band-pass filters and the same trackers and two-voice
// resynthesis as BandShift<2>, with each band's state in its own lane of the processor's vectors instead of one
// object per band. BandShift<2> stays the plain form that the bank is tested against; the bank gives the same
// output to float rounding (its voices sum the bands in another order, and its filter variants fuse
// multiply-adds).
//
// Threads: setPitchShift on the compile thread (publishes the settings of every band as a whole); exec and
// filter on the audio thread; resetStatus on the compile thread while the harmonizer is out of the grid.
// Owner: the harmonizer.
#pragma once

#include "audio/AlignedNew.h"
#include "audio/PublishedRecord.h"
#include "audio/VectorUnits.h"

constexpr int kBankBands = 96;
constexpr int kBankVoices = 2;

// Band samples of one cycle, sample-major: x[n][band].
using BankSamples = float[16][kBankBands];

// One band-pass stage of every band (transposed direct form II), coefficients and state per band.
struct BankFilterStage {
  alignas(32) float b0[kBankBands];
  alignas(32) float b1[kBankBands];
  alignas(32) float b2[kBankBands];
  alignas(32) float a1[kBankBands];
  alignas(32) float a2[kBankBands];
  alignas(32) float s1[kBankBands];
  alignas(32) float s2[kBankBands];
};

struct BankSettings {
  alignas(32) float w[kBankBands];
  alignas(32) float oneMinusW[kBankBands];
  alignas(32) float sensitivity[kBankVoices][kBankBands];
  alignas(32) float amplitudeCoefficient[kBankVoices][kBankBands];
  alignas(32) float frequencyCoefficient[kBankVoices][kBankBands];
  alignas(32) float ratio[kBankVoices][kBankBands];
};

struct BankState {
  alignas(32) float previous[kBankBands];
  alignas(32) float since[kBankBands];
  alignas(32) float magnitude[kBankBands];
  alignas(32) float amplitude[kBankBands];
  alignas(32) float frequency[kBankBands];
  alignas(32) float period[kBankBands];
  alignas(32) float jitter[kBankBands];
  alignas(32) float gain[kBankVoices][kBankBands];
  alignas(32) float smoothed[kBankVoices][kBankBands];
  alignas(32) float level[kBankVoices][kBankBands];
  alignas(32) float phase[kBankVoices][kBankBands];
  alignas(32) float pull[kBankVoices][kBankBands];
};

// The variants of the two kernels (declared here for the tests and the benchmarks; the bank picks one).
// bank_filter: runs `count` cascaded stages over x in place. bank_track: adds each voice of every band into
// out[voice], tracking from x, and sets each band's pull towards the band below for the next cycle. sinePairs holds the
// sine table's entries i and i + 1 side by side for i = 0 .. 1023 (one load, or one gathered element, per pair).
// bank_transpose: x[n][b] = rows[b][n].
void bank_transpose_plain(const float* const* rows, BankSamples& x);
void bank_filter_plain(BankFilterStage* stages, int count, BankSamples& x);
void bank_track_plain(const BankSettings& s, BankState& st, const BankSamples& x, const float* sinePairs,
                      float (*out)[16]);
#if defined(__x86_64__)
void bank_transpose_avx2(const float* const* rows, BankSamples& x);
void bank_filter_sse2(BankFilterStage* stages, int count, BankSamples& x);
void bank_track_sse2(const BankSettings& s, BankState& st, const BankSamples& x, const float* sinePairs,
                     float (*out)[16]);
void bank_filter_avx2(BankFilterStage* stages, int count, BankSamples& x);
void bank_track_avx2(const BankSettings& s, BankState& st, const BankSamples& x, const float* sinePairs,
                     float (*out)[16]);
#endif
#if defined(__aarch64__)
void bank_filter_neon(BankFilterStage* stages, int count, BankSamples& x);
void bank_track_neon(const BankSettings& s, BankState& st, const BankSamples& x, const float* sinePairs,
                     float (*out)[16]);
#endif

class BandShiftBank {
 public:
  QV_CLASS_ALLOCATOR(BandShiftBank)

  // Start-up: one band per centre frequency (kBankBands of them), bandwidth as BandShift's.
  BandShiftBank(const float* centres, float bandwidth);

  // Compile thread: the voices' shifts in semitones and the tracking sensitivity k, for every band.
  void setPitchShift(const float* semitones, float k);
  void resetStatus();

  // Audio thread: x[n][b] = rows[b][n] (each band's 16 samples of the cycle, side by side per sample).
  void transpose(const float* const* rows, BankSamples& x) const;
  // Audio thread: filters x in place through the stages with the bank's variant.
  void filter(BankFilterStage* stages, int count, BankSamples& x) const;
  // Audio thread: adds voice v of every band into out[v], as BandShift<2>::exec band after band would.
  void exec(const BankSamples& x, float (*out)[16]);

  // The variant the kernels run (best_isa() unless a test or benchmark chose another this processor runs).
  qv::Isa isa() const { return isa_; }
  void setIsa(qv::Isa isa) { isa_ = isa; }

  float frequency(int band) const { return state_.frequency[band]; }

 private:
  qv::PublishedRecord<BankSettings> settings_;
  BankState state_;
  alignas(32) float sinePairs_[2 * 1024];
  float centres_[kBankBands];
  float bandwidth_;
  qv::Isa isa_;
};

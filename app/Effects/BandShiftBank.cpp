/*
 * Runs the band filters, trackers and voices through kernels matched to the processor, and holds
 * what those kernels need between cycles. A cycle's samples go through transpose into x[n][band]
 * order, may be filtered in place, and are then tracked by exec, which adds the voices to out.
 * Filter memory sits in the caller's stages, while the tracking memory is state_, which exec moves
 * on by 16 samples per call. setPitchShift fills a whole settings record and publishes it, and
 * exec picks it up at the start of a cycle.
 */
#include "app/Effects/BandShiftBank.h"

#include <algorithm>
#include <cstring>

#include "app/Effects/BandShift.h"
#include "app/Effects/BandShiftKernels.h"
#include "audio/NumericLib.h"

void bank_transpose_plain(const float* const* rows, BankSamples& x) {
  for (int b = 0; b < kBankBands; b++)
    for (int n = 0; n < 16; n++) x[n][b] = rows[b][n];
}

void bank_filter_plain(BankFilterStage* stages, int count, BankSamples& x) {
  bank_filter_lanes<PlainLanes>(stages, count, x);
}

void bank_track_plain(const BankSettings& s, BankState& st, const BankSamples& x, const float* sinePairs,
                      float (*out)[16]) {
  bank_track_lanes<PlainLanes>(s, st, x, sinePairs, out);
}

#if defined(__x86_64__)
void bank_filter_sse2(BankFilterStage* stages, int count, BankSamples& x) {
  bank_filter_lanes<Sse2Lanes>(stages, count, x);
}

void bank_track_sse2(const BankSettings& s, BankState& st, const BankSamples& x, const float* sinePairs,
                     float (*out)[16]) {
  bank_track_lanes<Sse2Lanes>(s, st, x, sinePairs, out);
}
#endif

#if defined(__aarch64__)
void bank_filter_neon(BankFilterStage* stages, int count, BankSamples& x) {
  bank_filter_lanes<NeonLanes>(stages, count, x);
}

void bank_track_neon(const BankSettings& s, BankState& st, const BankSamples& x, const float* sinePairs,
                     float (*out)[16]) {
  bank_track_lanes<NeonLanes>(s, st, x, sinePairs, out);
}
#endif

// The order matters: the sine table must exist before its pairs are copied, and both resetStatus
// and setPitchShift read centres_.
BandShiftBank::BandShiftBank(const float* centres, float bandwidth) : bandwidth_(bandwidth), isa_(qv::best_isa()) {
  fast_sin_init();
  for (int i = 0; i < 1024; i++) {
    sinePairs_[2 * i] = fast_sin1024_lut[i];
    // The last pair reads entry 1024, so the table needs one entry beyond its 1024 steps.
    sinePairs_[2 * i + 1] = fast_sin1024_lut[i + 1];
  }
  std::memcpy(centres_, centres, sizeof centres_);
  resetStatus();
  const float zero[kBankVoices] = {};
  setPitchShift(zero, 0.67f);
}

void BandShiftBank::setPitchShift(const float* semitones, float k) {
  BankSettings& s = settings_.edit();
  for (int b = 0; b < kBankBands; b++) {
    // The stride kBankBands makes design write voice v at [v][b], because each voice's row is 96
    // floats long.
    BandShift<kBankVoices>::design(centres_[b], bandwidth_, semitones, k, s.w[b], s.oneMinusW[b], &s.sensitivity[0][b],
                                   &s.amplitudeCoefficient[0][b], &s.frequencyCoefficient[0][b], &s.ratio[0][b],
                                   kBankBands);
  }
  settings_.publish();
}

void BandShiftBank::resetStatus() {
  // With previous at zero the first sample cannot count as an upward crossing, which needs a
  // negative sample before it. Until one comes, the tracker reports the band's centre.
  std::memset(&state_, 0, sizeof state_);
  for (int b = 0; b < kBankBands; b++) {
    state_.frequency[b] = centres_[b];
    state_.since[b] = 1.0f;
    for (int v = 0; v < kBankVoices; v++) {
      state_.gain[v][b] = 1.0f;
      state_.smoothed[v][b] = centres_[b];
    }
  }
}

void BandShiftBank::transpose(const float* const* rows, BankSamples& x) const {
#if defined(__x86_64__)
  if (isa_ == qv::Isa::kAvx2Fma) return bank_transpose_avx2(rows, x);
#endif
  // Only AVX2 has its own transpose; the other variants share the plain loop.
  bank_transpose_plain(rows, x);
}

void BandShiftBank::filter(BankFilterStage* stages, int count, BankSamples& x) const {
  switch (isa_) {
#if defined(__x86_64__)
    case qv::Isa::kSse2:
      return bank_filter_sse2(stages, count, x);
    case qv::Isa::kAvx2Fma:
      return bank_filter_avx2(stages, count, x);
#endif
#if defined(__aarch64__)
    case qv::Isa::kNeon:
      return bank_filter_neon(stages, count, x);
#endif
    // Also takes any variant that has no case in this build.
    default:
      return bank_filter_plain(stages, count, x);
  }
}

void BandShiftBank::exec(const BankSamples& x, float (*out)[16]) {
  // Read once, so all 16 samples use the same settings.
  const BankSettings& s = settings_.read();
  switch (isa_) {
#if defined(__x86_64__)
    case qv::Isa::kSse2:
      bank_track_sse2(s, state_, x, sinePairs_, out);
      break;
    case qv::Isa::kAvx2Fma:
      bank_track_avx2(s, state_, x, sinePairs_, out);
      break;
#endif
#if defined(__aarch64__)
    case qv::Isa::kNeon:
      bank_track_neon(s, state_, x, sinePairs_, out);
      break;
#endif
    default:
      bank_track_plain(s, state_, x, sinePairs_, out);
      break;
  }
}

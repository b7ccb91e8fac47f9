// Constants and small formulas shared by the effects. The sampling rate is fixed at 48 kHz and is a constant of
// every formula; nothing here is read at run time.
//
// Threads: pure functions; the effects evaluate them in compile() on the compile thread.
#pragma once

#include <cmath>

#include "audio/VectorUnits.h"
#include "zuro/driver/AudioCycle.h"

namespace fx {

inline constexpr float kSampleRate = static_cast<float>(AudioCycle::kSampleRate);
inline constexpr double kSampleRateD = AudioCycle::kSampleRate;
// Hz to an LFO phase increment per sample (phase 0..1).
inline constexpr float kPhasePerHz = 2.0833333e-5f;
// Hz to radians per sample.
inline constexpr float kRadPerHz = 1.308997e-4f;
inline constexpr double kRadPerHzD = 0.0001308996938995747;
// Prewarping: K = tan(kPiOverFs f).
inline constexpr double kPiOverFs = 6.544984694978735e-05;
// Bilinear transform s = 2 Fs (1 - z^-1) / (1 + z^-1), and its square and 4 Fs for second-order prototypes.
inline constexpr float kTwoFs = 96000.0f;
inline constexpr double kTwoFsSquared = 9.216e9;
inline constexpr double kFourFs = 1.92e5;
// ln 10: e^(x ln 10) = 10^x, the decade of the level and boost curves.
inline constexpr float kLn10 = 2.3025851f;

// Smoothing coefficient of y = a y + (1 - a) x with a 10 % to 90 % rise time of tMs milliseconds (ln 9 / 48 per
// millisecond at 48 samples per millisecond).
inline float one_pole_coefficient(float tMs) {
  return std::exp(-0.04577551f / tMs);
}

// a * b + c, fused where the processor has the instruction.
using qv::madd;

// Decibels to a linear gain.
inline float db_to_gain(float dB) {
  return std::exp(dB * 0.115129255f);
}

}  // namespace fx

// Conversions between the engine's float samples and the signed 32-bit words of a codec.
//
// Every codec of the unit and of the host converts through these, on the audio thread: plain arithmetic, no
// allocation. The compiler vectorises the 16-sample loops (4 samples at a time).
#pragma once

#include <cstdint>

#include "zuro/driver/AudioCycle.h"

inline constexpr float kCodecFullScale = 2147483648.0f;  // 2^31: the word of a sample of 1.0
// Largest magnitude a sample is sent with: 2^31 - 1024, kept below full scale so that adding the transmit
// offset of the PCM port cannot wrap a word round to the other end.
inline constexpr float kCodecClampLimit = 2147482624.0f;

// sample x scale, clamped to +-kCodecClampLimit and converted toward zero. NaN gives 0: a NaN passes any
// min/max clamp, and converting it to an integer is undefined (x86 gives the most negative word, a
// full-scale click).
inline int32_t codec_word_from_sample(float sample, float scale) {
  float x = sample * scale;
  x = x == x ? x : 0.0f;
  x = x < -kCodecClampLimit ? -kCodecClampLimit : x;
  x = x > kCodecClampLimit ? kCodecClampLimit : x;
  return static_cast<int32_t>(x);
}

inline float codec_sample_from_word(int32_t word, float scale) {
  return static_cast<float>(word) * scale;
}

// The cycle as 32 words interleaved left, right, left, right ..., each sample times gain x 2^31.
inline void codec_words_from_cycle(const AudioCycle& cycle, float gain, int32_t words[32]) {
  const float scale = gain * kCodecFullScale;
  for (int j = 0; j < AudioCycle::kFrames; j++) {
    words[2 * j] = codec_word_from_sample(cycle.samples[0][j], scale);
    words[2 * j + 1] = codec_word_from_sample(cycle.samples[1][j], scale);
  }
}

// 32 interleaved words into the cycle, each word times gain / 2^31.
inline void codec_cycle_from_words(const int32_t words[32], float gain, AudioCycle& cycle) {
  const float scale = gain * (1.0f / kCodecFullScale);
  for (int j = 0; j < AudioCycle::kFrames; j++) {
    cycle.samples[0][j] = codec_sample_from_word(words[2 * j], scale);
    cycle.samples[1][j] = codec_sample_from_word(words[2 * j + 1], scale);
  }
}

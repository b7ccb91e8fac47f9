// Sample <-> word conversions of the codecs, against hand-computed words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "zuro/driver/CodecWords.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct ToWord {
  float sample;
  float gain;
  int32_t word;
};

TEST(CodecWords, SamplesToWords) {
  // Exact comparison works at the clamp because 2147482624 is a multiple of 128, the spacing of
  // floats just below 2^31.
  const ToWord cases[] = {
      {0.0f, 1.0f, 0},
      {-0.0f, 1.0f, 0},
      {1.0f, 1.0f, 2147482624},  // clamped 1024 below 2^31
      {-1.0f, 1.0f, -2147482624},
      {0.5f, 1.0f, 1073741824},
      {-0.5f, 1.0f, -1073741824},
      {0.25f, 2.0f, 1073741824},  // gain scales before the clamp
      {1.0f, 0.5f, 1073741824},
      {8.0f, 1.0f, 2147482624},
      {-8.0f, 1.0f, -2147482624},
      {1e-10f, 1.0f, 0},    // 0.21 toward zero
      {-3e-10f, 1.0f, 0},   // -0.64 toward zero, not down to -1
      {-7e-10f, 1.0f, -1},  // -1.50 toward zero
      {kNaN, 1.0f, 0},
      {-kNaN, 1.0f, 0},
      {kInf, 1.0f, 2147482624},
      {-kInf, 1.0f, -2147482624},
      {1.0f, kInf, 2147482624},
      {0.0f, kInf, 0},  // 0 x inf is NaN: silence, not a click
      {std::numeric_limits<float>::max(), 4.0f, 2147482624},
  };
  for (const auto& c : cases) {
    // The function takes gain and full scale as one factor. For 0.25 at gain 2 that is 0.25 x 2^32
    // = 1073741824; the largest float at gain 4 overflows to infinity and still ends at the clamp.
    EXPECT_EQ(codec_word_from_sample(c.sample, c.gain * kCodecFullScale), c.word)
        << "sample " << c.sample << " gain " << c.gain;
  }
}

TEST(CodecWords, WordsToSamples) {
  struct Case {
    // Unsigned, so that patterns with the top bit set can be written in hex without a narrowing
    // error.
    uint32_t word;
    float gain;
    float sample;
  };
  // Word 0x100 is 2^8, and 2^8 / 2^31 gives 2^-23; 0x20000000 is 0.25, doubled by its gain to 0.5.
  const Case cases[] = {
      {0x00000000u, 1.0f, 0.0f},     {0x40000000u, 1.0f, 0.5f},      {0xc0000000u, 1.0f, -0.5f},
      {0x80000000u, 1.0f, -1.0f},    {0x7fffffffu, 1.0f, 1.0f},  // rounds to 1.0 in single precision
      {0x00000100u, 1.0f, 0x1p-23f}, {0xffffff00u, 1.0f, -0x1p-23f}, {0x20000000u, 2.0f, 0.5f},
      {0x40000000u, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codec_sample_from_word(static_cast<int32_t>(c.word), c.gain / kCodecFullScale), c.sample)
        << std::hex << c.word;
  }
}

TEST(CodecWords, CycleInterleavesLeftThenRight) {
  AudioCycle cycle{};
  for (int j = 0; j < 16; j++) {
    // The channels differ in sign and slope, so swapped channels or a shifted index would show.
    // The largest magnitude is 15/32, well inside the clamp.
    cycle.samples[0][j] = static_cast<float>(j) / 64.0f;
    cycle.samples[1][j] = -static_cast<float>(j) / 32.0f;
  }
  cycle.samples[1][5] = kNaN;
  int32_t words[32];
  // Here the gain is passed plain, without the full-scale factor that the single-word functions
  // expect from their caller.
  codec_words_from_cycle(cycle, 1.0f, words);
  for (int j = 0; j < 16; j++) {
    EXPECT_EQ(words[2 * j], j * (1 << 25)) << j;  // j/64 x 2^31
    // For j = 3 the right word is -3 x 2^26 = -201326592. The NaN at j = 5 lands in words[11] as
    // 0.
    EXPECT_EQ(words[2 * j + 1], j == 5 ? 0 : -j * (1 << 26)) << j;
  }

  AudioCycle back{};
  codec_cycle_from_words(words, 1.0f, back);
  for (int j = 0; j < 16; j++) {
    EXPECT_EQ(back.samples[0][j], cycle.samples[0][j]);
    // The NaN does not survive the round trip: its word was 0, so it returns as silence.
    EXPECT_EQ(back.samples[1][j], j == 5 ? 0.0f : cycle.samples[1][j]);
  }
}

}  // namespace

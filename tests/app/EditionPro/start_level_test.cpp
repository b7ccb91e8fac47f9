// The first second after the engine starts, on the PRO edition as a fresh unit builds it: the output never
// rises above the level the compiled chain settles at, whether or not cycles run before the compile thread's
// first pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/PlenxPro.h"
#include "audio/AudioProcessor.h"
#include "tests/app/EditionHarness.h"
#include "zuro/driver/Codec.h"

namespace {

// A codec that only takes what the engine writes; the test puts each input cycle into Codec::data itself.
class SinkCodec : public CodecInterface {
 public:
  SinkCodec() : CodecInterface("SinkCodec") {}
  bool initialize() override { return true; }
  bool audioWrite(float) override { return true; }
  void setInputGain(int, int) override {}
};

// A 0.5 sine at 220 Hz plus uniform noise of 0.05, the same on both channels.
class Guitar {
 public:
  AudioCycle next() {
    AudioCycle c;
    for (int j = 0; j < 16; j++) {
      state_ = state_ * 1664525u + 1013904223u;
      float noise = (static_cast<float>(state_ >> 8) / 8388608.0f - 1.0f) * 0.05f;
      float v = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(n_++) / 48000.0)) + noise;
      c.samples[0][j] = v;
      c.samples[1][j] = v;
    }
    return c;
  }

 private:
  uint32_t state_ = 12345;
  int64_t n_ = 0;
};

float peak(const AudioCycle& c) {
  float p = 0.0f;
  for (int ch = 0; ch < 2; ch++) {
    for (float v : c.samples[ch]) p = std::max(p, std::fabs(v));
  }
  return p;
}

constexpr int kCyclesPerSecond = 3000;
constexpr int kCyclesPerCompilePass = 30;  // the compile thread looks every 10 ms

using StartLevel = edtest::EditionTest<PlenxPro>;

TEST_F(StartLevel, FirstSecondStaysWithinTheSteadyLevel) {
  SinkCodec codec;
  // The registry keeps the driver: it leaves with the test, whatever check stops it.
  struct Unregister {
    ~Unregister() { Codec::clear(); }
  } unregister;
  Codec::addInterface(&codec);
  Codec::search();
  ASSERT_EQ(Codec::getActiveCodec(), &codec);

  // As audioInitialize leaves the engine when it starts the threads.
  AudioProcessor::prepareStart();
  // The compile thread's first pass may come late (the audio thread found its codec first and the pass itself
  // takes time): cycles run on the uncompiled chain meanwhile.
  const int kFirstPass = 40;
  Guitar guitar;
  float first_second = 0.0f;
  float steady = 0.0f;
  int worst_cycle = -1;
  for (int k = 0; k < 3 * kCyclesPerSecond; k++) {
    if (k >= kFirstPass && (k - kFirstPass) % kCyclesPerCompilePass == 0) {
      AudioProcessor::compileStep();
      edtest::run_actions();
    }
    Codec::data = guitar.next();
    AudioProcessor::processCycle();
    float p = peak(Codec::data);
    ASSERT_TRUE(std::isfinite(p)) << k;
    if (k < kCyclesPerSecond) {
      if (p > first_second) worst_cycle = k;
      first_second = std::max(first_second, p);
    } else if (k >= 2 * kCyclesPerSecond) {
      steady = std::max(steady, p);
    }
  }
  EXPECT_EQ(AudioProcessor::compiler_status.load(), RUNNING);
  ASSERT_GT(steady, 0.01f);  // the chain does sound
  EXPECT_LE(first_second, steady * 1.05f) << "loudest cycle of the first second: " << worst_cycle;
}

}  // namespace

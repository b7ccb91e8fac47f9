// Tuner: notes E2 to E6 played with harmonics and noise, the reference pitch, silence, the octave jump that the
// cents fold smooths across, the muted ring while on and the untouched cycle while off, and no allocation on
// either thread's pass.
#include "app/Effects/Tuner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/app/Effects/EffectsHarness.h"
#include "tests/app/Effects/fx2_support.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

static_assert(Tuner::newAlignment() >= alignof(Tuner) && Tuner::newAlignment() >= 16);

// A plucked-string-like tone: fundamental, three harmonics and white noise 40 dB below, continued across calls.
class Tone {
 public:
  explicit Tone(double f, double amplitude = 0.3) : f_(f), a_(amplitude), noise_(0.0, 0.01 * amplitude) {}
  void setFrequency(double f) { f_ = f; }
  void fill(AudioCycle& c) {
    for (int j = 0; j < 16; j++) {
      double w = phase_;
      float v = static_cast<float>(
          a_ * (std::sin(w) + 0.5 * std::sin(2 * w + 0.3) + 0.3 * std::sin(3 * w + 1.1) + 0.2 * std::sin(4 * w + 2.0)) /
              2.0 +
          noise_(rng_));
      c.samples[0][j] = v;
      c.samples[1][j] = -v;
      phase_ += 2 * M_PI * f_ / 48000.0;
    }
  }

 private:
  double f_, a_, phase_ = 0;
  std::mt19937 rng_{7};
  std::normal_distribution<double> noise_;
};

class TunerTest : public fxtest::EffectTest {
 protected:
  void SetUp() override {
    EffectTest::SetUp();
    folder = fxtest::keep(new NodeItem(sys, "tuner_set", "Tuner", "", "sfolder"));
    tuner = fxtest::keep(new Tuner(folder, false));
    tuner->resetStatus();
    tuner->getOnOff()->setValue("ON");
    tuner->compile();
  }
  // One compile pass after 10 ms of audio (30 cycles).
  void pass(Tone& tone, int cycles = 30) {
    for (int k = 0; k < cycles; k++) {
      AudioCycle c;
      tone.fill(c);
      tuner->exec(tuner, c.samples);
    }
    tuner->compile();
  }
  float freq() { return tuner->getFreqNode()->getValue(); }
  NodeItem* folder = nullptr;
  Tuner* tuner = nullptr;
};

TEST(TunerFold, FoldsWholeOctavesAndKeepsTheLowEnd) {
  EXPECT_FLOAT_EQ(tuner_fold_cents(1250.0f), 50.0f);
  EXPECT_FLOAT_EQ(tuner_fold_cents(700.0f), -500.0f);
  EXPECT_FLOAT_EQ(tuner_fold_cents(-700.0f), 500.0f);
  EXPECT_FLOAT_EQ(tuner_fold_cents(-1250.0f), -50.0f);
  EXPECT_FLOAT_EQ(tuner_fold_cents(-2000.0f), -800.0f);
  EXPECT_NEAR(getCentsErrorNormalized(440.0f, 220.0f), 0.0f, 0.01f);
}

TEST_F(TunerTest, NotesFromE2ToE6WithHarmonicsAndNoise) {
  for (int octave = 2; octave <= 6; octave++) {
    const double f = 440.0 * std::pow(2.0, (octave - 4) + (-5.0 / 12.0));  // E is five semitones below A
    tuner->resetStatus();
    Tone tone(f);
    pass(tone, 300);
    for (int k = 0; k < 4; k++) pass(tone);
    ASSERT_GT(freq(), 0.0f) << f;
    EXPECT_NEAR(1200.0 * std::log2(freq() / f), 0.0, 2.0) << f;
    EXPECT_EQ(tuner->getNoteIndex(), 4) << f;
    EXPECT_EQ(tuner->getOctave(), octave) << f;
    EXPECT_NEAR(tuner->getCents(), 0.0f, 2.0f) << f;
  }
}

TEST_F(TunerTest, FirstDetectionOnlyPrimesTheSmoother) {
  Tone tone(110.0);
  pass(tone, 300);
  EXPECT_EQ(freq(), 0.0f);
  pass(tone);
  EXPECT_NEAR(freq(), 110.0f, 0.3f);
  EXPECT_EQ(tuner->getNoteIndex(), 9);
  EXPECT_EQ(tuner->getOctave(), 2);
}

TEST_F(TunerTest, ReferencePitchShiftsTheCents) {
  tuner->getRefNode()->setValue("432");
  Tone tone(110.0);
  pass(tone, 300);
  for (int k = 0; k < 6; k++) pass(tone);
  EXPECT_EQ(tuner->getNoteIndex(), 9);
  EXPECT_NEAR(tuner->getCents(), 1200.0 * std::log2(440.0 / 432.0), 1.5);
}

TEST_F(TunerTest, SilenceAndNoiseGiveNoPitch) {
  Tone silence(110.0, 0.0);
  pass(silence, 300);
  pass(silence);
  EXPECT_EQ(freq(), 0.0f);
  EXPECT_EQ(tuner->getLag(), 0.0f);
  EXPECT_EQ(tuner->getNoteIndex(), 0);
  EXPECT_EQ(tuner->getLevelNode()->getValue(), -60.0f);
  // A tone too quiet to count (energy of the newest 2048 samples below the floor).
  Tone quiet(110.0, 2e-5);
  pass(quiet, 300);
  pass(quiet);
  EXPECT_EQ(freq(), 0.0f);
}

TEST_F(TunerTest, OctaveJumpIsSmoothedAcrossBecauseTheFoldHidesIt) {
  Tone tone(110.0);
  pass(tone, 300);
  for (int k = 0; k < 6; k++) pass(tone);
  ASSERT_NEAR(freq(), 110.0f, 0.3f);
  const float lagBefore = tuner->getLag();
  // The tone jumps an octave: the fold reads the jump as about 0 cents, so the smoother blends the two periods
  // instead of clearing the result, and "_freq" passes through values that are neither 110 nor 220 Hz.
  tone.setFrequency(220.0);
  pass(tone, 300);
  const float expected = 48000.0f / (0.19f * (48000.0f / 220.0f) + 0.81f * lagBefore);
  EXPECT_NEAR(freq(), expected, expected * 0.005f);
  EXPECT_GT(freq(), 115.0f);
  EXPECT_LT(freq(), 130.0f);
  for (int k = 0; k < 40; k++) pass(tone);
  EXPECT_NEAR(freq(), 220.0f, 0.6f);
}

TEST_F(TunerTest, MutesTheRingWhileOnAndPassesWhileOff) {
  Tone tone(220.0);
  AudioCycle c;
  tone.fill(c);
  EXPECT_TRUE(tuner->exec(tuner, c.samples));
  for (int j = 0; j < 16; j++) {
    EXPECT_EQ(c.samples[0][j], 0.0f);
    EXPECT_EQ(c.samples[1][j], 0.0f);
  }
  tuner->getOnOff()->setValue("OFF");
  tuner->compile();
  tone.fill(c);
  AudioCycle before = c;
  EXPECT_FALSE(tuner->exec(tuner, c.samples));
  EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0);
}

TEST_F(TunerTest, NeitherPassAllocatesAndLongSilenceStaysClean) {
  Tone tone(196.0);
  pass(tone, 300);
  qvtest::AllocationCounter counter;
  for (int k = 0; k < 10; k++) pass(tone);
  Tone silence(0.0, 0.0);
  for (int k = 0; k < 100; k++) pass(silence, 300);
  EXPECT_EQ(counter.count(), 0);
  EXPECT_FALSE(fx2test::is_bad(tuner->getLevelNode()->getValue()));
  EXPECT_EQ(freq(), 0.0f);
}

}  // namespace

// Harmonizer: each band's tracker on a pure tone, voices at their intervals on their pan sides, the voice 2
// switch, the expression blend, the band layout, clean tails.
#include "app/Effects/Harmonizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/Effects/BandShift.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "tests/app/Effects/fx2_support.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

static_assert(Harmonizer::newAlignment() >= alignof(Harmonizer) && Harmonizer::newAlignment() >= 16);
static_assert(BandShift<2>::newAlignment() >= alignof(BandShift<2>) && BandShift<2>::newAlignment() >= 16);
static_assert(MultiTapDelayNeon::newAlignment() >= alignof(MultiTapDelayNeon));

// Runs whole 16-sample cycles and returns one signal per voice. A remainder shorter than 16
// samples is not processed and stays zero in the output.
std::vector<std::vector<float>> run_band(BandShift<2>& band, const std::vector<float>& in) {
  std::vector<std::vector<float>> out(2, std::vector<float>(in.size()));
  float rows[2][16];
  for (size_t i = 0; i + 16 <= in.size(); i += 16) {
    // Clearing the rows each cycle keeps the previous cycle's samples out of the result, even if
    // exec adds to what it finds there.
    std::memset(rows, 0, sizeof rows);
    BandShift<2>::exec(&band, &in[i], nullptr, rows);
    for (int v = 0; v < 2; v++) std::memcpy(&out[v][i], rows[v], sizeof rows[v]);
  }
  return out;
}

TEST(BandShift, PureToneIsResynthesisedAtItsFrequencyAndMeanLevel) {
  fast_sin_init();
  const float centre = 440.0f;
  BandShift<2> band(centre, 1.030475f);
  const float shifts[2] = {0.0f, 12.0f};
  band.setPitchShift(shifts, 0.3f);
  const std::vector<float> in = fxtest::sine(centre, 0.4f, 48000, 0.3f);
  const auto out = run_band(band, in);
  // Mean absolute value of a sine is 2A/pi; the voice carries 2.128 times that.
  EXPECT_NEAR(fxtest::tone_amplitude(out[0], centre, 24000), 2.128 * 2 * 0.4 / M_PI, 0.01);
  // The first 24000 samples, half a second, are left out so the tracker can settle. The limits of
  // 0.5 Hz at 440 and 1 Hz at 880 are the same relative error.
  EXPECT_NEAR(fx2test::crossing_frequency(out[0], 24000), centre, 0.5);
  EXPECT_NEAR(fx2test::crossing_frequency(out[1], 24000), 2 * centre, 1.0);
}

TEST(BandShift, VoicesAtOrAboveNyquistAreSilentAndSilenceHoldsTheLastPartial) {
  fast_sin_init();
  BandShift<2> band(8000.0f, 1.030475f);
  // 24 semitones multiply 8 kHz by 4, beyond the 24 kHz Nyquist limit at 48 kHz; the unshifted
  // voice stays below it and shows that the band itself is sounding.
  const float shifts[2] = {24.0f, 0.0f};  // 32 kHz and 8 kHz
  band.setPitchShift(shifts, 0.3f);
  std::vector<float> in = fxtest::sine(8000.0f, 0.5f, 24000);
  // Appends 24000 zeros, so the tone stops halfway through the run.
  in.resize(48000, 0.0f);
  const auto out = run_band(band, in);
  double high = 0;
  for (float v : out[0]) high = std::fmax(high, std::fabs(v));
  // The peak covers the whole run, start included, and must be exactly zero: a voice that was
  // merely attenuated would fail.
  EXPECT_EQ(high, 0.0);
  // After the input stops, no crossing arrives: the band keeps sounding its last partial.
  EXPECT_GT(fxtest::tone_amplitude(out[1], 8000.0f, 40000), 0.2);
}

class HarmonizerTest : public fxtest::EffectTest {
 protected:
  void SetUp() override {
    EffectTest::SetUp();
    fx2test::keep(root);
    folder = block("pitch");
    fx = fx2test::keep(new Harmonizer(folder));
    fx->getOnOff()->setValue("ON");
  }
  // The path is relative to the block folder and must name an existing float control, as neither
  // the cast nor the pointer is checked.
  void set(const char* path, float v) { fx2test::child<NodeFloat>(folder, path)->setValue(v); }
  NodeBlock* folder = nullptr;
  Harmonizer* fx = nullptr;
};

TEST_F(HarmonizerTest, BandLayout) {
  // A fatal assertion, because the lines below index up to 95.
  ASSERT_EQ(fx->centres().size(), 96u);
  EXPECT_NEAR(fx->centres()[0], 50.0f, 1e-3);
  EXPECT_NEAR(fx->centres()[95], 15000.0f, 15.0f);
  const std::vector<float> reference = generateConstantQCenters(50.0f, 15000.0f, 96);
  // Comparing ratios applies the same relative limit to every band: 0.005 Hz at 50 Hz, but 1.5 Hz
  // at 15 kHz.
  for (int i = 0; i < 96; i++) EXPECT_NEAR(fx->centres()[i] / reference[i], 1.0, 1e-4) << i;
  EXPECT_TRUE(generateConstantQCenters(1, 2, 0).empty());
  // A single centre has no neighbour to take a spacing from, so the lower limit is returned and
  // the upper one plays no part.
  EXPECT_EQ(generateConstantQCenters(7, 9, 1), std::vector<float>{7});
  // High bands need no alignment delay beyond their own: every delay fits the ring and lies within 10 ms.
  for (int i = 0; i < 96; i++) EXPECT_LE(fx->bandDelay(i), 480u);
}

TEST_F(HarmonizerTest, VoicesSoundAtTheirIntervalsOnTheirSides) {
  set("pitch", 7.0f);
  set("pan", -100.0f);
  fx2test::child<NodeOnOff>(folder, "v2folder\\on_off")->setValue("ON");
  set("v2folder\\pitch", -12.0f);
  set("v2folder\\pan", 100.0f);
  // Control changes reach the processing through compile, so it follows the last setter and
  // precedes the audio.
  fx->compile();
  std::vector<float> l = fxtest::sine(440.0f, 0.3f, 48000), r = l;
  fxtest::run_signal(fx, l, r);
  // Hard panning leaves one voice on each side, which lets zero crossings measure its pitch: 440 *
  // 2^(7/12) is about 659.3 Hz on the left, and an octave down gives 220 Hz on the right.
  EXPECT_NEAR(fx2test::crossing_frequency(l, 24000), 440.0 * std::pow(2.0, 7.0 / 12), 3.0);
  EXPECT_NEAR(fx2test::crossing_frequency(r, 24000), 220.0, 1.5);

  // Voice 2 off: the right side (only voice 2 was panned there) falls silent; voice 1 is unchanged.
  fx2test::child<NodeOnOff>(folder, "v2folder\\on_off")->setValue("OFF");
  fx->compile();
  // The compiled level is zero at once, while the audio check below skips the first 12000 samples
  // to let the sound already under way die out.
  EXPECT_EQ(fx->compiled().wet2, 0.0f);
  std::vector<float> l2 = fxtest::sine(440.0f, 0.3f, 24000), r2 = l2;
  fxtest::run_signal(fx, l2, r2);
  double right = 0;
  for (size_t i = 12000; i < r2.size(); i++) right = std::fmax(right, std::fabs(r2[i]));
  EXPECT_LT(right, 1e-4);
}

TEST_F(HarmonizerTest, ExpressionBlendAndPan) {
  fx2test::child<NodeEnum>(folder, "mode")->setValue("Expression");
  set("min_p", -12.0f);
  set("max_p", 12.0f);
  struct Case {
    float position, shift;
  } cases[] = {{50.0f, 0.0f}, {75.0f, 6.0f}, {0.0f, -12.0f}, {100.0f, 12.0f}, {60.0f, 2.4f}};
  // The shift moves linearly from min_p to max_p with the position: -12 + 24 * 75 / 100 = 6
  // semitones, and position 60 gives 2.4.
  for (const Case& c : cases) {
    set("exc", c.position);
    fx->compile();
    EXPECT_NEAR(fx->compiled().shift1, c.shift, 1e-5) << c.position;
  }
  // Choosing the mode also swaps the visible controls: the fixed pitch is hidden and the
  // expression position shown.
  EXPECT_FALSE(fx2test::child<NodeFloat>(folder, "pitch")->getStyleVisible());
  EXPECT_TRUE(fx2test::child<NodeFloat>(folder, "exc")->getStyleVisible());
  set("pan", -100.0f);
  fx->compile();
  EXPECT_FLOAT_EQ(fx->compiled().pan1L, 1.0f);
  EXPECT_NEAR(fx->compiled().pan1R, 0.0f, 1e-7);
  EXPECT_EQ(fx->compiled().dry, 0.0f) << "dry mix defaults to 0";
}

TEST_F(HarmonizerTest, OffPassesAndTailsStayClean) {
  fx->getOnOff()->setValue("OFF");
  fx->setExtOnOff(false);  // has none: ignored
  fx->compile();
  std::vector<float> l = fxtest::sine(300.0f, 0.5f, 1600), r = l;
  // run_signal overwrites its arguments, so a copy is kept. The comparison is exact: a
  // switched-off block must return the very same samples.
  const std::vector<float> l0 = l;
  fxtest::run_signal(fx, l, r);
  EXPECT_EQ(l, l0);

  // Set before the tail run, because feed_constant_has_bad also counts denormal output as bad. The
  // destructor restores the earlier mode.
  fx2test::FlushToZero ftz;
  fx->getOnOff()->setValue("ON");
  fx->setExtOnOff(false);
  set("pitch", 12.0f);
  fx->compile();
  EXPECT_TRUE(fx->isActive());
  unsigned seed = 17;
  // Counting starts after compile, so only the processing calls have to be free of allocations.
  qvtest::AllocationCounter counter;
  bool bad = fx2test::feed_noise_has_non_finite(fx, 1.0f, 1500, seed);
  // 10000 silent cycles are about 3.3 s of tail after 0.5 s of noise. They run only if the noise
  // gave finite output, since || stops at the first true value.
  bad = bad || fx2test::feed_constant_has_bad(fx, 0.0f, 10000);
  EXPECT_EQ(counter.count(), 0);
  EXPECT_FALSE(bad);
}

}  // namespace

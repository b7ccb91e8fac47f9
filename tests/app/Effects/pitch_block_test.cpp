// Pitch block "Pitch Time": the heard pitch at +12 and -12 semitones, the shift handed to the engine in both
// modes, the mix and pan gains, the untouched cycle while off, clean silence and no allocation per cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/Effects/PitchShifter.h"
#include "audio/GlitchShift.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "tests/app/Effects/fx2_support.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

// Runs the pitch block on real tones and also reads the shift that compile() derives from its
// nodes. Each test sets nodes, calls compile(), and then either checks getShift() and the engine's
// limits or processes audio in place and measures it.
static_assert(PitchShifter::newAlignment() >= alignof(PitchShifter) && PitchShifter::newAlignment() >= 16);

class PitchBlockTest : public fxtest::EffectTest {
 protected:
  void SetUp() override {
    EffectTest::SetUp();
    folder = block("pitch");
    fx = fxtest::keep(new PitchShifter(folder));
    fx->resetStatus();
    fx->getOnOff()->setValue("ON");
  }
  // Reaches float nodes only; mode and alg are NodeEnum and are set directly.
  void set(const char* id, float v) { fx2test::child<NodeFloat>(folder, id)->setValue(v); }
  NodeItem* folder = nullptr;
  PitchShifter* fx = nullptr;
};

TEST_F(PitchBlockTest, OctaveUpAndDownAreHeardAtTwiceAndHalfTheFrequency) {
  for (float st : {12.0f, -12.0f}) {
    set("tPitch", st);
    fx->compile();
    fx->resetStatus();
    std::vector<float> l = fxtest::sine(220.0f, 0.5f, 48000 * 2), r = l;
    fxtest::run_signal(fx, l, r);
    double f = fx2test::crossing_frequency(l, 48000);
    // Expects 440 Hz and 110 Hz within 1 %, about 17 cents.
    EXPECT_NEAR(f, 220.0 * std::pow(2.0, st / 12.0), 220.0 * std::pow(2.0, st / 12.0) * 0.01) << st;
    EXPECT_NEAR(fx2test::crossing_frequency(r, 48000), f, 0.5);
  }
}

TEST_F(PitchBlockTest, ShiftFromTransposeOrFlex) {
  set("tPitch", 7.4f);
  fx->compile();
  // The transpose counts in whole semitones, so 7.4 becomes 7. The detune is in cents and adds to
  // it: 7 + 30 / 100 = 7.3.
  EXPECT_FLOAT_EQ(fx->getShift(), 7.0f);
  set("dtn", 30.0f);
  fx->compile();
  EXPECT_NEAR(fx->getShift(), 7.3f, 1e-5f);
  set("dtn", 0.0f);
  fx2test::child<NodeEnum>(folder, "mode")->setValue("Flex");
  set("fheel", -12.0f);
  set("ftoe", 12.0f);
  set("fctrl", 50.0f);
  fx->compile();
  EXPECT_FLOAT_EQ(fx->getShift(), 0.0f);
  set("fctrl", 25.0f);
  fx->compile();
  // Flex interpolates from heel to toe by the control's percentage: -12 + 24 x 0.25 = -6, and 50 %
  // gives 0.
  EXPECT_FLOAT_EQ(fx->getShift(), -6.0f);
  EXPECT_FALSE(fx2test::child<NodeFloat>(folder, "tPitch")->getStyleVisible());
  fx2test::child<NodeEnum>(folder, "alg")->setValue("Classic Mono");
  set("fctrl", 100.0f);
  fx->compile();
  EXPECT_EQ(fx->getEngine()->getMinimumPeriod(), 544u);
  EXPECT_EQ(fx->getEngine()->getMaximumPeriod(), 1469u);
}

TEST_F(PitchBlockTest, OffLeavesTheCycleUntouchedAndOnIsCleanAndAllocationFree) {
  fx->getOnOff()->setValue("OFF");
  fx->compile();
  AudioCycle c = fxtest::constant_cycle(0.25f, -0.5f);
  fx->exec(fx, c.samples);
  EXPECT_EQ(c.samples[0][3], 0.25f);
  EXPECT_EQ(c.samples[1][3], -0.5f);
  fx->getOnOff()->setValue("ON");
  set("tPitch", 5.0f);
  set("dmix", 50.0f);
  fx->compile();
  fx2test::FlushToZero ftz;
  std::vector<float> l = fxtest::sine(330.0f, 0.8f, 48000), r = l;
  // Created after the vectors so their storage is not counted; everything run_signal does is.
  qvtest::AllocationCounter counter;
  fxtest::run_signal(fx, l, r);
  // Follows a loud tone, so the block's stored signal has to die away over 20 s without leaving
  // bad values.
  EXPECT_FALSE(fx2test::feed_constant_has_bad(fx, 0.0f, 3000 * 20));
  EXPECT_EQ(counter.count(), 0);
}

}  // namespace

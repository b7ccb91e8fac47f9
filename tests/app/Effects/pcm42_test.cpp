// Delay model: the delay target and clock per range and memory, the mix law, the echo heard at the set time, the
// loop captured only once the memory is full, feedback above unity kept bounded, and clean silence without
// allocation.
#include "app/Effects/PCM42.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/app/Effects/EffectsHarness.h"
#include "tests/app/Effects/fx2_support.h"
#include "tests/app/Effects/fx3_support.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

// Drives a PCM42 block through its parameter nodes and checks both its model state and its sound.
// The fixture builds a new block for each test. A test writes nodes, calls compile() to turn them
// into targets, then runs exec() in place on 16-sample cycles, 3000 of which make one second at 48
// kHz. Results are read from model(), from getParameters() or from the processed samples.
static_assert(PCM42::newAlignment() >= alignof(PCM42) && PCM42::newAlignment() >= 16);

class Pcm42Test : public fxtest::EffectTest {
 protected:
  void SetUp() override {
    EffectTest::SetUp();
    folder = block("pcm42");
    fx = fxtest::keep(new PCM42(folder));
    fx->getOnOff()->setValue("ON");
    fx3test::set(folder, "depth", 0.0f);
    fx->compile();
    fx->resetStatus();
  }
  void cycles(int n, float value = 0.0f) {
    for (int k = 0; k < n; k++) {
      AudioCycle c = fxtest::constant_cycle(value, value);
      fx->exec(fx, c.samples);
    }
  }
  NodeItem* folder = nullptr;
  PCM42* fx = nullptr;
};

TEST_F(Pcm42Test, DelayTargetAndClockFollowTimeRangeAndMemory) {
  cycles(1);
  // The target counts memory samples, so the heard delay is target over clock: 12288 / 40960 = 0.3
  // s.
  EXPECT_NEAR(fx->model().targetDelay(), 12288.0, 1e-6);
  EXPECT_NEAR(fx->model().clockHz(), 40960.0, 1.0);
  fx3test::pick(folder, "range", "X2 (6 kHz)");
  fx->compile();
  cycles(3000);  // the range is smoothed
  EXPECT_NEAR(fx->model().clockHz(), 20480.0, 5.0);
  fx3test::pick(folder, "memory", "Extended");
  fx->compile();
  cycles(1);
  // One cycle is enough because the target jumps while the clock glides. Extended takes 81920
  // samples per second of set time: 0.3 s gives 24576, and 0.8 s below gives 65536.
  EXPECT_NEAR(fx->model().targetDelay(), 24576.0, 1e-6);
  fx3test::set(folder, "time", 800.0f);
  fx->compile();
  cycles(1);
  EXPECT_NEAR(fx->model().targetDelay(), 65536.0, 1e-3);
}

TEST_F(Pcm42Test, MixFiftyGivesTheLevelFactorOnBothSides) {
  fx3test::set(folder, "mix", 50.0f);
  fx->compile();
  Pcm42Record r = fx->getParameters();
  EXPECT_FLOAT_EQ(r.dryTarget, 1.0f);
  EXPECT_FLOAT_EQ(r.wetTarget, 1.0f);
  fx3test::set(folder, "level", 50.0f);
  fx->compile();
  r = fx->getParameters();
  // At half level this is (5.667 - 1) x 0.03214 = 0.15; the same law reaches 1 at full level.
  const float g = (std::exp(3.469202f * 0.5f) - 1.0f) * 0.03214286f;
  EXPECT_NEAR(r.dryTarget, g, 1e-6f);
  EXPECT_NEAR(r.wetTarget, g, 1e-6f);
  fx->getOnOff()->setValue("OFF");
  fx->compile();
  // Off returns the dry path to unity even though level is still 50.
  EXPECT_EQ(fx->getParameters().dryTarget, 1.0f);
}

TEST_F(Pcm42Test, EchoArrivesAtTheSetTime) {
  fx3test::set(folder, "feedback", 0.0f);
  fx3test::set(folder, "mix", 50.0f);
  fx->compile();
  fx->resetStatus();
  std::vector<float> in = fxtest::sine(800.0f, 0.3f, 48000 / 2);
  for (size_t i = 240; i < in.size(); i++) in[i] = 0.0f;  // a 5 ms burst
  std::vector<float> l = in, r = in;
  fxtest::run_signal(fx, l, r);
  // The wet part is the output less the dry input (dry gain 1).
  size_t peak = 0;
  double best = 0;
  for (size_t i = 2400; i < l.size(); i++) {
    const double w = std::fabs(l[i] - in[i]);
    if (w > best) {
      best = w;
      peak = i;
    }
  }
  EXPECT_GT(best, 0.01);
  EXPECT_NEAR(peak / 48.0, 300.0, 4.0);
  EXPECT_EQ(l, r);
}

TEST_F(Pcm42Test, InfiniteRepeatWaitsForAFullMemory) {
  fx3test::pick(folder, "hold", "ON");
  fx->compile();
  cycles(1500, 0.1f);  // 0.5 s: 20480 memory samples
  EXPECT_FALSE(fx->model().loopMade());
  // 32768 samples at 40960 Hz take 0.8 s, or 2400 cycles, which leaves 600 cycles to reach a
  // capture point.
  cycles(1500, 0.1f);  // past 32768 and the next capture point
  EXPECT_TRUE(fx->model().loopMade());
}

TEST_F(Pcm42Test, FeedbackAboveUnityStaysBounded) {
  fx3test::set(folder, "feedback", 105.0f);
  fx3test::set(folder, "time", 20.0f);
  fx3test::set(folder, "mix", 100.0f);
  fx->compile();
  unsigned seed = 9;
  float worst = 0.0f;
  // After 100 ms of noise the 20 ms loop makes about 245 more passes; a plain gain of 1.05 would
  // grow more than 100000 times.
  for (int k = 0; k < 3000 * 5; k++) {
    AudioCycle c;
    for (int j = 0; j < 16; j++) c.samples[0][j] = c.samples[1][j] = k < 300 ? fx2test::full_scale(seed) : 0.0f;
    fx->exec(fx, c.samples);
    for (int j = 0; j < 16; j++) {
      // Must come before fmax, which drops a NaN operand and would hide it.
      ASSERT_TRUE(std::isfinite(c.samples[0][j]));
      worst = std::fmax(worst, std::fabs(c.samples[0][j]));
    }
  }
  EXPECT_LT(worst, 8.0f);
}

TEST_F(Pcm42Test, LongSilenceIsCleanAndAllocationFree) {
  fx2test::FlushToZero ftz;
  qvtest::AllocationCounter counter;
  EXPECT_FALSE(fx2test::feed_constant_has_bad(fx, 0.5f, 300));
  EXPECT_FALSE(fx2test::feed_constant_has_bad(fx, 0.0f, 3000 * 20));
  EXPECT_EQ(counter.count(), 0);
}

}  // namespace

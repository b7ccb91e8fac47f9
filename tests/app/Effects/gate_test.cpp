// Noise gate: levels from threshold and hysteresis, opening and closing at the set times, the hold band, the
// selectable trigger, the channel mask, the disabled gate that is not a bypass, a missing external trigger, clean
// state after long silence and no allocation per cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/Effects/NoiseGate.h"
#include "porting/port_log.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "tests/app/Effects/fx2_support.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

static_assert(NoiseGate::newAlignment() >= alignof(NoiseGate) && NoiseGate::newAlignment() >= 16);

class GateTest : public fxtest::EffectTest {
 protected:
  NoiseGate* make(int mask, int type) {
    folder = block("gate");
    NoiseGate* g = fxtest::keep(new NoiseGate(folder, mask, type, false));
    g->resetStatus();
    g->getOnOff()->setValue("ON");
    g->compile();
    return g;
  }
  // Per-sample gain seen on the left row with a constant left input `level`, for n samples.
  static std::vector<float> gains(NoiseGate* g, float level, int n) {
    std::vector<float> out;
    for (int k = 0; k < n / 16; k++) {
      AudioCycle c = fxtest::constant_cycle(level, level);
      g->exec(g, c.samples);
      for (int j = 0; j < 16; j++) out.push_back(c.samples[0][j] / level);
    }
    return out;
  }
  static int first_at_least(const std::vector<float>& v, float x) {
    for (size_t i = 0; i < v.size(); i++)
      if (v[i] >= x) return static_cast<int>(i);
    return -1;
  }
  static int first_at_most(const std::vector<float>& v, float x) {
    for (size_t i = 0; i < v.size(); i++)
      if (v[i] <= x) return static_cast<int>(i);
    return -1;
  }
  NodeItem* folder = nullptr;
};

TEST_F(GateTest, LevelsFollowThresholdAndHysteresis) {
  NoiseGate* g = make(3, 0);
  EXPECT_NEAR(g->getOpenLevel(), 0.001f, 1e-7f);
  EXPECT_NEAR(g->getCloseLevel(), std::pow(10.0, -3.6), 1e-8);
}

TEST_F(GateTest, OpensAtTheAttackTimeAndClosesAtTheReleaseTime) {
  struct Case {
    float attackMs, releaseMs;
  };
  for (Case tc : {Case{10, 50}, Case{50, 200}}) {
    NoiseGate* g = make(3, 0);
    fx2test::child<NodeFloat>(folder, "attack")->setValue(tc.attackMs);
    fx2test::child<NodeFloat>(folder, "release")->setValue(tc.releaseMs);
    g->compile();
    // 10 % to 90 % of the way in the set time (48 samples per millisecond).
    std::vector<float> up = gains(g, 0.1f, 48 * 16 * 20);
    int a = first_at_least(up, 0.1f), b = first_at_least(up, 0.9f);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NEAR(b - a, tc.attackMs * 48, 2) << tc.attackMs;
    // Below the close level the gain falls from 0.9 to 0.1 in the release time.
    std::vector<float> down = gains(g, 1e-5f, 48 * 16 * 60);
    int c = first_at_most(down, 0.9f), d = first_at_most(down, 0.1f);
    ASSERT_GE(c, 0);
    ASSERT_GE(d, 0);
    EXPECT_NEAR(d - c, tc.releaseMs * 48, 2) << tc.releaseMs;
  }
}

TEST_F(GateTest, HoldsBetweenTheCloseAndTheOpenLevel) {
  NoiseGate* g = make(3, 0);
  gains(g, 0.1f, 4800);  // fully open
  std::vector<float> held = gains(g, 5e-4f, 4800);
  EXPECT_NEAR(held.back(), 1.0f, 1e-4f);
  gains(g, 1e-5f, 48000);  // closed
  held = gains(g, 5e-4f, 4800);
  EXPECT_LT(held.back(), 1e-6f);
}

TEST_F(GateTest, SelectableSourceInputOpensOnTheInputBlockSignal) {
  folder = block("gate");
  AudioCycle input = fxtest::constant_cycle(0.0f, 0.0f);
  NoiseGate* g = fxtest::keep(new NoiseGate(folder, 3, 5, input.samples, false));
  g->resetStatus();
  g->getOnOff()->setValue("ON");
  NodeEnum* source = fx2test::child<NodeEnum>(folder, "source");
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->getStyleVisible());
  source->setValue("Input");
  g->compile();
  // Loud own signal, silent input block: stays shut.
  std::vector<float> shut = gains(g, 0.5f, 4800);
  EXPECT_LT(shut.back(), 1e-6f);
  // Loud input block, silent own input: opens.
  for (int j = 0; j < 16; j++) input.samples[0][j] = input.samples[1][j] = 0.5f;
  for (int k = 0; k < 300; k++) {
    AudioCycle c = fxtest::constant_cycle(0.0f, 0.0f);
    g->exec(g, c.samples);
  }
  EXPECT_GT(g->getGain(), 0.99f);
}

TEST_F(GateTest, MaskSelectsTheGatedRows) {
  for (int mask : {1, 2}) {
    NoiseGate* g = make(mask, 0);
    AudioCycle c = fxtest::constant_cycle(1e-6f, 1e-6f);  // below the close level: gain stays 0
    g->exec(g, c.samples);
    EXPECT_EQ(c.samples[0][5] == 0.0f, (mask & 1) != 0);
    EXPECT_EQ(c.samples[1][5] == 0.0f, (mask & 2) != 0);
  }
}

TEST_F(GateTest, DisabledGateSilencesDigitalSilenceAndOpensOnAnyTrigger) {
  NoiseGate* g = make(3, 0);
  g->getOnOff()->setValue("OFF");
  g->compile();
  EXPECT_EQ(g->getOpenLevel(), 0.0f);
  AudioCycle c = fxtest::constant_cycle(0.0f, 0.0f);
  g->exec(g, c.samples);
  EXPECT_EQ(g->getGain(), 0.0f);
  // Any non-zero trigger opens it, however quiet, and nothing closes it.
  std::vector<float> up = gains(g, 1e-6f, 4800);
  EXPECT_GT(up.back(), 0.99f);
  gains(g, 0.0f + 1e-9f, 48000);
  EXPECT_GT(g->getGain(), 0.99f);
}

TEST_F(GateTest, MissingExternalTriggerReadsAsSilence) {
  LogCapture log;
  folder = block("gate");
  NoiseGate* g = fxtest::keep(new NoiseGate(folder, 3, 3, nullptr, false));
  EXPECT_TRUE(log.contains("ERROR (NoiseGate): Wrong EXT trigger"));
  g->resetStatus();
  g->getOnOff()->setValue("ON");
  g->compile();
  std::vector<float> out = gains(g, 0.5f, 1600);
  EXPECT_EQ(out.back(), 0.0f);
}

TEST_F(GateTest, CleanAfterLongSilenceAndAllocationFree) {
  NoiseGate* g = make(3, 0);
  gains(g, 0.5f, 4800);
  bool bad = false;
  {
    qvtest::AllocationCounter counter;
    bad = fx2test::feed_constant_has_bad(g, 0.0f, 3000 * 20);
    EXPECT_EQ(counter.count(), 0);
  }
  EXPECT_FALSE(bad);
  EXPECT_FALSE(fx2test::is_bad(g->getGain()));
}

}  // namespace

// The mix stages driven by real nodes: the figures of the level and dry-wet laws, the switched-off rule and
// the null-node messages.
#include <cmath>

#include "audio/DryWetLevel.h"
#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

// Runs from 0 at u = 0 to 1 at u = 1; u = 0.5 gives (3.16228 - 1) / 9 = 0.240253.
double curve10(double u) {
  return (std::pow(10.0, u) - 1) / 9;
}

// Starts at mix 50, level 100, switch ON. The level node's value 50 sits at slider position 0.5,
// which half_level relies on.
struct MixNodes {
  NodeFloat mix{nullptr, "mix", "Mix", 0, 100, 50, "%", 0.5f, false};
  NodeFloat level{nullptr, "level", "Level", 0, 100, 100, "%", 0.5f, false};
  NodeOnOff onOff{nullptr, "Enable", "ON"};
};

TEST(DryWetLevel, GainsFollowTheMixCurveAndTheLevelTaper) {
  MixNodes n;
  DryWetLevel stage(&n.mix, &n.level, &n.onOff);
  EXPECT_EQ(stage.getGains().dry, 1.0f);  // before the first compile
  EXPECT_EQ(stage.getGains().wet, 0.0f);
  struct Case {
    float mix, level;
    const char* onOff;
    double dry, wet;
  };
  // The level law at slider 0.5: exp(1.734601) is about 5.6667, so the gain is about 0.15. The
  // last factor brings the law to 1 at slider 1.
  const double half_level = (std::exp(3.469202 * 0.5) - 1) * 0.032142857580768826;
  // Up to mix 50 dry stays 1 and wet is curve10(mix / 50); above it wet stays 1 and dry is
  // curve10((100 - mix) / 50). Level scales both: mix 80 at level 50 gives dry 0.168 * 0.15 =
  // 0.0252. OFF pins dry at 1 even at level 0, while wet still follows mix and level.
  const Case cases[] = {
      {50, 100, "ON", 1, 1},
      {0, 100, "ON", 1, 0},
      {100, 100, "ON", 0, 1},
      {25, 100, "ON", 1, curve10(0.5)},
      {80, 50, "ON", curve10(0.4) * half_level, half_level},
      {30, 0, "ON", 0, 0},
      {30, 0, "OFF", 1, 0},
      {80, 50, "OFF", 1, half_level},
  };
  for (const Case& c : cases) {
    n.mix.setValue(c.mix);
    n.level.setValue(c.level);
    n.onOff.setValue(c.onOff);
    stage.compile();
    EXPECT_NEAR(stage.getGains().dry, c.dry, 1e-6) << c.mix << " " << c.level << " " << c.onOff;
    EXPECT_NEAR(stage.getGains().wet, c.wet, 1e-6) << c.mix << " " << c.level << " " << c.onOff;
  }
  // At either end of the mix the silent side must be exactly 0, so these checks allow no
  // tolerance.
  n.mix.setValue(0);
  n.onOff.setValue("ON");
  stage.compile();
  EXPECT_EQ(stage.getGains().wet, 0.0f);  // exactly
  n.mix.setValue(100);
  stage.compile();
  EXPECT_EQ(stage.getGains().dry, 0.0f);
}

TEST(DryWetLevel, WithoutASwitchTheBalanceAlwaysApplies) {
  MixNodes n;
  n.mix.setValue(90);
  // A null switch counts as ON: mix 90 gives dry curve10(0.2), about 0.065, not the pinned 1.
  DryWetLevel stage(&n.mix, &n.level, nullptr);
  stage.compile();
  EXPECT_NEAR(stage.getGains().dry, curve10(0.2), 1e-6);
  DryWet balance(&n.mix, nullptr);
  balance.compile();
  EXPECT_NEAR(balance.getGains().dry, curve10(0.2), 1e-6);
  EXPECT_EQ(balance.getGains().wet, 1.0f);
}

TEST(DryWet, SwitchedOffKeepsTheDrySignal) {
  MixNodes n;
  DryWet balance(&n.mix, &n.onOff);
  EXPECT_EQ(balance.getGains().dry, 1.0f);
  EXPECT_EQ(balance.getGains().wet, 0.0f);
  n.mix.setValue(25);
  balance.compile();
  EXPECT_EQ(balance.getGains().dry, 1.0f);
  EXPECT_NEAR(balance.getGains().wet, 0.240253, 1e-6);
  // Mix 100 alone would take dry to 0; the switch holds it at 1 and leaves wet alone.
  n.mix.setValue(100);
  n.onOff.setValue("OFF");
  balance.compile();
  EXPECT_EQ(balance.getGains().dry, 1.0f);
  EXPECT_EQ(balance.getGains().wet, 1.0f);
}

TEST(Level, FollowsTheSliderPositionThroughTheLevelLaw) {
  MixNodes n;
  Level level(&n.level);
  EXPECT_EQ(level.getGain(), 1.0f);
  n.level.setValue(0);
  level.compile();
  EXPECT_EQ(level.getGain(), 0.0f);
  n.level.setValue(100);
  level.compile();
  EXPECT_NEAR(level.getGain(), 1.0f, 1e-6);
  // A tapered node: the law takes the slider position, not the value.
  NodeFloat shaped(nullptr, "lvl", "Level", 0, 100, 50, "%", 0.2f, false);
  Level tapered(&shaped);
  tapered.compile();
  const double s = shaped.toSlider();
  // Makes sure slider and value really differ here; otherwise a law fed with the value would pass
  // as well.
  EXPECT_GT(std::fabs(s - 0.5), 0.05);
  EXPECT_NEAR(tapered.getGain(), (std::exp(3.469202 * s) - 1) * 0.032142857580768826, 1e-6);
}

TEST(MixStages, NullNodesAreReportedAndTheGainsKept) {
  LogCapture log;
  MixNodes n;
  Level level(nullptr);
  level.compile();
  EXPECT_EQ(level.getGain(), 1.0f);
  EXPECT_TRUE(log.contains("ERROR (Level): Node Null"));
  DryWet balance(nullptr, &n.onOff);
  balance.compile();
  EXPECT_EQ(balance.getGains().dry, 1.0f);
  EXPECT_TRUE(log.contains("ERROR (DryWet): Node Null"));
  log.clear();
  DryWetLevel none(nullptr, nullptr, nullptr);
  none.compile();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR (DryWetLevel): Dry-Wet Node Null",
                                                   "ERROR (DryWetLevel): Level Node Null"}));
  // The whole log is compared next, so earlier messages must go. A null switch adds no message of
  // its own.
  log.clear();
  DryWetLevel no_level(&n.mix, nullptr, nullptr);
  no_level.compile();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR (DryWetLevel): Level Node Null"});
  // Mix 50 would give wet 1; the starting 0 shows that one missing node stops the whole update.
  EXPECT_EQ(no_level.getGains().wet, 0.0f);
}

static_assert(Level::newAlignment() >= alignof(Level) && Level::newAlignment() % 16 == 0);
static_assert(DryWet::newAlignment() >= alignof(DryWet) && DryWet::newAlignment() % 16 == 0);
static_assert(DryWetLevel::newAlignment() >= alignof(DryWetLevel) && DryWetLevel::newAlignment() % 16 == 0);

}  // namespace

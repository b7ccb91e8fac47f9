// The master gain laws and the PRO light plan, against figures computed here in double precision.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "app/EditionOutputs.h"

namespace {

// The volume law written out: (e^(3.469202 v / 100) - 1) / 31.111111 times the level in dB as amplitude.
double reference_gain(double volume, double levelDb) {
  return (std::exp(volume * 0.03469202) - 1.0) / 31.111111 * std::pow(10.0, levelDb / 20.0);
}

TEST(MasterGain, FiguresOfTheVolumeLaw) {
  EXPECT_EQ(pro_master_gain(0.0f, 0.0f), 0.0f);
  EXPECT_EQ(pro_master_gain(0.0f, 20.0f), 0.0f);
  EXPECT_NEAR(pro_master_gain(100.0f, 0.0f), 0.9999999, 1e-6);
  EXPECT_NEAR(pro_master_gain(100.0f, 20.0f), 10.0 * pro_master_gain(100.0f, 0.0f), 1e-5);
  EXPECT_NEAR(pro_master_gain(100.0f, -20.0f), 0.1 * pro_master_gain(100.0f, 0.0f), 1e-7);
  EXPECT_NEAR(pro_master_gain(50.0f, 0.0f), 0.15, 1e-3);
  EXPECT_EQ(core_master_gain(0.0f, 0.0f), 0.0f);
  EXPECT_NEAR(core_master_gain(100.0f, 0.0f), 0.9999999, 1e-6);
}

TEST(MasterGain, FollowsTheLawOverTheRange) {
  for (float volume : {1.0f, 10.0f, 33.0f, 50.0f, 72.5f, 99.0f, 100.0f}) {
    for (float level : {-20.0f, -6.5f, 0.0f, 3.0f, 20.0f}) {
      const double ref = reference_gain(volume, level);
      EXPECT_NEAR(pro_master_gain(volume, level), ref, 1e-5 * ref + 1e-9) << volume << " " << level;
      EXPECT_NEAR(core_master_gain(volume, level), ref, 1e-5 * ref + 1e-9) << volume << " " << level;
    }
  }
}

using Duties = std::array<int, 9>;  // light 1 b g r, light 2 b g r, light 3 r b g

TEST(ProLights, TunerShowsTheDeviation) {
  struct Case {
    float lag, cents;
    Duties expected;
  };
  const Case cases[] = {
      {120.0f, 0.0f, {0, 0, 0, 0, 31, 0, 0, 0, 0}},     // in tune: light 2 only
      {120.0f, -6.0f, {0, 25, 31, 0, 31, 0, 0, 0, 0}},  // a little flat: light 1 red and green, light 2 green
      {120.0f, 6.0f, {0, 0, 0, 0, 31, 0, 31, 0, 25}},   // a little sharp
      {120.0f, -10.0f, {0, 0, 31, 0, 0, 0, 0, 0, 0}},   // flat: light 1 red only
      {120.0f, 10.0f, {0, 0, 0, 0, 0, 0, 31, 0, 0}},    // sharp: light 3 red only
      {120.0f, -4.0f, {0, 0, 0, 0, 31, 0, 0, 0, 0}},    // edges of the in-tune window
      {120.0f, 4.0f, {0, 0, 0, 0, 31, 0, 0, 0, 0}},
      {120.0f, -8.0f, {0, 0, 31, 0, 31, 0, 0, 0, 0}},
      {120.0f, 8.0f, {0, 0, 0, 0, 31, 0, 31, 0, 0}},
      {0.0f, -6.0f, {}},  // no pitch: dark
      {-1.0f, 0.0f, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pro_led_duties(true, c.lag, c.cents, 4, 255, 255, 255), c.expected) << c.lag << " " << c.cents;
  }
}

TEST(ProLights, PresetColourOnTheLightOfItsBankPlace) {
  struct Case {
    int index, r, g, b;
    Duties expected;
  };
  const Case cases[] = {
      {4, 0xFF, 0x80, 0x00, {0, 0, 0, 0, 16, 31, 0, 0, 0}},
      {0, 0xFF, 0x80, 0x00, {0, 16, 31, 0, 0, 0, 0, 0, 0}},
      {5, 0x12, 0x34, 0x56, {0, 0, 0, 0, 0, 0, 2, 10, 6}},
      {59, 0x07, 0x08, 0xF8, {0, 0, 0, 0, 0, 0, 0, 31, 1}},
      {-1, 0xFF, 0xFF, 0xFF, {}},
      {3, 0, 0, 0, {}},  // an unreadable colour reads as 0 0 0
  };
  for (const Case& c : cases) EXPECT_EQ(pro_led_duties(false, 120.0f, 0.0f, c.index, c.r, c.g, c.b), c.expected);
}

TEST(ProLights, OutputNumbers) {
  EXPECT_EQ(kProLedOutputs, (std::array<int, 9>{10, 11, 12, 13, 14, 15, 0, 1, 2}));
  EXPECT_EQ(kGroundLiftOutput, 8);
  EXPECT_EQ(kHeadphoneMonoOutput, 9);
}

}  // namespace

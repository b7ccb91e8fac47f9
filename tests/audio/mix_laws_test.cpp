// The level and dry-wet laws against their closed forms and documented figures.
#include <cmath>

#include "audio/MixLaws.h"
#include "tests/support/TestSupport.h"

namespace {

// Maps 0 to 0 and 1 to 1 with a slow start: u = 0.5 gives (3.162278 - 1) / 9 = 0.240253, the
// figure checked again as a literal below.
double curve10(double u) {
  return (std::pow(10.0, u) - 1) / 9;
}

TEST(MixLaws, LevelLawFigures) {
  EXPECT_EQ(level_law(0.0f), 0.0f);
  EXPECT_NEAR(level_law(1.0f), 1.0f, 1e-6);
  for (double s : {0.1, 0.25, 0.5, 0.9}) {
    // The factor is the reciprocal of exp(3.469202) - 1, about 31.111, which is what brings the
    // law to 1 at s = 1. At s = 0.5 it gives about 0.15.
    EXPECT_NEAR(level_law(static_cast<float>(s)), (std::exp(3.469202 * s) - 1) * 0.032142857580768826, 1e-6) << s;
  }
}

TEST(MixLaws, DryWetLawFigures) {
  struct Case {
    float x;
    double dry, wet;
  };
  // One side stays at full gain in each half. Up to 0.5 the wet gain is curve10(2x), so 0.4 gives
  // curve10(0.8); from there the dry gain is curve10(2(1 - x)), so 0.9 gives curve10(0.2).
  const Case cases[] = {
      {0.0f, 1, 0}, {0.25f, 1, curve10(0.5)}, {0.4f, 1, curve10(0.8)},
      {0.5f, 1, 1}, {0.75f, curve10(0.5), 1}, {0.9f, curve10(0.2), 1},
      {1.0f, 0, 1},
  };
  for (const Case& c : cases) {
    const DryWetGains g = dry_wet_law(c.x);
    EXPECT_NEAR(g.dry, c.dry, 1e-6) << c.x;
    EXPECT_NEAR(g.wet, c.wet, 1e-6) << c.x;
  }
  EXPECT_EQ(dry_wet_law(0.0f).wet, 0.0f);  // exactly
  EXPECT_EQ(dry_wet_law(1.0f).dry, 0.0f);
  EXPECT_NEAR(dry_wet_law(0.25f).wet, 0.240253, 1e-6);
  EXPECT_EQ(dry_wet_gains(0.9f, true).dry, 1.0f);
  EXPECT_NEAR(dry_wet_gains(0.9f, false).dry, curve10(0.2), 1e-6);
}

TEST(MixLaws, DryWetLevelCombinesBothAndKeepsTheDrySideWhileOff) {
  DryWetGains g = dry_wet_level_gains(0.5f, 1.0f, false);
  EXPECT_NEAR(g.dry, 1.0f, 1e-6);
  EXPECT_NEAR(g.wet, 1.0f, 1e-6);
  g = dry_wet_level_gains(0.3f, 0.0f, false);
  EXPECT_EQ(g.dry, 0.0f);
  EXPECT_EQ(g.wet, 0.0f);
  // With the flag set, the dry gain stays 1 even at level 0, while the wet gain still follows the
  // level.
  g = dry_wet_level_gains(0.3f, 0.0f, true);
  EXPECT_EQ(g.dry, 1.0f);
  EXPECT_EQ(g.wet, 0.0f);
  // Position 0.8 gives a dry factor of curve10(0.4) and a wet factor of 1, each then multiplied by
  // the level of about 0.15.
  g = dry_wet_level_gains(0.8f, 0.5f, false);
  const double level = (std::exp(3.469202 * 0.5) - 1) * 0.032142857580768826;
  EXPECT_NEAR(g.dry, curve10(0.4) * level, 1e-6);
  EXPECT_NEAR(g.wet, level, 1e-6);
  g = dry_wet_level_gains(0.8f, 0.5f, true);
  EXPECT_EQ(g.dry, 1.0f);
  EXPECT_NEAR(g.wet, level, 1e-6);
}

}  // namespace

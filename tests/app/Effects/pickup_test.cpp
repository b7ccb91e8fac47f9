// Pickup simulator: the generated table's stated properties and its physical ordering (a bright single coil
// sounds brighter than a jazz-box humbucker), the table index of the choices, the block's output against a direct
// convolution with the chosen response, the mix law, and no allocation per cycle.
#include "app/Effects/Pickup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/Effects/PickupTable.h"
#include "audio/PartitionedFIR.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "tests/app/Effects/fx2_support.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

static_assert(Pickup::newAlignment() >= alignof(Pickup) && Pickup::newAlignment() >= 16);

// Magnitude in dB of a response at f by a direct DFT sum.
double response_db(const float* h, double f) {
  double re = 0, im = 0;
  for (int i = 0; i < 1024; i++) {
    re += h[i] * std::cos(2 * M_PI * f * i / 48000.0);
    im -= h[i] * std::sin(2 * M_PI * f * i / 48000.0);
  }
  return 10 * std::log10(re * re + im * im);
}

TEST(PickupTable, EveryResponseHasTheStatedShape) {
  ASSERT_EQ(pickup_count, 54);
  const float peak = std::pow(10.0f, -1.0f / 20.0f);
  for (int r = 0; r < 54; r++) {
    const float* h = pickup_ptr[r];
    ASSERT_NE(h, nullptr);
    int arg = 0;
    double early = 0, total = 0;
    for (int i = 0; i < 1024; i++) {
      ASSERT_TRUE(std::isfinite(h[i])) << r;
      if (std::fabs(h[i]) > std::fabs(h[arg])) arg = i;
      total += double(h[i]) * h[i];
      if (i < 128) early += double(h[i]) * h[i];
    }
    EXPECT_NEAR(std::fabs(h[arg]), peak, 1e-6f) << pickup_names[r];
    EXPECT_LT(arg, 5) << pickup_names[r];
    for (int i = 958; i < 1024; i++) ASSERT_EQ(h[i], 0.0f) << pickup_names[r] << " tap " << i;
    // Minimum phase: the energy comes first.
    EXPECT_GT(early / total, 0.95) << pickup_names[r];
  }
  EXPECT_STREQ(pickup_names[0], "HumBkr--HB-Bright");
  EXPECT_STREQ(pickup_names[18], "Single--HB-Bright");
  EXPECT_STREQ(pickup_names[53], "SingleBrite--SC-Vintage");
}

TEST(PickupTable, ResponsesFollowThePickupPhysics) {
  // From the same input pickup, a bright single coil keeps more treble against the bass than a jazz-box humbucker.
  for (int group = 0; group < 3; group++) {
    const float* tele = pickup_ptr[group * 18 + 16];
    const float* jazzBox = pickup_ptr[group * 18 + 8];
    double teleTilt = response_db(tele, 5000) - response_db(tele, 200);
    double boxTilt = response_db(jazzBox, 5000) - response_db(jazzBox, 200);
    EXPECT_GT(teleTilt, boxTilt + 6.0) << group;
  }
  // A humbucker made to sound like a single coil gains treble; the reverse loses it.
  EXPECT_GT(response_db(pickup_ptr[0 * 18 + 17], 5000) - response_db(pickup_ptr[0 * 18 + 17], 200), 3.0);
  EXPECT_LT(response_db(pickup_ptr[2 * 18 + 8], 5000) - response_db(pickup_ptr[2 * 18 + 8], 200), -3.0);
}

class PickupBlock : public fxtest::EffectTest {
 protected:
  void SetUp() override {
    EffectTest::SetUp();
    folder = block("pickup");
    fx = fxtest::keep(new Pickup(folder, false));
    fx->resetStatus();
    fx->getOnOff()->setValue("ON");
  }
  NodeItem* folder = nullptr;
  Pickup* fx = nullptr;
};

TEST_F(PickupBlock, ChoicesPickTheirResponse) {
  struct Case {
    const char* in;
    const char* out;
    int index;
  };
  for (Case c : {Case{"Single Coil Bright", "Single Coil Vintage", 53}, Case{"Humbucker", "Humbucker Bright", 0},
                 Case{"Single Coil", "Humbucker Jazz Box", 26}}) {
    fx2test::child<NodeEnum>(folder, "in_pick")->setValue(c.in);
    fx2test::child<NodeEnum>(folder, "out_pick")->setValue(c.out);
    fx->compile();
    EXPECT_EQ(fx->tableIndex(), c.index);
    const float* h = fx->getFilter()->coefficients();
    for (int i = 0; i < 1024; i += 97) EXPECT_EQ(h[i], pickup_ptr[c.index][i]) << c.index;
  }
}

TEST_F(PickupBlock, OutputIsTheConvolutionWithTheChosenResponse) {
  fx2test::child<NodeEnum>(folder, "in_pick")->setValue("Humbucker");
  fx2test::child<NodeEnum>(folder, "out_pick")->setValue("Single Coil Tele");
  fx->compile();
  const float* h = pickup_ptr[16];
  std::vector<float> x(2048);
  unsigned seed = 3;
  for (float& v : x) v = 0.25f * fx2test::full_scale(seed);
  std::vector<float> l = x, r = x;
  fxtest::run_signal(fx, l, r);
  // mix 100 %, pan centre: each side gets (L + R) / sqrt(2) filtered, times 1/sqrt(2).
  for (int n : {0, 3, 500, 1500, 2047}) {
    double y = 0;
    for (int k = 0; k < 1024 && k <= n; k++) y += double(h[k]) * x[n - k];
    EXPECT_NEAR(l[n], y, 1e-4) << n;
    EXPECT_NEAR(r[n], y, 1e-4) << n;
  }
}

TEST_F(PickupBlock, MixLawAndPanAndCleanSilence) {
  fx->compile();
  fx2test::child<NodeFloat>(folder, "mix")->setValue(0.0f);
  fx->compile();
  AudioCycle c = fxtest::constant_cycle(0.5f, 0.25f);
  fx->exec(fx, c.samples);
  EXPECT_FLOAT_EQ(c.samples[0][9], 0.5f);  // dry 1, wet 0
  fx2test::child<NodeFloat>(folder, "mix")->setValue(50.0f);
  fx2test::child<NodeFloat>(folder, "pan")->setValue(-100.0f);
  fx->compile();
  fx->resetStatus();
  AudioCycle d = fxtest::constant_cycle(0.0f, 0.0f);
  d.samples[0][0] = d.samples[1][0] = 0.5f;
  fx->exec(fx, d.samples);
  // Dry 1, wet 1, all of the filtered voice ((L + R) / sqrt(2) through the response) on the left.
  EXPECT_NEAR(d.samples[0][0], 0.5f + 0.70710677f * pickup_ptr[fx->tableIndex()][0], 1e-5f);
  EXPECT_NEAR(d.samples[1][0], 0.5f, 1e-5f);
  fx2test::FlushToZero ftz;
  qvtest::AllocationCounter counter;
  EXPECT_FALSE(fx2test::feed_constant_has_bad(fx, 0.0f, 3000 * 5));
  EXPECT_EQ(counter.count(), 0);
}

}  // namespace

// Rotary speaker: the horn's rotation heard as amplitude modulation at the set rate, opposite on the two sides at
// 180 degrees and identical at 0, tempo-locked rates, the speed ramp and the jump at reset, the drum braking and
// parking, the balance, the untouched cycle while off, and clean silence without allocation.
#include "app/Effects/Rotary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/Effects/Tempo.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "tests/app/Effects/fx2_support.h"
#include "tests/app/Effects/fx3_support.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

static_assert(Rotary::newAlignment() >= alignof(Rotary) && Rotary::newAlignment() >= 16);

class RotaryTest : public fxtest::EffectTest {
 protected:
  void SetUp() override {
    EffectTest::SetUp();
    tempo = fxtest::keep(new Tempo(app, nullptr));
    folder = block("rotary");
    fx = fxtest::keep(new Rotary(folder, tempo));
    fx->getOnOff()->setValue("ON");
    fx->compile();
    fx->resetStatus();
  }
  // Envelope (RMS in 5 ms blocks) of a channel.
  static std::vector<double> rms(const std::vector<float>& x) {
    std::vector<double> e;
    for (size_t b = 0; b + 240 <= x.size(); b += 240) {
      double s = 0;
      for (size_t i = b; i < b + 240; i++) s += double(x[i]) * x[i];
      e.push_back(std::sqrt(s / 240));
    }
    return e;
  }
  static double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); i++) {
      ma += a[i];
      mb += b[i];
    }
    ma /= a.size();
    mb /= b.size();
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); i++) {
      sab += (a[i] - ma) * (b[i] - mb);
      saa += (a[i] - ma) * (a[i] - ma);
      sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
  }
  Tempo* tempo = nullptr;
  NodeItem* folder = nullptr;
  Rotary* fx = nullptr;
};

TEST_F(RotaryTest, HornModulatesAtItsRateInOppositePhaseOnTheTwoSides) {
  fx3test::set(folder, "distance", 4.0f);
  fx3test::set(folder, "speed\\rawdata", 2.0f);
  fx->compile();
  fx->resetStatus();
  std::vector<float> l = fxtest::sine(3000.0f, 0.5f, 48000 * 3), r = l;
  fxtest::run_signal(fx, l, r);
  std::vector<double> el = rms(l), er = rms(r);
  el.erase(el.begin(), el.begin() + 20);
  er.erase(er.begin(), er.begin() + 20);
  // The envelope repeats after one turn (0.5 s = 100 blocks) and is opposite after half a turn.
  std::vector<double> shifted(el.begin() + 100, el.end()), head(el.begin(), el.end() - 100);
  EXPECT_GT(correlation(head, shifted), 0.95);
  std::vector<double> half(el.begin() + 50, el.end()), head2(el.begin(), el.end() - 50);
  EXPECT_LT(correlation(head2, half), -0.9);
  EXPECT_LT(correlation(el, er), -0.9);
  // At 0 degrees both microphones coincide.
  fx3test::set(folder, "stereo", 0.0f);
  fx->compile();
  l = fxtest::sine(3000.0f, 0.5f, 4800);
  r = l;
  fxtest::run_signal(fx, l, r);
  EXPECT_EQ(l, r);
}

TEST_F(RotaryTest, LockedToTheTempoWithItsSubdivision) {
  fx3test::pick(folder, "speed\\lock", "Global");
  struct Case {
    const char* sbdv;
    float hz;
  };
  for (Case c : {Case{"1/4", 2.0f}, Case{"2/4", 1.0f}, Case{"4/4", 0.5f}}) {
    fx3test::pick(folder, "speed\\sbdv", c.sbdv);
    fx->compile();
    EXPECT_NEAR(fx->getHornTarget(), c.hz, 1e-5f) << c.sbdv;
    EXPECT_NEAR(fx->getDrumTarget(), c.hz * 0.85f, 1e-5f) << c.sbdv;
  }
  fx3test::pick(folder, "speed\\lock", "Unlocked");
  fx->compile();
  EXPECT_FLOAT_EQ(fx->getHornTarget(), 0.8f);
}

TEST_F(RotaryTest, SpeedRampsAndResetJumps) {
  fx3test::set(folder, "speed\\rawdata", 8.0f);
  fx->compile();
  std::vector<float> l(72000, 0.0f), r = l;  // 1.5 s, the horn's speed-up time constant
  fxtest::run_signal(fx, l, r);
  EXPECT_NEAR(fx->getHornRate(), 0.8f + 7.2f * (1.0f - std::exp(-1.0f)), 0.05f);
  fx->resetStatus();
  EXPECT_FLOAT_EQ(fx->getHornRate(), 8.0f);
}

TEST_F(RotaryTest, DrumBrakesAndParksAtZero) {
  fx3test::set(folder, "ratio", 0.0f);
  fx->compile();
  // The rate falls with a 1.5 s time constant to the 0.005 Hz stop (about 7.5 s), then the phase settles at 0.
  std::vector<float> l(48000 * 16, 0.0f), r = l;
  fxtest::run_signal(fx, l, r);
  EXPECT_EQ(fx->getDrumRate(), 0.0f);
  EXPECT_EQ(fx->getDrumPhase(), 0.0f);
}

TEST_F(RotaryTest, BalanceRemovesADrumOrHorn) {
  auto energy = [&](float balance, float freq) {
    fx3test::set(folder, "balance", balance);
    fx->compile();
    fx->resetStatus();
    std::vector<float> l = fxtest::sine(freq, 0.5f, 48000), r = l;
    fxtest::run_signal(fx, l, r);
    double e = 0;
    for (size_t i = 24000; i < l.size(); i++) e += double(l[i]) * l[i];
    return e;
  };
  EXPECT_LT(energy(100.0f, 100.0f), energy(0.0f, 100.0f) * 1e-4);
  EXPECT_LT(energy(-100.0f, 5000.0f), energy(0.0f, 5000.0f) * 1e-4);
}

TEST_F(RotaryTest, OffPassesTheInputExactlyAndOnIsCleanAndAllocationFree) {
  fx->getOnOff()->setValue("OFF");
  fx->compile();
  std::vector<float> l = fxtest::sine(700.0f, 0.5f, 4800), r = l, in = l;
  fxtest::run_signal(fx, l, r);
  EXPECT_EQ(l, in);
  fx->getOnOff()->setValue("ON");
  fx->compile();
  fx2test::FlushToZero ftz;
  qvtest::AllocationCounter counter;
  EXPECT_FALSE(fx2test::feed_constant_has_bad(fx, 0.7f, 3000));
  EXPECT_FALSE(fx2test::feed_constant_has_bad(fx, 0.0f, 3000 * 30));
  EXPECT_EQ(counter.count(), 0);
}

}  // namespace

// The expression block: the first fade-in from the silent set, the slew-limited sweep, the heel and toe bypass,
// volume at 0, and the wah's resonance where the sweep puts it.
#include "app/Effects/Expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/app/Effects/EffectsHarness.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

int64_t fake_now = 0;
int64_t fake_clock() {
  return fake_now;
}

class ExprBlock : public fxtest::EffectTest {
 protected:
  void SetUp() override {
    EffectTest::SetUp();
    fake_now = 1000000000;
    Expr::setClockForTest(&fake_clock);
    folder = block("exp");
    ex = fxtest::keep(new Expr(folder));
    ex->getOnOff()->setValue("ON");
  }
  void TearDown() override {
    Expr::setClockForTest(nullptr);
    EffectTest::TearDown();
  }
  template <class T>
  T* node(const char* rel) {
    return static_cast<T*>(folder->pathToNode(folder->getPath() + "\\" + rel));
  }
  // One compile pass every 10 ms and the 30 cycles in between.
  void pass(std::vector<float>* out = nullptr, float in = 0.5f) {
    fake_now += 10000;
    ex->compile();
    for (int k = 0; k < 30; k++) {
      AudioCycle c = fxtest::constant_cycle(in, in);
      ex->exec(ex, c.samples);
      if (out) out->insert(out->end(), c.samples[0], c.samples[0] + 16);
    }
  }
  NodeBlock* folder = nullptr;
  Expr* ex = nullptr;
};

TEST_F(ExprBlock, FirstOutputFadesInOverFiftyMillisecondsThenPassesUnchanged) {
  std::vector<float> out;
  for (int i = 0; i < 10; i++) pass(&out);
  // Set A is all zeros, set B the identity: cycle k carries k/150 of the input.
  for (int k : {0, 1, 75, 149}) EXPECT_NEAR(out[16 * k + 5], 0.5f * k / 150.0f, 1e-4f) << k;
  EXPECT_FLOAT_EQ(out[16 * 160], 0.5f);
  EXPECT_FLOAT_EQ(out.back(), 0.5f);
  const float* b = ex->filterCoefficients(1);
  EXPECT_FLOAT_EQ(b[0], 1.0f);
  for (int i = 1; i < 5; i++) EXPECT_EQ(b[i], 0.0f);
}

TEST_F(ExprBlock, PedalSweepTakesTwoHundredMilliseconds) {
  node<NodeFloat>("wfolder\\pos")->setValue(0.0f);
  pass();
  EXPECT_FLOAT_EQ(ex->getSmoothedPosition(), 0.0f);
  node<NodeFloat>("wfolder\\pos")->setValue(100.0f);
  for (int i = 1; i <= 20; i++) {
    pass();
    EXPECT_NEAR(ex->getSmoothedPosition(), std::min(1.0f, 0.05f * i), 1e-5f) << i;
  }
}

TEST_F(ExprBlock, OffValueBypassesNearTheHeel) {
  node<NodeOnOff>("wfolder\\on_off")->setValue("ON");
  node<NodeEnum>("wfolder\\off_val")->setValue("5%");
  struct Case {
    float pos;
    float dry;  // b0 share of the dry path with A = 1
  } cases[] = {{2.0f, 1.0f}, {3.75f, 0.5f}, {50.0f, 0.0f}};
  for (const Case& c : cases) {
    node<NodeFloat>("wfolder\\pos")->setValue(c.pos);
    for (int i = 0; i < 30; i++) pass();  // long enough to settle and for both sets to take the design
    const float* a = ex->filterCoefficients(0);
    const float* b = ex->filterCoefficients(1);
    EXPECT_FLOAT_EQ(a[0], b[0]);
    // b0 = dry + wet Gp; b1 = -wet Gp, so dry = b0 + b1.
    EXPECT_NEAR(a[0] + a[1], c.dry, 1e-5f) << c.pos;
  }
}

TEST_F(ExprBlock, VolumeZeroIsSilenceAndCryResonatesAtTheSweepFrequency) {
  node<NodeOnOff>("vfold\\on_off")->setValue("ON");
  node<NodeFloat>("vfold\\vol")->setValue(0.0f);
  std::vector<float> out;
  for (int i = 0; i < 12; i++) pass(&out);
  EXPECT_EQ(out.back(), 0.0f);

  node<NodeFloat>("vfold\\vol")->setValue(100.0f);
  node<NodeOnOff>("wfolder\\on_off")->setValue("ON");
  node<NodeFloat>("wfolder\\pos")->setValue(50.0f);
  for (int i = 0; i < 40; i++) pass();
  const float fc = 450.0f * std::sqrt(2200.0f / 450.0f);
  auto gain = [&](float f) {
    std::vector<float> l = fxtest::sine(f, 0.1f, 9600), r = l;
    for (size_t i = 0; i < l.size(); i += 16) {
      if (i % 480 == 0) {
        fake_now += 10000;
        ex->compile();
      }
      AudioCycle c;
      std::memcpy(c.samples[0], &l[i], 64);
      std::memcpy(c.samples[1], &r[i], 64);
      ex->exec(ex, c.samples);
      std::memcpy(&l[i], c.samples[0], 64);
    }
    return fxtest::tone_amplitude(l, f, 4800) / 0.1;
  };
  const double peak = gain(fc);
  EXPECT_GT(fxtest::to_db(peak / gain(fc / 2.5f)), 6.0);
  EXPECT_GT(fxtest::to_db(peak / gain(fc * 2.5f)), 6.0);
}

}  // namespace

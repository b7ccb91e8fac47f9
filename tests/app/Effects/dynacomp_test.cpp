// The OTA compressor model: its tables against the circuit equations they solve, the OTA lookup at the end of
// its table, compression of a rising level, the shared detector, the decaying tail while off, control voltages
// within their rails, clean tails.
#include "app/Effects/DynaComp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/app/Effects/EffectsHarness.h"
#include "tests/app/Effects/fx2_support.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

static_assert(DynaComp::newAlignment() >= alignof(DynaComp) && DynaComp::newAlignment() >= 16);

class DynaCompTest : public fxtest::EffectTest {
 protected:
  void SetUp() override {
    EffectTest::SetUp();
    fx2test::keep(root);
    folder = block("dyna_comp");
    fx = fx2test::keep(new DynaComp(folder, nullptr));
  }
  void set(const char* path, float v) { fx2test::child<NodeFloat>(folder, path)->setValue(v); }
  // Output amplitude of a 1 kHz sine of amplitude `amp` on the given channels after settling.
  double response(float ampL, float ampR, int channel) {
    fx->resetStatus();
    std::vector<float> l = fxtest::sine(1000.0f, ampL, 48000), r = fxtest::sine(1000.0f, ampR, 48000);
    fxtest::run_signal(fx, l, r);
    return fxtest::tone_amplitude(channel == 0 ? l : r, 1000.0f, 38400);
  }
  NodeBlock* folder = nullptr;
  DynaComp* fx = nullptr;
};

// The lookup just below the +1 limit lands exactly on the table's last entry; it and its neighbours read inside
// the table (an address sanitizer build reports any read past it) and follow tanh(19.2 v).
TEST_F(DynaCompTest, OtaTransferAtTheEndOfItsTable) {
  float v = 0.31249997f;
  ASSERT_EQ((19.2f * v + 6.0f) * 85.333336f, 1024.0f) << "the edge case this test is about";
  for (int k = 0; k < 8; k++) v = std::nextafter(v, 0.0f);
  for (int k = 0; k < 16; k++, v = std::nextafter(v, 1.0f)) {
    const float y = fx->getOtaTransfer(v);
    EXPECT_NEAR(y, v >= 0.3125f ? 1.0 : std::tanh(19.2 * v), 1e-5) << v;
  }
  for (float x : {-1.0f, -0.3125f, -0.2f, -0.01f, 0.0f, 0.05f, 0.2f, 1.0f}) {
    EXPECT_NEAR(fx->getOtaTransfer(x), std::tanh(19.2 * std::fmax(-0.3125, std::fmin(0.3125, x))), 2e-4) << x;
  }
}

TEST_F(DynaCompTest, TablesSolveTheCircuitEquations) {
  // Bias: R I + 1.005 + 0.052 ln(67757.3 I) = v for every entry, R from the sensitivity (50 % here).
  const double r = (std::exp(0.5 * 4.394449) - 1) * 5875 + 27000;
  const float* bias = fx->biasTable();
  for (int i = 64; i < DynaComp::kTable; i += 64) {
    const double current = bias[i];
    const double v = i * 0.008261719;
    EXPECT_NEAR(r * current + 1.005 + 0.052 * std::log(67757.32692844895 * current), v, 1e-4) << i;
  }
  for (int i = 1; i < DynaComp::kTable; i++) EXPECT_GE(bias[i], bias[i - 1]);
  // Detectors: u + R J(u) = c.
  const double rs[2] = {6783.333333333334, 2144.1293544881974};
  for (int d = 0; d < 2; d++) {
    for (int i = 0; i < DynaComp::kTable; i += 37) {
      const double u = fx->detectorTable(d)[2 * i];
      const double j = 1e-06 * u + 5.919262806332915e-17 * std::expm1(38.46153766798552 * u) -
                       2.073423777961055e-09 * std::expm1(-21.36752092665862 * u);
      EXPECT_NEAR(u + rs[d] * j, 6.0 * (i / 512.0 - 1.0), 1e-3) << d << " " << i;
    }
  }
  // The control voltage at the top rail reads the last entry.
  EXPECT_EQ(fx->getBiasCurrent(8.46f), bias[1024]);
}

TEST_F(DynaCompTest, ARisingLevelIsCompressedAndOneChannelDrivesBoth) {
  fx->getOnOff()->setValue("ON");
  set("sensitivity", 100.0f);
  fx->compile();
  const double quiet = response(0.01f, 0.01f, 0);
  const double loud = response(0.1f, 0.1f, 0);
  EXPECT_GT(quiet, 0.0);
  // +20 dB in gives much less than +20 dB out.
  EXPECT_LT(fxtest::to_db(loud / quiet), 12.0);
  EXPECT_GT(fxtest::to_db(loud / quiet), 0.0);
  // A loud left channel lowers the gain of a quiet right channel.
  const double alone = response(0.0f, 0.01f, 1);
  const double beside = response(0.3f, 0.01f, 1);
  EXPECT_LT(fxtest::to_db(beside / alone), -3.0);
}

TEST_F(DynaCompTest, OutputZeroIsSilentAndOffPassesInputPlusTail) {
  fx->getOnOff()->setValue("ON");
  set("output", 0.0f);
  fx->compile();
  std::vector<float> l = fxtest::sine(500.0f, 0.3f, 4800), r = l;
  fxtest::run_signal(fx, l, r);
  for (float v : l) ASSERT_EQ(v, 0.0f);
  set("output", 100.0f);
  fx->compile();
  std::vector<float> l2 = fxtest::sine(500.0f, 0.3f, 9600), r2 = l2;
  fxtest::run_signal(fx, l2, r2);
  fx->getOnOff()->setValue("OFF");
  fx->compile();
  std::vector<float> in = fxtest::sine(700.0f, 0.2f, 48000), l3 = in, r3 = in;
  fxtest::run_signal(fx, l3, r3);
  // At first the circuit's response still sounds over the input; later only the input remains.
  double early = 0, late = 0;
  for (int i = 0; i < 480; i++) early = std::fmax(early, std::fabs(l3[i] - in[i]));
  for (int i = 40000; i < 48000; i++) late = std::fmax(late, std::fabs(l3[i] - in[i]));
  EXPECT_GT(early, 1e-3);
  EXPECT_LT(late, 1e-4);
}

TEST_F(DynaCompTest, AttackModesAndRailsUnderLoudInputAndSilence) {
  fx2test::FlushToZero ftz;
  fx->getOnOff()->setValue("ON");
  set("sensitivity", 100.0f);
  set("clean", 60.0f);
  for (const char* mode : {"Fast", "Slow", "Fast"}) {
    fx2test::child<NodeEnum>(folder, "attack")->setValue(mode);
    fx->compile();
    unsigned seed = 21;
    bool bad = false;
    qvtest::AllocationCounter counter;
    for (int k = 0; k < 3000; k++) {
      AudioCycle c;
      for (int ch = 0; ch < 2; ch++)
        for (int j = 0; j < 16; j++) c.samples[ch][j] = fx2test::full_scale(seed);
      fx2test::run_cycle(fx, c);
      for (int ch = 0; ch < 2; ch++)
        for (int j = 0; j < 16; j++) bad = bad || !std::isfinite(c.samples[ch][j]);
      ASSERT_GE(fx->getV1(), 0.05);
      ASSERT_LE(fx->getV1(), DynaComp::kMaxVoltage);
      ASSERT_GE(fx->getV2(), 0.05);
      ASSERT_LE(fx->getV2(), DynaComp::kMaxVoltage);
    }
    bad = bad || fx2test::feed_constant_has_bad(fx, 0.0f, 20000);
    EXPECT_EQ(counter.count(), 0) << mode;
    EXPECT_FALSE(bad) << mode;
  }
}

TEST_F(DynaCompTest, UnchangedSensitivityKeepsTheBiasTable) {
  const float* before = fx->biasTable();
  const float first = before[512];
  set("sensitivity", 50.0f);  // same value written again
  fx->compile();
  EXPECT_EQ(fx->biasTable()[512], first);
  set("sensitivity", 10.0f);
  fx->compile();
  EXPECT_NE(fx->biasTable()[512], first);
}

}  // namespace

// QuadComp: the static curve at known levels, the smoothing law, the stated fallbacks and real-time safety.
#include <cmath>
#include <vector>

#include "audio/QuadComp.h"
#include "porting/port_log.h"
#include "tests/support/TestSupport.h"

namespace {

// The static curve as the compressor is meant to have it, in double.
double curve(double x, double t, double r, double w) {
  const double lo = t - w / 2, hi = t + w / 2;
  if (x > hi) return (t - x) * (1 - 1 / r);
  if (x > lo) return (x - lo) * (x - lo) * (1 / r - 1) / (2 * w);
  return 0;
}

// Runs a constant-level stereo signal (a DC level, so that every sample has the same peak) long enough to settle.
void settle(QuadComp& c, float amplitude, std::vector<float>& outL, int cycles = 600) {
  std::vector<float> l(16, amplitude), r(16, -amplitude), outR(16);
  outL.assign(16, 0.0f);
  for (int i = 0; i < cycles; i++) c.execStereo(l.data(), r.data(), outL.data(), outR.data(), 16, 1.0f);
}

TEST(QuadComp, SettlesOnTheStaticCurve) {
  struct Case {
    float t, r, w, level_db;
  };
  const Case cases[] = {
      {-40, 2, 1, 0},       // full scale: -20 dB
      {-20, 4, 0, -10},     // above a hard knee
      {-20, 4, 0, -30},     // below it
      {-20, 4, 10, -20},    // middle of the knee
      {-20, 4, 10, -25},    // knee low: no reduction
      {-20, 4, 10, -15},    // knee high: (T - x)(1 - 1/R)
      {-20, 4, 10, -17.5},  // inside the knee
      {-30, 10, 6, -3},
  };
  for (const Case& k : cases) {
    QuadComp c;
    c.load(k.t, k.r, 1.0f, 1.0f, 0.0f, k.w);
    const float amplitude = static_cast<float>(std::pow(10.0, k.level_db / 20));
    std::vector<float> out;
    settle(c, amplitude, out);
    const double g = curve(k.level_db, k.t, k.r, k.w);
    EXPECT_NEAR(c.envelope(), g, 2e-3) << k.t << " " << k.r << " " << k.w << " " << k.level_db;
    EXPECT_NEAR(out[15], amplitude * std::pow(10.0, g / 20), 1e-4 * amplitude) << k.level_db;
    EXPECT_NEAR(c.getActualGain(), std::pow(10.0, g / 20), 1e-4);
  }
  // Continuity at both ends of the knee: -(W/2)(1 - 1/R) at knee high.
  EXPECT_DOUBLE_EQ(curve(-15, -20, 4, 10), -3.75);
}

TEST(QuadComp, RatioOneNeverReducesAndMakeupAndVolumeScale) {
  QuadComp c;
  c.load(-60, 1, 5, 50, 6.0f, 3);
  std::vector<float> in(16), out(16);
  for (int i = 0; i < 16; i++) in[i] = 0.9f * std::sin(0.2f * i);
  for (int i = 0; i < 100; i++) c.exec(in.data(), out.data(), 16, 0.5f);
  const double makeup = std::exp(6.0 * 0.115129255);
  for (int i = 0; i < 16; i++) EXPECT_NEAR(out[i], in[i] * makeup * 0.5, 1e-5) << i;
  EXPECT_EQ(c.envelope(), 0.0f);
}

TEST(QuadComp, AttackAndReleaseFollowTheRiseTimeLaw) {
  // The coefficient exp(-ln 9 / (48 t)) leaves 1/9 of a step after t ms.
  QuadComp c;
  c.load(-40, 2, 10, 100, 0, 0);
  std::vector<float> out;
  settle(c, 1.0f, out, 30);  // 480 samples = 10 ms of attack towards -20 dB
  EXPECT_NEAR(c.envelope(), -20.0 * (1 - 1.0 / 9), 0.02);
  std::vector<float> quiet(16, 0.0f), oq(16);
  for (int i = 0; i < 100; i++) c.execStereo(quiet.data(), quiet.data(), oq.data(), oq.data(), 16, 1.0f);
  settle(c, 1.0f, out, 600);
  const float settled = c.envelope();
  for (int i = 0; i < 300; i++) c.execStereo(quiet.data(), quiet.data(), oq.data(), oq.data(), 16, 1.0f);
  EXPECT_NEAR(c.envelope(), settled / 9, 0.02);  // 4800 samples = 100 ms of release
}

TEST(QuadComp, SilenceIsFiniteInBothForms) {
  QuadComp c;
  c.load(-40, 4, 1, 1, 0, 2);
  std::vector<float> zeros(16, 0.0f), oL(16, 5.0f), oR(16, 5.0f), om(16, 5.0f);
  c.execStereo(zeros.data(), zeros.data(), oL.data(), oR.data(), 16, 1.0f);
  c.exec(zeros.data(), om.data(), 16, 1.0f);
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(oL[i], 0.0f);
    EXPECT_EQ(oR[i], 0.0f);
    EXPECT_EQ(om[i], 0.0f);
  }
  EXPECT_EQ(c.envelope(), 0.0f);
  EXPECT_EQ(c.getActualGain(), 1.0f);
}

TEST(QuadComp, MonoAndLinkedStereoAgreeOnEqualChannels) {
  QuadComp mono, stereo;
  mono.load(-30, 3, 2, 20, 2, 4);
  stereo.load(-30, 3, 2, 20, 2, 4);
  std::vector<float> in(64), om(64), oL(64), oR(64);
  for (int i = 0; i < 64; i++) in[i] = 0.8f * std::sin(0.05f * i) + 0.01f;
  mono.exec(in.data(), om.data(), 64, 1.0f);
  stereo.execStereo(in.data(), in.data(), oL.data(), oR.data(), 64, 1.0f);
  for (int i = 0; i < 64; i++) {
    EXPECT_NEAR(om[i], oL[i], 1e-6) << i;
    EXPECT_EQ(oL[i], oR[i]);
  }
}

TEST(QuadComp, OutOfRangeSettingsAreReportedAndReplaced) {
  LogCapture log;
  QuadComp slow, fast;
  slow.load(-40, 2, 0.5f, 0.2f, 0, -3);
  fast.load(-40, 2, 1.0f, 1.0f, 0, 0);
  EXPECT_TRUE(log.contains("ERROR (QuadComp): Knee must be > 0"));
  EXPECT_TRUE(log.contains("ERROR (QuadComp): Attack time must be >= 1"));
  EXPECT_TRUE(log.contains("ERROR (QuadComp): Release time must be >= 1"));
  std::vector<float> a, b;
  settle(slow, 0.5f, a, 3);
  settle(fast, 0.5f, b, 3);
  EXPECT_NEAR(slow.envelope(), fast.envelope(), 1e-5);  // behaves as 1 ms with a hard knee

  log.clear();
  QuadComp none;
  none.load(-40, 0.5f, 1, 1, 0, 0);
  EXPECT_TRUE(log.contains("ERROR (QuadComp): Ratio must be >= 1"));
  std::vector<float> out;
  settle(none, 1.0f, out);
  EXPECT_EQ(none.envelope(), 0.0f);
}

TEST(QuadComp, ResetAndConstructionPassAudio) {
  QuadComp c;
  std::vector<float> out;
  settle(c, 0.5f, out, 10);  // the constructed state passes audio unchanged
  EXPECT_EQ(out[0], 0.5f);
  c.load(-40, 2, 1, 1, 0, 0);
  settle(c, 1.0f, out);
  EXPECT_LT(c.envelope(), -19.0f);
  c.resetStatus();
  EXPECT_EQ(c.envelope(), 0.0f);
  EXPECT_EQ(c.getActualGain(), 1.0f);
}

TEST(QuadComp, ExecAllocatesNothing) {
  QuadComp c;
  c.load(-20, 4, 5, 50, 3, 6);
  std::vector<float> a(16, 0.3f), b(16), d(16);
  qvtest::AllocationCounter counter;
  c.exec(a.data(), b.data(), 16, 1.0f);
  c.execStereo(a.data(), a.data(), b.data(), d.data(), 16, 1.0f);
  EXPECT_EQ(counter.count(), 0);
}

TEST(QuadComp, TablesHoldLinesThroughPowersOfTwo) {
  QuadComp::createLUT();
  // Sign 0, exponent 127 (p = 1): ln from 0 at m = 1 to ln 2 at m = 2; exp2 from 2 to 4.
  EXPECT_NEAR(QuadComp::LUT_log[2 * 127], std::log(2.0), 1e-6);
  EXPECT_NEAR(QuadComp::LUT_log[2 * 127 + 1], -std::log(2.0), 1e-6);
  EXPECT_NEAR(QuadComp::LUT_exp2[2 * 127], 2.0, 1e-6);
  EXPECT_NEAR(QuadComp::LUT_exp2[2 * 127 + 1], 0.0, 1e-6);
  EXPECT_EQ(QuadComp::LUT_exp2[0], 0.0f);
  EXPECT_EQ(QuadComp::LUT_exp2[1], 1.0f);
}

}  // namespace

// Modulation engine: the reference LFO shapes against their defining formulas, the tremolo following them at the
// set and tempo-locked rates, the chorus taps at their delays, mix laws, phaser ends, a locked rate whose tempo
// is 0, and the phaser's gain, phase and notches against its all-pass stages computed independently.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "app/Effects/ModulationsEngine.h"
#include "app/Effects/Tempo.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "tests/app/Effects/fx2_support.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

static_assert(ModulationsEngine::newAlignment() >= alignof(ModulationsEngine) &&
              ModulationsEngine::newAlignment() >= 16);

// The defining formulas of the shapes, written out independently of the tables.
double ref_sine(int k) {
  return (std::sin(static_cast<double>(static_cast<float>(k) * 0.13955556f)) + 1.0) * 0.5;
}
double ref_square(int k) {
  const double a = std::sin(static_cast<double>(static_cast<float>(k) * 0.13955556f));
  const double b = std::pow(std::fabs(a), 0.25);
  return a > 0 ? (1 + b) * 0.5 : (1 - b) * 0.5;
}

TEST(ReferenceShapes, TablesFollowTheirFormulasAndRepeat) {
  modulationsEngine_initReferenceShapes();
  ASSERT_TRUE(referenceShapeInitialized);
  for (const float* t : {referenceShapeSin, referenceShapeTriang, referenceShapeSquare}) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % 16, 0u);
    for (int k = 0; k < 45; k++) EXPECT_EQ(t[k], t[k + 45]) << k;
  }
  for (int k = 0; k < 45; k++) {
    EXPECT_NEAR(referenceShapeSin[k], ref_sine(k), 1e-7) << k;
    EXPECT_NEAR(referenceShapeSquare[k], ref_square(k), 1e-6) << k;
  }
  // Values named where the shapes turn.
  EXPECT_NEAR(referenceShapeSin[44], 0.4289f, 1e-4);
  EXPECT_NEAR(referenceShapeSquare[22], 0.7584f, 1e-4);
  EXPECT_NEAR(referenceShapeSquare[23], 0.2445f, 1e-4);
  EXPECT_FLOAT_EQ(referenceShapeSquare[0], 0.5f);
  const float triangle[][2] = {{0, 0.5f}, {11, 0.9889f}, {12, 0.9444f}, {33, 0.0111f}, {34, 0.0556f}, {44, 0.5f}};
  for (const auto& p : triangle) EXPECT_NEAR(referenceShapeTriang[static_cast<int>(p[0])], p[1], 1e-4) << p[0];
  for (int k = 0; k < 45; k++) {
    EXPECT_GE(referenceShapeTriang[k], 0.0f);
    EXPECT_LE(referenceShapeTriang[k], 1.0f);
    if (k > 0) {
      EXPECT_NEAR(std::fabs(referenceShapeTriang[k] - referenceShapeTriang[k - 1]), 2.0 / 45, 1e-5) << k;
    }
  }
}

class ModulationTest : public fxtest::EffectTest {
 protected:
  void SetUp() override {
    EffectTest::SetUp();
    fx2test::keep(root);
    tempo = fx2test::keep(new Tempo(app, nullptr));
    zero = fx2test::keep(new NodeFloat(app, "zero", "Zero TEMPO", 0.0f, 240.0f, 0.0f, "BPM", 0.5f, false, 1));
    tempo->addTempoSource(zero, "Zero");
    folder = block("mod");
    fx = fx2test::keep(new ModulationsEngine(folder, tempo));
  }
  template <class N>
  N* node(const char* path) {
    return fx2test::child<N>(folder, path);
  }
  void set(const char* path, float v) {
    NodeFloat* n = node<NodeFloat>(path);
    ASSERT_NE(n, nullptr) << path;
    n->setValue(v);
  }
  void pick(const char* path, const char* v) { node<NodeEnum>(path)->setValue(v); }

  Tempo* tempo = nullptr;
  NodeFloat* zero = nullptr;
  NodeBlock* folder = nullptr;
  ModulationsEngine* fx = nullptr;
};

TEST_F(ModulationTest, TremoloFollowsTheSineTableAtTheSetAndLockedRates) {
  struct Case {
    const char* lock;
    const char* subdivision;
    float rate;  // Hz the tremolo must run at
  } cases[] = {{"Unlocked", "1/4", 4.0f}, {"Global", "1/4", 2.0f}, {"Global", "1/32", 16.0f}, {"Zero", "1/4", 4.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock);
    fx->resetStatus();
    node<NodeOnOff>("on_off")->setValue("ON");
    node<NodeOnOff>("trfolder\\on_off")->setValue("ON");
    set("mix", 0.0f);
    set("trfolder\\dpt", 100.0f);
    set("trfolder\\rate\\rawdata", 4.0f);
    pick("trfolder\\rate\\lock", c.lock);
    pick("trfolder\\rate\\sbdv", c.subdivision);
    fx->compile();
    const double inc = c.rate * 45.0 / 48000.0;
    double phase = 0;
    for (int k = 0; k < 200; k++) {
      AudioCycle cyc = fxtest::constant_cycle(1.0f, 1.0f);
      fx2test::run_cycle(fx, cyc);
      if (phase > 45) phase -= 45;
      for (int j = 0; j < 16; j++) {
        phase += inc;
        const int i = static_cast<int>(phase);
        const double f = phase - i;
        const double s = ref_sine(i % 45) * (1 - f) + ref_sine((i + 1) % 45) * f;
        // Mix 0 is the dry input alone; the level at 100 % is the level law's 1.
        ASSERT_NEAR(cyc.samples[0][j], (1.0 - s) * 0.99999994, 2e-4) << k << " " << j;
      }
    }
  }
}

TEST_F(ModulationTest, LockedRatesAndOffsets) {
  pick("rate\\lock", "Global");
  struct Case {
    const char* sbdv;
    float hz;
  } cases[] = {{"1/4", 2.0f}, {"4/4", 0.5f}, {"Dotted 8th", 2.66666f}, {"Triplet", 6.0f}};
  for (const Case& c : cases) {
    pick("rate\\sbdv", c.sbdv);
    fx->compile();
    EXPECT_NEAR(fx->compiled().lfoIncrement, c.hz * 0.0009375f, 1e-7) << c.sbdv;
  }
  set("tcfolder\\sphase", 180.0f);
  set("trfolder\\sphase", 92.0f);
  fx->compile();
  EXPECT_EQ(fx->compiled().lfoOffset, 23);
  EXPECT_EQ(fx->compiled().tremoloOffset, 12);
}

TEST_F(ModulationTest, RateLockedToASourceAtZeroUsesTheNodeRate) {
  node<NodeOnOff>("on_off")->setValue("ON");
  pick("rate\\lock", "Zero");
  set("rate\\rawdata", 3.0f);
  set("dpth", 0.0f);
  fx->compile();
  EXPECT_FLOAT_EQ(fx->compiled().lfoIncrement, 3.0f * 0.0009375f);
  EXPECT_TRUE(std::isfinite(fx->compiled().depth));
  EXPECT_EQ(fx->compiled().depth, 0.0f);
  unsigned seed = 3;
  bool bad = fx2test::feed_noise_has_non_finite(fx, 0.5f, 500, seed);
  EXPECT_FALSE(bad);
}

TEST_F(ModulationTest, ChorusTapZeroReadsTheLineAtItsBase) {
  node<NodeOnOff>("on_off")->setValue("ON");
  set("mix", 100.0f);
  set("dpth", 0.0f);
  set("tcfolder\\emp", 0.0f);
  fx->compile();
  EXPECT_FLOAT_EQ(fx->compiled().dry, 0.0f);
  EXPECT_FLOAT_EQ(fx->compiled().wet, 1.0f);
  std::vector<float> l(4096, 0.0f), r(4096, 0.0f);
  l[100] = 1.0f;
  r[100] = -1.0f;
  fxtest::run_signal(fx, l, r);
  int peak = 0;
  for (int i = 0; i < 4096; i++)
    if (std::fabs(l[i]) > std::fabs(l[peak])) peak = i;
  EXPECT_EQ(peak, 100 + 783);
  // The first sample of the repeat is the first coefficient of the wet tone section: a bilinear first-order
  // 20 Hz high-pass times an 18 kHz low-pass, k2 / ((1 + k1)(1 + k2)) with k = tan(pi f / 48000).
  const double k1 = std::tan(M_PI * 20 / 48000), k2 = std::tan(M_PI * 18000 / 48000);
  EXPECT_NEAR(l[peak], k2 / ((1 + k1) * (1 + k2)), 1e-4);
  EXPECT_NEAR(r[peak], -k2 / ((1 + k1) * (1 + k2)), 1e-4);
  for (int i = 0; i < peak; i++) ASSERT_EQ(l[i], 0.0f) << i;
}

TEST_F(ModulationTest, MixLawsAndPhaserEnds) {
  node<NodeOnOff>("on_off")->setValue("ON");
  struct Case {
    const char* mode;
    float mix, emp, dry, wet;
  } cases[] = {
      {"Chorus", 0.0f, 50.0f, 1.0f, 0.0f},
      {"Chorus", 50.0f, 0.0f, 0.70710677f, 0.70710677f},
      {"Flanger", 100.0f, 0.0f, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    pick("mode", c.mode);
    set("mix", c.mix);
    set("tcfolder\\emp", c.emp);
    fx->compile();
    EXPECT_NEAR(fx->compiled().dry, c.dry, 1e-6) << c.mode << c.mix;
    EXPECT_NEAR(fx->compiled().wet, c.wet, 1e-6) << c.mode << c.mix;
  }
  pick("mode", "Phaser");
  set("dpth", 100.0f);
  fx->compile();
  EXPECT_FLOAT_EQ(fx->compiled().phaserHigh, 72382.3f);
  EXPECT_NEAR(fx->compiled().phaserLow / (2 * M_PI), 1655.0 / 11.0, 0.01);
  node<NodeOnOff>("on_off")->setValue("OFF");
  node<NodeOnOff>("trfolder\\on_off")->setValue("ON");
  fx->compile();
  EXPECT_EQ(fx->compiled().dry, 1.0f);
  EXPECT_EQ(fx->compiled().wet, 0.0f);
  EXPECT_EQ(fx->compiled().tremoloDepth, 0.0f);
}

// ---- The phaser against its all-pass response, computed here ----

// Amplitude and phase (radians) of the sine at f that best fits y over [from, from + n), relative to sin(w i).
std::pair<double, double> fit_sine(const std::vector<float>& y, int from, int n, double f) {
  const double w = 2.0 * M_PI * f / 48000.0;
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (int i = from; i < from + n; i++) {
    const double s = std::sin(w * i), c = std::cos(w * i);
    ss += s * s;
    cc += c * c;
    sc += s * c;
    ys += y[i] * s;
    yc += y[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det;  // y ~ a sin + b cos = A sin(w i + phase)
  const double b = (yc * ss - ys * sc) / det;
  return {std::hypot(a, b), std::atan2(b, a)};
}

// Four first-order all-pass stages y = a (x + y1) - x1, that is H(z) = (a - 1/z) / (1 - a/z), with
// a = 1 - w / 48000 and w the sweep's angular frequency.
std::complex<double> four_allpasses(double a, double f) {
  const std::complex<double> zi = std::polar(1.0, -2.0 * M_PI * f / 48000.0);
  return std::pow((a - zi) / (1.0 - a * zi), 4);
}

// The tone section at its widest, a first-order low cut at 20 Hz and high cut at 20 kHz, as the textbook bilinear
// sections with prewarped corners: (1 - 1/z) / ((1 + K) + (K - 1)/z) and K (1 + 1/z) / ((1 + K) + (K - 1)/z),
// K = tan(pi fc / 48000).
std::complex<double> tone_section(double f) {
  const std::complex<double> zi = std::polar(1.0, -2.0 * M_PI * f / 48000.0);
  const double k1 = std::tan(M_PI * 20.0 / 48000.0), k2 = std::tan(M_PI * 20000.0 / 48000.0);
  return (1.0 - zi) / ((1.0 + k1) + (k1 - 1.0) * zi) * (k2 * (1.0 + zi)) / ((1.0 + k2) + (k2 - 1.0) * zi);
}

double wrapped(double phase) {
  return std::remainder(phase, 2.0 * M_PI);
}

class PhaserResponse : public ModulationTest {
 protected:
  void SetUp() override {
    ModulationTest::SetUp();
    node<NodeOnOff>("on_off")->setValue("ON");
    pick("mode", "Phaser");
    // Depth 0: both ends of the sweep at 1655 Hz, so the stages stand still wherever the LFO is.
    set("dpth", 0.0f);
    set("tcfolder\\emp", 0.0f);  // no feedback
    set("tcfolder\\locut", 20.0f);
    set("tcfolder\\hicut", 20000.0f);
    set("lvl", 100.0f);
  }
  // The output for a sine of 0.5 at f on both channels, once the stages have settled.
  std::pair<double, double> response(double f) {
    fx->resetStatus();
    fx->compile();
    const int n = 16 * 1500;
    std::vector<float> l(n), r(n);
    for (int i = 0; i < n; i++) l[i] = r[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * f / 48000.0 * i));
    fxtest::run_signal(fx, l, r);
    auto [amplitude, phase] = fit_sine(l, n - 9600, 9600, f);
    auto right = fit_sine(r, n - 9600, 9600, f);
    EXPECT_NEAR(right.first, amplitude, 1e-4 * amplitude + 1e-7) << "both channels alike at " << f;
    return {amplitude / 0.5, phase};
  }
  const double a = 1.0 - 1655.0 * 2.0 * M_PI / 48000.0;
};

// Fully wet the output is the all-pass cascade followed by the tone section: the gain of the tone section
// alone, and the phase of the four stages plus the tone section's.
TEST_F(PhaserResponse, WetOutputHasTheAllPassPhase) {
  set("mix", 100.0f);
  for (double f : {100.0, 300.0, 500.0, 700.0, 1000.0, 1500.0, 2000.0, 3000.0, 4000.0, 6000.0, 10000.0}) {
    SCOPED_TRACE(f);
    auto [gain, phase] = response(f);
    const std::complex<double> h = four_allpasses(a, f) * tone_section(f);
    EXPECT_NEAR(gain, std::abs(h), 0.003);
    EXPECT_NEAR(wrapped(phase - std::arg(h)), 0.0, 0.005) << "measured " << phase << ", reference " << std::arg(h);
  }
}

// Mixed half and half the stages cancel the dry signal where their phase reaches an odd multiple of pi: the
// notches lie where four times one stage's phase is -3 pi and -pi.
TEST_F(PhaserResponse, NotchesWhereTheCascadeTurnsByAnOddMultipleOfPi) {
  set("mix", 50.0f);
  // A stage gives -1 at DC and +1 at Nyquist; relative to DC its phase falls steadily from 0 to -pi, so each
  // notch is found by bisection on it.
  auto stage_phase = [this](double f) {
    const std::complex<double> zi = std::polar(1.0, -2.0 * M_PI * f / 48000.0);
    return std::arg((a - zi) / (1.0 - a * zi) / -1.0);  // relative to DC, where a stage gives -1
  };
  auto where = [&](double target) {
    double lo = 1.0, hi = 23999.0;
    for (int i = 0; i < 60; i++) {
      const double mid = 0.5 * (lo + hi);
      (4.0 * stage_phase(mid) > target ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
  };
  const double low_notch = where(-M_PI), high_notch = where(-3.0 * M_PI);
  ASSERT_LT(low_notch, high_notch);
  const double dry_gain = 1.0 / std::sqrt(2.0);  // dry and wet both 1 before the normalisation
  auto expected = [&](double f) { return dry_gain * std::abs(1.0 + four_allpasses(a, f) * tone_section(f)); };
  const double between = std::sqrt(low_notch * high_notch);
  for (double f : {low_notch, high_notch, between, low_notch * 0.5, high_notch * 2.0}) {
    EXPECT_NEAR(response(f).first, expected(f), 0.005) << f;
  }
  EXPECT_LT(response(low_notch).first, 0.02);
  // The tone section's phase moves the high notch a little: it stays the quietest point within 10 %.
  const double at = response(high_notch).first;
  EXPECT_LT(at, 0.1);
  EXPECT_LT(at, response(high_notch * 0.9).first);
  EXPECT_LT(at, response(high_notch * 1.1).first);
  EXPECT_GT(response(between).first, 0.9);  // between the notches the two paths add
}

TEST_F(ModulationTest, EveryModeStaysCleanAfterLoudInputAndLongSilenceWithoutAllocating) {
  fx2test::FlushToZero ftz;
  for (const char* mode : {"Chorus", "Flanger", "Phaser"}) {
    SCOPED_TRACE(mode);
    node<NodeOnOff>("on_off")->setValue("ON");
    node<NodeOnOff>("trfolder\\on_off")->setValue("ON");
    pick("mode", mode);
    set("tcfolder\\emp", 100.0f);
    set("dpth", 100.0f);
    set("rate\\rawdata", 8.0f);
    fx->compile();
    unsigned seed = 7;
    bool bad = false;
    qvtest::AllocationCounter counter;
    for (int k = 0; k < 3000; k++) {
      AudioCycle c;
      for (int ch = 0; ch < 2; ch++)
        for (int j = 0; j < 16; j++) c.samples[ch][j] = fx2test::full_scale(seed);
      fx2test::run_cycle(fx, c);
      for (int ch = 0; ch < 2; ch++)
        for (int j = 0; j < 16; j++) bad = bad || !std::isfinite(c.samples[ch][j]) || std::fabs(c.samples[ch][j]) > 50;
    }
    bad = bad || fx2test::feed_constant_has_bad(fx, 0.0f, 60000);
    EXPECT_EQ(counter.count(), 0);
    EXPECT_FALSE(bad);
  }
}

}  // namespace

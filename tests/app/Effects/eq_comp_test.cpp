// Equalisers, compressor and crossover on known signals: gains at known frequencies against the closed forms
// (peaking centre gain, Butterworth cuts, Linkwitz-Riley bands), gain reduction at known levels, mode switching.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "app/Effects/BandEqN.h"
#include "app/Effects/Compressor.h"
#include "app/Effects/Crossover.h"
#include "app/Effects/Equalizer.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/TreeLock.h"

namespace {

using fxtest::sine;
using fxtest::to_db;
using fxtest::tone_amplitude;

// Gain in dB of a block at f on the left (or right) row, from a steady sine after the filters settle.
double gain_db(AudioBlock* b, float f, int row = 0, float amplitude = 0.25f) {
  const int n = 48000 / 2;
  std::vector<float> l = sine(f, amplitude, n), r = sine(f, amplitude, n);
  {
    qvtest::AllocationCounter alloc;
    fxtest::run_signal(b, l, r);
    EXPECT_EQ(alloc.count(), 0);
  }
  const std::vector<float>& out = row == 0 ? l : r;
  return to_db(tone_amplitude(out, f, n / 2) / amplitude);
}

class Eq : public fxtest::EffectTest {
 protected:
  template <class T>
  T* node(NodeBlock* folder, const char* rel) {
    return static_cast<T*>(folder->pathToNode(folder->getPath() + "\\" + rel));
  }
};

TEST_F(Eq, BandsLiftHalfTheirDecibelsAtTheirCentreAndLevelIsBroadband) {
  NodeBlock* folder = block("eq");
  auto* eq = fxtest::keep(new Equalizer(folder));
  const char* ids[] = {"on_off", "lo_cut", "lo_slope", "hi_cut", "hi_slope", "eq_nbands"};
  for (int i = 0; i < 6; i++) EXPECT_STREQ(folder->childrenAt(i)->getName(), ids[i]);
  EXPECT_STREQ(node<Node>(folder, "eq_nbands\\band_4")->getDisplayName(), "1.60k");
  EXPECT_STREQ(node<Node>(folder, "eq_nbands\\band_7")->getDisplayName(), "12.80k");
  EXPECT_STREQ(node<Node>(folder, "eq_nbands\\band_0")->getDisplayName(), "100");

  eq->getOnOff()->setValue("ON");
  eq->compile();
  // Everything flat: the signal passes unchanged up to float rounding. At 0 dB a band's numerator equals its
  // denominator, so the sections are the identity exactly; what is left is rounding in the state updates. Each
  // sample rounds a few products of at most 2|x| into s1 and s2 (without fused multiply-add they cancel exactly;
  // with it they leave up to half an ulp of a1*x and a2*x behind), and the recursion carries that error to the
  // output through 1/A(z) of the band. The RMS gains of 1/A for the eight bands (Q 1.41 at 48 kHz) are about
  // 563, 200, 71, 26, 9.5, 3.7, 1.7 and 1.1 (100 Hz to 12.8 kHz), 877 in sum. Bound: 4 ulp of the signal's peak
  // per sample (rounding in both states and the peak-to-RMS factor of the error) times that sum,
  // 4 * 2^-23 * 0.3 * 877 = 1.25e-4, on every CPU. Measured: 0 unfused, 1.0e-5 to 2.3e-5 fused. A single
  // coefficient off by 1e-4 of itself already gives a 0.05 error at 440 Hz.
  constexpr float kFlatBound = 4.0f * 0x1p-23f * 0.3f * 877.0f;
  std::vector<float> l = sine(440, 0.3f, 4800), r = sine(660, 0.3f, 4800), l0 = l, r0 = r;
  fxtest::run_signal(eq, l, r);
  for (size_t i = 0; i < l.size(); i++) {
    ASSERT_NEAR(l[i], l0[i], kFlatBound);
    ASSERT_NEAR(r[i], r0[i], kFlatBound);
  }
  node<NodeFloat>(folder, "eq_nbands\\band_3")->setValue(12.0f);  // 800 Hz
  eq->compile();
  EXPECT_NEAR(gain_db(eq, 800.0f, 0), 6.0, 0.05);
  EXPECT_NEAR(gain_db(eq, 800.0f, 1), 6.0, 0.05);
  EXPECT_NEAR(gain_db(eq, 12800.0f, 0), 0.0, 0.1);

  node<NodeFloat>(folder, "eq_nbands\\band_3")->setValue(0.0f);
  node<NodeFloat>(folder, "eq_nbands\\level")->setValue(6.0f);
  eq->compile();
  for (float f : {60.0f, 1000.0f, 9000.0f}) {
    EXPECT_NEAR(gain_db(eq, f, 0), 6.0, 0.02) << f;
    EXPECT_NEAR(gain_db(eq, f, 1), 6.0, 0.02) << f;
  }
  // Off: neither cuts nor bands touch the signal, and the bands' own flag follows.
  eq->getOnOff()->setValue("OFF");
  eq->compile();
  EXPECT_FALSE(eq->getBands()->isActive());
  AudioCycle c = fxtest::constant_cycle(0.4f, -0.3f), before = c;
  eq->exec(eq, c.samples);
  EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
}

TEST_F(Eq, CutSlopesFollowButterworthMagnitudes) {
  NodeBlock* folder = block("eq");
  auto* eq = fxtest::keep(new Equalizer(folder));
  eq->getOnOff()->setValue("ON");
  node<NodeFloat>(folder, "lo_cut")->setValue(400.0f);
  struct Case {
    const char* slope;
    int order;
  } cases[] = {{"12dB/oct", 2}, {"24dB/oct", 4}};
  for (const Case& c : cases) {
    node<NodeEnum>(folder, "lo_slope")->setValue(c.slope);
    eq->resetStatus();
    eq->compile();
    for (float f : {100.0f, 200.0f, 400.0f, 1600.0f}) {
      const double want = -10.0 * std::log10(1.0 + std::pow(400.0 / f, 2.0 * c.order));
      EXPECT_NEAR(gain_db(eq, f), want, 0.35) << c.slope << " " << f;
    }
  }
  node<NodeEnum>(folder, "lo_slope")->setValue("OFF");
  node<NodeFloat>(folder, "hi_cut")->setValue(4000.0f);
  node<NodeEnum>(folder, "hi_slope")->setValue("6dB/oct");
  eq->resetStatus();
  eq->compile();
  EXPECT_NEAR(gain_db(eq, 4000.0f, 1), -3.01, 0.1);
}

TEST_F(Eq, BandEqQuirks) {
  NodeItem* folder = block("sub");
  auto* b = fxtest::keep(new BandEqN(folder, {100, 1000, 5000}, {2.0f, 3.0f}, false));
  EXPECT_FLOAT_EQ(b->getQFactor(0), 1.4f);  // mismatched lengths
  EXPECT_FLOAT_EQ(b->getQFactor(9), 1.4f);
  EXPECT_FALSE(AudioProcessor::hasBlock(b));
  b->compile();
  EXPECT_TRUE(b->isActive());
  // Mono: row 1 untouched.
  static_cast<NodeFloat*>(folder->pathToNode(folder->getPath() + "\\eq_nbands\\level"))->setValue(12.0f);
  b->compile();
  AudioCycle c = fxtest::constant_cycle(0.1f, 0.1f);
  b->exec(b, c.samples);
  EXPECT_EQ(c.samples[1][3], 0.1f);
  EXPECT_NE(c.samples[0][3], 0.1f);
  b->setExtOnOff(false);
  b->compile();
  AudioCycle d = fxtest::constant_cycle(0.1f, 0.1f), before = d;
  b->exec(b, d.samples);
  EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);
}

class Comp : public Eq {};

TEST_F(Comp, StudioSettlesAtTheCurvesReduction) {
  NodeBlock* folder = block("comp");
  auto* comp = fxtest::keep(new Compressor(folder, nullptr));
  comp->getOnOff()->setValue("ON");
  node<NodeEnum>(folder, "md")->setValue("Studio");
  node<NodeFloat>(folder, "threshold")->setValue(-40.0f);
  node<NodeFloat>(folder, "ratio")->setValue(2.0f);
  node<NodeFloat>(folder, "knee")->setValue(1.0f);
  node<NodeFloat>(folder, "makeup")->setValue(9.0f);
  comp->compile();
  EXPECT_TRUE(node<Node>(folder, "threshold")->getStyleVisible());
  EXPECT_FALSE(node<Node>(folder, "tn")->getStyleVisible());
  // A full-scale signal: (T - x)(1 - 1/R) = -20 dB, then +9 dB makeup.
  std::vector<float> l(48000, 1.0f), r(48000, -1.0f);
  fxtest::run_signal(comp, l, r);
  const double want = std::pow(10.0, (-20.0 + 9.0) / 20.0);
  EXPECT_NEAR(l.back(), want, 1e-3);
  EXPECT_NEAR(r.back(), -want, 1e-3);
  comp->compile();
  EXPECT_NEAR(node<NodeFloat>(folder, "_stat")->getValue(), 0.1f, 1e-3f);

  // Ratio 1: input x makeup, untouched by the voicing and tone filters.
  node<NodeFloat>(folder, "ratio")->setValue(1.0f);
  comp->resetStatus();
  comp->compile();
  std::vector<float> x = sine(3000, 0.5f, 4800), y = x, x0 = x;
  fxtest::run_signal(comp, x, y);
  for (size_t i = 0; i < x.size(); i++) ASSERT_NEAR(x[i], x0[i] * std::pow(10.0f, 9.0f / 20.0f), 1e-4f);
}

TEST_F(Comp, DynIsVoicingAndMakeupWithoutSensitivityAndCompressesWithIt) {
  NodeBlock* folder = block("comp");
  auto* comp = fxtest::keep(new Compressor(folder, nullptr));
  comp->getOnOff()->setValue("ON");
  node<NodeFloat>(folder, "sensitivity")->setValue(0.0f);
  node<NodeFloat>(folder, "makeup")->setValue(0.0f);
  comp->compile();
  EXPECT_FALSE(node<Node>(folder, "threshold")->getStyleVisible());
  EXPECT_TRUE(node<Node>(folder, "sensitivity")->getStyleVisible());
  // The fixed voicing section, evaluated from its transfer function.
  auto voicing_db = [](double f) {
    std::complex<double> z = std::polar(1.0, -2.0 * M_PI * f / 48000.0);
    std::complex<double> h = (3.2045 - 5.78 * z + 2.5775 * z * z) / (1.0 - 1.279 * z + 0.2797 * z * z);
    return to_db(std::abs(h));
  };
  for (float f : {150.0f, 1000.0f, 4000.0f}) EXPECT_NEAR(gain_db(comp, f), voicing_db(f), 0.05) << f;
  comp->compile();
  EXPECT_FLOAT_EQ(node<NodeFloat>(folder, "_stat")->getValue(), 1.0f);

  const double open = gain_db(comp, 1000.0f, 0, 0.5f);
  node<NodeFloat>(folder, "sensitivity")->setValue(1.0f);
  comp->resetStatus();
  comp->compile();
  const double squeezed = gain_db(comp, 1000.0f, 0, 0.5f);
  EXPECT_LT(squeezed, open - 20.0);  // g = 1 / (1 + 1000 e) with e near the output peak
  EXPECT_LT(comp->getDynGain(), 0.1f);
  EXPECT_GT(comp->getDynGain(), 0.0f);
}

TEST_F(Comp, PresetSaveLeavesTheStatusOut) {
  auto* list = new NodeList(root, "presets", "Presets", "preset", 4096, 3);
  auto* preset = new NodePreset(app, "preset", "Preset", "", list);
  NodeBlock* folder = block("comp");
  auto* comp = fxtest::keep(new Compressor(folder, preset));
  comp->compile();
  preset->saveAs(0, "p1");
  TreeGuard guard;
  ASSERT_NE(list->dataAt(0), nullptr);
  std::string text(reinterpret_cast<const char*>(list->dataAt(0)));
  EXPECT_NE(text.find("comp\\makeup"), std::string::npos) << text;
  EXPECT_EQ(text.find("_stat"), std::string::npos) << text;
}

class Xover : public Eq {};

TEST_F(Xover, BandsSumFlatAndSplitAsLinkwitzRiley) {
  NodeBlock* folder = block("xo");
  auto* xo = fxtest::keep(new Crossover(folder));
  xo->getOnOff()->setValue("ON");
  xo->compile();
  for (float f : {100.0f, 700.0f, 1000.0f, 1500.0f, 8000.0f}) EXPECT_NEAR(gain_db(xo, f), 0.0, 0.02) << f;
  // Low band alone: LR4 low-pass, -6.02 dB at the crossover.
  node<NodeFloat>(folder, "hi_level")->setValue(0.0f);
  xo->resetStatus();
  xo->compile();
  for (float f : {250.0f, 1000.0f, 4000.0f}) {
    // One Butterworth section through the bilinear transform, prewarped at the crossover.
    const double ratio = std::tan(M_PI * f / 48000.0) / std::tan(M_PI * 1000.0 / 48000.0);
    const double bw = -10.0 * std::log10(1.0 + std::pow(ratio, 4.0));
    EXPECT_NEAR(gain_db(xo, f), 2.0 * bw, 0.1) << f;
  }
  // Low band mono: half of each channel on both sides.
  node<NodeFloat>(folder, "lo_width")->setValue(0.0f);
  xo->resetStatus();
  xo->compile();
  std::vector<float> l = sine(60.0f, 0.4f, 24000), r(24000, 0.0f);
  fxtest::run_signal(xo, l, r);
  EXPECT_NEAR(tone_amplitude(l, 60.0f, 12000), 0.2, 0.002);
  EXPECT_NEAR(tone_amplitude(r, 60.0f, 12000), 0.2, 0.002);
  // High band panned right: gone from the left, full on the right.
  node<NodeFloat>(folder, "hi_level")->setValue(100.0f);
  node<NodeFloat>(folder, "lo_level")->setValue(0.0f);
  node<NodeFloat>(folder, "hi_balance")->setValue(100.0f);
  xo->resetStatus();
  xo->compile();
  EXPECT_LT(gain_db(xo, 8000.0f, 0), -80.0);
  EXPECT_NEAR(gain_db(xo, 8000.0f, 1), 0.0, 0.05);
}

}  // namespace

// Parametric equaliser: responseDb at the band centre for every design, against the cookbook peaking formula
// evaluated independently, and against the gain measured by running the block on sine tones.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "app/Effects/ParametricEq.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "tests/app/Effects/fx2_support.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

// Checks the equaliser's design functions first and then the running block against them. The
// PeqDesign tests call the static functions directly and compare them with known centre gains and
// a separate double-precision formula. The PeqBlock tests set the band nodes, call compile() and
// run audio, using responseDb as the reference, so they mean little if the design tests fail.
static_assert(ParametricEq::newAlignment() >= alignof(ParametricEq) && ParametricEq::newAlignment() >= 16);

// The probe frequency, the last argument, equals the band frequency. A peak gives its full gain
// there and a shelf half of it in dB, so 8 gives 4. The 6 dB/oct pass filters give -3.01 dB
// whatever the q, and the steeper ones 20 log10(q). For 24 dB/oct that holds for the whole
// cascade: two equal sections of that q would give twice as much.
TEST(PeqDesign, ResponseAtTheCentreFrequency) {
  struct Case {
    const char* type;
    const char* slope;
    float gain, q, expected;
  };
  const float q07 = 20.0f * std::log10(0.7f);
  const Case cases[] = {
      {"BP", "12dB/oct", 6.0f, 0.7f, 6.0f},     {"BP", "12dB/oct", -12.0f, 3.0f, -12.0f},
      {"LPS", "12dB/oct", 8.0f, 0.7f, 4.0f},    {"HPS", "12dB/oct", -10.0f, 0.7f, -5.0f},
      {"LP", "6dB/oct", 12.0f, 0.7f, -3.0103f}, {"HP", "6dB/oct", 0.0f, 0.7f, -3.0103f},
      {"LP", "12dB/oct", 0.0f, 0.7f, q07},      {"HP", "18dB/oct", 0.0f, 0.7f, q07},
      {"LP", "24dB/oct", 0.0f, 0.7f, q07},      {"HP", "24dB/oct", 0.0f, 2.0f, 20.0f * std::log10(2.0f)},
  };
  for (const Case& c : cases) {
    // The 0.02 dB tolerance still separates -3.010 from 20 log10(0.7) = -3.098, so a first-order
    // design cannot pass for a resonant one.
    EXPECT_NEAR(ParametricEq::responseDb(c.type, c.slope, 1000.0f, c.gain, c.q, 1000.0f), c.expected, 0.02)
        << c.type << " " << c.slope;
  }
}

TEST(PeqDesign, PeakingMatchesTheCookbookFormula) {
  // RBJ peaking EQ in double precision, evaluated on the unit circle.
  auto cookbook = [](double f0, double g, double q, double f) {
    // A is the square root of the linear gain. At the centre the ratio of the two polynomials is A
    // squared, so 9 dB gives A = 1.679 and a gain of 2.818.
    double A = std::pow(10.0, g / 40.0), w0 = 2 * M_PI * f0 / 48000.0, alpha = std::sin(w0) / (2 * q);
    double b0 = 1 + alpha * A, b1 = -2 * std::cos(w0), b2 = 1 - alpha * A;
    double a0 = 1 + alpha / A, a1 = -2 * std::cos(w0), a2 = 1 - alpha / A;
    // This is z to the power -1, hence the negative angle; b1 and b2 multiply its first and second
    // powers.
    std::complex<double> z = std::polar(1.0, -2 * M_PI * f / 48000.0);
    return 20 * std::log10(std::abs((b0 + b1 * z + b2 * z * z) / (a0 + a1 * z + a2 * z * z)));
  };
  for (double f : {60.0, 300.0, 1000.0, 2500.0, 12000.0}) {
    EXPECT_NEAR(ParametricEq::responseDb("BP", "", 1000.0f, 9.0f, 1.5f, static_cast<float>(f)),
                cookbook(1000, 9, 1.5, f), 0.02)
        << f;
  }
  // Gain 0 is a pass-through; the pass filters ignore the gain.
  float s[2][5];
  // At 0 dB the numerator equals the denominator. With a0 divided out, b0 is 1 and the b1, b2
  // entries match the a1, a2 entries in slots 3 and 4, stored without a sign change.
  EXPECT_EQ(ParametricEq::calculateCoefficients("BP", "12dB/oct", 500.0f, 0.0f, 0.7f, s), 1);
  EXPECT_NEAR(s[0][0], 1.0f, 1e-6f);
  EXPECT_NEAR(s[0][1], s[0][3], 1e-6f);
  EXPECT_NEAR(s[0][2], s[0][4], 1e-6f);
  float t[2][5];
  ParametricEq::calculateCoefficients("LP", "12dB/oct", 500.0f, 12.0f, 0.7f, s);
  ParametricEq::calculateCoefficients("LP", "12dB/oct", 500.0f, 0.0f, 0.7f, t);
  for (int k = 0; k < 5; k++) EXPECT_EQ(s[0][k], t[0][k]);
  EXPECT_TRUE(ParametricEq::usesSlope("HP"));
  EXPECT_FALSE(ParametricEq::usesGain("LP"));
  EXPECT_TRUE(ParametricEq::usesGain("HPS"));
}

class PeqBlock : public fxtest::EffectTest {};

TEST_F(PeqBlock, ResponseDbMatchesTheMeasuredGain) {
  NodeBlock* folder = block("peq");
  ParametricEq* eq = fxtest::keep(new ParametricEq(folder));
  eq->resetStatus();
  eq->getOnOff()->setValue("ON");
  // Band 1 low shelf +6 dB at 200 Hz, band 2 peak -9 dB at 1 kHz, band 3 peak +4 at 3 kHz, band 4 high-pass 24 dB.
  struct Band {
    const char* type;
    const char* slope;
    float f, g, q;
  };
  const Band bands[4] = {{"LPS", "12dB/oct", 200, 6, 0.7f},
                         {"BP", "12dB/oct", 1000, -9, 2.0f},
                         {"BP", "12dB/oct", 3000, 4, 1.0f},
                         {"HP", "24dB/oct", 80, 0, 0.7071f}};
  for (int b = 0; b < 4; b++) {
    // Node names count from 0, so band 4 of the list above is band_3.
    std::string n = std::to_string(b);
    fx2test::child<NodeEnum>(folder, "eq_par\\type_" + n)->setValue(bands[b].type);
    fx2test::child<NodeEnum>(folder, "eq_par\\slope_" + n)->setValue(bands[b].slope);
    fx2test::child<NodeFloat>(folder, "eq_par\\freq_" + n)->setValue(bands[b].f);
    fx2test::child<NodeFloat>(folder, "eq_par\\band_" + n)->setValue(bands[b].g);
    fx2test::child<NodeFloat>(folder, "eq_par\\q_" + n)->setValue(bands[b].q);
  }
  eq->compile();
  // The high-pass uses a slope but no gain, and compile() shows or hides the controls to match.
  EXPECT_FALSE(fx2test::child<NodeFloat>(folder, "eq_par\\band_3")->getStyleVisible());
  EXPECT_TRUE(fx2test::child<NodeEnum>(folder, "eq_par\\slope_3")->getStyleVisible());
  for (float f : {40.0f, 150.0f, 700.0f, 1000.0f, 3000.0f, 9000.0f}) {
    // Clears the filter memory so the previous tone cannot ring into this measurement.
    eq->resetStatus();
    std::vector<float> l = fxtest::sine(f, 0.25f, 48000), r = l;
    fxtest::run_signal(eq, l, r);
    double measured = fxtest::to_db(fxtest::tone_amplitude(l, f, 24000) / 0.25);
    double right = fxtest::to_db(fxtest::tone_amplitude(r, f, 24000) / 0.25);
    double expected = 0;
    // The bands run in series, so their gains multiply and their dB values add.
    for (const Band& b : bands) expected += ParametricEq::responseDb(b.type, b.slope, b.f, b.g, b.q, f);
    EXPECT_NEAR(measured, expected, 0.05) << f;
    EXPECT_NEAR(right, expected, 0.05) << f;
  }
}

TEST_F(PeqBlock, OffLeavesTheCycleUntouchedAndOnAllocatesNothing) {
  NodeBlock* folder = block("peq");
  ParametricEq* eq = fxtest::keep(new ParametricEq(folder));
  // No OFF is set here: the first half relies on a new block starting off.
  fx2test::child<NodeFloat>(folder, "eq_par\\band_1")->setValue(10.0f);
  eq->compile();
  AudioCycle c = fxtest::constant_cycle(0.3f, -0.2f);
  eq->exec(eq, c.samples);
  EXPECT_EQ(c.samples[0][7], 0.3f);
  EXPECT_EQ(c.samples[1][7], -0.2f);
  eq->getOnOff()->setValue("ON");
  eq->compile();
  fx2test::FlushToZero ftz;  // as on the audio thread
  qvtest::AllocationCounter counter;
  // The result is kept in a variable so that the count is read before a failure message could
  // allocate.
  bool bad = fx2test::feed_constant_has_bad(eq, 0.5f, 100) || fx2test::feed_constant_has_bad(eq, 0.0f, 3000 * 20);
  EXPECT_EQ(counter.count(), 0);
  EXPECT_FALSE(bad);
}

}  // namespace

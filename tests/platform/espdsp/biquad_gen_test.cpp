// The biquad designers against the RBJ Audio EQ Cookbook formulas evaluated here in double precision, and
// against the response each design must have.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>

#include "dsps_biquad_gen.h"
#include "tests/support/TestSupport.h"

namespace {

// A design is worked out twice, by cookbook in double precision and by run through the float
// designers, and the first test compares the two coefficient by coefficient. The second test
// passes what run returns to magnitude and checks the gain at the corner and towards both ends of
// the spectrum. The three helpers share one coefficient order, b0, b1, b2, a1, a2 with a0 divided
// out, so a change of order has to reach them together.
enum class Kind { Lpf, Hpf, LowShelf, HighShelf };

// Parameters of one filter in double; run narrows them to float for the designers. A corner of
// 1000 Hz at 48000 Hz is f = 0.0208.
struct Design {
  Kind kind;
  double f;  // fraction of the sampling rate
  double q;
  // Gain of a shelf in decibels; the low-pass and high-pass branches do not use it.
  double db;
};

// Cookbook coefficients, normalised: b0, b1, b2, a1, a2.
std::array<double, 5> cookbook(const Design& d) {
  const double w0 = 2 * M_PI * d.f;
  const double cw = std::cos(w0), sw = std::sin(w0);
  // The floor keeps the division below finite for Q = 0, which one of the test cases passes.
  const double q = std::max(d.q, 1e-4);
  const double alpha = sw / (2 * q);
  // Dividing by 40 instead of 20 makes A the square root of the linear gain: 12 dB gives A = 1.995
  // and A * A = 3.98.
  const double A = std::pow(10.0, d.db / 40.0);
  double b0, b1, b2, a0, a1, a2;
  switch (d.kind) {
    case Kind::Lpf:
      b0 = (1 - cw) / 2, b1 = 1 - cw, b2 = (1 - cw) / 2, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
      break;
    case Kind::Hpf:
      b0 = (1 + cw) / 2, b1 = -(1 + cw), b2 = (1 + cw) / 2, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
      break;
    case Kind::LowShelf: {
      const double s = 2 * std::sqrt(A) * alpha;
      b0 = A * ((A + 1) - (A - 1) * cw + s);
      b1 = 2 * A * ((A - 1) - (A + 1) * cw);
      b2 = A * ((A + 1) - (A - 1) * cw - s);
      a0 = (A + 1) + (A - 1) * cw + s;
      a1 = -2 * ((A - 1) + (A + 1) * cw);
      a2 = (A + 1) + (A - 1) * cw - s;
      break;
    }
    case Kind::HighShelf:
    // Sharing the default label means the six coefficients are assigned on every path through the
    // switch.
    default: {
      const double s = 2 * std::sqrt(A) * alpha;
      b0 = A * ((A + 1) + (A - 1) * cw + s);
      b1 = -2 * A * ((A - 1) + (A + 1) * cw);
      b2 = A * ((A + 1) + (A - 1) * cw - s);
      a0 = (A + 1) - (A - 1) * cw + s;
      a1 = 2 * ((A - 1) - (A + 1) * cw);
      a2 = (A + 1) - (A - 1) * cw - s;
      break;
    }
  }
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// EXPECT does not stop the run, so after a failed designer call the caller still gets c, which
// starts as zeros.
std::array<float, 5> run(const Design& d) {
  std::array<float, 5> c{};
  const float f = static_cast<float>(d.f), q = static_cast<float>(d.q), db = static_cast<float>(d.db);
  switch (d.kind) {
    case Kind::Lpf:
      EXPECT_EQ(dsps_biquad_gen_lpf_f32(c.data(), f, q), ESP_OK);
      break;
    case Kind::Hpf:
      EXPECT_EQ(dsps_biquad_gen_hpf_f32(c.data(), f, q), ESP_OK);
      break;
    case Kind::LowShelf:
      // The shelf designers take the gain before Q.
      EXPECT_EQ(dsps_biquad_gen_lowShelf_f32(c.data(), f, db, q), ESP_OK);
      break;
    case Kind::HighShelf:
      EXPECT_EQ(dsps_biquad_gen_highShelf_f32(c.data(), f, db, q), ESP_OK);
      break;
  }
  return c;
}

// Evaluates the transfer function on the unit circle, with z1 standing for one sample of delay. f
// is a fraction of the sampling rate, so 0.5 is the highest frequency; there z1 is -1.
double magnitude(const std::array<float, 5>& c, double f) {
  const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * f), z2 = z1 * z1;
  const double b0 = c[0], b1 = c[1], b2 = c[2], a1 = c[3], a2 = c[4];
  return std::abs((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2));
}

TEST(BiquadDesigners, CoefficientsFollowTheCookbook) {
  const Design cases[] = {
      {Kind::Lpf, 1000.0 / 48000, 0.7071, 0},       {Kind::Lpf, 80.0 / 48000, 4.0, 0},
      {Kind::Lpf, 15000.0 / 48000, 0.5, 0},         {Kind::Hpf, 100.0 / 48000, 0.7071, 0},
      {Kind::Hpf, 5000.0 / 48000, 2.0, 0},          {Kind::LowShelf, 200.0 / 48000, 0.7071, 6.0},
      {Kind::LowShelf, 300.0 / 48000, 1.0, -12.0},  {Kind::HighShelf, 4000.0 / 48000, 0.7071, 9.0},
      {Kind::HighShelf, 8000.0 / 48000, 0.5, -6.0}, {Kind::Lpf, 2000.0 / 48000, 0.0, 0},  // Q clamped to 1e-4
  };
  for (const Design& d : cases) {
    const std::array<double, 5> ref = cookbook(d);
    const std::array<float, 5> got = run(d);
    for (int i = 0; i < 5; i++) {
      // The margin is absolute for references up to 1 in size and relative above: a reference of
      // -1.98 allows 3.96e-5.
      EXPECT_NEAR(got[i], ref[i], 2e-5 * std::max(1.0, std::fabs(ref[i])))
          << "kind " << static_cast<int>(d.kind) << " f " << d.f * 48000 << " coefficient " << i;
    }
  }
}

TEST(BiquadDesigners, ResponsesHaveTheirDefiningValues) {
  const double f0 = 1000.0 / 48000;
  const std::array<float, 5> lpf = run({Kind::Lpf, f0, 0.7071, 0});
  EXPECT_NEAR(magnitude(lpf, 1e-6), 1.0, 1e-4);
  // At the corner a low-pass has magnitude Q, and 20 * log10(0.7071) is -3.01 dB.
  EXPECT_NEAR(20 * std::log10(magnitude(lpf, f0)), -3.01, 0.02);
  EXPECT_LT(magnitude(lpf, 0.49), 1e-3);

  const std::array<float, 5> hpf = run({Kind::Hpf, f0, 2.0, 0});
  EXPECT_NEAR(magnitude(hpf, f0), 2.0, 1e-3);  // a resonant corner rises to Q
  EXPECT_NEAR(magnitude(hpf, 0.5), 1.0, 1e-4);
  // The numerator of a high-pass vanishes at frequency 0, so hardly anything passes this close to
  // it.
  EXPECT_LT(magnitude(hpf, 1e-5), 1e-4);

  const std::array<float, 5> low = run({Kind::LowShelf, 300.0 / 48000, 0.7071, 12.0});
  EXPECT_NEAR(20 * std::log10(magnitude(low, 1e-6)), 12.0, 0.01);
  EXPECT_NEAR(20 * std::log10(magnitude(low, 300.0 / 48000)), 6.0, 0.01);  // half the shelf at its frequency
  EXPECT_NEAR(20 * std::log10(magnitude(low, 0.5)), 0.0, 0.01);

  const std::array<float, 5> high = run({Kind::HighShelf, 3000.0 / 48000, 0.7071, -9.0});
  EXPECT_NEAR(20 * std::log10(magnitude(high, 0.5)), -9.0, 0.01);
  // Half of -9 dB, since the gain at the shelf frequency is A, the square root of the full gain.
  EXPECT_NEAR(20 * std::log10(magnitude(high, 3000.0 / 48000)), -4.5, 0.01);
  EXPECT_NEAR(20 * std::log10(magnitude(high, 1e-6)), 0.0, 0.01);
}

}  // namespace

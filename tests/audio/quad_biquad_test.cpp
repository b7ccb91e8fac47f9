// QuadBiquad: its designs against closed forms evaluated here and against the response measured by running
// sines through exec.
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/QuadBiquad.h"
#include "audio/VectorUnits.h"
#include "tests/support/JoinedThread.h"
#include "tests/support/TestSupport.h"

namespace {

// Gain in dB of the section at f Hz, measured on a sine after the transient has died away.
double measured_db(QuadBiquad& q, double f) {
  q.resetStatus();
  const int settle = 48000, measure = 48000;  // whole seconds: whole periods of every integer frequency
  std::vector<float> x(16), y(16);
  double sum_in = 0, sum_out = 0;
  for (int t = 0; t < settle + measure; t += 16) {
    for (int i = 0; i < 16; i++) x[i] = static_cast<float>(std::sin(2 * M_PI * f * (t + i) / 48000.0));
    q.exec(x.data(), y.data(), 16);
    if (t >= settle) {
      for (int i = 0; i < 16; i++) sum_in += double(x[i]) * x[i], sum_out += double(y[i]) * y[i];
    }
  }
  return 10 * std::log10(sum_out / sum_in);
}

void expect_coeffs(const QuadBiquad& q, std::array<double, 5> ref, double tol, const char* what) {
  for (int i = 0; i < 5; i++) EXPECT_NEAR(q.coefficients()[i], ref[i], tol) << what << " coefficient " << i;
}

TEST(QuadBiquad, FreshSectionIsSilentAndResetClearsTheState) {
  QuadBiquad q;
  std::vector<float> x(16, 0.7f), y(16, 1.0f);
  q.exec(x.data(), y.data(), 16);
  for (float v : y) EXPECT_EQ(v, 0.0f);

  q.set_lpf_2_order(1000, 0.7071f);
  q.exec(x.data(), y.data(), 16);
  EXPECT_NE(q.state()[0], 0.0f);
  q.resetStatus();
  std::vector<float> zeros(16, 0.0f);
  q.exec(zeros.data(), y.data(), 16);
  for (float v : y) EXPECT_EQ(v, 0.0f);
  EXPECT_NEAR(q.coefficients()[0], 0.003916, 1e-5);  // the design stays
}

TEST(QuadBiquad, FirstOrderAndBandPassDesignsFollowTheirFormulas) {
  const double f1 = 120, f2 = 3500, g = 0.8;
  const double k1 = std::tan(M_PI * f1 / 48000), k2 = std::tan(M_PI * f2 / 48000);
  const double p1 = (k1 - 1) / (k1 + 1), p2 = (k2 - 1) / (k2 + 1);
  QuadBiquad q;
  q.set_lo_cut_1_order(f1);
  expect_coeffs(q, {1 / (k1 + 1), -1 / (k1 + 1), 0, p1, 0}, 1e-6, "lo cut");
  q.set_lo_cut_1_order(f1, g);
  expect_coeffs(q, {g / (k1 + 1), -g / (k1 + 1), 0, p1, 0}, 1e-6, "lo cut g");
  q.set_hi_cut_1_order(f2);
  expect_coeffs(q, {k2 / (k2 + 1), k2 / (k2 + 1), 0, p2, 0}, 1e-6, "hi cut");
  q.set_hi_cut_1_order(f2, g);
  expect_coeffs(q, {g * k2 / (k2 + 1), g * k2 / (k2 + 1), 0, p2, 0}, 1e-6, "hi cut g");
  const double b0 = g * k2 / ((k1 + 1) * (k2 + 1));
  q.set_lohi_cut_1_order(f1, f2, g);
  expect_coeffs(q, {b0, 0, -b0, p1 + p2, p1 * p2}, 1e-6, "lohi");
  const double d0 = g / ((k1 + 1) * (k2 + 1));
  q.set_dual_lo_cut_1_order(f1, f2, g);
  expect_coeffs(q, {d0, -2 * d0, d0, p1 + p2, p1 * p2}, 1e-6, "dual lo");
  q.set_gain_only(0.3f);
  expect_coeffs(q, {0.3, 0, 0, 0, 0}, 1e-7, "gain");
  q.scale(2.0f);
  expect_coeffs(q, {0.6, 0, 0, 0, 0}, 1e-7, "scaled");
  q.set_coeffs(1, 2, 3, 4, 5);
  expect_coeffs(q, {1, 2, 3, 4, 5}, 0, "as given");

  const double w = 2 * M_PI * 2000 / 48000, alpha = std::sin(w) / (2 * 3.0);
  q.set_band_pass(2000, 3.0f, 0.5f);
  expect_coeffs(q,
                {0.5 * alpha / (1 + alpha), 0, -0.5 * alpha / (1 + alpha), -2 * std::cos(w) / (1 + alpha),
                 (1 - alpha) / (1 + alpha)},
                1e-6, "band pass");
}

TEST(QuadBiquad, MeasuredResponsesOfTheDesigns) {
  QuadBiquad q;
  struct Case {
    const char* what;
    std::function<void(QuadBiquad&)> design;
    double f;
    double db;
    double tol;
  };
  const std::vector<Case> cases = {
      {"lpf at corner", [](QuadBiquad& s) { s.set_lpf_2_order(1000, 0.7071f); }, 1000, -3.01, 0.03},
      {"lpf passband", [](QuadBiquad& s) { s.set_lpf_2_order(1000, 0.7071f); }, 50, 0.0, 0.03},
      // Butterworth through the bilinear transform: |H|^2 = 1 / (1 + (tan(pi f / fs) / tan(pi f0 / fs))^4).
      {"lpf two octaves up", [](QuadBiquad& s) { s.set_lpf_2_order(1000, 0.7071f); }, 4000,
       -10 * std::log10(1 + std::pow(std::tan(M_PI * 4000 / 48000) / std::tan(M_PI * 1000 / 48000), 4)), 0.02},
      {"hpf at corner", [](QuadBiquad& s) { s.set_hpf_2_order(200, 0.7071f); }, 200, -3.01, 0.03},
      {"hpf stopband", [](QuadBiquad& s) { s.set_hpf_2_order(200, 0.7071f); }, 50,
       -10 * std::log10(1 + std::pow(std::tan(M_PI * 200 / 48000) / std::tan(M_PI * 50 / 48000), 4)), 0.02},
      {"low shelf low end", [](QuadBiquad& s) { s.set_lpf_shelf(200, 0.7071f, 9); }, 10, 9.0, 0.05},
      {"low shelf high end", [](QuadBiquad& s) { s.set_lpf_shelf(200, 0.7071f, 9); }, 10000, 0.0, 0.05},
      {"high shelf high end", [](QuadBiquad& s) { s.set_hpf_shelf(3000, 0.7071f, -6); }, 20000, -6.0, 0.1},
      {"high shelf low end", [](QuadBiquad& s) { s.set_hpf_shelf(3000, 0.7071f, -6); }, 50, 0.0, 0.05},
      // The peak/notch section reaches half the decibels at its centre.
      {"peaking +12", [](QuadBiquad& s) { s.set_peaking(1000, 1.0f, 12); }, 1000, 6.0, 0.03},
      {"peaking -12", [](QuadBiquad& s) { s.set_peaking(1000, 1.0f, -12); }, 1000, -6.0, 0.03},
      {"peaking gain", [](QuadBiquad& s) { s.set_peaking(1000, 1.0f, 0, 0.5f); }, 300, -6.02, 0.03},
      {"lohi mid band", [](QuadBiquad& s) { s.set_lohi_cut_1_order(20, 18000); }, 1000, 0.0, 0.05},
      {"lohi low corner", [](QuadBiquad& s) { s.set_lohi_cut_1_order(100, 18000); }, 100, -3.01, 0.05},
      {"band pass centre", [](QuadBiquad& s) { s.set_band_pass(2000, 2.0f, 1.0f); }, 2000, 0.0, 0.03},
  };
  for (const Case& c : cases) {
    c.design(q);
    EXPECT_NEAR(measured_db(q, c.f), c.db, c.tol) << c.what;
  }
}

TEST(QuadBiquad, PeakingAtZeroDecibelsIsAUnitySection) {
  QuadBiquad q;
  q.set_peaking(700, 0.0f, 0.0f);  // Q below the floor is taken as 1e-4
  const float* c = q.coefficients();
  EXPECT_FLOAT_EQ(c[0], 1.0f);
  EXPECT_EQ(c[1], c[3]);
  EXPECT_EQ(c[2], c[4]);
}

TEST(QuadBiquad, ProcessesInPlaceAndAnyCountWithoutAllocating) {
  QuadBiquad a, b;
  a.set_lpf_2_order(500, 2.0f);
  b.set_lpf_2_order(500, 2.0f);
  std::vector<float> x(37), y(37);
  for (int i = 0; i < 37; i++) x[i] = static_cast<float>(std::sin(0.3 * i));
  std::vector<float> inplace = x;
  qvtest::AllocationCounter counter;
  a.exec(x.data(), y.data(), 37);
  b.exec(inplace.data(), inplace.data(), 16);
  b.exec(inplace.data() + 16, inplace.data() + 16, 21);
  EXPECT_EQ(counter.count(), 0);
  EXPECT_EQ(inplace, y);
}

// exec against the transposed direct form II in double precision.
TEST(QuadBiquad, FollowsTheDifferenceEquation) {
  QuadBiquad q;
  q.set_peaking(180.0f, 4.0f, 12.0f);
  const double b0 = q.coefficients()[0], b1 = q.coefficients()[1], b2 = q.coefficients()[2];
  const double a1 = q.coefficients()[3], a2 = q.coefficients()[4];
  double s1 = 0, s2 = 0, worst = 0;
  std::vector<float> x(16), y(16);
  for (int t = 0; t < 4800; t += 16) {
    for (int i = 0; i < 16; i++) x[i] = static_cast<float>(std::sin(0.021 * (t + i)) + 0.3 * std::sin(1.7 * (t + i)));
    q.exec(x.data(), y.data(), 16);
    for (int i = 0; i < 16; i++) {
      const double out = b0 * x[i] + s1;
      s1 = b1 * x[i] - a1 * out + s2;
      s2 = b2 * x[i] - a2 * out;
      worst = std::fmax(worst, std::fabs(y[i] - out));
    }
  }
  // A narrow low peak amplifies the rounding of its recursion; a wrong term would miss by orders of magnitude.
  EXPECT_LT(worst, 1e-4);
}

// Every variant this processor runs (plain, SSE2, AVX2+FMA or NEON) on a table of designs, against the difference
// equation in double precision and against the plain form. The error bound is the float rounding of the
// recursion: each sample leaves a few ulp of the section's largest signal in s1 and s2, and the recursion carries
// them to the output through 1/A(z), whose RMS gain (computed here in double from a1, a2) grows as the poles
// approach the unit circle. Bound: 4 ulp of the peak output times that gain. Fused and unfused forms differ by
// the same kind of error, so the plain form is held to the same bound.
class QuadBiquadKernels : public ::testing::TestWithParam<qv::Isa> {};

TEST_P(QuadBiquadKernels, FollowTheDoublePrecisionRecursionAndThePlainForm) {
  struct Case {
    const char* what;
    std::function<void(QuadBiquad&)> design;
  };
  const std::vector<Case> cases = {
      {"peaking 180 Hz Q 4 +12 dB", [](QuadBiquad& s) { s.set_peaking(180.0f, 4.0f, 12.0f); }},
      {"peaking 100 Hz Q 1.41 0 dB", [](QuadBiquad& s) { s.set_peaking(100.0f, 1.41f, 0.0f); }},
      {"lpf 1 kHz", [](QuadBiquad& s) { s.set_lpf_2_order(1000, 0.7071f); }},
      {"hpf 60 Hz", [](QuadBiquad& s) { s.set_hpf_2_order(60, 0.54f); }},
      {"low shelf 200 Hz +9 dB", [](QuadBiquad& s) { s.set_lpf_shelf(200, 0.7071f, 9); }},
      {"band pass 2 kHz", [](QuadBiquad& s) { s.set_band_pass(2000, 3.0f, 0.5f); }},
      {"hi cut 6 dB/oct", [](QuadBiquad& s) { s.set_hi_cut_1_order(3500); }},
  };
  for (const Case& c : cases) {
    QuadBiquad q, plain;
    q.setIsa(GetParam());
    plain.setIsa(qv::Isa::kPlain);
    c.design(q);
    c.design(plain);
    const float* k = q.coefficients();
    const double b0 = k[0], b1 = k[1], b2 = k[2], a1 = k[3], a2 = k[4];
    // RMS gain of 1/A(z) from its impulse response.
    double g2 = 0, h1 = 0, h2 = 0;
    for (int n = 0; n < 200000; n++) {
      const double h = (n == 0 ? 1.0 : 0.0) - a1 * h1 - a2 * h2;
      h2 = h1;
      h1 = h;
      g2 += h * h;
    }
    double s1 = 0, s2 = 0, peak = 0, worst_ref = 0, worst_plain = 0;
    std::vector<float> x(16), y(16), yp(16);
    for (int t = 0; t < 9600; t += 16) {
      for (int i = 0; i < 16; i++) {
        x[i] = static_cast<float>(0.5 * std::sin(0.021 * (t + i)) + 0.3 * std::sin(1.7 * (t + i)));
      }
      q.exec(x.data(), y.data(), 16);
      plain.exec(x.data(), yp.data(), 16);
      for (int i = 0; i < 16; i++) {
        const double out = b0 * x[i] + s1;
        s1 = b1 * x[i] - a1 * out + s2;
        s2 = b2 * x[i] - a2 * out;
        peak = std::fmax(peak, std::fabs(out));
        worst_ref = std::fmax(worst_ref, std::fabs(y[i] - out));
        worst_plain = std::fmax(worst_plain, std::fabs(y[i] - yp[i]));
      }
    }
    const double bound = 4.0 * 0x1p-23 * peak * std::sqrt(g2);
    EXPECT_LT(worst_ref, bound) << c.what;
    EXPECT_LT(worst_plain, bound) << c.what;
  }
}

// The Butterworth low-pass through the bilinear transform (RBJ's design at Q = 1/sqrt 2), measured per variant.
TEST_P(QuadBiquadKernels, LowPassFollowsTheButterworthMagnitude) {
  QuadBiquad q;
  q.setIsa(GetParam());
  q.set_lpf_2_order(1000, 0.7071f);
  for (double f : {50.0, 1000.0, 4000.0, 12000.0}) {
    const double ratio = std::tan(M_PI * f / 48000) / std::tan(M_PI * 1000 / 48000);
    EXPECT_NEAR(measured_db(q, f), -10 * std::log10(1 + std::pow(ratio, 4)), 0.03) << f;
  }
}

std::vector<qv::Isa> runnable() {
  qv::Isa isas[4];
  return std::vector<qv::Isa>(isas, isas + qv::runnable_isas(isas));
}

INSTANTIATE_TEST_SUITE_P(EveryVariant, QuadBiquadKernels, ::testing::ValuesIn(runnable()),
                         [](const ::testing::TestParamInfo<qv::Isa>& i) {
                           std::string name = qv::isa_name(i.param);
                           for (char& ch : name) {
                             if (ch == '+') ch = '_';
                           }
                           return name;
                         });

TEST(QuadBiquad, ClassAllocatorAligns) {
  static_assert(QuadBiquad::newAlignment() >= alignof(QuadBiquad));
  static_assert(QuadBiquad::newAlignment() % 16 == 0);
  auto* q = new QuadBiquad;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % QuadBiquad::newAlignment(), 0u);
  delete q;
}

// A design published on the compile thread reaches the audio thread whole: every exec call sees one of the two
// designs, never b0 of one with b1 of the other.
TEST(QuadBiquadConcurrent, ExecSeesWholeDesigns) {
  QuadBiquad q;
  q.set_coeffs(1, 0, 0, 0, 0);
  std::atomic<bool> stop{false};
  std::thread designer([&] {
    for (int i = 0; !stop.load(); i++) {
      if (i % 2) {
        q.set_coeffs(1, 0, 0, 0, 0);  // y = x
      } else {
        q.set_coeffs(0, 1, 0, 0, 0);  // y = x delayed by one sample
      }
    }
  });
  qvtest::JoinedThread joined(designer, [&] { stop = true; });
  // With a constant input of 1 after a reset, the first output is 1 (first design) or 0 (second); a mixed set
  // (b0 = 1 with b1 = 1, or b0 = 0 with b1 = 0) would give 2 on the second sample or 0 on both.
  float x[2] = {1.0f, 1.0f}, y[2];
  for (int i = 0; i < 20000; i++) {
    q.resetStatus();
    q.exec(x, y, 2);
    const bool first = y[0] == 1.0f && y[1] == 1.0f;
    const bool second = y[0] == 0.0f && y[1] == 1.0f;
    ASSERT_TRUE(first || second) << y[0] << " " << y[1];
  }
  stop = true;
  designer.join();
}

}  // namespace

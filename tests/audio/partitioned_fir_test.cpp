// PartitionedFIR in every variant this processor runs against a direct convolution in double precision: the same
// output to float rounding, cycle by cycle, with no added latency.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/PartitionedFIR.h"
#include "tests/support/TestSupport.h"

namespace {

// A fixed seed gives the same values in [-1, 1) on every run, so a failure can be reproduced.
std::vector<float> random_signal(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v) f = dist(rng);
  return v;
}

// y[t] = sum over j of h[j] x[t - j], the response h changing to h2 at sample `change` (the direct form's
// meaning of a new load: it applies to every output from then on, over the whole input history).
std::vector<double> direct(const std::vector<float>& x, const std::vector<float>& h, const std::vector<float>& h2,
                           size_t change) {
  std::vector<double> y(x.size());
  for (size_t t = 0; t < x.size(); t++) {
    const std::vector<float>& k = t < change ? h : h2;
    double sum = 0.0;
    // The bound j <= t treats everything before x[0] as zero, which is the state a filter has
    // after resetStatus. The widening cast keeps the products and the sum in double.
    for (size_t j = 0; j < k.size() && j <= t; j++) sum += static_cast<double>(k[j]) * x[t - j];
    y[t] = sum;
  }
  return y;
}

std::vector<qv::Isa> variants() {
  qv::Isa isas[4];
  const int n = qv::runnable_isas(isas);
  // runnable_isas fills the array from the front and returns how many entries it wrote, so only
  // those are copied.
  return std::vector<qv::Isa>(isas, isas + n);
}

class PartitionedFIRTest : public ::testing::TestWithParam<qv::Isa> {};

TEST_P(PartitionedFIRTest, MatchesDirectConvolutionAcrossRingWrapsAndReloads) {
  for (int taps : {16, 48, 2048}) {
    auto fir = std::make_unique<PartitionedFIR>(taps);
    fir->setIsa(GetParam());
    const std::vector<float> h = random_signal(static_cast<size_t>(taps), 7 + taps);
    const std::vector<float> h2 = random_signal(static_cast<size_t>(taps), 11 + taps);
    fir->load(h.data());
    // Rounds up to whole blocks of 16 and leaves room for several passes over the history: 16 taps
    // give (48 + 175) / 16 * 16 = 208 samples.
    const size_t length = static_cast<size_t>((3 * taps + 160 + 15) / 16 * 16);
    // The reload has to fall on a block start, or t == change below would never hold: 208 / 2 =
    // 104 becomes 96.
    const size_t change = length / 2 / 16 * 16;
    const std::vector<float> x = random_signal(length, 3);
    const std::vector<double> want = direct(x, h, h2, change);
    for (bool inPlace : {false, true}) {
      // The previous pass ended with h2 loaded and a full history, so both are put back before the
      // in-place pass.
      fir->load(h.data());
      fir->resetStatus();
      double worst = 0.0;
      for (size_t t = 0; t < length; t += 16) {
        // No resetStatus here: the new response must apply to the input already in the history, as
        // direct computes it.
        if (t == change) fir->load(h2.data());
        float buffer[16], out[16];
        std::copy(x.begin() + static_cast<long>(t), x.begin() + static_cast<long>(t) + 16, buffer);
        fir->exec(buffer, inPlace ? buffer : out);
        const float* y = inPlace ? buffer : out;
        for (int n = 0; n < 16; n++) worst = std::fmax(worst, std::fabs(y[n] - want[t + static_cast<size_t>(n)]));
      }
      // Outputs are sums of up to `taps` products of size 1; the direct form's float rounding is of this order.
      EXPECT_LT(worst, 2e-5 * std::sqrt(taps)) << taps << (inPlace ? " in place " : " ") << qv::isa_name(GetParam());
    }
  }
}

TEST_P(PartitionedFIRTest, StartsAsAUnitImpulseAndBlendsWithTheDrySignal) {
  auto fir = std::make_unique<PartitionedFIR>(64);
  fir->setIsa(GetParam());
  const std::vector<float> x = random_signal(256, 2);
  // Nothing has been loaded yet, so this checks the constructed response.
  for (size_t t = 0; t < x.size(); t += 16) {
    float y[16];
    fir->exec(&x[t], y);
    for (int n = 0; n < 16; n++) ASSERT_NEAR(y[n], x[t + static_cast<size_t>(n)], 1e-6) << t + n;
  }
  const std::vector<float> h = random_signal(64, 4);
  fir->load_blend(h.data(), 0.25f);
  // The dry share 1 - 0.25 is a unit impulse, so it adds to tap 0 only; tap 9 is just scaled.
  EXPECT_FLOAT_EQ(fir->coefficients()[0], 0.25f * h[0] + 0.75f);
  EXPECT_FLOAT_EQ(fir->coefficients()[9], 0.25f * h[9]);
  std::vector<float> mixed(64);
  for (int i = 0; i < 64; i++) mixed[static_cast<size_t>(i)] = fir->coefficients()[i];
  // Clears the input left by the first loop, since direct assumes silence before x[0].
  fir->resetStatus();
  const std::vector<double> want = direct(x, mixed, mixed, 0);
  for (size_t t = 0; t < x.size(); t += 16) {
    float y[16];
    fir->exec(&x[t], y);
    for (int n = 0; n < 16; n++) ASSERT_NEAR(y[n], want[t + static_cast<size_t>(n)], 1e-5) << t + n;
  }
}

TEST_P(PartitionedFIRTest, CyclesAllocateNothing) {
  auto fir = std::make_unique<PartitionedFIR>(2048);
  fir->setIsa(GetParam());
  std::vector<float> a(16, 0.1f), b(16);
  // Created after the filter and vectors so that their own allocations stay out of the count. The
  // 200 cycles feed 3200 samples, more than the 2048 taps.
  qvtest::AllocationCounter counter;
  for (int i = 0; i < 200; i++) fir->exec(a.data(), b.data());
  fir->resetStatus();
  EXPECT_EQ(counter.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Variants, PartitionedFIRTest, ::testing::ValuesIn(variants()),
                         [](const ::testing::TestParamInfo<qv::Isa>& p) {
                           const char* n = qv::isa_name(p.param);
                           // GoogleTest allows only letters, digits and underscores in these
                           // names. Names must also be unique, so a second variant starting with
                           // 'a' would clash.
                           return std::string(n[0] == 'a' ? "avx2fma" : n);
                         });

TEST(PartitionedFIR, RefusesTapCountsItCannotRun) {
  EXPECT_THROW(PartitionedFIR(0), std::invalid_argument);
  // 24 is positive but no multiple of 16; -16 below is a multiple but negative, so each case needs
  // its own check.
  EXPECT_THROW(PartitionedFIR(24), std::invalid_argument);
  EXPECT_THROW(PartitionedFIR(-16), std::invalid_argument);
}

}  // namespace

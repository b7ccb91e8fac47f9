// The harmonizer's band bank in every variant this processor runs: its trackers against one BandShift<2> per
// band (the plain form, run band after band with its neighbour), its band-pass stages against a double-precision
// biquad per band.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "app/Effects/BandShift.h"
#include "app/Effects/BandShiftBank.h"
#include "audio/NumericLib.h"
#include "tests/support/TestSupport.h"

namespace {

std::vector<float> centres() {
  std::vector<float> c(kBankBands);
  for (int b = 0; b < kBankBands; b++) c[b] = std::exp2(5.643856f + 0.086619146f * static_cast<float>(b));
  return c;
}

// Band b carries a tone near its centre with a slowly wandering frequency and level, plus noise, so that the
// trackers see crossings, jitter and level changes; a few bands hold silence.
void fill_bands(BankSamples& x, int cycle, const std::vector<float>& c, std::mt19937& rng) {
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  for (int n = 0; n < 16; n++) {
    const double t = (cycle * 16 + n) / 48000.0;
    for (int b = 0; b < kBankBands; b++) {
      if (b % 17 == 5) {
        x[n][b] = 0.0f;
        continue;
      }
      const double f = c[b] * (1.0 + 0.02 * std::sin(2 * M_PI * 1.3 * t + b));
      const double a = 0.3 + 0.2 * std::sin(2 * M_PI * 0.7 * t + 0.3 * b);
      x[n][b] = static_cast<float>(a * std::sin(2 * M_PI * f * t + b)) + noise(rng);
    }
  }
}

std::vector<qv::Isa> variants() {
  qv::Isa isas[4];
  const int n = qv::runnable_isas(isas);
  return std::vector<qv::Isa>(isas, isas + n);
}

class BandBankTest : public ::testing::TestWithParam<qv::Isa> {};

TEST_P(BandBankTest, TrackersGiveThePlainFormsOutput) {
  fast_sin_init();
  const std::vector<float> c = centres();
  auto bank = std::make_unique<BandShiftBank>(c.data(), 1.030475f);
  bank->setIsa(GetParam());
  std::vector<std::unique_ptr<BandShift<2>>> plain;
  for (int b = 0; b < kBankBands; b++) plain.push_back(std::make_unique<BandShift<2>>(c[b], 1.030475f));
  std::mt19937 rng(5);
  const float shiftSets[3][2] = {{7.0f, -12.0f}, {12.0f, 3.5f}, {-5.0f, 24.0f}};
  alignas(32) BankSamples x;
  double worst = 0.0, peak = 0.0;
  for (int cycle = 0; cycle < 900; cycle++) {
    if (cycle % 300 == 0) {
      const float* shifts = shiftSets[cycle / 300];
      bank->setPitchShift(shifts, 0.3f);
      for (auto& p : plain) p->setPitchShift(shifts, 0.3f);
    }
    fill_bands(x, cycle, c, rng);
    float fast[2][16] = {}, reference[2][16] = {};
    bank->exec(x, fast);
    for (int b = 0; b < kBankBands; b++) {
      float column[16];
      for (int n = 0; n < 16; n++) column[n] = x[n][b];
      BandShift<2>::exec(plain[b].get(), column, b == 0 ? nullptr : plain[b - 1].get(), reference);
    }
    for (int v = 0; v < 2; v++)
      for (int n = 0; n < 16; n++) {
        worst = std::fmax(worst, std::fabs(fast[v][n] - reference[v][n]));
        peak = std::fmax(peak, std::fabs(reference[v][n]));
      }
  }
  for (int b = 0; b < kBankBands; b++) EXPECT_EQ(bank->frequency(b), plain[b]->getFrequency()) << b;
  ASSERT_GT(peak, 1.0);
  // Every band's lane computes what its BandShift computes; only the sum of 96 bands runs in another order. GCC
  // fuses multiply-adds of C++ on its own on aarch64, not always alike in the scalar and the vector form, and the
  // phases integrate those differences.
#if defined(__aarch64__)
  EXPECT_LE(worst, 1e-3 * peak) << qv::isa_name(GetParam());
#else
  EXPECT_LE(worst, 2e-6 * peak) << qv::isa_name(GetParam());
#endif
}

TEST_P(BandBankTest, BandPassStagesMatchADoublePrecisionBiquad) {
  const std::vector<float> c = centres();
  auto bank = std::make_unique<BandShiftBank>(c.data(), 1.030475f);
  bank->setIsa(GetParam());
  auto stages = std::make_unique<BankFilterStage[]>(2);
  std::memset(stages.get(), 0, 2 * sizeof(BankFilterStage));
  // RBJ band-pass (constant 0 dB peak gain) per band, two different Q per stage.
  double coef[2][kBankBands][5];
  for (int st = 0; st < 2; st++)
    for (int b = 0; b < kBankBands; b++) {
      const double w = 2 * M_PI * c[b] / 48000.0, alpha = std::sin(w) / (2.0 * (st == 0 ? 30.0 : 4.0));
      const double a0 = 1 + alpha;
      const double k[5] = {alpha / a0, 0.0, -alpha / a0, -2 * std::cos(w) / a0, (1 - alpha) / a0};
      for (int i = 0; i < 5; i++) coef[st][b][i] = static_cast<float>(k[i]);
      stages[st].b0[b] = static_cast<float>(k[0]);
      stages[st].b1[b] = static_cast<float>(k[1]);
      stages[st].b2[b] = static_cast<float>(k[2]);
      stages[st].a1[b] = static_cast<float>(k[3]);
      stages[st].a2[b] = static_cast<float>(k[4]);
    }
  double state[2][kBankBands][2] = {};
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  alignas(32) BankSamples x;
  double worst = 0.0;
  for (int cycle = 0; cycle < 400; cycle++) {
    for (auto& row : x)
      for (float& v : row) v = d(rng);
    double expected[16][kBankBands];
    for (int n = 0; n < 16; n++)
      for (int b = 0; b < kBankBands; b++) {
        double y = x[n][b];
        for (int st = 0; st < 2; st++) {
          const double* k = coef[st][b];
          double* s = state[st][b];
          const double in = y;
          y = k[0] * in + s[0];
          s[0] = k[1] * in - k[3] * y + s[1];
          s[1] = k[2] * in - k[4] * y;
        }
        expected[n][b] = y;
      }
    bank->filter(stages.get(), 2, x);
    for (int n = 0; n < 16; n++)
      for (int b = 0; b < kBankBands; b++) worst = std::fmax(worst, std::fabs(x[n][b] - expected[n][b]));
  }
  // Narrow low bands amplify the rounding of their recursion; 1e-4 of full scale is still far below any audible
  // or tracking difference, and a wrong coefficient or lane would miss it by orders of magnitude.
  EXPECT_LT(worst, 1e-4) << qv::isa_name(GetParam());
}

TEST_P(BandBankTest, TransposesRowsAndRunsWithoutAllocating) {
  const std::vector<float> c = centres();
  auto bank = std::make_unique<BandShiftBank>(c.data(), 1.030475f);
  bank->setIsa(GetParam());
  std::vector<float> ring(kBankBands * 16 + 40);
  for (size_t i = 0; i < ring.size(); i++) ring[i] = static_cast<float>(i);
  const float* rows[kBankBands];
  for (int b = 0; b < kBankBands; b++) rows[b] = ring.data() + (b * 37) % (ring.size() - 16);
  auto stages = std::make_unique<BankFilterStage[]>(3);
  std::memset(stages.get(), 0, 3 * sizeof(BankFilterStage));
  alignas(32) BankSamples x;
  float out[2][16] = {};
  qvtest::AllocationCounter counter;
  bank->transpose(rows, x);
  for (int n = 0; n < 16; n++)
    for (int b = 0; b < kBankBands; b++) ASSERT_EQ(x[n][b], rows[b][n]) << n << " " << b;
  bank->filter(stages.get(), 3, x);
  bank->exec(x, out);
  EXPECT_EQ(counter.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Variants, BandBankTest, ::testing::ValuesIn(variants()),
                         [](const ::testing::TestParamInfo<qv::Isa>& p) {
                           const char* n = qv::isa_name(p.param);
                           return std::string(n[0] == 'a' ? "avx2fma" : n);
                         });

}  // namespace

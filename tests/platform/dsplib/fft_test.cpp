// The complex FFT kit against a naive DFT in double precision, for every size it accepts.
#include <cmath>
#include <complex>
#include <random>
#include <tuple>
#include <vector>

#include "dsplib_fft.h"
#include "tests/support/TestSupport.h"

namespace {

using cd = std::complex<double>;

// Seeded random complex inputs go through the FFT entries, and naive_bin recomputes chosen bins
// straight from the definition as the reference. Complex values lie interleaved as real,
// imaginary, so a transform of length n works on buffers of 2n floats. The two parameterised
// suites share the helpers and the tolerance formula; one goes through the DSPF calls, the other
// names a kernel for dsplib_fft_run. Both fill the twiddle table for their n before they
// transform. The remaining tests cover the round trip, the table layout and the arguments that
// must be refused.
std::vector<float> random_complex(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(2 * static_cast<size_t>(n));
  for (float& f : v) f = dist(rng);
  return v;
}

// DFT of x at bin k, sign -1 forward, +1 inverse (unscaled), in double.
cd naive_bin(const std::vector<float>& x, int n, int k, int sign) {
  cd sum = 0;
  for (int m = 0; m < n; m++) {
    // The phase repeats every n steps, so k * m can be reduced modulo n exactly, before any
    // rounding: n = 8, k = 3, m = 5 gives 15 % 8 = 7. The product is formed in 64 bits because at
    // n = 65536 it can reach 65535 * 65535, past a 32-bit int.
    const long long idx = (static_cast<long long>(k) * m) % n;
    const double a = sign * 2.0 * M_PI * static_cast<double>(idx) / n;
    sum += cd(x[2 * m], x[2 * m + 1]) * cd(std::cos(a), std::sin(a));
  }
  return sum;
}

// Bins to compare: all of them for small sizes, a spread including the edges for large ones.
std::vector<int> bins_for(int n) {
  std::vector<int> bins;
  if (n <= 1024) {
    for (int k = 0; k < n; k++) bins.push_back(k);
  } else {
    for (int k : {0, 1, 2, 3, n / 4 - 1, n / 4, n / 2 - 1, n / 2, n / 2 + 1, 3 * n / 4, n - 2, n - 1})
      bins.push_back(k);
    // Seeded with n, so a failing size looks at the same 40 extra bins on every run; a bin drawn
    // twice is only checked twice.
    std::mt19937 rng(static_cast<unsigned>(n));
    for (int i = 0; i < 40; i++) bins.push_back(static_cast<int>(rng() % static_cast<unsigned>(n)));
  }
  return bins;
}

// Gives 4 when n is a power of 4 and 2 for the other powers of two, by dividing out the factors of
// 4: 64 ends at 1 and gives 4, 32 ends at 2 and gives 2. n must not be 0, which would never leave
// the loop.
int radix_for(int n) {
  while (n % 4 == 0) n /= 4;
  return n == 1 ? 4 : 2;
}

class FftSizes : public ::testing::TestWithParam<int> {};

TEST_P(FftSizes, ForwardAndInverseMatchTheNaiveDft) {
  const int n = GetParam();
  const std::vector<float> x = random_complex(n, 17u + static_cast<unsigned>(n));
  std::vector<float> w(2 * static_cast<size_t>(n) + 8, 0.0f);
  // An ASSERT, so the test ends here before twiddle_gen could write past the table. For n = 64 the
  // count is 126 against the 128 allowed.
  ASSERT_LE(twiddle_count(n), 2 * n);
  twiddle_gen(w.data(), n);
  unsigned char brev_table[64] = {};

  // Each transform gets its own copy, so x stays intact as the input of the reference sums.
  std::vector<float> work = x;
  std::vector<float> y(2 * static_cast<size_t>(n), 0.0f);
  DSPF_sp_fftSPxSP_natural(n, work.data(), w.data(), y.data(), brev_table, radix_for(n), 0, n);
  std::vector<float> work2 = x;
  std::vector<float> yi(2 * static_cast<size_t>(n), 0.0f);
  DSPF_sp_ifftSPxSP_natural(n, work2.data(), w.data(), yi.data(), brev_table, radix_for(n), 0, n);

  // Single-precision FFT error grows about with sqrt(N) log2(N) for inputs of unit size.
  const double tol = 2e-6 * std::sqrt(static_cast<double>(n)) * std::log2(static_cast<double>(n)) + 1e-6;
  double worst = 0, worst_inv = 0;
  for (int k : bins_for(n)) {
    const cd ref = naive_bin(x, n, k, -1);
    worst = std::max(worst, std::abs(cd(y[2 * k], y[2 * k + 1]) - ref));
    // naive_bin leaves out the 1/n of the inverse, so it is applied here.
    const cd ref_inv = naive_bin(x, n, k, +1) / static_cast<double>(n);
    // Multiplying the error by n undoes that scaling, so one tolerance serves both directions.
    worst_inv = std::max(worst_inv, std::abs(cd(yi[2 * k], yi[2 * k + 1]) - ref_inv) * n);
  }
  EXPECT_LT(worst, tol) << "N = " << n;
  EXPECT_LT(worst_inv, tol) << "N = " << n;
}

// The sizes alternate between odd and even powers of two, so radix_for yields 2 and 4 in turn.
INSTANTIATE_TEST_SUITE_P(EveryPowerOfTwo, FftSizes,
                         ::testing::Values(2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768,
                                           65536));

// Every kernel this processor runs, through the kit's kernel entry, against the naive DFT.
class FftKernels : public ::testing::TestWithParam<std::tuple<DsplibFftKernel, int>> {};

TEST_P(FftKernels, ForwardAndInverseMatchTheNaiveDft) {
  const DsplibFftKernel kernel = std::get<0>(GetParam());
  const int n = std::get<1>(GetParam());
  // Must come before dsplib_fft_run: a kernel the processor lacks is reported as skipped, not as
  // passed.
  if (!dsplib_fft_kernel_available(kernel)) GTEST_SKIP() << "not run by this processor";
  const std::vector<float> x = random_complex(n, 29u + static_cast<unsigned>(n));
  std::vector<float> w(2 * static_cast<size_t>(n), 0.0f);
  twiddle_gen(w.data(), n);
  std::vector<float> work = x, y(2 * static_cast<size_t>(n), 0.0f);
  dsplib_fft_run(kernel, false, n, work.data(), w.data(), y.data());
  std::vector<float> work2 = x, yi(2 * static_cast<size_t>(n), 0.0f);
  dsplib_fft_run(kernel, true, n, work2.data(), w.data(), yi.data());
  // For n = 1024 this is 2e-6 * 32 * 10 + 1e-6 = 6.41e-4.
  const double tol = 2e-6 * std::sqrt(static_cast<double>(n)) * std::log2(static_cast<double>(n)) + 1e-6;
  double worst = 0, worst_inv = 0;
  for (int k : bins_for(n)) {
    worst = std::max(worst, std::abs(cd(y[2 * k], y[2 * k + 1]) - naive_bin(x, n, k, -1)));
    const cd ref_inv = naive_bin(x, n, k, +1) / static_cast<double>(n);
    worst_inv = std::max(worst_inv, std::abs(cd(yi[2 * k], yi[2 * k + 1]) - ref_inv) * n);
  }
  EXPECT_LT(worst, tol) << dsplib_fft_kernel_name(kernel) << " N = " << n;
  EXPECT_LT(worst_inv, tol) << dsplib_fft_kernel_name(kernel) << " N = " << n;
}

INSTANTIATE_TEST_SUITE_P(EveryKernelAndSize, FftKernels,
                         ::testing::Combine(::testing::Values(kDsplibFftPortable, kDsplibFftAvx2Fma),
                                            ::testing::Values(2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096,
                                                              8192, 16384, 32768, 65536)));

TEST(Fft, InverseOfForwardGivesTheInputBack) {
  const int n = 4096;
  const std::vector<float> x = random_complex(n, 5);
  std::vector<float> w(2 * n);
  twiddle_gen(w.data(), n);
  std::vector<float> work = x, spectrum(2 * n), back(2 * n);
  DSPF_sp_fftSPxSP_natural(n, work.data(), w.data(), spectrum.data(), nullptr, 4, 0, n);
  DSPF_sp_ifftSPxSP_natural(n, spectrum.data(), w.data(), back.data(), nullptr, 4, 0, n);
  // The inverse already divides by n, so the samples compare directly with the input.
  for (int i = 0; i < 2 * n; i++) ASSERT_NEAR(back[i], x[i], 2e-6) << i;
}

TEST(Fft, TwiddleTableHasTheStageLayout) {
  // N = 64: stage j = 1 has 16 entries (i = 0..15), j = 4 has 4 (i = 0, 4, 8, 12), j = 16 has 1 (i = 0).
  const int n = 64;
  // No sine or cosine can be -7, so an element that was never written stays recognisable.
  std::vector<float> w(2 * n, -7.0f);
  twiddle_gen(w.data(), n);
  // An entry holds six floats, the cosine and sine of one, two and three times its angle; 21
  // entries make 126.
  EXPECT_EQ(twiddle_count(n), 6 * (16 + 4 + 1));
  std::vector<int> angles;
  for (int j = 1; j <= n / 4; j *= 4)
    for (int i = 0; i < n / 4; i += j) angles.push_back(i);
  ASSERT_EQ(angles.size(), 21u);
  for (size_t e = 0; e < angles.size(); e++) {
    const double a = 2.0 * M_PI * angles[e] / n;
    for (int m = 1; m <= 3; m++) {
      // Entry 17, for example, is i = 4 of stage j = 4, so floats 102 to 107 hold the multiples of
      // 2 pi * 4 / 64.
      EXPECT_NEAR(w[6 * e + 2 * (m - 1)], std::cos(m * a), 1e-6) << e;
      EXPECT_NEAR(w[6 * e + 2 * (m - 1) + 1], std::sin(m * a), 1e-6) << e;
    }
  }
  EXPECT_EQ(w[6 * 21], -7.0f);  // nothing written past the table
}

TEST(Fft, UnsupportedCallsLeaveTheOutputUntouched) {
  // y starts at 9 so that a write into it shows in the last loop.
  std::vector<float> x(64, 1.0f), w(64, 0.0f), y(64, 9.0f);
  twiddle_gen(w.data(), 16);
  // 0 and 1 are too short, 3 and 12 are not powers of two, and 131072 is twice the largest size of
  // the suites above. The buffers hold only 64 floats, so a large n must be turned away before its
  // samples are touched.
  for (int n : {0, 1, 3, 12, 131072}) {
    DSPF_sp_fftSPxSP_natural(n, x.data(), w.data(), y.data(), nullptr, 2, 0, n);
    DSPF_sp_ifftSPxSP_natural(n, x.data(), w.data(), y.data(), nullptr, 2, 0, n);
  }
  DSPF_sp_fftSPxSP_natural(16, x.data(), w.data(), y.data(), nullptr, 4, 4, 16);  // split calls: not supported
  DSPF_sp_fftSPxSP_natural(16, x.data(), w.data(), x.data(), nullptr, 4, 0, 16);  // in place: not supported
  for (float v : y) ASSERT_EQ(v, 9.0f);
}

}  // namespace

// Spectral routines against naive transforms, direct convolution and closed forms evaluated here.
#include <pthread.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "audio/NumericLib.h"
#include "porting/port_log.h"
#include "tests/support/TestSupport.h"

namespace {

using cd = std::complex<double>;

// The same length and seed give the same signal on every run, so tests that need two unrelated
// signals pass different seeds.
std::vector<float> random_real(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v) f = dist(rng);
  return v;
}

cd dft_bin(const std::vector<float>& x, int k) {
  const int n = static_cast<int>(x.size());
  cd sum = 0;
  // The product k * m is reduced modulo n as an integer, which keeps the angle within one turn and
  // its precision intact: for n = 8, k = 3, m = 5 the step is 15 mod 8 = 7.
  for (int m = 0; m < n; m++) sum += double(x[m]) * std::polar(1.0, -2 * M_PI * double((long long)k * m % n) / n);
  return sum;
}

TEST(SpectralFft, RealForwardTransformMatchesTheDftAndLeavesItsInput) {
  for (int n : {8, 16, 2048, 4096}) {
    const std::vector<float> x = random_real(n, n);
    std::vector<float> copy = x, X(2 * n);
    getFft(copy.data(), X.data(), static_cast<float>(n));
    EXPECT_EQ(copy, x);
    // Rounding error grows with the size, so the tolerance does too: for 4096 points it is 2e-6 *
    // 64 * 12, about 0.0015.
    const double tol = 2e-6 * std::sqrt(n) * std::log2(n);
    // Each reference bin costs a pass over the whole signal, so a few telling ones are tested: the
    // constant term, both sides of the half-way bin, and the last bin, which shows that the upper
    // half is filled in as well.
    for (int k : {0, 1, n / 4, n / 2 - 1, n / 2, n - 1}) {
      const cd ref = dft_bin(x, k);
      EXPECT_NEAR(X[2 * k], ref.real(), tol) << n << " " << k;
      EXPECT_NEAR(X[2 * k + 1], ref.imag(), tol) << n << " " << k;
    }
  }
  // Powers of four (16, 4096) give 4; sizes with one factor of two left over (8 = 2 * 4, 2048 = 2
  // * 4^5) give 2.
  EXPECT_EQ(getFtButterflySize(8), 2);
  EXPECT_EQ(getFtButterflySize(16), 4);
  EXPECT_EQ(getFtButterflySize(4096), 4);
  EXPECT_EQ(getFtButterflySize(2048), 2);
}

TEST(SpectralFft, TwiddlesAreMadeOncePerSize) {
  LogCapture log;
  std::vector<float> x(4096, 0.0f), X(8192);
  // The twiddles persist between tests, so a run that already held size 4096 would log nothing.
  // Switching to 1024 first, then clearing the log, makes the first transform below generate them.
  calculateTwiddles(1024);  // start from another size
  log.clear();
  getFft(x.data(), X.data(), 4096.0f);
  getFft(x.data(), X.data(), 4096.0f);
  // The whole log is compared, so a second generation for the repeated size would fail as an extra
  // line.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"I (Libs): Generated twiddles with size 4096"});
  EXPECT_EQ(twiddlesN, 4096);
  getFft(x.data(), X.data(), 2048.0f);
  EXPECT_TRUE(log.contains("I (Libs): Generated twiddles with size 2048"));
  EXPECT_EQ(twiddlesN, 2048);
}

TEST(SpectralFft, ImpulseRoundTrip) {
  const int n = 4096;
  std::vector<float> x(n, 0.0f), X(2 * n), y(2 * n);
  x[0] = 1.0f;
  getFft(x.data(), X.data(), n);
  for (int k = 0; k < n; k++) {
    // An impulse at time zero has the spectrum 1 + 0i in every bin, with no rounding on the way,
    // so the comparison is exact.
    ASSERT_EQ(X[2 * k], 1.0f) << k;
    ASSERT_EQ(X[2 * k + 1], 0.0f) << k;
  }
  getIfft(X.data(), y.data(), n);
  // The inverse divides by n: 4096 ones add up to 4096 and must come back as 1. The output is
  // complex, so the loop below also checks that the imaginary parts vanish.
  EXPECT_NEAR(y[0], 1.0f, 1e-6);
  for (int i = 1; i < 2 * n; i++) ASSERT_NEAR(y[i], 0.0f, 1e-6) << i;
}

TEST(SpectralFft, UnsupportedSizesAreRefusedWithAMessage) {
  LogCapture log;
  // The fill of 7 marks both outputs; a refused call must leave every element as it was.
  std::vector<float> x(4096, 1.0f), X(8192, 7.0f), spectrum(4096, 7.0f);
  // The refused sizes are one that is not a power of two, zero, a value that is not a number, and
  // one too large for an int. As the size arrives as a float, the last two must be caught without
  // relying on a conversion to int.
  getFft(x.data(), X.data(), 1000.0f);
  getIfft(x.data(), X.data(), 0.0f);
  getFft(x.data(), X.data(), NAN);
  getFft(x.data(), X.data(), 1e10f);
  getSpectrum(x.data(), spectrum.data(), 4096.0f, 0);
  fft_convolute(x.data(), x.data(), 2048, X.data(), nullptr);
  fft_convolute(x.data(), x.data(), 100, X.data(), nullptr);
  for (float v : X) ASSERT_EQ(v, 7.0f);
  for (float v : spectrum) ASSERT_EQ(v, 7.0f);
  EXPECT_TRUE(log.contains("ERROR (Libs): FFT size 1000 not supported"));
  EXPECT_TRUE(log.contains("ERROR (Libs): Spectrum size 4096 above 2048"));
  EXPECT_TRUE(log.contains("ERROR (Libs): Convolution size 2048 not supported"));
}

TEST(SpectralFft, SpectrumIsThePowerOfTheDft) {
  const int n = 256;
  const std::vector<float> x = random_real(n, 77);
  std::vector<float> p(n / 2), m(n / 2);
  std::vector<float> xc = x;
  getSpectrum(xc.data(), p.data(), n, 0);
  // The last argument selects the scale: 0 gives the squared magnitude, 1 its square root. Both
  // calls write n / 2 bins, leaving out the half-way bin and the mirrored upper half.
  getSpectrum(xc.data(), m.data(), n, 1);
  for (int k = 0; k < n / 2; k++) {
    const double ref = std::norm(dft_bin(x, k));
    // The 1 + ref factor makes the tolerance absolute for bins near zero and relative for large
    // ones.
    ASSERT_NEAR(p[k], ref, 1e-4 * (1 + ref)) << k;
    ASSERT_NEAR(m[k], std::sqrt(ref), 1e-4 * (1 + std::sqrt(ref))) << k;
  }
}

TEST(SpectralFft, ConvolutionMatchesTheDirectSum) {
  for (unsigned n : {4u, 64u, 1024u}) {
    std::vector<float> x = random_real(n, 1), h = random_real(n, 2), out(n), mag(n);
    fft_convolute(x.data(), h.data(), n, out.data(), mag.data());
    for (unsigned t = 0; t < n; t++) {
      double ref = 0;
      // The first n samples of the linear convolution: no term wraps around from the end, so a
      // transform without zero padding would fail here. At t = 0 the sum is just x[0] * h[0].
      for (unsigned j = 0; j <= t; j++) ref += double(x[t - j]) * h[j];
      ASSERT_NEAR(out[t], ref, 1e-4) << n << " " << t;
    }
    // Magnitude of the product spectrum at bin 0 and bin 1 of the 2n-point transform.
    std::vector<float> xp(2 * n, 0.0f), hp(2 * n, 0.0f);
    std::copy(x.begin(), x.end(), xp.begin());
    std::copy(h.begin(), h.end(), hp.begin());
    // The inputs are padded to 2n before the reference transform, since the bin spacing of the
    // reported magnitudes is that of the doubled length.
    for (int k : {0, 1}) {
      const double ref = std::abs(dft_bin(xp, k) * dft_bin(hp, k));
      EXPECT_NEAR(mag[k], ref, 1e-3 * (1 + ref));
    }
  }
}

TEST(SpectralHilbert, AnalyticSignalOfACosineIsTheComplexExponential) {
  const unsigned n = 256;
  std::vector<float> X(2 * n), Y(2 * n);
  // Five whole periods fit into the 256 points, so the cosine falls on a single bin and its mirror
  // image and the result has no leakage. The imaginary parts stay at the zero the vector starts
  // with.
  for (unsigned t = 0; t < n; t++) X[2 * t] = static_cast<float>(std::cos(2 * M_PI * 5 * t / n));
  const std::vector<float> before = X;
  hilbert2(n, X.data(), Y.data());
  EXPECT_EQ(X, before);
  for (unsigned t = 0; t < n; t++) {
    ASSERT_NEAR(Y[2 * t], std::cos(2 * M_PI * 5 * t / n), 1e-5) << t;
    // The sign matters: the imaginary part must be plus sine, which means the positive frequencies
    // are the ones kept.
    ASSERT_NEAR(Y[2 * t + 1], std::sin(2 * M_PI * 5 * t / n), 1e-5) << t;
  }
}

TEST(SpectralHilbert, MinimumPhaseRebuildsAMinimumPhaseResponse) {
  // h = (1, 0.5) has its zero inside the unit circle: it is its own minimum-phase form.
  const unsigned n = 1024;
  std::vector<float> mag(n), out(n);
  // All n magnitudes of the full circle are filled in, from 1.5 at k = 0 down to 0.5 at k = 512.
  // The phase is thrown away here and has to be rebuilt from them.
  for (unsigned k = 0; k < n; k++)
    mag[k] = static_cast<float>(std::abs(1.0 + 0.5 * std::polar(1.0, -2 * M_PI * k / n)));
  Magnitude2MinPhase(n, mag.data(), out.data());
  EXPECT_NEAR(out[0], 1.0f, 1e-3);
  EXPECT_NEAR(out[1], 0.5f, 1e-3);
  for (unsigned t = 2; t < n; t++) ASSERT_NEAR(out[t], 0.0f, 1e-3) << t;
}

TEST(ComplexHelpers, FollowTheirFormulas) {
  float a[4] = {0, 1, 2, -3}, b[4] = {0, 1, 0.5f, 4};
  // The product replaces the second operand: i * i = -1, and (2 - 3i)(0.5 + 4i) = 13 + 6.5i.
  complexMultiply(2, a, b);
  EXPECT_EQ(b[0], -1.0f);
  EXPECT_EQ(b[1], 0.0f);
  EXPECT_EQ(b[2], 2 * 0.5f + 3 * 4.0f);
  EXPECT_EQ(b[3], 2 * 4.0f - 3 * 0.5f);

  float num[2] = {3, 4}, den[2] = {1, -2}, q[2];
  complexDivision(1, num, den, q);
  // Multiplying by the conjugate gives (3 + 4i)(1 + 2i) / 5 = -1 + 2i.
  const cd ref = cd(3, 4) / cd(1, -2);
  EXPECT_NEAR(q[0], ref.real(), 1e-6);
  EXPECT_NEAR(q[1], ref.imag(), 1e-6);

  float c[4] = {3, 4, -1, 2}, o[2];
  complexAbsArray(2, c, o);
  EXPECT_EQ(o[0], 5.0f);
  // Squared magnitude, not the complex square: -1 + 2i gives 1 + 4 = 5.
  complexSquareArray(2, c, o);
  EXPECT_EQ(o[1], 5.0f);
  getReal(2, c, o);
  EXPECT_EQ(o[1], -1.0f);
  getMinusImag(2, c, o);
  EXPECT_EQ(o[1], -2.0f);
  // Works in place and wipes the imaginary parts, so it has to come after the checks that read
  // them.
  complexRemoveImag(2, c);
  EXPECT_EQ(c[1], 0.0f);
  EXPECT_EQ(c[3], 0.0f);

  float x[3] = {1, 2, 3}, out[10];
  // Three values and two zeros make five complex numbers, which is why out holds ten floats.
  real2ComplexLeftPad(3, 2, x, out);
  EXPECT_EQ(std::vector<float>(out, out + 10), (std::vector<float>{0, 0, 0, 0, 1, 0, 2, 0, 3, 0}));
  real2ComplexRightPadReversed(3, 2, x, out);
  EXPECT_EQ(std::vector<float>(out, out + 10), (std::vector<float>{3, 0, 2, 0, 1, 0, 0, 0, 0, 0}));
  // The reversed values are scaled by 2 and then 0.5 is added to the first output alone, which
  // holds the last input: 2 * 3 + 0.5 = 6.5.
  real2ComplexRightPadReversedBlend(3, 2, x, out, 2.0f, 0.5f);
  EXPECT_EQ(std::vector<float>(out, out + 10), (std::vector<float>{6.5f, 0, 4, 0, 2, 0, 0, 0, 0, 0}));

  float l[3] = {1.0f, 0.0f, std::exp(2.0f)}, lo[3];
  logArray(3, l, lo);
  EXPECT_EQ(lo[0], 0.0f);
  // The logarithm of zero would be minus infinity; a floor of -30 takes its place.
  EXPECT_EQ(lo[1], -30.0f);
  EXPECT_NEAR(lo[2], 2.0f, 1e-6);

  float mag[1] = {2}, ph[1] = {static_cast<float>(M_PI / 2)}, z[2];
  setPhase(1, mag, ph, z);
  EXPECT_NEAR(z[0], 0.0f, 1e-6);
  EXPECT_NEAR(z[1], 2.0f, 1e-6);

  // Five values (8 / 2 + 1) describe an 8-point spectrum. The first stays real, the rest become
  // imaginary, and values 4, 3, 2 return with a minus sign in the upper half.
  float hx[5] = {1, 2, 3, 4, 5}, hc[16];
  hilbert(8, hx, hc);
  EXPECT_EQ(std::vector<float>(hc, hc + 16), (std::vector<float>{1, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, -4, 0, -3, 0, -2}));
}

TEST(SpectralMeasures, WindowBandwidthAndBandPower) {
  std::vector<float> w(8, 2.0f);
  // The window multiplies the buffer in place, hence the fill of 2. It is the periodic form: the
  // peak of 2 is at k = 4, and k = 7 is still about 0.29 rather than zero.
  hann(w.data(), 8);
  for (int k = 0; k < 8; k++) EXPECT_NEAR(w[k], 2 * std::pow(std::sin(M_PI * k / 8), 2), 1e-6) << k;
  EXPECT_EQ(w[0], 0.0f);

  EXPECT_EQ(filterQToBandwidth(0.0f), 1.0f);
  EXPECT_EQ(filterQToBandwidth(-1.0f), 1.0f);
  // With Q squared near 0.5 this is (sqrt(3) + 1) / 1.4142, about 1.932.
  EXPECT_NEAR(filterQToBandwidth(0.7071f), (std::sqrt(1 + 4 * 0.5) + 1) / (2 * 0.7071), 1e-5);

  std::vector<float> ones(48000, 1.0f);
  // Size 96000 gives two bins per hertz, so the band runs from bin 200 to 203 and adds up three
  // bins of 1.
  EXPECT_NEAR(getPowerInBand(ones.data(), 96000, 100.0f, 101.5f), 3.0f, 1e-6);
  std::vector<float> ramp(1024);
  // Each bin holds its own index, so a wrong bin or a wrong share at either edge changes the sum.
  for (int k = 0; k < 1024; k++) ramp[k] = static_cast<float>(k);
  // n = 48000: one bin per hertz; 10.25 .. 10.75 lies inside bin 10.
  EXPECT_NEAR(getPowerInBand(ramp.data(), 48000, 10.25f, 10.75f), 0.5f * 10, 1e-4);
  // 10.5 .. 13.25: half of bin 10, bins 11 and 12, a quarter of bin 13.
  EXPECT_NEAR(getPowerInBand(ramp.data(), 48000, 10.5f, 13.25f), 0.5f * 10 + 11 + 12 + 0.25f * 13, 1e-4);
}

TEST(ImpulseResponses, UtilitiesFollowTheirDefinitions) {
  float even[4] = {1, 2, 3, 4}, odd[3] = {1, 2, 3};
  time_reverse_ir(even, 4);
  EXPECT_EQ(std::vector<float>(even, even + 4), (std::vector<float>{4, 3, 2, 1}));
  time_reverse_ir(odd, 3);  // odd lengths are left as they are
  EXPECT_EQ(std::vector<float>(odd, odd + 3), (std::vector<float>{1, 2, 3}));

  float h[4] = {3, 0, -4, 0};
  EXPECT_FLOAT_EQ(IRPower(h, 4), 5.0f);
  EXPECT_EQ(IRPower(h, 0), 0.0f);
  EXPECT_FLOAT_EQ(get_norm_ir(h, 4), 5.0f);
  // Divides by the norm of 5, so 3 becomes 0.6 and -4 becomes -0.8.
  normalize_ir(h, 4);
  EXPECT_FLOAT_EQ(h[0], 0.6f);
  EXPECT_FLOAT_EQ(h[2], -0.8f);
  float zero[3] = {0, 0, 0};
  EXPECT_EQ(get_norm_ir(zero, 3), 0.0f);
  // A silent response has norm 0 and must stay zero instead of becoming 0 / 0.
  normalize_ir(zero, 3);
  EXPECT_EQ(zero[0], 0.0f);
  scale_ir(h, 4, 10.0f);
  EXPECT_FLOAT_EQ(h[2], -8.0f);
  // After normalising and scaling by 10 the array is 6, 0, -8, 0. The largest positive value is
  // wanted, so -8 does not count despite its size.
  EXPECT_FLOAT_EQ(max_vec_pos(h, 4), 6.0f);
  float neg[2] = {-1, -2};
  // With no positive element, or none at all, the answer is 0.
  EXPECT_EQ(max_vec_pos(neg, 2), 0.0f);
  EXPECT_EQ(max_vec_pos(neg, 0), 0.0f);
}

TEST(LinearAlgebra, DecompositionSolvesInvertsAndGivesTheDeterminant) {
  float r0[3] = {2, 1, 1}, r1[3] = {4, -6, 0}, r2[3] = {-2, 7, 2};
  float* A[3] = {r0, r1, r2};
  // The permutation array needs one entry more than the matrix has rows.
  int P[4];
  ASSERT_EQ(LUPDecompose(A, 3, 1e-7f, P), 1);
  EXPECT_NEAR(LUPDeterminant(A, P, 3), -16.0f, 1e-4);  // det of the original matrix
  // The right-hand side belongs to the solution 1, 1, 2: the first row gives 2 + 1 + 2 = 5.
  float b[3] = {5, -2, 9}, x[3];
  LUPSolve(A, P, b, 3, x);
  EXPECT_NEAR(x[0], 1.0f, 1e-5);
  EXPECT_NEAR(x[1], 1.0f, 1e-5);
  EXPECT_NEAR(x[2], 2.0f, 1e-5);
  float i0[3], i1[3], i2[3];
  float* IA[3] = {i0, i1, i2};
  LUPInvert(A, P, 3, IA);
  // A separate copy, since the decomposition has worked on the rows behind A; the inverse must be
  // checked against the original numbers.
  const double orig[3][3] = {{2, 1, 1}, {4, -6, 0}, {-2, 7, 2}};
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      double s = 0;
      for (int k = 0; k < 3; k++) s += orig[i][k] * IA[k][j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-5);
    }

  // The second row is twice the first, so elimination leaves a zero pivot, below the tolerance,
  // and the decomposition reports 0.
  float s0[2] = {1, 2}, s1[2] = {2, 4};
  float* S[2] = {s0, s1};
  int PS[3];
  EXPECT_EQ(LUPDecompose(S, 2, 1e-7f, PS), 0);

  // The zero in the first pivot position forces a row exchange. The factors alone would give 1;
  // the single exchange turns the determinant to -1.
  float p0[2] = {0, 1}, p1[2] = {1, 0};
  float* Pm[2] = {p0, p1};
  int PP[3];
  ASSERT_EQ(LUPDecompose(Pm, 2, 1e-7f, PP), 1);
  EXPECT_EQ(LUPDeterminant(Pm, PP, 2), -1.0f);
}

// Levinson-Durbin in double: the independent reference for the Yule-Walker solver.
std::vector<double> levinson(const std::vector<double>& r, int n, double* err) {
  std::vector<double> a(n, 0.0), tmp(n);
  a[0] = 1;
  double e = r[0];
  for (int m = 1; m < n; m++) {
    double acc = r[m];
    for (int k = 1; k < m; k++) acc += a[k] * r[m - k];
    const double kappa = -acc / e;
    // The update reads a[k] and a[m - k] of the previous order, so it needs an untouched copy;
    // updating in place would mix old and new values.
    tmp = a;
    for (int k = 1; k < m; k++) a[k] = tmp[k] + kappa * tmp[m - k];
    a[m] = kappa;
    // The error shrinks with each order: for n = 2 and r[1] = 0.764269, kappa is -0.764269 and the
    // error drops from 1 to about 0.4159.
    e *= 1 - kappa * kappa;
  }
  *err = e;
  return a;
}

std::vector<float> ar_autocorrelation(int n) {
  // Autocorrelation of an AR(2) process: r[k] = 0.8^k cos(0.3 k), positive definite.
  std::vector<float> r(n);
  for (int k = 0; k < n; k++) r[k] = static_cast<float>(std::pow(0.8, k) * std::cos(0.3 * k));
  return r;
}

TEST(LinearAlgebra, YuleWalkerMatchesLevinsonDurbin) {
  // n counts the leading 1, so n = 1 is order 0: no equations to solve, and the error is r[0].
  for (int n : {1, 2, 5, 12}) {
    std::vector<float> r = ar_autocorrelation(n), a(n, 9.0f);
    std::vector<double> rd(r.begin(), r.end());
    double err_ref = 0;
    const std::vector<double> ref = levinson(rd, n, &err_ref);
    const float err = solveYWSystem(r.data(), a.data(), n);
    EXPECT_NEAR(err, err_ref, 1e-4) << n;
    for (int k = 0; k < n; k++) EXPECT_NEAR(a[k], ref[k], 1e-4) << n << " " << k;
  }
  // Both arrays are longer than the refused size of 257. A refused call returns 0 and leaves the
  // fill of 9 in place.
  std::vector<float> r(300, 0.1f), a(300, 9.0f);
  EXPECT_EQ(solveYWSystem(r.data(), a.data(), 257), 0.0f);
  EXPECT_EQ(solveYWSystem(r.data(), a.data(), 0), 0.0f);
  for (float v : a) ASSERT_EQ(v, 9.0f);
}

// Carries the result out of the thread. The initial err of -1 fails the final checks if the thread
// never stores one.
struct YwJob {
  float err = -1;
  double err_ref = 0;
  bool ok = false;
};

void* yw_thread(void* arg) {
  auto* job = static_cast<YwJob*>(arg);
  std::vector<float> r = ar_autocorrelation(256), a(256);
  job->err = solveYWSystem(r.data(), a.data(), 256);
  return nullptr;
}

TEST(LinearAlgebra, YuleWalkerOfOrder255RunsOnASmallStack) {
  // 128 KiB is the smallest stack a thread gets on the unit; the 255 x 255 work matrix alone is 254 KiB.
  YwJob job;
  std::vector<float> r = ar_autocorrelation(256);
  std::vector<double> rd(r.begin(), r.end());
  // The reference runs on the normal stack beforehand, so just the solver and its small vectors'
  // handling use the limited one.
  levinson(rd, 256, &job.err_ref);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, yw_thread, &job), 0);
  // The job lives on this function's stack, and the thread writes to it, so it must have ended
  // before err is read.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_NEAR(job.err, job.err_ref, 1e-3);
  // A positive error also rules out the 0 that a refused size returns.
  EXPECT_GT(job.err, 0.0f);
}

TEST(SineTable, HoldsOnePeriodAndAGuardEntry) {
  fast_sin_init();
  float* first = fast_sin1024_lut;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
  // A second call must keep the existing table, so pointers taken earlier stay valid.
  fast_sin_init();
  EXPECT_EQ(fast_sin1024_lut, first);
  EXPECT_EQ(first[0], 0.0f);
  EXPECT_NEAR(first[256], 1.0f, 1e-7);
  EXPECT_NEAR(first[512], 0.0f, 1e-6);
  EXPECT_NEAR(first[768], -1.0f, 1e-7);
  // The guard entry repeats entry 0, so code that interpolates between i and i + 1 can start from
  // 1023 without wrapping.
  EXPECT_EQ(first[1024], 0.0f);
  for (int i = 0; i < 1024; i++) ASSERT_NEAR(first[i], std::sin(2 * M_PI * i / 1024), 1e-6) << i;
}

}  // namespace

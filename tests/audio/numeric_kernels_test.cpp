// Frame and counted kernels, curves and filter objects against their formulas evaluated here.
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "audio/NumericLib.h"
#include "tests/support/TestSupport.h"

namespace {

// One frame of kFrame samples on a 16-byte boundary. As a plain struct it copies by value, which
// lets the tests hand a kernel a scratch copy and keep the original for the expected values.
struct alignas(16) Frame {
  float v[kFrame];
};

// Advances the caller's generator, so successive calls give different frames and the seed fixes
// the whole sequence. Adding or reordering calls changes the data of the frames drawn later.
Frame random_frame(std::mt19937& rng, float lo = -2.0f, float hi = 2.0f) {
  std::uniform_real_distribution<float> dist(lo, hi);
  Frame f;
  for (float& x : f.v) x = dist(rng);
  return f;
}

TEST(ExponentialCurve, IsThePowerOfItsBaseScaledToZeroAndOne) {
  EXPECT_NEAR(exponentialCurve(0.5f, 10.0f), (std::sqrt(10.0) - 1.0) / 9.0, 1e-6);
  EXPECT_NEAR(exponentialCurve(0.5f, 10.0f), 0.240253, 1e-6);
  // Base 1 would turn (base^x - 1) / (base - 1) into 0 / 0; the expected result there is the
  // straight line.
  EXPECT_EQ(exponentialCurve(0.5f, 1.0f), 0.5f);
  // (1 - sqrt(0.1)) / 0.9 = 0.759747, the mirror image of base 10: the two values at 0.5 add up to
  // 1.
  EXPECT_NEAR(exponentialCurve(0.5f, 0.1f), 0.759747, 1e-6);
  // A negative base has no real power for fractional x, and the expected answer is 0.
  EXPECT_EQ(exponentialCurve(0.3f, -1.0f), 0.0f);
  for (float base : {0.0f, 0.1f, 2.0f, 10.0f, 1000.0f}) {
    EXPECT_NEAR(exponentialCurve(0.0f, base), 0.0f, 1e-7) << base;
    EXPECT_NEAR(exponentialCurve(1.0f, base), 1.0f, 1e-6) << base;
  }
  // Between the ends: the rising and falling forms in double.
  for (float x : {0.1f, 0.37f, 0.8f}) {
    EXPECT_NEAR(exponentialCurve(x, 5.0f), (std::pow(5.0, x) - 1) / 4, 1e-6);
    EXPECT_NEAR(exponentialCurve(x, 0.25f), (1 - std::pow(0.25, x)) / 0.75, 1e-6);
  }
}

TEST(FractionalIndex, InterpolatesAndWraps) {
  // Each entry is its index plus 10, so an interpolated result shows which two entries were read:
  // index 2.25 gives 0.75 * 12 + 0.25 * 13 = 12.25.
  float t[8] = {10, 11, 12, 13, 14, 15, 16, 17};
  EXPECT_FLOAT_EQ(modulations_get_fractional_index_value(t, 2.25f), 0.75f * t[2] + 0.25f * t[3]);
  EXPECT_FLOAT_EQ(modulations_get_fractional_index_value(t, 0.0f), t[0]);
  // The last argument is the highest index of a power-of-two table. Index 7.5 pairs entry 7 with
  // entry 0, giving 13.5, and 9.25 wraps to 1.25, giving 11.25.
  EXPECT_FLOAT_EQ(modulations_get_fractional_index_value_bounded(t, 7.5f, 7), 0.5f * t[7] + 0.5f * t[0]);
  EXPECT_FLOAT_EQ(modulations_get_fractional_index_value_bounded(t, 9.25f, 7), 0.75f * t[1] + 0.25f * t[2]);
}

TEST(FrameKernels, ElementWiseKernelsAreExactInEveryAliasing) {
  std::mt19937 rng(3);
  const Frame a = random_frame(rng), b = random_frame(rng);
  const float w = 0.37f, g = -1.25f, c = 0.5f;
  // Pairs a kernel call with the scalar formula for one element. All the kernels share one
  // signature here, so a lambda ignores the frames its kernel has no use for.
  struct Case {
    const char* name;
    std::function<void(Frame&, Frame&, Frame&)> run;  // (a, b, out)
    std::function<float(float, float)> formula;
    bool in_place_on_a;  // the kernel writes its first argument
  };
  const std::vector<Case> cases = {
      {"move", [](Frame& x, Frame&, Frame& o) { MK_blk_move_SFRAME(x.v, o.v); }, [](float x, float) { return x; },
       false},
      {"mul", [](Frame& x, Frame& y, Frame& o) { MK_vecMul_SFRAME(x.v, y.v, o.v); },
       [](float x, float y) { return x * y; }, false},
      {"increment", [](Frame& x, Frame& y, Frame&) { MK_vecIncrement_SFRAME(x.v, y.v); },
       [](float x, float y) { return x + y; }, true},
      {"offset", [c](Frame& x, Frame&, Frame&) { MK_vecOffset_SFRAME(x.v, c); }, [c](float x, float) { return x + c; },
       true},
      {"w_vec", [w](Frame& x, Frame& y, Frame& o) { MK_w_vec_SFRAME(x.v, y.v, w, o.v); },
       [w](float x, float y) { return w * x + y; }, false},
      {"sum", [](Frame& x, Frame& y, Frame& o) { MK_vec_sum_SFRAME(x.v, y.v, o.v); },
       [](float x, float y) { return x + y; }, false},
      {"scale", [g](Frame& x, Frame&, Frame&) { MK_vec_scale_SFRAME(x.v, g); }, [g](float x, float) { return x * g; },
       true},
      {"scale2", [g](Frame& x, Frame&, Frame& o) { MK_vec_scale2_SFRAME(x.v, o.v, g); },
       [g](float x, float) { return g * x; }, false},
      {"abs", [](Frame& x, Frame&, Frame& o) { MK_abs_SFRAME(x.v, o.v); }, [](float x, float) { return std::fabs(x); },
       false},
  };
  for (const Case& k : cases) {
    // Fresh copies for each case, because some kernels write into their first argument and would
    // otherwise change the input of the next case.
    Frame x = a, y = b, out{};
    k.run(x, y, out);
    const Frame& result = k.in_place_on_a ? x : out;
    // The expected value comes from the untouched a and b, not from x and y, which the kernel may
    // have overwritten. Equality is exact, so a kernel that rounds differently from the plain
    // float formula fails.
    for (int i = 0; i < kFrame; i++) ASSERT_EQ(result.v[i], k.formula(a.v[i], b.v[i])) << k.name << " " << i;
    // Kernels that write their first argument have already run in place above, so just the ones
    // with a separate output need this second pass.
    if (!k.in_place_on_a) {
      Frame xi = a, yi = b;
      k.run(xi, yi, xi);  // output on the first input
      for (int i = 0; i < kFrame; i++) ASSERT_EQ(xi.v[i], k.formula(a.v[i], b.v[i])) << k.name << " in place " << i;
    }
  }
}

TEST(FrameKernels, ReductionsAgreeWithADoubleSumWithinRounding) {
  std::mt19937 rng(11);
  for (int round = 0; round < 50; round++) {
    Frame x = random_frame(rng, -3.0f, 3.0f);
    // The running maximum starts far below the data because a frame may be all negative; the peak
    // may start at 0 because absolute values cannot be lower.
    double sum = 0, sq = 0, l1 = 0, peak = 0, mx = -1e30;
    for (float v : x.v) {
      sum += v, sq += double(v) * v, l1 += std::fabs(v);
      peak = std::max(peak, double(std::fabs(v)));
      mx = std::max(mx, double(v));
    }
    EXPECT_NEAR(MK_vec_sum_elements_SFRAME(x.v), sum, 1e-5);
    // The two names must agree bit for bit, including the order in which they add, since a
    // different order may round differently.
    EXPECT_EQ(MK_vec_sum_elm_SFRAME(x.v), MK_vec_sum_elements_SFRAME(x.v));
    EXPECT_NEAR(MK_vec_sum_square_SFRAME(x.v), sq, 1e-5 * sq);
    // The L1 kernel returns the mean of the absolute values rather than their sum, hence the
    // division by 16.
    EXPECT_NEAR(MK_L1_SFRAME(x.v), l1 / 16, 1e-6 * l1);
    // Picking a peak or a maximum involves no rounding, so these two are compared exactly while
    // the sums get a tolerance.
    EXPECT_EQ(MK_peak_SFRAME(x.v), static_cast<float>(peak));
    EXPECT_EQ(MK_max_SFRAME(x.v), static_cast<float>(mx));
  }
  // A constant negative frame catches a maximum that starts from 0: the maximum must be -2, while
  // the peak and the mean absolute value are 2.
  Frame neg;
  for (float& v : neg.v) v = -2.0f;
  EXPECT_EQ(MK_L1_SFRAME(neg.v), 2.0f);
  EXPECT_EQ(MK_max_SFRAME(neg.v), -2.0f);
  EXPECT_EQ(MK_peak_SFRAME(neg.v), 2.0f);
}

TEST(CountedKernels, ProcessExactlyTheCount) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(0.5f, 2.0f);
  // The counts cover nothing at all, fewer than four elements, exact multiples of four, and
  // multiples with a remainder of one or three.
  for (unsigned n : {0u, 1u, 3u, 4u, 7u, 16u, 33u}) {
    // Four guard elements follow the counted ones. The fill value 99 is far outside what the
    // formulas can give for these inputs, so a write past the count or a skipped element shows up.
    std::vector<float> a(n + 4), b(n + 4), out(n + 4, 99.0f);
    // a stays between 0.5 and 2, which keeps the reciprocal well away from division by zero; b
    // runs from -0.75 to 0.75, so abs and cube also meet negative values.
    for (unsigned i = 0; i < n + 4; i++) a[i] = dist(rng), b[i] = dist(rng) - 1.25f;
    auto check = [&](const char* name, auto formula) {
      for (unsigned i = 0; i < n; i++) ASSERT_EQ(out[i], formula(i)) << name << " n " << n << " i " << i;
      for (unsigned i = n; i < n + 4; i++) ASSERT_EQ(out[i], 99.0f) << name << " wrote past the count";
      // Restores the fill so that the next kernel cannot pass on results left behind by this one.
      std::fill(out.begin(), out.end(), 99.0f);
    };
    MK_blk_move_SFRAME_UNROLLED(a.data(), out.data(), n);
    check("move", [&](unsigned i) { return a[i]; });
    MK_vecMul_SFRAME_UNROLLED(a.data(), b.data(), out.data(), n);
    check("mul", [&](unsigned i) { return a[i] * b[i]; });
    MK_w_vec_SFRAME_UNROLLED(a.data(), b.data(), 0.3f, out.data(), n);
    check("w_vec", [&](unsigned i) { return 0.3f * a[i] + b[i]; });
    MK_vec_cube_SFRAME_UNROLLED(b.data(), out.data(), n);
    check("cube", [&](unsigned i) { return b[i] * b[i] * b[i]; });
    MK_vec_sum_SFRAME_UNROLLED(a.data(), b.data(), out.data(), n);
    check("sum", [&](unsigned i) { return a[i] + b[i]; });
    MK_abs_SFRAME_UNROLLED(b.data(), out.data(), n);
    check("abs", [&](unsigned i) { return std::fabs(b[i]); });
    MK_vecrecip_SFRAME_UNROLLED(a.data(), out.data(), static_cast<int>(n));
    // The reciprocal is allowed a small relative error, so it cannot go through check, which
    // demands equality.
    for (unsigned i = 0; i < n; i++) ASSERT_NEAR(out[i], 1.0 / a[i], 1e-7 / a[i]);
    for (unsigned i = n; i < n + 4; i++) ASSERT_EQ(out[i], 99.0f);
    // Refilled by hand because the reciprocal did not go through check. Clearing must then turn 99
    // into 0 for the first n elements and leave the four guards alone.
    out.assign(n + 4, 99.0f);
    MK_mem_clean_SFRAME_UNROLLED(out.data(), n);
    check("clean", [](unsigned) { return 0.0f; });
    double dot = 0;
    for (unsigned i = 0; i < n; i++) dot += double(a[i]) * b[i];
    EXPECT_NEAR(MK_dotprod_SFRAME_UNROLLED(a.data(), b.data(), static_cast<int>(n)), dot, 1e-5);
  }
  float four = 4.0f, r = 0.0f;
  MK_vecrecip_SFRAME_UNROLLED(&four, &r, 1);
  EXPECT_EQ(r, 0.25f);
  // A count of zero or below must return 0 without reading a product; a single step would give 16.
  EXPECT_EQ(MK_dotprod_SFRAME_UNROLLED(&four, &four, 0), 0.0f);
  EXPECT_EQ(MK_dotprod_SFRAME_UNROLLED(&four, &four, -3), 0.0f);
}

// Direct-form reference in double over a whole signal.
std::vector<double> iir_reference(const std::vector<float>& x, const std::vector<double>& b,
                                  const std::vector<double>& a) {
  std::vector<double> y(x.size(), 0.0);
  for (size_t n = 0; n < x.size(); n++) {
    double acc = 0;
    for (size_t k = 0; k < b.size(); k++)
      if (n >= k) acc += b[k] * x[n - k];
    // Feedback starts at k = 1: a[0] is taken as 1 and never divides the result, so callers must
    // pass normalised coefficients. Samples before the start of the signal count as zero.
    for (size_t k = 1; k < a.size(); k++)
      if (n >= k) acc -= a[k] * y[n - k];
    y[n] = acc;
  }
  return y;
}

TEST(FrameKernels, BiquadRunsTransposedDirectFormTwoAcrossFrames) {
  float b[3] = {0.2f, 0.3f, 0.1f}, a[3] = {123.0f, -0.5f, 0.25f};  // a[0] is not read
  float state[2] = {0, 0};
  std::mt19937 rng(1);
  std::vector<float> x(64);
  for (float& v : x) v = std::uniform_real_distribution<float>(-1, 1)(rng);
  const std::vector<double> ref = iir_reference(x, {0.2, 0.3, 0.1}, {1, -0.5, 0.25});
  std::vector<float> y(64);
  // The 64 samples go through as four frames sharing one state array. A state lost between calls
  // would show from sample 16 on, where the reference still carries its history.
  for (int f = 0; f < 4; f++) MK_biquad_SFRAME(x.data() + 16 * f, b, a, state, y.data() + 16 * f);
  for (int i = 0; i < 64; i++) EXPECT_NEAR(y[i], ref[i], 1e-5) << i;

  // With b = 1, 0, 0 and no feedback the filter is a plain wire: the output equals the input
  // exactly and both state values stay at zero.
  float unit_b[3] = {1, 0, 0}, unit_a[3] = {1, 0, 0}, st[2] = {0, 0};
  Frame in = random_frame(rng), out{};
  MK_biquad_SFRAME(in.v, unit_b, unit_a, st, out.v);
  for (int i = 0; i < kFrame; i++) EXPECT_EQ(out.v[i], in.v[i]);
  EXPECT_EQ(st[0], 0.0f);
  EXPECT_EQ(st[1], 0.0f);
}

TEST(FilterObjects, FollowTheirDifferenceEquationsAcrossFrames) {
  std::mt19937 rng(2);
  std::vector<float> x(96);
  for (float& v : x) v = std::uniform_real_distribution<float>(-1, 1)(rng);
  const int frames = 6;

  IIR4ObjExec iir{};
  const float b4[5] = {0.1f, 0.2f, 0.3f, 0.2f, 0.1f}, a4[5] = {1.0f, -0.9f, 0.4f, -0.1f, 0.02f};
  std::memcpy(iir.b, b4, sizeof b4);
  std::memcpy(iir.a, a4, sizeof a4);
  const std::vector<double> ref4 = iir_reference(x, {0.1, 0.2, 0.3, 0.2, 0.1}, {1.0, -0.9, 0.4, -0.1, 0.02});

  // The initialiser gives two zeroed history values first, then the feed-forward and then the
  // feedback coefficients, matching the order of the two lists passed to the reference below.
  BiquadObjExec bq{{0, 0}, {0.5f, -0.25f, 0.125f}, {1.0f, 0.3f, -0.2f}};
  const std::vector<double> ref2 = iir_reference(x, {0.5, -0.25, 0.125}, {1.0, 0.3, -0.2});

  SinglePoleIIRObj sp{0.7f, 0.0f, 0.0f, -1.2f, 0.5f};
  // Despite the type's name, two feedback terms are at work: y[n] = 0.7 x[n] + 1.2 y[n-1] - 0.5
  // y[n-2]. The poles have magnitude sqrt(0.5), so the response decays.
  const std::vector<double> refsp = iir_reference(x, {0.7}, {1.0, -1.2, 0.5});

  // The three objects read the same input and keep their own history from frame to frame, while
  // each reference covers all 96 samples in one run.
  for (int f = 0; f < frames; f++) {
    float* in = x.data() + 16 * f;
    Frame o4, o2, osp;
    IIR4Obj_exec(&iir, in, o4.v);
    BiquadObjExec_exec(&bq, in, o2.v);
    SinglePoleIIRObj_exec(&sp, in, osp.v);
    for (int i = 0; i < kFrame; i++) {
      ASSERT_NEAR(o4.v[i], ref4[16 * f + i], 1e-5) << "iir4 " << 16 * f + i;
      ASSERT_NEAR(o2.v[i], ref2[16 * f + i], 1e-5) << "biquad " << 16 * f + i;
      ASSERT_NEAR(osp.v[i], refsp[16 * f + i], 1e-5) << "single pole " << 16 * f + i;
    }
  }
}

TEST(FilterObjects, CircularFirFollowsItsFormula) {
  // y[r] = sum h[i] ring[(index + i + r) & mask] for the ring as it stands after the frame was written.
  auto* fir = new FIRExecObj{};
  fir->taps = 32;
  fir->csize = 6;  // 2^(6-1) = 32
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> dist(-1, 1);
  for (int i = 0; i < 32; i++) fir->h[i] = dist(rng);
  std::vector<float> ring(32, 0.0f);
  int index = 0;
  for (int f = 0; f < 5; f++) {
    Frame in = random_frame(rng), out{};
    // Mirrors the write the object is expected to make: the new frame replaces 16 ring entries
    // from the current index on, before any output is computed.
    for (int i = 0; i < kFrame; i++) ring[(index + i) & 31] = in.v[i];
    FIRExecObj_exec(fir, in.v, out.v);
    for (int r = 0; r < kFrame; r++) {
      double ref = 0;
      // The mask wraps the read position around the 32 entries: with index 16, i = 20 and r = 0,
      // position 36 becomes 4.
      for (int i = 0; i < 32; i++) ref += double(fir->h[i]) * ring[(index + i + r) & 31];
      ASSERT_NEAR(out.v[r], ref, 1e-5) << "frame " << f << " r " << r;
    }
    // The index moves on one frame per call, so over the five frames it goes 16, 0, 16, 0, 16 and
    // the wrap is covered twice.
    index = (index + 16) & 31;
    EXPECT_EQ(fir->index, index);
  }
  delete fir;
}

TEST(CountedKernels, LmsAdaptsAfterItsUpdateRule) {
  const int nh = 4, ny = 8;
  // Output i reads x[i] to x[i + nh - 1], so eight outputs with four taps need 8 + 4 - 1 = 11
  // input samples.
  std::vector<float> x(ny + nh - 1), desired(ny), y(ny);
  std::mt19937 rng(4);
  for (float& v : x) v = std::uniform_real_distribution<float>(-1, 1)(rng);
  for (float& v : desired) v = std::uniform_real_distribution<float>(-1, 1)(rng);
  std::vector<float> h = {0.1f, -0.2f, 0.3f, 0.05f};
  // Copied before the call because the kernel adapts h in place.
  std::vector<double> hr(h.begin(), h.end());
  const float rate = 0.1f;
  // Must equal the initial error handed to the kernel, as it drives the first coefficient update.
  double err = 0.5;
  MK_DSPF_sp_lms(x.data(), h.data(), desired.data(), y.data(), rate, 0.5f, nh, ny);
  for (int i = 0; i < ny; i++) {
    // Each step first adapts with the previous output's error and the window one sample earlier,
    // then filters. For i = 0, h[1] grows by 0.1 * 0.5 * x[0], while h[0] would need x[-1], which
    // counts as zero.
    for (int j = 0; j < nh; j++) hr[j] += rate * err * (i + j - 1 >= 0 ? x[i + j - 1] : 0.0);
    double yi = 0;
    for (int j = 0; j < nh; j++) yi += hr[j] * x[i + j];
    EXPECT_NEAR(y[i], yi, 1e-5) << i;
    // Kept for the next step. The error of the last output is not applied, so the final
    // coefficients hold exactly ny updates.
    err = desired[i] - yi;
  }
  for (int j = 0; j < nh; j++) EXPECT_NEAR(h[j], hr[j], 1e-5);
}

TEST(FrameKernels, PerCycleKernelsAllocateNothing) {
  Frame a{}, b{}, o{};
  float coeffs[3] = {1, 0, 0}, st[2] = {0, 0};
  BiquadObjExec bq{};
  IIR4ObjExec iir{};
  SinglePoleIIRObj sp{};
  // Created after the frames and filter objects, so that just the kernel calls below fall within
  // its count.
  qvtest::AllocationCounter counter;
  MK_vecMul_SFRAME(a.v, b.v, o.v);
  MK_w_vec_SFRAME(a.v, b.v, 0.5f, o.v);
  MK_biquad_SFRAME(a.v, coeffs, coeffs, st, o.v);
  MK_iir4(iir.yHist, iir.xHist, o.v, iir.b, iir.a);
  BiquadObjExec_exec(&bq, a.v, o.v);
  IIR4Obj_exec(&iir, a.v, o.v);
  SinglePoleIIRObj_exec(&sp, a.v, o.v);
  (void)MK_L1_SFRAME(a.v);
  (void)MK_dotprod_SFRAME_UNROLLED(a.v, b.v, 16);
  EXPECT_EQ(counter.count(), 0);
}

}  // namespace

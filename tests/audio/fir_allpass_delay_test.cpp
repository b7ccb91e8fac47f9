// QuadFIR against direct convolution; SchroederAllPass and SimpleDelay against their difference equations and
// impulse responses.
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "audio/QuadFIR.h"
#include "audio/SchroederAllPass.h"
#include "audio/SimpleDelay.h"
#include "tests/support/TestSupport.h"

namespace {

std::vector<float> random_signal(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v) f = dist(rng);
  return v;
}

// Runs the whole signal through f in blocks of `block`, in place when asked.
template <class F>
std::vector<float> run_blocks(F& f, const std::vector<float>& x, int block, bool in_place = false) {
  std::vector<float> y(x.size());
  std::vector<float> buf(static_cast<size_t>(block));
  for (size_t t = 0; t < x.size(); t += block) {
    if (in_place) {
      std::copy(x.begin() + t, x.begin() + t + block, buf.begin());
      f.exec(buf.data(), buf.data(), block);
      std::copy(buf.begin(), buf.end(), y.begin() + t);
    } else {
      f.exec(x.data() + t, y.data() + t, block);
    }
  }
  return y;
}

TEST(QuadFIR, MatchesDirectConvolutionAcrossTheRingWrap) {
  for (int taps : {4, 12, 64, 2048}) {
    QuadFIR fir(taps);
    const std::vector<float> h = random_signal(taps, 7 + taps);
    fir.load(h.data());
    const std::vector<float> x = random_signal(static_cast<size_t>((3 * taps + 160 + 15) / 16 * 16), 3);
    for (bool in_place : {false, true}) {
      fir.resetStatus();
      const std::vector<float> y = run_blocks(fir, x, 16, in_place);
      for (size_t t = 0; t < x.size(); t++) {
        double ref = 0;
        for (int j = 0; j < taps && j <= static_cast<int>(t); j++) ref += double(h[j]) * x[t - j];
        ASSERT_NEAR(y[t], ref, 2e-5 * std::sqrt(taps)) << taps << " t " << t << (in_place ? " in place" : "");
      }
    }
  }
}

TEST(QuadFIR, ImpulseGivesTheCoefficientsAtAnyRingPosition) {
  const int taps = 32;
  QuadFIR fir(taps);
  std::vector<float> h(taps);
  for (int i = 0; i < taps; i++) h[i] = static_cast<float>(i + 1);
  fir.load(h.data());
  for (int start : {0, 20, 36, 100}) {  // the ring is 36 long: impulses land before, on and after its wrap
    fir.resetStatus();
    std::vector<float> x(static_cast<size_t>(start + taps + 8), 0.0f);
    x[static_cast<size_t>(start)] = 1.0f;
    const std::vector<float> y = run_blocks(fir, x, 4);
    for (int j = 0; j < taps; j++) ASSERT_EQ(y[static_cast<size_t>(start + j)], h[static_cast<size_t>(j)]) << start;
    for (int t = 0; t < start; t++) ASSERT_EQ(y[static_cast<size_t>(t)], 0.0f);
  }
}

TEST(QuadFIR, BlendsWithTheDrySignal) {
  const int taps = 8;
  const std::vector<float> h = random_signal(taps, 1);
  const std::vector<float> x = random_signal(64, 2);
  QuadFIR fresh(taps);
  EXPECT_EQ(run_blocks(fresh, x, 16), x);  // a unit impulse until loaded
  QuadFIR dry(taps);
  dry.load_blend(h.data(), 0.0f);
  EXPECT_EQ(run_blocks(dry, x, 16), x);
  QuadFIR wet(taps);
  wet.load_blend(h.data(), 1.0f);
  for (int i = 0; i < taps; i++) EXPECT_EQ(wet.coefficients()[i], h[i]);
  QuadFIR mix(taps);
  mix.load_blend(h.data(), 0.25f);
  EXPECT_FLOAT_EQ(mix.coefficients()[0], 0.25f * h[0] + 0.75f);
  EXPECT_FLOAT_EQ(mix.coefficients()[3], 0.25f * h[3]);
  QuadFIR glide(taps);  // starts as the unit impulse
  glide.load_smooth_blend(h.data(), 1.0f, 0.1f);
  EXPECT_FLOAT_EQ(glide.coefficients()[0], 0.9f + 0.1f * h[0]);
  EXPECT_FLOAT_EQ(glide.coefficients()[5], 0.1f * h[5]);
}

TEST(QuadFIR, RefusesTapCountsItCannotRun) {
  EXPECT_THROW(QuadFIR(0), std::invalid_argument);
  EXPECT_THROW(QuadFIR(6), std::invalid_argument);
  EXPECT_THROW(QuadFIR(-4), std::invalid_argument);
}

TEST(SchroederAllPass, FollowsItsDifferenceEquation) {
  SchroederAllPass ap(64);
  ap.compile(0.5f, 37);
  const std::vector<float> x = random_signal(640, 5);
  std::vector<double> v(x.size(), 0.0), ref(x.size(), 0.0);
  for (size_t t = 0; t < x.size(); t++) {
    const double delayed = t >= 37 ? v[t - 37] : 0.0;
    v[t] = x[t] + 0.5 * delayed;
    ref[t] = delayed - 0.5 * v[t];
  }
  std::vector<float> in = x, out(x.size());
  for (size_t t = 0; t < x.size(); t += 16) ap.exec(in.data() + t, out.data() + t, 16);
  for (size_t t = 0; t < x.size(); t++) {
    ASSERT_NEAR(out[t], ref[t], 1e-5) << t;
    ASSERT_NEAR(in[t], v[t], 1e-5) << t;  // the section's state is written back into the input
  }
}

TEST(SchroederAllPass, ZeroGainIsAPureDelayAndResetSilences) {
  SchroederAllPass ap(32);
  ap.compile(0.0f, 16);
  const std::vector<float> x = random_signal(96, 6);
  std::vector<float> in = x, out(96);
  for (size_t t = 0; t < 96; t += 16) ap.exec(in.data() + t, out.data() + t, 16);
  EXPECT_EQ(in, x);
  for (size_t t = 0; t < 96; t++) EXPECT_EQ(out[t], t >= 16 ? x[t - 16] : 0.0f) << t;
  ap.resetStatus();
  std::vector<float> zeros(16, 0.0f), o(16, 1.0f);
  ap.exec(zeros.data(), o.data(), 16);
  for (float v : o) EXPECT_EQ(v, 0.0f);
  EXPECT_THROW(SchroederAllPass(48), std::invalid_argument);
  EXPECT_THROW(SchroederAllPass(8), std::invalid_argument);
}

TEST(SimpleDelay, DelaysAnImpulseAndClampsTheDelay) {
  for (int d : {0, 1, 15, 16, 100, 511}) {
    SimpleDelay line(512);
    line.setDelay(d);
    line.resetStatus();  // both taps take the requested delay at once
    EXPECT_EQ(line.getDelay(), d);
    std::vector<float> x(640, 0.0f);
    x[3] = 1.0f;
    const std::vector<float> y = run_blocks(line, x, 16, d % 2 == 0);
    for (size_t t = 0; t < x.size(); t++)
      ASSERT_EQ(y[t], t == static_cast<size_t>(3 + d) ? 1.0f : 0.0f) << d << " " << t;
  }
  SimpleDelay small(100);
  EXPECT_EQ(small.size(), 128);
  small.setDelay(1000);
  small.resetStatus();
  EXPECT_EQ(small.getDelay(), 127);
  EXPECT_EQ(SimpleDelay(0).size(), 1);
  EXPECT_THROW(SimpleDelay(SimpleDelay::kMaxSize + 1), std::invalid_argument);
}

TEST(SimpleDelay, ANewDelayWaitsForTheRunningCrossfade) {
  SimpleDelay line(1024);
  std::vector<float> in(16, 0.0f), out(16);
  line.setDelay(100);  // tap A sounds (fade 0): tap B takes 100 and the fade heads for it
  line.exec(in.data(), out.data(), 16);
  EXPECT_FLOAT_EQ(line.fade(), 0.050000012f);
  line.exec(in.data(), out.data(), 16);
  line.setDelay(200);  // mid-fade: only remembered
  EXPECT_EQ(line.getDelay(), 0);
  int blocks = 2;
  while (line.fade() <= 0.95f) {
    line.exec(in.data(), out.data(), 16);
    blocks++;
    ASSERT_LT(blocks, 200);
  }
  EXPECT_NEAR(blocks, 60, 2);  // about 20 ms of 16-sample blocks
  line.setDelay(200);          // settled on tap B: tap A takes it and the fade turns back
  EXPECT_EQ(line.getDelay(), 200);
  line.exec(in.data(), out.data(), 16);
  EXPECT_LT(line.fade(), 0.95f);
}

TEST(SimpleDelay, CrossfadeMovesTheOutputBetweenTaps) {
  SimpleDelay line(256);
  line.setDelay(10);
  line.resetStatus();
  line.setDelay(40);  // tap B = 40, fading over
  std::vector<float> x(16 * 200), y;
  for (size_t t = 0; t < x.size(); t++) x[t] = static_cast<float>(t);  // a ramp shows the delay as an offset
  y = run_blocks(line, x, 16);
  EXPECT_EQ(y[16 * 5 - 1] <= x[16 * 5 - 1] - 10, true);
  EXPECT_NEAR(y.back(), x.back() - 40, 0.01);  // fade settled on tap B
}

TEST(SimpleDelay, ModulationAddsUpToDepthSamplesByInterpolation) {
  SimpleDelay line(2048);
  line.setDelay(100);
  line.resetStatus();
  const float depth = 12.0f;
  line.setModulation(1.0f / 480.0f, depth);  // one sweep in 10 ms
  std::vector<float> x(16 * 600);
  for (size_t t = 0; t < x.size(); t++) x[t] = static_cast<float>(t);
  const std::vector<float> y = run_blocks(line, x, 16);
  double min_extra = 1e9, max_extra = -1e9;
  bool fractional = false;
  for (size_t t = 2000; t < x.size(); t++) {
    const double extra = (x[t] - 100.0) - y[t];  // linear interpolation of a ramp is exact
    min_extra = std::min(min_extra, extra);
    max_extra = std::max(max_extra, extra);
    fractional |= std::fabs(extra - std::round(extra)) > 0.01;
  }
  EXPECT_GT(min_extra, -0.5);
  EXPECT_LT(min_extra, 0.5);
  EXPECT_GT(max_extra, depth - 0.5);
  EXPECT_LT(max_extra, depth + 0.5);
  EXPECT_TRUE(fractional);

  std::vector<float> dc(16, 0.25f), o(16);
  for (int i = 0; i < 200; i++) line.exec(dc.data(), o.data(), 16);
  for (float v : o) EXPECT_NEAR(v, 0.25f, 1e-6);  // the two weights sum to one
}

// Every block against the difference equation in double precision, y[t] = (1 - f) x[t - A] + f x[t - B] with the
// block's crossfade f, while the fade runs from tap A to tap B: taps that read whole runs, runs that cross the end
// of the ring, blocks that cross it, and taps that reach back into the samples a block overwrites.
TEST(SimpleDelay, EveryBlockFollowsTheDifferenceEquationWhileItCrossfades) {
  struct Case {
    int size, a, b, block;
    bool in_place;
  };
  const Case cases[] = {
      {1024, 100, 300, 16, false},  // short taps, the runs wrap only at the end of the ring
      {64, 5, 40, 16, true},        // short ring: the taps' runs cross its end
      {64, 3, 48, 12, false},       // blocks that do not divide the ring: the writes cross its end
      {64, 48, 0, 16, false},       // the farthest tap that stays clear of the block's writes, and no delay
      {64, 49, 63, 16, true},       // taps that reach into the samples the block overwrites
      {16, 1, 15, 16, false},       // a ring of one block
      {8, 2, 7, 16, false},         // blocks longer than the ring
  };
  for (const Case& c : cases) {
    SimpleDelay line(c.size);
    line.setDelay(c.a);
    line.resetStatus();
    line.setDelay(c.b);  // tap B takes it and the fade heads for it
    const std::vector<float> x = random_signal(static_cast<size_t>(c.block) * 120, 7);
    std::vector<float> buf(static_cast<size_t>(c.block)), y(static_cast<size_t>(c.block));
    auto past = [&](long t) { return t < 0 ? 0.0 : static_cast<double>(x[static_cast<size_t>(t)]); };
    for (size_t t0 = 0; t0 < x.size(); t0 += c.block) {
      std::copy(x.begin() + t0, x.begin() + t0 + c.block, buf.begin());
      line.exec(buf.data(), c.in_place ? buf.data() : y.data(), c.block);
      if (c.in_place) y = buf;
      const double f = line.fade();
      for (int i = 0; i < c.block; i++) {
        const long t = static_cast<long>(t0) + i;
        const double expected = (1.0 - f) * past(t - c.a) + f * past(t - c.b);
        ASSERT_NEAR(y[static_cast<size_t>(i)], expected, 1e-6) << c.size << " " << c.a << " " << c.b << " " << t;
      }
    }
  }
}

TEST(DspClasses, PerCycleCallsAllocateNothing) {
  QuadFIR fir(2048);
  SchroederAllPass ap(1024);
  ap.compile(0.6f, 300);
  SimpleDelay line(4096);
  line.setDelay(1000);
  line.setModulation(0.001f, 5.0f);
  std::vector<float> a(16, 0.1f), b(16);
  qvtest::AllocationCounter counter;
  fir.exec(a.data(), b.data(), 16);
  ap.exec(a.data(), b.data(), 16);
  line.exec(a.data(), b.data(), 16);
  line.setModulation(0.0f, 0.0f);
  line.exec(a.data(), b.data(), 16);
  EXPECT_EQ(counter.count(), 0);
}

}  // namespace

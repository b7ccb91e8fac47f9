// The time-domain pitch shifter: period limits and latency per shift, measured output frequency at +-12
// semitones, splices no steeper than the shifted signal itself, the glide to the dry input at no shift.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/AlignedNew.h"
#include "audio/GlitchShift.h"
#include "tests/app/Effects/fx2_support.h"
#include "tests/support/TestSupport.h"

namespace {

static_assert(GlitchShift::newAlignment() >= alignof(GlitchShift) && GlitchShift::newAlignment() >= 16);

struct Shifter {
  explicit Shifter(unsigned n) : buffer(qv::alloc_floats16(n)), g(new GlitchShift(buffer, n, false)) {
    g->setMonoMode(false);
    g->setGlitchFactor(1.0f);
  }
  ~Shifter() {
    delete g;
    std::free(buffer);
  }
  std::vector<float> run(const std::vector<float>& in) {
    std::vector<float> out(in.size());
    for (size_t i = 0; i + 16 <= in.size(); i += 16) g->exec(&in[i], &out[i]);
    return out;
  }
  float* buffer;
  GlitchShift* g;
};

TEST(GlitchShift, PeriodLimitsAndLatencyPerShift) {
  struct Case {
    unsigned size;
    float shift;
    bool mono;
    unsigned lo, hi;
  } cases[] = {
      {4096, 0.0f, false, 544, 1469},   {4096, 12.0f, false, 1008, 2016}, {4096, -12.0f, false, 681, 1606},
      {8192, 3.1f, false, 1050, 2101},  {8192, 12.0f, false, 2032, 4064}, {4096, 12.0f, true, 544, 1469},
      {4096, 60.0f, false, 1008, 2016}, {4096, -60.0f, false, 681, 1606},
  };
  for (const Case& c : cases) {
    Shifter s(c.size);
    s.g->setMonoMode(c.mono);
    s.g->setPitchShift(c.shift);
    EXPECT_EQ(s.g->getMinimumPeriod(), c.lo) << c.size << " " << c.shift;
    EXPECT_EQ(s.g->getMaximumPeriod(), c.hi) << c.size << " " << c.shift;
    // Latency: half the sum of the limits over the ratio, truncated.
    const double ratio = std::pow(2.0, std::fmax(-48.0, std::fmin(48.0, c.shift)) / 12.0);
    const unsigned expected = c.shift == 0.0f ? 0u : static_cast<unsigned>((c.lo + c.hi) / ratio * 0.5);
    EXPECT_NEAR(s.g->getAvgBodyLatency(), expected, 1u) << c.shift;
  }
  Shifter a(4096), b(8192);
  a.g->setPitchShift(12.0f);
  b.g->setPitchShift(12.0f);
  EXPECT_EQ(a.g->getAvgBodyLatency(), 756u);
  EXPECT_EQ(b.g->getAvgBodyLatency(), 1524u);
}

class GlitchShiftOctave : public ::testing::TestWithParam<float> {};

TEST_P(GlitchShiftOctave, SineComesOutAtTheShiftedFrequencyWithSmoothSplices) {
  const float shift = GetParam();
  const double ratio = std::pow(2.0, shift / 12.0);
  const float f0 = 440.0f, amp = 0.5f;
  Shifter s(4096);
  s.g->setPitchShift(shift);
  const int n = 48000;
  std::vector<float> in(n);
  for (int i = 0; i < n; i++) in[i] = amp * static_cast<float>(std::sin(2.0 * M_PI * f0 * i / 48000.0));
  std::vector<float> out = s.run(in);
  const size_t settle = 12000;
  EXPECT_NEAR(fx2test::crossing_frequency(out, settle), f0 * ratio, f0 * ratio * 0.01);
  // The steepest step of the output may not exceed the steepest step of a clean sine at the shifted frequency
  // (with some room for the crossfade's own weight change and the output filters).
  double peak = 0, steepest = 0;
  for (size_t i = settle; i < out.size(); i++) {
    peak = std::fmax(peak, std::fabs(out[i]));
    steepest = std::fmax(steepest, std::fabs(out[i] - out[i - 1]));
  }
  const double sineSlope = 2.0 * M_PI * f0 * ratio / 48000.0 * peak;
  EXPECT_LT(steepest, 1.25 * sineSlope) << "a splice jumped";
  EXPECT_GT(peak, 0.3);
}

INSTANTIATE_TEST_SUITE_P(PlusMinusTwelve, GlitchShiftOctave, ::testing::Values(12.0f, -12.0f, 7.0f, -0.5f));

TEST(GlitchShift, NoShiftGlidesToTheDryInput) {
  Shifter s(4096);
  s.g->setPitchShift(0.005f);
  std::vector<float> in(48000);
  for (size_t i = 0; i < in.size(); i++) in[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * i / 48000.0));
  std::vector<float> out = s.run(in);
  // After 2500 cycles the dry level is within 1e-5 of 1: the output is the input through the 21.6 kHz low-pass
  // and the 60 Hz high-pass, which leave 1 kHz within 0.05 dB (only its phase moves), with no splice left.
  std::vector<float> tail(out.begin() + 40000, out.end());
  double peak = 0, steepest = 0;
  for (size_t i = 1; i < tail.size(); i++) {
    peak = std::fmax(peak, std::fabs(tail[i]));
    steepest = std::fmax(steepest, std::fabs(tail[i] - tail[i - 1]));
  }
  EXPECT_NEAR(peak, 0.5, 0.005);
  EXPECT_NEAR(fx2test::crossing_frequency(tail, 0), 1000.0, 1.0);
  EXPECT_LT(steepest, 1.01 * 2.0 * M_PI * 1000.0 / 48000.0 * 0.5);
}

TEST(GlitchShift, ProcessingAllocatesNothingAndStaysFiniteOnSilence) {
  fx2test::FlushToZero ftz;
  Shifter s(4096);
  s.g->setPitchShift(7.0f);
  std::vector<float> loud(16), out(16);
  unsigned seed = 1;
  for (int k = 0; k < 500; k++) {
    for (float& v : loud) v = fx2test::full_scale(seed);
    s.g->exec(loud.data(), out.data());
  }
  std::vector<float> silence(16, 0.0f);
  bool bad = false;
  qvtest::AllocationCounter counter;
  for (int k = 0; k < 20000; k++) {
    s.g->exec(silence.data(), out.data());
    for (float v : out) bad = bad || fx2test::is_bad(v);
  }
  EXPECT_EQ(counter.count(), 0);
  EXPECT_FALSE(bad);
}

}  // namespace

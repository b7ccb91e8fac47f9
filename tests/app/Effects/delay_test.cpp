// Delay engine: the repeat at the set and the tempo-locked time, decaying feedback, ping-pong alternation, reading
// across the memory's wrap with modulation on, a rate locked to a tempo of 0, and clean tails.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/Effects/DelayEngine.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "app/Effects/Tempo.h"
#include "tests/app/Effects/fx2_support.h"

namespace {

static_assert(DelayEngine::newAlignment() >= alignof(DelayEngine) && DelayEngine::newAlignment() >= 16);

class DelayTest : public fxtest::EffectTest {
 protected:
  void SetUp() override {
    EffectTest::SetUp();
    fx2test::keep(root);
    tempo = fx2test::keep(new Tempo(app, nullptr));
    zero = fx2test::keep(new NodeFloat(app, "zero", "Zero TEMPO", 0.0f, 240.0f, 0.0f, "BPM", 0.5f, false, 1));
    tempo->addTempoSource(zero, "Zero");
    folder = block("delay");
    fx = fx2test::keep(new DelayEngine(folder, tempo));
    fx->resetStatus();
    fx->getOnOff()->setValue("ON");
    set("fdbk", 0.0f);
    set("mix", 50.0f);
    set("lvl", 100.0f);
  }
  void set(const char* path, float v) {
    NodeFloat* n = fx2test::child<NodeFloat>(folder, path);
    ASSERT_NE(n, nullptr) << path;
    n->setValue(v);
  }
  void pick(const char* path, const char* v) {
    NodeEnum* n = fx2test::child<NodeEnum>(folder, path);
    ASSERT_NE(n, nullptr) << path;
    n->setValue(v);
  }
  // Impulse response of the left output: one unit impulse at sample 0 of the left input.
  std::vector<float> impulse(int n, std::vector<float>* right = nullptr) {
    fx->compile();
    std::vector<float> l(n, 0.0f), r(n, 0.0f);
    l[0] = 1.0f;
    fxtest::run_signal(fx, l, r);
    if (right) *right = r;
    return l;
  }
  static int peak_after(const std::vector<float>& x, int from) {
    int best = from;
    for (int i = from; i < static_cast<int>(x.size()); i++)
      if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
    return best;
  }

  Tempo* tempo = nullptr;
  NodeFloat* zero = nullptr;
  NodeBlock* folder = nullptr;
  DelayEngine* fx = nullptr;
};

TEST_F(DelayTest, ImpulseReturnsOnceAtTheSetTime) {
  set("dlytime\\rawdata", 100.0f);
  std::vector<float> l = impulse(16 * 700);
  EXPECT_FLOAT_EQ(fx->compiled().leftDelay, 4800.0f);
  EXPECT_FLOAT_EQ(l[0], 1.0f) << "dry at unity (mix 50 %, level 100 %)";
  // The repeat starts exactly at the set time; the cut and bucket-brigade sections spread it over a few samples.
  for (int i = 1; i < 4800; i++) ASSERT_EQ(l[i], 0.0f) << i;
  EXPECT_GT(l[4800], 0.1f);
  EXPECT_LE(peak_after(l, 1), 4802);
  EXPECT_GT(l[peak_after(l, 1)], 0.3f);
  // Feedback 0: nothing comes back a second time.
  double late = 0;
  for (size_t i = 9700; i < l.size(); i++) late = std::fmax(late, std::fabs(l[i]));
  EXPECT_LT(late, 1e-3);
}

TEST_F(DelayTest, TempoLockedTimes) {
  struct Case {
    float bpm;
    const char* sbdv;
    float delay;
  } cases[] = {{120.0f, "Dotted 8th", 18000.0f}, {120.0f, "1/8", 12000.0f}, {100.0f, "1/4", 28800.0f}};
  pick("dlytime\\lock", "Global");
  for (const Case& c : cases) {
    tempo->getTempoNode()->setValue(c.bpm);
    pick("dlytime\\sbdv", c.sbdv);
    fx->resetStatus();
    std::vector<float> l = impulse(16 * 2000);
    EXPECT_FLOAT_EQ(fx->compiled().leftDelay, c.delay) << c.sbdv;
    const int at = static_cast<int>(c.delay);
    EXPECT_EQ(l[at - 1], 0.0f) << c.sbdv;
    EXPECT_GT(l[at], 0.1f) << c.sbdv;
  }
  // Locked to a tempo of 0: the node's own time.
  pick("dlytime\\lock", "Zero");
  set("dlytime\\rawdata", 50.0f);
  fx->compile();
  EXPECT_FLOAT_EQ(fx->compiled().leftDelay, 2400.0f);
}

TEST_F(DelayTest, SpreadAndBounds) {
  set("dlytime\\rawdata", 2000.0f);
  set("tcfolder\\spread", 100.0f);
  fx->compile();
  EXPECT_FLOAT_EQ(fx->compiled().leftDelay, 96480.0f);
  EXPECT_FLOAT_EQ(fx->compiled().rightDelay, 95520.0f);
  set("dlytime\\rawdata", 1.0f);
  set("tcfolder\\tape", 100.0f);
  fx->compile();
  EXPECT_FLOAT_EQ(fx->compiled().minDelay, 128.0f);
  EXPECT_FLOAT_EQ(fx->compiled().leftDelay, 432.0f);
  EXPECT_FLOAT_EQ(fx->compiled().rightDelay, 128.0f) << "held at the minimum delay";
  EXPECT_LE(fx->compiled().leftDelay, DelayEngine::kMaxDelay);
}

// Each pass through the loop scales a repeat by 0.999 x feedback and by the same filter losses, so repeats
// decay geometrically and halving the feedback halves the ratio between neighbouring repeats.
TEST_F(DelayTest, FeedbackRepeatsDecay) {
  set("dlytime\\rawdata", 20.0f);
  auto repeats = [&](float feedback) {
    set("fdbk", feedback);
    fx->resetStatus();
    std::vector<float> l = impulse(16 * 600);
    std::vector<double> energy;
    for (int k = 1; k <= 6; k++) {
      double e = 0;
      for (int i = 960 * k - 4; i < 960 * k + 400; i++) e += static_cast<double>(l[i]) * l[i];
      energy.push_back(std::sqrt(e));
    }
    return energy;
  };
  const std::vector<double> strong = repeats(60.0f), weak = repeats(30.0f);
  for (int k = 1; k < 6; k++) {
    EXPECT_LT(strong[k], strong[k - 1]) << k;
    EXPECT_LT(weak[k], weak[k - 1]) << k;
  }
  for (int k = 2; k < 6; k++) {
    EXPECT_NEAR((strong[k] / strong[k - 1]) / (weak[k] / weak[k - 1]), 2.0, 0.02) << k;
    EXPECT_GT(strong[k] / strong[k - 1], 0.5) << k;
    EXPECT_LT(strong[k] / strong[k - 1], 0.6) << k;
  }
}

TEST_F(DelayTest, PingPongAtFullRotationAlternatesSides) {
  set("dlytime\\rawdata", 20.0f);
  set("fdbk", 80.0f);
  set("tcfolder\\bounce", 100.0f);
  std::vector<float> r;
  std::vector<float> l = impulse(16 * 400, &r);
  // Input enters the left line only (both inputs at equal weight there); repeats alternate, every second one
  // inverted on the way back to the left.
  // Per repeat: its largest sample (sign included) and its energy over the first 100 samples.
  auto window = [](const std::vector<float>& x, int k) {
    double peak = 0, e = 0;
    for (int i = 960 * k; i < 960 * k + 100; i++) {
      if (std::fabs(x[i]) > std::fabs(peak)) peak = x[i];
      e += static_cast<double>(x[i]) * x[i];
    }
    return std::make_pair(peak, std::sqrt(e));
  };
  for (int k = 1; k <= 4; k++) {
    const auto left = window(l, k), right = window(r, k);
    // The other side carries only the slow tail of the lo-cut section from earlier passes.
    if (k % 2 == 1) {
      EXPECT_GT(left.second, 0.05) << k;
      EXPECT_LT(right.second, 0.05 * left.second) << k;
    } else {
      EXPECT_GT(right.second, 0.05) << k;
      EXPECT_LT(left.second, 0.05 * right.second) << k;
    }
  }
  EXPECT_GT(window(l, 1).first, 0.0);
  EXPECT_GT(window(r, 2).first, 0.0);
  EXPECT_LT(window(l, 3).first, 0.0) << "the return to the left is inverted";
}

// Positions are fractional with modulation and tape on; reading through the memory's last frame interpolates
// towards frame 0 (an address sanitizer build reports any read past the memory).
TEST_F(DelayTest, ReadsAcrossTheMemoryWrapWithModulation) {
  fx2test::FlushToZero ftz;
  fx2test::child<NodeOnOff>(folder, "modfolder\\on_off")->setValue("ON");
  set("modfolder\\dpth", 100.0f);
  set("modfolder\\rate\\rawdata", 8.0f);
  set("tcfolder\\tape", 100.0f);
  set("fdbk", 90.0f);
  set("dlytime\\rawdata", 7.3f);
  fx->compile();
  unsigned seed = 11;
  bool bad = fx2test::feed_noise_has_non_finite(fx, 0.3f, 3 * 8192 + 100, seed);
  EXPECT_FALSE(bad);
}

TEST_F(DelayTest, RateLockedToATempoOfZeroUsesTheNodeRate) {
  fx2test::child<NodeOnOff>(folder, "modfolder\\on_off")->setValue("ON");
  pick("modfolder\\rate\\lock", "Zero");
  set("modfolder\\rate\\rawdata", 2.0f);
  set("modfolder\\dpth", 0.0f);
  fx->compile();
  EXPECT_FLOAT_EQ(fx->compiled().lfoIncrement, 2.0f * 0.0009375f);
  EXPECT_EQ(fx->compiled().lfoDepth, 0.0f);
  EXPECT_TRUE(std::isfinite(fx->compiled().leftDelay));
  bool bad = fx2test::feed_constant_has_bad(fx, 0.5f, 2000);
  EXPECT_FALSE(bad);
}

TEST_F(DelayTest, SwitchedOffTheRepeatsDecayAndTheDryPasses) {
  set("dlytime\\rawdata", 20.0f);
  set("fdbk", 50.0f);
  fx->compile();
  std::vector<float> l(16 * 60, 0.0f), r(16 * 60, 0.0f);
  l[0] = 1.0f;
  fxtest::run_signal(fx, l, r);
  fx->getOnOff()->setValue("OFF");
  fx->compile();
  std::vector<float> l2(16 * 200, 0.25f), r2(16 * 200, 0.25f);
  fxtest::run_signal(fx, l2, r2);
  // Dry at unity plus the decaying repeats; the constant input is not fed any more.
  int repeats = 0;
  for (size_t i = 0; i < l2.size(); i++) {
    if (std::fabs(l2[i] - 0.25f) > 1e-3f) repeats++;
  }
  EXPECT_GT(repeats, 0);
  for (size_t i = l2.size() - 160; i < l2.size(); i++) EXPECT_NEAR(l2[i], 0.25f, 1e-3f);
}

TEST_F(DelayTest, EveryOptionStaysCleanUnderFullScaleAndLongSilenceWithoutAllocating) {
  fx2test::FlushToZero ftz;
  fx2test::child<NodeOnOff>(folder, "modfolder\\on_off")->setValue("ON");
  fx2test::child<NodeOnOff>(folder, "ptfolder\\on_off")->setValue("ON");
  fx2test::child<NodeOnOff>(folder, "ddfolder\\on_off")->setValue("ON");
  set("ptfolder\\pl", 12.0f);
  set("ptfolder\\pr", -7.0f);
  set("fdbk", 100.0f);
  set("ddfolder\\fdbkr", 100.0f);
  set("tcfolder\\analog", 100.0f);
  set("tcfolder\\tape", 100.0f);
  set("tcfolder\\duck", 50.0f);
  set("tcfolder\\bounce", 70.0f);
  pick("tcfolder\\tdir", "Reverse");
  set("dlytime\\rawdata", 30.0f);
  fx->compile();
  unsigned seed = 5;
  bool bad = false;
  float peak = 0;
  qvtest::AllocationCounter counter;
  for (int k = 0; k < 6000; k++) {
    AudioCycle c;
    for (int ch = 0; ch < 2; ch++)
      for (int j = 0; j < 16; j++) c.samples[ch][j] = fx2test::full_scale(seed);
    fx2test::run_cycle(fx, c);
    for (int ch = 0; ch < 2; ch++)
      for (int j = 0; j < 16; j++) {
        bad = bad || !std::isfinite(c.samples[ch][j]);
        peak = std::fmax(peak, std::fabs(c.samples[ch][j]));
      }
  }
  bad = bad || fx2test::feed_constant_has_bad(fx, 0.0f, 40000);
  EXPECT_EQ(counter.count(), 0);
  EXPECT_FALSE(bad);
  EXPECT_LT(peak, 10.0f);
  // The limiter bounds every value written into the memory below 1.5.
  float stored = 0;
  for (unsigned i = 0; i < DelayEngine::kFloats; i++) stored = std::fmax(stored, std::fabs(fx->memory()[i]));
  EXPECT_LT(stored, 1.5f);
}

TEST(DelayLimiter, SoftLimiterIsContinuousAndBounded) {
  EXPECT_EQ(DelayEngine::_feedbackLimiter(0.5f), 0.5f);
  EXPECT_EQ(DelayEngine::_feedbackLimiter(-0.25f), -0.25f);
  EXPECT_NEAR(DelayEngine::_feedbackLimiter(0.5001f), 0.5001f, 1e-6);
  EXPECT_NEAR(DelayEngine::_feedbackLimiter(1.5f), 0.5f + 1.0f / 2.0f, 1e-6);
  EXPECT_LE(DelayEngine::_feedbackLimiter(1e9f), 1.5f);
  EXPECT_GE(DelayEngine::_feedbackLimiter(-1e9f), -1.5f);
  EXPECT_LT(DelayEngine::_feedbackLimiter(100.0f), 1.5f);
}

}  // namespace

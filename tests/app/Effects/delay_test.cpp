// Delay engine: the repeat at the set and the tempo-locked time, decaying feedback, ping-pong alternation, reading
// across the memory's wrap with modulation on, a rate locked to a tempo of 0, and clean tails; what the dual
// delay, the reverse mode, ducking and the pitch routing do to an impulse, a sine and a burst.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/Effects/DelayEngine.h"
#include "app/Effects/Tempo.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "tests/app/Effects/fx2_support.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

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

namespace {

// ---- What the options do to known signals ----

std::vector<float> window_of(const std::vector<float>& x, int from, int n) {
  return std::vector<float>(x.begin() + from, x.begin() + from + n);
}

// The gain g that best maps `reference` onto `x` (least squares), and what is left over relative to x's energy.
std::pair<double, double> fit_gain(const std::vector<float>& x, const std::vector<float>& reference) {
  double xr = 0, rr = 0, xx = 0;
  for (size_t i = 0; i < x.size(); i++) {
    xr += static_cast<double>(x[i]) * reference[i];
    rr += static_cast<double>(reference[i]) * reference[i];
    xx += static_cast<double>(x[i]) * x[i];
  }
  const double g = xr / rr;
  double residual = 0;
  for (size_t i = 0; i < x.size(); i++) {
    const double e = x[i] - g * reference[i];
    residual += e * e;
  }
  return {g, std::sqrt(residual / std::max(rr, 1e-30))};
}

// With the dual delay on, each line repeats at its own time; the output matrix places the left line at
// (cos aL, sin aL) and the right line at (cos aR, sin aR), a = (pan + 100) / 400 x pi, and the balance scales the
// line it turns away from by E(1 - |u|) with E(x) = (10^x - 1) / 9. With the dual delay off both lines use the
// left time and go straight to their own side.
TEST_F(DelayTest, DualDelayTimesPansAndBalance) {
  const double pi = std::acos(-1.0);
  auto e10 = [](double x) { return (std::pow(10.0, x) - 1.0) / 9.0; };
  auto angle = [pi](double pan) { return (pan + 100.0) / 400.0 * pi; };
  set("dlytime\\rawdata", 50.0f);          // 2400 samples
  set("ddfolder\\rtime\\rawdata", 80.0f);  // 3840 samples
  // The reference repeat: the left line alone, dual delay off.
  std::vector<float> ref_right;
  const int kWindow = 600;
  std::vector<float> reference = window_of(impulse(16 * 400, &ref_right), 2400, kWindow);
  ASSERT_GT(reference[0], 0.1f);

  struct Case {
    bool dual;
    bool right_input;  // the impulse enters the right input instead of the left
    float panl, panr, mixb;
    int delay;                 // where the repeat starts, in samples
    double to_left, to_right;  // its gain on each output
  } cases[] = {
      {true, false, -100, 100, 0, 2400, 1, 0},
      {true, false, 100, 100, 0, 2400, std::cos(angle(100)), 1},
      {true, false, 0, 100, 0, 2400, std::cos(angle(0)), std::sin(angle(0))},
      {true, false, -50, 100, 0, 2400, std::cos(angle(-50)), std::sin(angle(-50))},
      {true, true, -100, 100, 0, 3840, 0, 1},
      {true, true, -100, -100, 0, 3840, 1, 0},
      {true, true, -100, 30, 0, 3840, std::cos(angle(30)), std::sin(angle(30))},
      {true, false, -100, 100, 100, 2400, e10(0), 0},
      {true, false, -100, 100, 50, 2400, e10(0.5), 0},
      {true, false, -100, 100, -50, 2400, 1, 0},
      {true, true, -100, 100, -50, 3840, 0, e10(0.5)},
      {true, true, -100, 100, 50, 3840, 0, 1},
      {false, false, 100, -100, 100, 2400, 1, 0},  // off: no pan, no balance, no right time
      {false, true, 100, -100, 100, 2400, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dual " << c.dual << " right input " << c.right_input << " pans " << c.panl
                                    << " " << c.panr << " balance " << c.mixb);
    fx2test::child<NodeOnOff>(folder, "ddfolder\\on_off")->setValue(c.dual ? "ON" : "OFF");
    set("ddfolder\\panl", c.panl);
    set("ddfolder\\panr", c.panr);
    set("ddfolder\\mixb", c.mixb);
    fx->resetStatus();
    fx->compile();
    const int n = 16 * 400;
    std::vector<float> l(n, 0.0f), r(n, 0.0f);
    (c.right_input ? r : l)[0] = 1.0f;
    fxtest::run_signal(fx, l, r);
    const std::vector<float>* outs[] = {&l, &r};
    const double gains[] = {c.to_left, c.to_right};
    for (int side = 0; side < 2; side++) {
      const std::vector<float>& out = *outs[side];
      // Nothing between the dry impulse and the repeat.
      for (int i = 1; i < c.delay; i++) ASSERT_NEAR(out[i], 0.0f, 1e-6f) << "side " << side << " at " << i;
      auto [g, residual] = fit_gain(window_of(out, c.delay, kWindow), reference);
      EXPECT_NEAR(g, gains[side], 2e-3) << "side " << side;
      EXPECT_LT(residual, 2e-3) << "side " << side;
    }
  }
}

// "Locked" gives the right line the feedback b^(right delay / left delay), so that both lines lose the same level
// per second: with the right time twice the left, exactly what "Independent" gives with b^2.
TEST_F(DelayTest, LockedRightFeedbackLosesTheSameLevelPerSecond) {
  fx2test::child<NodeOnOff>(folder, "ddfolder\\on_off")->setValue("ON");
  set("dlytime\\rawdata", 20.0f);
  set("ddfolder\\rtime\\rawdata", 40.0f);
  set("fdbk", 50.0f);
  auto right_response = [&](const char* mode, float feedback_r) {
    pick("ddfolder\\fbpol", mode);
    set("ddfolder\\fdbkr", feedback_r);
    fx->resetStatus();
    fx->compile();
    std::vector<float> l(16 * 600, 0.0f), r(16 * 600, 0.0f);
    r[0] = 1.0f;
    fxtest::run_signal(fx, l, r);
    return r;
  };
  const std::vector<float> locked = right_response("Locked", 90.0f);  // "Feedback R" does not count when locked
  const std::vector<float> squared = right_response("Independent", 100.0f * 0.5f * 0.5f);
  const std::vector<float> same = right_response("Independent", 50.0f);
  double difference = 0, from_same = 0;
  for (size_t i = 0; i < locked.size(); i++) {
    difference = std::fmax(difference, std::fabs(locked[i] - squared[i]));
    from_same = std::fmax(from_same, std::fabs(locked[i] - same[i]));
  }
  EXPECT_LT(difference, 1e-6);
  EXPECT_GT(from_same, 0.01) << "the right line's own feedback does matter";
  // Repeats keep their polarity: feedback is positive, every repeat of the right line peaks upwards.
  for (int k = 1; k <= 4; k++) {
    float peak = 0;
    for (int i = 1920 * k; i < 1920 * k + 100; i++) {
      if (std::fabs(locked[i]) > std::fabs(peak)) peak = locked[i];
    }
    EXPECT_GT(peak, 0.0f) << k;
  }
}

// In reverse mode the repeat comes from the reversed copy: grains of twice the set time played backwards, read
// 32 samples (the minimum delay) behind the input. An impulse comes back once, reversed, at twice the time less
// those 32 samples, lifted by 1.1; nothing comes back at the forward time.
TEST_F(DelayTest, ReverseRepeatArrivesAtTwiceTheTimeLessTheMinimumDelay) {
  for (float ms : {50.0f, 100.0f}) {
    SCOPED_TRACE(ms);
    set("dlytime\\rawdata", ms);
    const int d = static_cast<int>(ms * 48.0f);
    pick("tcfolder\\tdir", "Standard");
    fx->resetStatus();
    std::vector<float> forward = impulse(16 * 700);
    const int forward_peak = peak_after(forward, 1);
    ASSERT_LE(forward_peak, d + 2);

    pick("tcfolder\\tdir", "Reverse");
    fx->resetStatus();
    std::vector<float> reversed = impulse(16 * 700);
    const int reverse_peak = peak_after(reversed, 1);
    const int expected = 2 * d - 32;
    EXPECT_NEAR(reverse_peak, expected - (forward_peak - d), 2);
    EXPECT_NEAR(reversed[reverse_peak] / forward[forward_peak], 1.1, 0.01);
    // Reversed: the filters' tail now comes before the peak, nothing after it.
    EXPECT_GT(std::fabs(reversed[reverse_peak - 3]), 1e-3f);
    EXPECT_LT(std::fabs(reversed[reverse_peak + 3]), std::fabs(reversed[reverse_peak - 3]));
    for (int i = 1; i < expected - 600; i++) ASSERT_LT(std::fabs(reversed[i]), 1e-4f) << i;
  }
}

// Ducking: the repeats are multiplied by 1 / (1 + envelope), the envelope following max(|L|, |R|) of the input
// times E(duck / 100) x 100 with attack exp(-0.04577551 / 5) and release exp(-0.04577551 / 300) per sample. The
// ducked output is compared with the plain one through the same envelope computed here.
TEST_F(DelayTest, DuckingFollowsTheInputLevel) {
  set("dlytime\\rawdata", 20.0f);
  const int loud = 16 * 900, n = 16 * 3000;
  auto wet = [&](float duck) {
    set("tcfolder\\duck", duck);
    fx->resetStatus();
    fx->compile();
    std::vector<float> l(n, 0.0f), r(n, 0.0f);
    for (int i = 0; i < loud; i++) {
      l[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::acos(-1.0) * 1000.0 * i / 48000.0));
      r[i] = 0.3f * l[i];
    }
    std::vector<float> in_l = l, in_r = r;
    fxtest::run_signal(fx, l, r);
    for (int i = 0; i < n; i++) l[i] -= in_l[i];  // mix 50 %: dry at unity, the rest is the repeat
    return std::make_pair(l, in_l);
  };
  auto [plain, input] = wet(0.0f);
  auto [ducked, unused] = wet(100.0f);
  const double attack = std::exp(-0.04577551 / 5.0), release = std::exp(-0.04577551 / 300.0);
  const double sensitivity = 100.0;  // E(1) x 100
  double envelope = 0;
  double loud_plain = 0, loud_ducked = 0;
  for (int i = 0; i < n; i++) {
    const double x = std::fabs(input[i]) * sensitivity;  // the left input is the larger one
    envelope = envelope < x ? attack * envelope + (1 - attack) * x : release * envelope + (1 - release) * x;
    const double gain = 1.0 / (1.0 + envelope);
    ASSERT_NEAR(ducked[i], plain[i] * gain, 2e-5 + 2e-3 * std::fabs(plain[i])) << i;
    if (i > loud / 2 && i < loud) {
      loud_plain += static_cast<double>(plain[i]) * plain[i];
      loud_ducked += static_cast<double>(ducked[i]) * ducked[i];
    }
  }
  // While the input is loud the repeats are far down (about 1 / (1 + 100 x 0.5)).
  EXPECT_LT(std::sqrt(loud_ducked / loud_plain), 0.04);
  EXPECT_GT(std::sqrt(loud_ducked / loud_plain), 0.015);
}

// Power of x at frequency f over [from, from + n) (Goertzel).
double tone_power(const std::vector<float>& x, int from, int n, double f) {
  const double w = 2.0 * std::acos(-1.0) * f / 48000.0;
  const double k = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int i = from; i < from + n; i++) {
    const double s0 = x[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// Pitch routing: inside the feedback loop every pass through it is shifted again (an octave up, then two); at the
// output only, every repeat is shifted once.
TEST_F(DelayTest, PitchInTheLoopShiftsEveryPassAtTheOutputOnlyOnce) {
  fx2test::child<NodeOnOff>(folder, "ptfolder\\on_off")->setValue("ON");
  set("ptfolder\\pl", 12.0f);
  set("ptfolder\\pr", 12.0f);
  set("dlytime\\rawdata", 150.0f);  // 7200 samples
  set("fdbk", 70.0f);
  struct Case {
    const char* routing;
    double second_repeat;  // the frequency the second repeat carries
  } cases[] = {{"Feedback Loop", 1200.0}, {"Output", 600.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routing);
    pick("ptfolder\\pp", c.routing);
    fx->resetStatus();
    fx->compile();
    const int n = 16 * 1500;
    std::vector<float> l(n, 0.0f), r(n, 0.0f);
    const int burst = 2880;  // 60 ms of 300 Hz, faded in and out
    for (int i = 0; i < burst; i++) {
      const double fade = std::sin(std::acos(-1.0) * i / burst);
      l[i] = r[i] = static_cast<float>(0.4 * fade * std::sin(2.0 * std::acos(-1.0) * 300.0 * i / 48000.0));
    }
    fxtest::run_signal(fx, l, r);
    const double expected[] = {600.0, c.second_repeat};
    for (int k = 1; k <= 2; k++) {
      const int from = 7200 * k - 600;
      const int len = 6000;
      double energy = 0;
      for (int i = from; i < from + len; i++) energy += static_cast<double>(l[i]) * l[i];
      const double candidates[] = {300.0, 600.0, 1200.0};
      double best = 0, best_f = 0;
      for (double f : candidates) {
        const double p = tone_power(l, from, len, f);
        if (p > best) {
          best = p;
          best_f = f;
        }
      }
      EXPECT_GT(energy, 1.0) << "repeat " << k;
      EXPECT_EQ(best_f, expected[k - 1]) << "repeat " << k;
    }
  }
}

}  // namespace

// Four-line reverb and spring reverb: decay times against their decay laws, the block off (dry at unity plus the
// tail), the spring's line lengths and its mono input inside the wet signal, and clean long silence without
// allocation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/Effects/ReverbFDN.h"
#include "app/Effects/SpringVerb.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "tests/app/Effects/fx2_support.h"
#include "tests/app/Effects/fx3_support.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

static_assert(ReverbFDN::newAlignment() >= alignof(ReverbFDN) && ReverbFDN::newAlignment() >= 16);
static_assert(SpringVerb::newAlignment() >= alignof(SpringVerb) && SpringVerb::newAlignment() >= 16);

class SmallReverbTest : public fxtest::EffectTest {
 protected:
  template <class R>
  R* make(const char* id) {
    folder = block(id);
    R* r = fxtest::keep(new R(folder));
    r->resetStatus();
    r->getOnOff()->setValue("ON");
    return r;
  }
  // 100 ms of noise then silence; `seconds` in all.
  static void burst(AudioBlock* b, double seconds, std::vector<float>& l, std::vector<float>& r) {
    const int n = static_cast<int>(seconds * 48000) / 16 * 16;
    l.assign(n, 0.0f);
    unsigned seed = 17;
    for (int i = 0; i < 4800; i++) l[i] = 0.3f * fx2test::full_scale(seed);
    r = l;
    fxtest::run_signal(b, l, r);
  }
  static double energy(const std::vector<float>& x) {
    double e = 0;
    for (float v : x) e += double(v) * v;
    return e;
  }
  NodeItem* folder = nullptr;
};

TEST_F(SmallReverbTest, FourLineTailDecaysAtTheModeTime) {
  ReverbFDN* fx = make<ReverbFDN>("fdn");
  struct Case {
    const char* mode;
    float decay;
    double expected;
  };
  fx3test::set(folder, "mix", 1.0f);
  fx3test::set(folder, "hi_damp", 18000.0f);
  for (Case c : {Case{"ROOM", 0.5f, 0.55}, Case{"HALL", 0.5f, 2.0}, Case{"GALAXY", 0.0f, 2.0}}) {
    fx3test::pick(folder, "mode", c.mode);
    fx3test::set(folder, "decay", c.decay);
    fx->compile();
    fx->resetStatus();
    EXPECT_NEAR(fx->getLineGain(1), std::exp(-6.907755279 * 2447 / (c.expected * 48000.0)), 1e-4) << c.mode;
    std::vector<float> l, r;
    burst(fx, 0.4 + c.expected * 0.8, l, r);
    EXPECT_NEAR(fx3test::decay_time(l, r, 0.3, 30.0), c.expected, c.expected * 0.2) << c.mode;
  }
}

TEST_F(SmallReverbTest, FourLineOffPassesTheDryInputPlusTheTail) {
  ReverbFDN* fx = make<ReverbFDN>("fdn");
  fx->getOnOff()->setValue("OFF");
  fx->compile();
  std::vector<float> l = fxtest::sine(300.0f, 0.5f, 4800), r = l, in = l;
  fxtest::run_signal(fx, l, r);
  EXPECT_EQ(l, in);
  fx->getOnOff()->setValue("ON");
  fx->compile();
  std::vector<float> bl, br;
  burst(fx, 0.2, bl, br);
  fx->getOnOff()->setValue("OFF");
  fx->compile();
  std::vector<float> sl(4800, 0.0f), sr = sl;
  fxtest::run_signal(fx, sl, sr);
  EXPECT_GT(energy(sl), 1e-4);
}

TEST_F(SmallReverbTest, SpringLinesAndItsWetSignalCarryTheInput) {
  SpringVerb* fx = make<SpringVerb>("spring");
  fx3test::set(folder, "tension", 1.0f);
  fx3test::pick(folder, "mode", "PRE");
  fx->compile();
  EXPECT_NEAR(fx->getLineDelay(0), 1440, 1);
  fx3test::set(folder, "tension", 0.0f);
  fx3test::pick(folder, "mode", "POST");
  fx->compile();
  EXPECT_EQ(fx->getLineDelay(7), static_cast<int>(std::lround((17 * 5e-4 + 0.07) * 48000)));  // near the 3840 limit
  EXPECT_EQ(fx->getLineDelay(0), static_cast<int>(std::lround((5e-4 + 0.07) * 48000)));
  // Mix at 1: no dry, yet the mono input is part of the wet signal (the network answers only later).
  fx3test::set(folder, "mix", 1.0f);
  fx->compile();
  AudioCycle c = fxtest::constant_cycle(0.0f, 0.0f);
  c.samples[0][0] = 0.6f;
  c.samples[1][0] = 0.2f;
  fx->exec(fx, c.samples);
  EXPECT_FLOAT_EQ(c.samples[0][0], 0.4f);
  EXPECT_FLOAT_EQ(c.samples[1][0], 0.4f);
}

TEST_F(SmallReverbTest, SpringTailFollowsItsLoopGainAndKeepsSoundingWhileOff) {
  SpringVerb* fx = make<SpringVerb>("spring");
  fx3test::set(folder, "mix", 1.0f);
  fx->compile();
  // gamma = 0.31 at decay 0.5; loop gain gamma x sqrt(8) per pass of 2040 to 2424 samples (tension 0.5, POST).
  const double passes = 60.0 / (-20.0 * std::log10(0.31 * std::sqrt(8.0)));
  std::vector<float> l, r;
  burst(fx, 2.5, l, r);
  // Without the input the wet signal is G times the high-passed network sum.
  const double t = fx3test::decay_time(l, r, 0.3, 30.0);
  EXPECT_GT(t, passes * 2040 / 48000.0 * 0.85);
  EXPECT_LT(t, passes * 2424 / 48000.0 * 1.15);
  fx->resetStatus();
  burst(fx, 0.2, l, r);
  fx->getOnOff()->setValue("OFF");
  fx->compile();
  std::vector<float> in = fxtest::sine(200.0f, 0.1f, 4800), sl = in, sr = in;
  fxtest::run_signal(fx, sl, sr);
  double diff = 0;
  for (size_t i = 0; i < in.size(); i++) diff += std::fabs(sl[i] - in[i]);
  EXPECT_GT(diff, 1e-3);  // the tail on top of the dry input
}

TEST_F(SmallReverbTest, LongSilenceIsCleanAndAllocationFree) {
  ReverbFDN* a = make<ReverbFDN>("fdn");
  a->compile();
  SpringVerb* b = make<SpringVerb>("spring");
  b->compile();
  fx2test::FlushToZero ftz;
  qvtest::AllocationCounter counter;
  for (AudioBlock* x : {static_cast<AudioBlock*>(a), static_cast<AudioBlock*>(b)}) {
    EXPECT_FALSE(fx2test::feed_constant_has_bad(x, 0.9f, 3000));
    EXPECT_FALSE(fx2test::feed_constant_has_bad(x, 0.0f, 3000 * 60));
  }
  EXPECT_EQ(counter.count(), 0);
}

}  // namespace

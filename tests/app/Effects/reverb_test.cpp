// Eight-line reverb: the tail's decay time per mode against the decay law, the block off (dry at unity plus the
// tail), stereo spread, the held diffusion delay, the shimmer and reverse gains outside their mode, and a long run
// of silence after a loud one with every path running: finite, no denormals, no allocation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/Effects/ReverbFDN8.h"
#include "audio/AudioReverser.h"
#include "audio/SimpleDelay.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "tests/app/Effects/fx2_support.h"
#include "tests/app/Effects/fx3_support.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

static_assert(ReverbFDN8::newAlignment() >= alignof(ReverbFDN8) && ReverbFDN8::newAlignment() >= 16);

class Fdn8Test : public fxtest::EffectTest {
 protected:
  void SetUp() override {
    EffectTest::SetUp();
    folder = block("reverb");
    fx = fxtest::keep(new ReverbFDN8(folder));
    fx->resetStatus();
    fx->getOnOff()->setValue("ON");
  }
  // Compile passes with cycles of silence between them until the lines' delay changes have settled.
  void settle() {
    for (int k = 0; k < 100; k++) {
      fx->compile();
      AudioCycle c = fxtest::constant_cycle(0.0f, 0.0f);
      fx->exec(fx, c.samples);
    }
    fx->resetStatus();
  }
  // 100 ms of noise, then silence, `seconds` in all; the wet output only.
  void burst(double seconds, std::vector<float>& l, std::vector<float>& r) {
    const int n = static_cast<int>(seconds * 48000) / 16 * 16;
    l.assign(n, 0.0f);
    unsigned seed = 11;
    for (int i = 0; i < 4800; i++) l[i] = 0.3f * fx2test::full_scale(seed);
    r = l;
    fxtest::run_signal(fx, l, r);
  }
  NodeItem* folder = nullptr;
  ReverbFDN8* fx = nullptr;
};

// The network's mix against its definition, y_k = sum over j of (-1)^popcount(j & k) x_j, in double precision.
TEST(Hadamard8, MixesEveryFrameByTheSignsOfItsDefinition) {
  for (int frames : {4, 16, 20}) {
    std::vector<std::vector<float>> rows(8, std::vector<float>(static_cast<size_t>(frames)));
    unsigned seed = 3;
    for (auto& row : rows)
      for (float& v : row) v = fx2test::full_scale(seed);
    const std::vector<std::vector<float>> x = rows;
    float* ptr[8];
    for (int k = 0; k < 8; k++) ptr[k] = rows[static_cast<size_t>(k)].data();
    hadamard8_frame(ptr, frames);
    for (int k = 0; k < 8; k++) {
      for (int i = 0; i < frames; i++) {
        double expected = 0.0;
        for (int j = 0; j < 8; j++)
          expected +=
              (__builtin_popcount(static_cast<unsigned>(j & k)) % 2 ? -1.0 : 1.0) * x[j][static_cast<size_t>(i)];
        ASSERT_NEAR(rows[static_cast<size_t>(k)][static_cast<size_t>(i)], expected, 1e-5)
            << frames << " " << k << " " << i;
      }
    }
  }
}

TEST_F(Fdn8Test, TailDecaysAtTheSetTimePerMode) {
  struct Case {
    const char* mode;
    float decay;
    double expected;  // seconds, from the decay law of the mode
  };
  const Case cases[] = {
      {"ROOM", 0.5f, 0.2 + 0.8 * std::sqrt(0.5)},
      {"HALL", 0.5f, 2.0},
      {"PLATE", 0.3f, 1.0 + 4.0 * std::pow(0.3, 0.65)},
      {"GALAXY", 0.0f, 2.0},
      {"ETHEREAL ABYSS", 0.0f, 2.0},
  };
  fx3test::set(folder, "mix", 1.0f);
  fx3test::set(folder, "mod", 0.0f);
  fx3test::set(folder, "tcfolder\\hi_damp", 20000.0f);
  fx3test::set(folder, "tcfolder\\hi_cut", 20000.0f);
  fx3test::pick(folder, "tcfolder\\dmp", "SOFT");
  for (const Case& c : cases) {
    fx3test::pick(folder, "mode", c.mode);
    fx3test::set(folder, "decay", c.decay);
    settle();
    std::vector<float> l, r;
    burst(0.4 + c.expected * 0.8, l, r);
    const double t = fx3test::decay_time(l, r, 0.3, 30.0);
    EXPECT_NEAR(t, c.expected, c.expected * 0.2) << c.mode;
  }
}

TEST_F(Fdn8Test, SpringTailFollowsItsLoopGain) {
  // Loop gain per pass g x sqrt(8) (the unnormalised transform) with g = 0.26 + d (0.13 - 0.06 d); at decay 0.5,
  // tension 0.5 and the POST pickup the lines are 2040 to 2424 samples, so 60 dB take 2.2 to 2.7 s.
  fx3test::pick(folder, "mode", "SPRING");
  fx3test::set(folder, "mix", 1.0f);
  fx3test::set(folder, "mod", 0.0f);
  fx3test::set(folder, "decay", 0.5f);
  fx3test::set(folder, "tcfolder\\hi_cut", 20000.0f);
  settle();
  const double passes = 60.0 / (-20.0 * std::log10((0.26 + 0.5 * (0.13 - 0.03)) * std::sqrt(8.0)));
  std::vector<float> l, r;
  burst(2.5, l, r);
  const double t = fx3test::decay_time(l, r, 0.3, 30.0);
  EXPECT_GT(t, passes * 2040 / 48000.0 * 0.85);
  EXPECT_LT(t, passes * 2424 / 48000.0 * 1.15);
  EXPECT_EQ(fx->getLine(0)->getDelay(), static_cast<int>((1 * 5e-4 + 0.042) * 48000.0));
}

TEST_F(Fdn8Test, FeedbackGainsFollowTheReportedLineDelays) {
  fx3test::pick(folder, "mode", "HALL");
  fx3test::set(folder, "decay", 0.5f);
  settle();
  fx->compile();
  EXPECT_EQ(fx->getLine(0)->getDelay(), 1861);
  EXPECT_NEAR(fx->getFeedbackGain(0), std::exp(-6.907755279 * 1861 / (48000.0 * 2.0)) * 0.35355338, 1e-6);
}

TEST_F(Fdn8Test, OffPassesTheDryInputAndLetsTheTailDecay) {
  fx->getOnOff()->setValue("OFF");
  fx->compile();
  // An empty network adds nothing: the output is the input, bit for bit.
  std::vector<float> l = fxtest::sine(440.0f, 0.5f, 4800), r = l, in = l;
  fxtest::run_signal(fx, l, r);
  EXPECT_EQ(l, in);
  EXPECT_EQ(r, in);
  // With a tail in the network, switching off keeps it sounding at the wet gain on top of the dry input.
  fx->getOnOff()->setValue("ON");
  fx3test::pick(folder, "mode", "HALL");
  fx3test::set(folder, "decay", 1.0f);
  settle();
  std::vector<float> bl, br;
  burst(0.3, bl, br);
  fx->getOnOff()->setValue("OFF");
  fx->compile();
  std::vector<float> sl(4800, 0.0f), sr(4800, 0.0f);
  fxtest::run_signal(fx, sl, sr);
  double energy = 0;
  for (float v : sl) energy += double(v) * v;
  EXPECT_GT(energy, 1e-3);
}

TEST_F(Fdn8Test, SpreadSetsTheCrossMix) {
  fx3test::set(folder, "mix", 1.0f);
  fx3test::set(folder, "tcfolder\\spread", 0.0f);
  settle();
  std::vector<float> l, r;
  burst(0.5, l, r);
  EXPECT_EQ(l, r);  // both sides carry WL + WR
  fx3test::set(folder, "tcfolder\\spread", 100.0f);
  settle();
  burst(0.5, l, r);
  EXPECT_NE(l, r);
}

TEST_F(Fdn8Test, LongStageOneDelaysAreHeldAt8191) {
  fx3test::pick(folder, "mode", "GALAXY");
  fx3test::set(folder, "diff", 1.0f);
  fx3test::set(folder, "pre_dly", 100.0f);
  fx3test::set(folder, "tcfolder\\spread", 100.0f);
  settle();
  // Channels 6 and 7 ask for 8588 and 9062 samples.
  EXPECT_EQ(fx->getDiffusionDelay(0, 6)->getDelay(), 8191);
  EXPECT_EQ(fx->getDiffusionDelay(0, 7)->getDelay(), 8191);
  EXPECT_EQ(fx->getDiffusionDelay(0, 3)->getDelay(), static_cast<int>(421 * 3 + 53 * 3 + 211 + 100 * 48.000004f));
}

TEST_F(Fdn8Test, ShimmerAndReverseOnlyInTheirMode) {
  fx3test::pick(folder, "shfolder\\on_off", "ON");
  fx->compile();
  EXPECT_FALSE(fx2test::child<NodeFloat>(folder, "rmix")->getStyleVisible());
  EXPECT_FALSE(fx2test::child<NodeItem>(folder, "shfolder")->getStyleVisible());
  EXPECT_FALSE(fx2test::child<NodeFloat>(folder, "tcfolder\\tone")->getStyleVisible());
  fx3test::pick(folder, "mode", "ETHEREAL ABYSS");
  fx3test::set(folder, "decay", 0.5f);
  fx->compile();
  EXPECT_TRUE(fx2test::child<NodeFloat>(folder, "rmix")->getStyleVisible());
  // Reverse windows from the decay: T = 16 s gives x = 48000.
  EXPECT_EQ(fx->getReverser(0)->getTime(), 48000u);
  EXPECT_EQ(fx->getReverser(1)->getTime(), static_cast<unsigned>(std::lround(0.8713 * 48000)));
  EXPECT_EQ(fx->getReverser(2)->getTime(), 63921u);
}

TEST_F(Fdn8Test, LongSilenceAfterALoudRunIsCleanAndAllocationFree) {
  fx3test::pick(folder, "mode", "ETHEREAL ABYSS");
  fx3test::set(folder, "rmix", 50.0f);
  fx3test::pick(folder, "shfolder\\on_off", "ON");
  fx3test::pick(folder, "shfolder\\Smodebis", "-Octave");
  fx3test::set(folder, "tcfolder\\duck", 50.0f);
  fx3test::set(folder, "decay", 0.05f);
  settle();
  fx2test::FlushToZero ftz;  // as on the audio thread
  qvtest::AllocationCounter counter;
  bool bad = fx2test::feed_constant_has_bad(fx, 0.0f, 0);
  unsigned seed = 5;
  for (int k = 0; k < 3000; k++) {
    AudioCycle c;
    for (int j = 0; j < 16; j++) c.samples[0][j] = c.samples[1][j] = fx2test::full_scale(seed);
    fx->exec(fx, c.samples);
  }
  bad = fx2test::feed_constant_has_bad(fx, 0.0f, 3000 * 60);
  EXPECT_EQ(counter.count(), 0);
  EXPECT_FALSE(bad);
}

}  // namespace

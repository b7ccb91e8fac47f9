// Bucket-brigade chorus and flanger, and the detune chorus: bypass while off with lines running, delay tables,
// the chorus's saturation bound, measured detune, centre panning, clean tails.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/Effects/Chorus.h"
#include "app/Effects/DetuneChorus.h"
#include "app/Effects/Flanger.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "tests/app/Effects/fx2_support.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

// A compile-time check for the heap objects the tests make with new: the alignment each class
// reports must cover its own alignof and at least 16 bytes, so a class that falls below it stops
// the build instead of failing at run time.
static_assert(Chorus::newAlignment() >= alignof(Chorus) && Chorus::newAlignment() >= 16);
static_assert(Flanger::newAlignment() >= alignof(Flanger) && Flanger::newAlignment() >= 16);
static_assert(DetuneChorus::newAlignment() >= alignof(DetuneChorus) && DetuneChorus::newAlignment() >= 16);

// Tests here hold up to three effects at once, so the helpers take the folder or block to act on
// instead of keeping one effect as a member. Settings are written to the nodes first and compile()
// is called afterwards, before compiled() is read or signal is run.
class ChorusesTest : public fxtest::EffectTest {
 protected:
  // The base SetUp creates root, so it has to run before root is handed to keep.
  void SetUp() override {
    EffectTest::SetUp();
    fx2test::keep(root);
  }
  // ASSERT_NE returns from this helper only: a wrong path marks the test failed, but the calling
  // test carries on with the node's old value.
  static void set(NodeItem* folder, const char* path, float v) {
    NodeFloat* n = fx2test::child<NodeFloat>(folder, path);
    ASSERT_NE(n, nullptr) << path;
    n->setValue(v);
  }
  // Runs a sine through a block and returns both rows.
  static void run_sine(AudioBlock* b, float freq, float amp, int n, std::vector<float>& l, std::vector<float>& r) {
    // Both channels get the same input, so any difference between the rows afterwards comes from
    // the block. The block is not reset here, and a second call continues from the state the first
    // one left.
    l = fxtest::sine(freq, amp, n);
    r = l;
    fxtest::run_signal(b, l, r);
  }
};

TEST_F(ChorusesTest, OffPassesBitIdenticalWhileTheLinesKeepRunning) {
  NodeBlock* fc = block("chorus");
  NodeBlock* ff = block("flanger");
  NodeBlock* fd = block("detune");
  // The order matters: the casts further down take index 0 as the Chorus and index 1 as the
  // Flanger.
  std::vector<AudioBlock*> blocks{fx2test::keep(new Chorus(fc)), fx2test::keep(new Flanger(ff)),
                                  fx2test::keep(new DetuneChorus(fd))};
  for (AudioBlock* b : blocks) {
    b->resetStatus();
    b->compile();
    // Frequency and level differ per channel, so swapped or mixed channels would show up in the
    // comparison.
    std::vector<float> l = fxtest::sine(300.0f, 0.7f, 4800), r = fxtest::sine(500.0f, 0.4f, 4800);
    const std::vector<float> l0 = l, r0 = r;
    fxtest::run_signal(b, l, r);
    EXPECT_EQ(l, l0) << b->getName();
    EXPECT_EQ(r, r0) << b->getName();
  }
  // The chorus line holds the recent input while off.
  Chorus* chorus = static_cast<Chorus*>(blocks[0]);
  // The sum of magnitudes cannot cancel as a plain sum of a sine would, and a line left at zero
  // stays at 0, far below the threshold of 10.
  double energy = 0;
  for (int i = 0; i < Chorus::kLine; i++) energy += std::fabs(chorus->line(0)[i]);
  EXPECT_GT(energy, 10.0);
  Flanger* flanger = static_cast<Flanger*>(blocks[1]);
  energy = 0;
  for (int i = 0; i < Flanger::kLine; i++) energy += std::fabs(flanger->line(1)[i]);
  EXPECT_GT(energy, 10.0);
}

TEST_F(ChorusesTest, DelayTables) {
  NodeBlock* fc = block("chorus");
  NodeBlock* ff = block("flanger");
  Chorus* chorus = fx2test::keep(new Chorus(fc));
  Flanger* flanger = fx2test::keep(new Flanger(ff));
  EXPECT_NEAR(chorus->delayTable()[0], 245.76f, 1e-3);
  // The table is geometric, so its middle is the root of the product of its ends: sqrt(245.76 x
  // 614.4) = 388.6, where a linear table would give 430.1.
  EXPECT_NEAR(chorus->delayTable()[128], 388.6f, 0.05);
  EXPECT_NEAR(chorus->delayTable()[256], 614.4f, 0.01);
  EXPECT_NEAR(flanger->delayTable()[0], 49.152f, 1e-3);
  EXPECT_NEAR(flanger->delayTable()[256], 614.4f, 0.01);
  for (int i = 1; i <= 256; i++) {
    EXPECT_GT(chorus->delayTable()[i], chorus->delayTable()[i - 1]);
    EXPECT_GT(flanger->delayTable()[i], flanger->delayTable()[i - 1]);
  }
}

TEST_F(ChorusesTest, ChorusEffectLevelAndSaturation) {
  NodeBlock* f = block("chorus");
  Chorus* chorus = fx2test::keep(new Chorus(f));
  chorus->getOnOff()->setValue("ON");
  set(f, "effect", 0.0f);
  chorus->compile();
  // Effect 0 still leaves some wet signal: 0.158 is about -16 dB, and 100 gives unity.
  EXPECT_NEAR(chorus->compiled().wetGain, 0.158, 0.001);
  set(f, "effect", 100.0f);
  chorus->compile();
  EXPECT_FLOAT_EQ(chorus->compiled().wetGain, 1.0f);
  // Full-scale square input: the saturating line input never exceeds 1.872 in magnitude.
  unsigned seed = 9;
  float worst = 0;
  for (int k = 0; k < 2000; k++) {
    AudioCycle c;
    for (int ch = 0; ch < 2; ch++)
      for (int j = 0; j < 16; j++) c.samples[ch][j] = fx2test::full_scale(seed);
    fx2test::run_cycle(chorus, c);
    // The line is probed after every cycle, so a stride of 7 still samples many different values
    // over the 2000 cycles.
    for (int i = 0; i < Chorus::kLine; i += 7) worst = std::fmax(worst, std::fabs(chorus->line(0)[i]));
  }
  EXPECT_LE(worst, 1.872f);
  // The lower bound shows that the input really drives the line into its upper range; without it a
  // silent line would pass the check above.
  EXPECT_GT(worst, 1.5f);
}

TEST_F(ChorusesTest, FlangerResonanceZeroFeedsNothingBack) {
  NodeBlock* f = block("flanger");
  Flanger* flanger = fx2test::keep(new Flanger(f));
  flanger->getOnOff()->setValue("ON");
  set(f, "res", 0.0f);
  set(f, "depth", 0.0f);
  flanger->compile();
  // An impulse: the delayed copy comes back once (post sections spread it), never a second time.
  std::vector<float> l(16 * 200, 0.0f), r(16 * 200, 0.0f);
  l[0] = 1.0f;
  fxtest::run_signal(flanger, l, r);
  // Manual 50 %, depth 0: delay = table at 128 = 49.152 exp(0.5 x 2.5257285) = 173.8 samples.
  int peak = 100;
  // The search starts at 100 to leave out the dry impulse at sample 0, which could otherwise win
  // over the delayed copy.
  for (int i = 100; i < 600; i++)
    if (std::fabs(l[i]) > std::fabs(l[peak])) peak = i;
  EXPECT_NEAR(peak, 174, 6);
  double late = 0;
  // Recirculated copies would come at multiples of 173.8 samples. The window opens just past the
  // fourth (695), so feedback that keeps going round would leave energy here.
  for (int i = 700; i < 3200; i++) late = std::fmax(late, std::fabs(l[i]));
  EXPECT_LT(late, 0.01 * std::fabs(l[peak]));
}

TEST_F(ChorusesTest, DetuneShiftsEachChannelByItsCents) {
  NodeBlock* f = block("detune");
  DetuneChorus* dc = fx2test::keep(new DetuneChorus(f));
  dc->getOnOff()->setValue("ON");
  set(f, "mix", 100.0f);
  dc->compile();
  std::vector<float> l, r;
  run_sine(dc, 1000.0f, 0.5f, 96000, l, r);
  // The expected shift is 0.1 semitone, or 10 cents, up on the left and down on the right: about
  // 1005.8 Hz and 994.2 Hz. The tolerance of 0.6 Hz is roughly one cent.
  EXPECT_NEAR(fx2test::crossing_frequency(l, 24000), 1000.0 * std::pow(2.0, 0.1 / 12), 0.6);
  EXPECT_NEAR(fx2test::crossing_frequency(r, 24000), 1000.0 * std::pow(2.0, -0.1 / 12), 0.6);
  set(f, "cpan", 100.0f);
  dc->compile();
  run_sine(dc, 1000.0f, 0.5f, 4800, l, r);
  // The rows must agree from the first sample, although the lines still hold signal from the run
  // before: the new panning has to apply at once, without a fade.
  for (size_t i = 0; i < l.size(); i++) ASSERT_FLOAT_EQ(l[i], r[i]) << i;
}

TEST_F(ChorusesTest, TailsStayCleanAndProcessingAllocatesNothing) {
  fx2test::FlushToZero ftz;
  NodeBlock* fc = block("chorus");
  NodeBlock* ff = block("flanger");
  NodeBlock* fd = block("detune");
  Chorus* chorus = fx2test::keep(new Chorus(fc));
  Flanger* flanger = fx2test::keep(new Flanger(ff));
  DetuneChorus* detune = fx2test::keep(new DetuneChorus(fd));
  set(ff, "res", 100.0f);
  for (AudioBlock* b : std::vector<AudioBlock*>{chorus, flanger, detune}) {
    // The blocks are held as AudioBlock pointers, so the switch is reached by casting down to
    // EffectBlock.
    static_cast<EffectBlock*>(b)->getOnOff()->setValue("ON");
    b->compile();
    unsigned seed = 13;
    bool bad = false;
    float peak = 0;
    // Counting starts after construction, setValue and compile, so only processing has to be free
    // of allocations. Each block gets its own counter.
    qvtest::AllocationCounter counter;
    for (int k = 0; k < 3000; k++) {
      AudioCycle c;
      for (int ch = 0; ch < 2; ch++)
        for (int j = 0; j < 16; j++) c.samples[ch][j] = fx2test::full_scale(seed);
      fx2test::run_cycle(b, c);
      for (int ch = 0; ch < 2; ch++)
        for (int j = 0; j < 16; j++) {
          // Non-finite samples need their own flag because fmax ignores a NaN operand, so peak
          // alone would hide them.
          bad = bad || !std::isfinite(c.samples[ch][j]);
          peak = std::fmax(peak, std::fabs(c.samples[ch][j]));
        }
    }
    // Silence follows the noise with the lines still full, so the tail has to die away from a
    // loaded state. If bad is already set, the short circuit skips this run.
    bad = bad || fx2test::feed_constant_has_bad(b, 0.0f, 40000);
    EXPECT_EQ(counter.count(), 0) << b->getName();
    EXPECT_FALSE(bad) << b->getName();
    EXPECT_LT(peak, 20.0f) << b->getName();
  }
}

}  // namespace

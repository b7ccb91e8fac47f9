// The ring's input stages and the final mixer: jack routing, gains with the input trim, the mono core stage and
// its mute, the mixer's matrix against the processed and the auxiliary cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "app/Effects/Input.h"
#include "app/Effects/Mixer.h"
#include "porting/port_log.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

// Shared by the fixture and the tests because the reader is installed as a plain function pointer,
// which cannot carry test state. A test plugs or unplugs a jack by writing an entry here, then
// calls compile().
int jack_bits[8];
int read_bits(int bit) {
  return jack_bits[bit];
}

// Each test starts with every bit at 0, so no jack reads as plugged until the test sets one.
class InputStage : public fxtest::EffectTest {
 protected:
  void SetUp() override {
    EffectTest::SetUp();
    std::memset(jack_bits, 0, sizeof jack_bits);
    set_jack_bit_reader(&read_bits);
    settings = new NodeItem(app, "settings", "Settings", "", "folder");
  }
  void TearDown() override {
    // Takes the reader out again so that later tests in the same program do not read this
    // fixture's bits.
    set_jack_bit_reader(nullptr);
    EffectTest::TearDown();
  }
  NodeItem* settings = nullptr;
};

TEST_F(InputStage, JacksRouteChannelsWithTrimmedGains) {
  auto* in = fxtest::keep(new Input(settings));
  EXPECT_TRUE(AudioProcessor::hasBlock(in));  // a ring block at the front
  static_cast<NodeFloat*>(settings->pathToNode(settings->getPath() + "\\gain1"))->setValue(6.0f);
  static_cast<NodeFloat*>(settings->pathToNode(settings->getPath() + "\\gain2"))->setValue(-3.0f);
  // The node's decibels become a linear factor, then the fixed trim of 1.334 applies: 6 dB gives
  // about 1.995 x 1.334 = 2.662, so an input of 0.1 comes out near 0.266.
  const float g1 = std::pow(10.0f, 6.0f / 20.0f) * 1.334f;
  const float g2 = std::pow(10.0f, -3.0f / 20.0f) * 1.334f;
  // With one jack plugged, its channel with its own gain feeds both outputs. With none plugged the
  // routing is the same as with both, not silence.
  struct Case {
    int jack1, jack2;
    float left, right;  // expected multiples of the inputs L = 0.1, R = 0.2
  } cases[] = {
      {1, 1, 0.1f * g1, 0.2f * g2},
      {1, 0, 0.1f * g1, 0.1f * g1},
      {0, 1, 0.2f * g2, 0.2f * g2},
      {0, 0, 0.1f * g1, 0.2f * g2},
  };
  for (const Case& c : cases) {
    // The bit numbers run against the jack numbers: jack 1 is read at bit 2 and jack 2 at bit 1.
    jack_bits[2] = c.jack1;
    jack_bits[1] = c.jack2;
    in->compile();
    AudioCycle cyc = fxtest::constant_cycle(0.1f, 0.2f);
    in->exec(in, cyc.samples);
    EXPECT_FLOAT_EQ(cyc.samples[0][7], c.left) << c.jack1 << c.jack2;
    EXPECT_FLOAT_EQ(cyc.samples[1][7], c.right) << c.jack1 << c.jack2;
    // The block's own buffer must match the cycle it wrote back bit for bit, gains and routing
    // included.
    EXPECT_EQ(std::memcmp(in->getInput(), cyc.samples, sizeof cyc.samples), 0);
    auto* shown1 = static_cast<NodeEnum*>(settings->pathToNode(settings->getPath() + "\\_connected1"));
    EXPECT_EQ(shown1->getValue(), c.jack1 ? "YES" : "NO");
  }
  // A channel number beyond the two inputs yields unity, without the trim.
  EXPECT_FLOAT_EQ(in->getGain(5), 1.0f);
}

TEST_F(InputStage, ConnectedNodeMovesOnlyOnChange) {
  auto* in = fxtest::keep(new Input(settings));
  auto* shown = static_cast<NodeEnum*>(settings->pathToNode(settings->getPath() + "\\_connected2"));
  jack_bits[1] = 1;
  in->compile();
  // Taken after the first compile, which may itself move the node; the second one sees the same
  // jack bit and must leave the time alone.
  int64_t t = shown->getTime();
  in->compile();
  EXPECT_EQ(shown->getTime(), t);
  jack_bits[1] = 0;
  in->compile();
  EXPECT_GT(shown->getTime(), t);
}

TEST_F(InputStage, CoreMixesToMonoAndMutesAnUnpluggedJack) {
  auto* in = fxtest::keep(new InputCore(settings));
  in->compile();  // 0 dB: the trim alone
  EXPECT_FLOAT_EQ(in->getGain(), 1.334f);
  AudioCycle cyc = fxtest::constant_cycle(0.3f, 0.1f);
  in->exec(in, cyc.samples);
  // The jack reads as unplugged, so the cycle is silenced, yet the mono mix stays readable through
  // getInput(): (0.3 + 0.1) / 2 = 0.2, times the trim.
  for (int j = 0; j < 16; j++) {
    EXPECT_EQ(cyc.samples[0][j], 0.0f);
    EXPECT_EQ(cyc.samples[1][j], 0.0f);
    EXPECT_FLOAT_EQ(in->getInput()[0][j], 0.2f * 1.334f);
    EXPECT_FLOAT_EQ(in->getInput()[1][j], 0.2f * 1.334f);
  }
  jack_bits[1] = 1;
  in->compile();
  // Filled anew because exec works in place and the muted pass left zeros here.
  cyc = fxtest::constant_cycle(0.3f, 0.1f);
  in->exec(in, cyc.samples);
  EXPECT_FLOAT_EQ(cyc.samples[1][3], 0.2f * 1.334f);
}

class MixerBlock : public fxtest::EffectTest {};

TEST_F(MixerBlock, MatrixSumsProcessedAndAux) {
  NodeItem* folder = new NodeItem(app, "mix", "Mix", "", "folder");
  AudioCycle aux = fxtest::constant_cycle(0.5f, -0.25f);
  auto* m = fxtest::keep(new Mixer(folder, aux.samples));
  struct Case {
    // Entries 0 and 1 pass the processed channels straight and 2 and 3 swap them; 4 to 7 do the
    // same for aux. The last case gives left 0.5 x 0.1 + 0.5 = 0.55 and right 2 x 0.2 - 0.25 =
    // 0.15.
    float g[8];
    float left, right;  // processed L = 0.1, R = 0.2; aux L = 0.5, R = -0.25
  } cases[] = {
      {{1, 1, 0, 0, 0, 0, 0, 0}, 0.1f, 0.2f},      {{0, 0, 0, 0, 1, 1, 0, 0}, 0.5f, -0.25f},
      {{0, 0, 1, 1, 0, 0, 0, 0}, 0.2f, 0.1f},      {{0, 0, 0, 0, 0, 0, 1, 1}, -0.25f, 0.5f},
      {{0.5f, 2, 0, 0, 1, 1, 0, 0}, 0.55f, 0.15f},
  };
  for (const Case& c : cases) {
    m->setMixerValue(c.g[0], c.g[1], c.g[2], c.g[3], c.g[4], c.g[5], c.g[6], c.g[7]);
    AudioCycle cyc = fxtest::constant_cycle(0.1f, 0.2f);
    {
      // Counts from here, so only exec is held to zero allocations, not setMixerValue.
      qvtest::AllocationCounter alloc;
      m->exec(m, cyc.samples);
      EXPECT_EQ(alloc.count(), 0);
    }
    EXPECT_FLOAT_EQ(cyc.samples[0][9], c.left);
    EXPECT_FLOAT_EQ(cyc.samples[1][9], c.right);
  }
  EXPECT_EQ(aux.samples[0][0], 0.5f);  // only read
}

TEST_F(MixerBlock, MissingAuxIsLoggedAndCountsAsSilence) {
  // Must exist before the mixer does, since the error is logged during construction.
  LogCapture log;
  NodeItem* folder = new NodeItem(app, "mix", "Mix", "", "folder");
  auto* m = fxtest::keep(new Mixer(folder, nullptr));
  EXPECT_TRUE(log.contains("ERROR (Mixer): Error, aux_path not provided"));
  // The aux gains are open on purpose: the output still equals the processed signal alone.
  m->setMixerValue(1, 1, 0, 0, 1, 1, 0, 0);
  AudioCycle cyc = fxtest::constant_cycle(0.1f, 0.2f);
  m->exec(m, cyc.samples);
  EXPECT_FLOAT_EQ(cyc.samples[0][0], 0.1f);
  EXPECT_FLOAT_EQ(cyc.samples[1][0], 0.2f);
}

}  // namespace

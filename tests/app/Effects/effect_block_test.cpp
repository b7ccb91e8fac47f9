// The contract every effect follows: the "Enable" switch as first child, compiled on-state with the external
// switch, an inactive block passing the cycle bit-identically, the processing function reached through the
// engine's pointer, aligned class allocation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "app/Effects/BandEqN.h"
#include "app/Effects/Compressor.h"
#include "app/Effects/Crossover.h"
#include "app/Effects/EffectBlock.h"
#include "app/Effects/Equalizer.h"
#include "app/Effects/Expr.h"
#include "app/Effects/Input.h"
#include "app/Effects/IrLoader.h"
#include "app/Effects/Mixer.h"
#include "app/Effects/NamPlayer.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

// A minimal effect: doubles the cycle while active.
class Doubler : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(Doubler)
  Doubler(NodeItem* parent, bool external = true) : EffectBlock("Doubler", parent, &effect_exec<Doubler>, 0, external) {
    gain = new NodeFloat(parent, "gain", "Gain", 0, 4, 2, "", 0.5f, false);
    compile();
  }
  static bool exec(Doubler* self, float (*cycle)[16]) {
    self->calls++;
    if (!self->isActive()) return false;
    float g = self->compiledGain.load(std::memory_order_relaxed);
    for (int ch = 0; ch < 2; ch++)
      for (int j = 0; j < 16; j++) cycle[ch][j] *= g;
    return false;
  }
  bool compile() override {
    compileActive();
    compiledGain.store(gain->getValue(), std::memory_order_relaxed);
    return false;
  }
  NodeFloat* gain;
  std::atomic<float> compiledGain{1.0f};
  int calls = 0;
};

// A class whose members want more than 16 bytes.
struct alignas(64) WideEffectState {
  QV_CLASS_ALLOCATOR(WideEffectState)
  float lanes[16];
};
template <class T>
constexpr bool allocator_aligns() {
  return T::newAlignment() >= alignof(T) && T::newAlignment() % 16 == 0;
}
static_assert(allocator_aligns<Doubler>());
static_assert(allocator_aligns<Input>());
static_assert(allocator_aligns<InputCore>());
static_assert(allocator_aligns<Mixer>());
static_assert(allocator_aligns<BandEqN>());
static_assert(allocator_aligns<Equalizer>());
static_assert(allocator_aligns<Compressor>());
static_assert(allocator_aligns<Crossover>());
static_assert(allocator_aligns<Expr>());
static_assert(allocator_aligns<IrLoader>());
static_assert(allocator_aligns<NamPlayer>());
static_assert(WideEffectState::newAlignment() == 64);

class EffectContract : public fxtest::EffectTest {};

TEST_F(EffectContract, EnableSwitchIsTheFirstChildAndGovernsTheFolder) {
  NodeBlock* folder = block("dbl");
  auto* fx = fxtest::keep(new Doubler(folder));
  ASSERT_EQ(folder->childrenAt(0), fx->getOnOff());
  EXPECT_STREQ(fx->getOnOff()->getName(), "on_off");
  EXPECT_STREQ(fx->getOnOff()->getDisplayName(), "Enable");
  EXPECT_EQ(fx->getOnOff()->getValue(), "OFF");
  EXPECT_EQ(folder->getLinkableMap().count(fx->getOnOff()->getPath()), 1u);
  EXPECT_FALSE(folder->isEnabled());
  fx->getOnOff()->setValue("ON");
  EXPECT_TRUE(folder->isEnabled());
  // A grid effect stays out of the ring: the grid runs it.
  EXPECT_FALSE(AudioProcessor::hasBlock(fx));
}

TEST_F(EffectContract, ActiveFollowsSwitchAndExternalOnOffFromTheNextCompile) {
  struct Case {
    bool external;
    const char* sw;
    bool ext;
    bool active;
  } cases[] = {
      {true, "OFF", true, false},  {true, "ON", true, true},   {true, "ON", false, false},
      {true, "OFF", false, false}, {false, "ON", false, true}, {false, "OFF", true, false},
  };
  for (const Case& c : cases) {
    auto* fx = fxtest::keep(new Doubler(block("x"), c.external));
    fx->getOnOff()->setValue(c.sw);
    fx->setExtOnOff(c.ext);
    EXPECT_FALSE(fx->isActive()) << "takes effect only at compile()";
    EXPECT_FALSE(fx->compile());
    EXPECT_EQ(fx->isActive(), c.active) << c.external << c.sw << c.ext;
  }
}

TEST_F(EffectContract, InactiveCyclePassesBitIdenticalAndActiveUsesCurrentValues) {
  auto* fx = fxtest::keep(new Doubler(block("dbl")));
  AudioCycle c = fxtest::constant_cycle(0.3f, -0.7f);
  c.samples[0][5] = std::nanf("");  // even a NaN passes untouched
  AudioCycle before = c;
  AudioBlock* asBlock = fx;
  EXPECT_FALSE(asBlock->exec(asBlock, c.samples));
  EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
  EXPECT_EQ(fx->calls, 1);

  // A value changed while off is used by the first active cycle.
  fx->gain->setValue(3.0f);
  fx->getOnOff()->setValue("ON");
  fx->compile();
  AudioCycle d = fxtest::constant_cycle(0.25f, -0.5f);
  asBlock->exec(asBlock, d.samples);
  EXPECT_FLOAT_EQ(d.samples[0][0], 0.75f);
  EXPECT_FLOAT_EQ(d.samples[1][15], -1.5f);
}

TEST_F(EffectContract, SwitchChangeStartsTheRecompileCrossfade) {
  auto* fx = fxtest::keep(new Doubler(block("dbl")));
  // Any thread other than the compile thread may start it; pretend a compile thread exists.
  AudioProcessor::setCompilerHandleForTest(static_cast<TaskHandle_t>(1));
  EXPECT_EQ(AudioProcessor::getCompilerStatus(), RUNNING);
  fx->getOnOff()->setValue("ON");
  EXPECT_EQ(AudioProcessor::getCompilerStatus(), FADE_OUT);
}

TEST_F(EffectContract, ClassAllocatorHonoursAlignment) {
  for (int i = 0; i < 8; i++) {
    auto* w = new WideEffectState;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 64, 0u);
    delete w;
  }
}

}  // namespace

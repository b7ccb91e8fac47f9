// The block ring, the per-cycle body, the recompile crossfade and the meters, driven cycle by cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "tests/audio/EngineHarness.h"
#include "zuro/NodeFloat.h"
#include "zuro/driver/HostAudio.h"

using enginetest::constant_cycle;
using enginetest::EngineTest;
using enginetest::ring_folder;

namespace {

// Which blocks ran in the last cycle, in order (fixed storage: the cycle must not allocate).
const char* g_ran[64];
int g_ranCount = 0;

// A ring block that logs its run, scales the cycle by its compiled gain and can end the ring.
class TestBlock : public AudioBlock {
 public:
  TestBlock(const char* name, NodeItem* parent, int position, bool withExec = true)
      : AudioBlock(name, parent, withExec ? &TestBlock::run : nullptr, position) {}
  static bool run(void* self, float (*cycle)[16]) {
    auto* b = static_cast<TestBlock*>(self);
    if (g_ranCount < 64) g_ran[g_ranCount++] = b->getName();
    for (int ch = 0; ch < 2; ch++) {
      for (int j = 0; j < 16; j++) cycle[ch][j] *= b->gain;
    }
    return b->endsRing;
  }
  bool compile() override {
    compiles++;
    gain = pendingGain;
    return endsPass;
  }
  float gain = 1.0f;
  float pendingGain = 1.0f;
  bool endsRing = false;
  bool endsPass = false;
  int compiles = 0;
};

std::vector<std::string> ran() {
  return std::vector<std::string>(g_ran, g_ran + g_ranCount);
}

class Engine : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_ranCount = 0;
  }
  void cycle() {
    g_ranCount = 0;
    AudioProcessor::processBlock();
  }
};

// ---- Ring ----

TEST_F(Engine, RingOrderFollowsPositions) {
  struct Case {
    const char* name;
    std::vector<int> positions;  // blocks A, B, C ... in construction order
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"front twice runs in reverse", {1, 1}, {"B", "A"}},
      {"back twice runs in order", {0, 0}, {"A", "B"}},
      {"front after backs runs first", {0, 0, 1}, {"C", "A", "B"}},
      {"other positions stay out", {0, 2, -1, 0}, {"A", "D"}},
  };
  static const char* const names[] = {"A", "B", "C", "D"};
  for (const Case& c : cases) {
    AudioProcessor::resetForTest();
    NodeItem* folder = ring_folder(root, "ring");
    std::vector<TestBlock*> blocks;
    for (size_t i = 0; i < c.positions.size(); i++)
      blocks.push_back(own(new TestBlock(names[i], folder, c.positions[i])));
    cycle();
    EXPECT_EQ(ran(), c.expected) << c.name;
  }
}

TEST_F(Engine, RingRefusesBlocksThatDoNotBelongInIt) {
  NodeItem* folder = ring_folder(root, "ring");
  auto* effect_folder = new NodeItem(root, "fx", "Effect", "", "block");
  TestBlock no_exec("NoExec", folder, 0, false);
  EXPECT_FALSE(AudioProcessor::isInitialized());  // a null function registers nothing at all
  TestBlock no_parent("NoParent", nullptr, 0);
  EXPECT_TRUE(AudioProcessor::isInitialized());  // the first call marks the ring in use even when refused
  TestBlock effect("Effect", effect_folder, 0);
  TestBlock plain("Plain", folder, 0);
  EXPECT_FALSE(AudioProcessor::hasBlock(&no_exec));
  EXPECT_FALSE(AudioProcessor::hasBlock(&no_parent));
  EXPECT_FALSE(AudioProcessor::hasBlock(&effect));
  EXPECT_TRUE(AudioProcessor::hasBlock(&plain));
  cycle();
  EXPECT_EQ(ran(), std::vector<std::string>{"Plain"});
}

TEST_F(Engine, FullRingKeepsOneSlotFree) {
  NodeItem* folder = ring_folder(root, "ring");
  std::vector<TestBlock*> blocks;
  for (int i = 0; i < 31; i++) blocks.push_back(own(new TestBlock("Member", folder, i % 2)));
  LogCapture log;
  TestBlock back("ExtraBack", folder, 0);
  TestBlock front("ExtraFront", folder, 1);
  // A dropped block is reported, naming it, for either end of the ring.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR (AudioProcessor): Chain full, block ExtraBack is not run",
                                                   "ERROR (AudioProcessor): Chain full, block ExtraFront is not run"}));
  EXPECT_FALSE(AudioProcessor::hasBlock(&back));
  EXPECT_FALSE(AudioProcessor::hasBlock(&front));
  for (TestBlock* b : blocks) EXPECT_TRUE(AudioProcessor::hasBlock(b));
  cycle();
  EXPECT_EQ(g_ranCount, 31);
}

TEST_F(Engine, BlockEndingTheRingStopsLaterBlocksButNotTheCycle) {
  NodeItem* folder = ring_folder(root, "ring");
  TestBlock first("First", folder, 0);
  TestBlock stopper("Stopper", folder, 0);
  TestBlock late("Late", folder, 0);
  stopper.endsRing = true;
  stopper.gain = 0.5f;
  codec.inputs.assign(1, constant_cycle(0.8f, -0.8f));
  cycle();
  EXPECT_EQ(ran(), (std::vector<std::string>{"First", "Stopper"}));
  ASSERT_EQ(codec.outputs.size(), 1u);  // the codec write still happens
  EXPECT_FLOAT_EQ(codec.outputs[0].samples[0][3], 0.4f);
  EXPECT_FLOAT_EQ(codec.outputs[0].samples[1][3], -0.4f);
  EXPECT_FLOAT_EQ(AudioProcessor::out_meter[0].load(), 0.4f);  // output meters measured the shortened ring
  EXPECT_EQ(AudioProcessor::debounceBufferWrite, 16);          // and the crossfade recorded the cycle
  EXPECT_FLOAT_EQ(AudioProcessor::debounceBuffer[0], 0.4f);
}

TEST_F(Engine, BlockEndingTheCompilePassDefersLaterBlocks) {
  NodeItem* folder = ring_folder(root, "ring");
  TestBlock a("A", folder, 0);
  TestBlock b("B", folder, 0);
  a.endsPass = true;
  AudioProcessor::compileBlocks();
  EXPECT_EQ(a.compiles, 1);
  EXPECT_EQ(b.compiles, 0);
  a.endsPass = false;
  AudioProcessor::compileBlocks();
  EXPECT_EQ(b.compiles, 1);
}

TEST_F(Engine, InputCopyKeepsTheRawCodecInput) {
  NodeItem* folder = ring_folder(root, "ring");
  TestBlock block("Gain", folder, 0);
  block.gain = 0.25f;
  codec.inputs.assign(1, constant_cycle(0.6f, 0.2f));
  cycle();
  EXPECT_FLOAT_EQ(AudioProcessor::getInput()->samples[0][7], 0.6f);
  EXPECT_FLOAT_EQ(AudioProcessor::getInput()->samples[1][7], 0.2f);
  EXPECT_FLOAT_EQ(codec.outputs[0].samples[0][7], 0.15f);
}

TEST_F(Engine, InitializeWithoutBlocksStartsNothing) {
  LogCapture log;
  AudioProcessor::audioInitialize(true);
  EXPECT_TRUE(log.contains("W (AudioProcessor): No audio block loaded\n"));
  EXPECT_EQ(sys->pathToNode("root\\sys\\_meters"), nullptr);
  EXPECT_EQ(AudioProcessor::lin_meter, nullptr);
}

// ---- Crossfade ----

class Crossfade : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    // Pretend the compile thread exists and is some other thread than this one.
    AudioProcessor::setCompilerHandleForTest(other_thread());
  }
  static TaskHandle_t other_thread() {
    TaskHandle_t self = xTaskGetCurrentTaskHandle();
    return self + 1;
  }
  // Cycles until the state leaves `state` (bounded).
  int cyclesIn(CompilerStatus state) {
    int n = 0;
    while (AudioProcessor::getCompilerStatus() == state && n < 10000) {
      cycle();
      n++;
    }
    return n;
  }
};

TEST_F(Crossfade, FadesOutIn44CyclesCompilesOnceAndFadesInIn43) {
  AudioProcessor::debounce(nullptr);
  EXPECT_EQ(AudioProcessor::getCompilerStatus(), FADE_OUT);
  EXPECT_EQ(cyclesIn(FADE_OUT), 44);
  EXPECT_EQ(AudioProcessor::getCompilerStatus(), COMPILE);
  EXPECT_NEAR(AudioProcessor::getDebounceVolume(), std::pow(0.9, 44), 1e-4);
  // Changes during the fade start no second crossfade.
  AudioProcessor::debounce(nullptr);
  EXPECT_EQ(AudioProcessor::getCompilerStatus(), COMPILE);
  for (int i = 0; i < 100; i++) cycle();  // the output stays on the replay until the compile pass
  EXPECT_EQ(AudioProcessor::getCompilerStatus(), COMPILE);
  AudioProcessor::compileStep();
  EXPECT_EQ(AudioProcessor::getCompilerStatus(), FADE_IN);
  AudioProcessor::debounce(nullptr);
  AudioProcessor::compileStep();  // FADE_IN belongs to the audio thread
  EXPECT_EQ(AudioProcessor::getCompilerStatus(), FADE_IN);
  EXPECT_EQ(cyclesIn(FADE_IN), 43);
  EXPECT_EQ(AudioProcessor::getCompilerStatus(), RUNNING);
  EXPECT_NEAR(AudioProcessor::getDebounceVolume(), 0.9, 1e-3);
  // One more mixed cycle (90 % live), then recording resumes at the old write position.
  const int write_before = AudioProcessor::debounceBufferWrite;
  cycle();
  EXPECT_EQ(AudioProcessor::getDebounceVolume(), 1.0f);
  EXPECT_EQ(AudioProcessor::debounceBufferWrite, write_before);
  cycle();
  EXPECT_EQ(AudioProcessor::debounceBufferWrite, (write_before + 16) % 4096);
}

TEST_F(Crossfade, NoCrossfadeWithoutCompileThreadOrFromIt) {
  AudioProcessor::setCompilerHandleForTest(0);
  AudioProcessor::debounce(nullptr);
  EXPECT_EQ(AudioProcessor::getCompilerStatus(), RUNNING);
  // A compile() that sets a node with debounce as its callback, on the compile thread itself.
  AudioProcessor::setCompilerHandleForTest(xTaskGetCurrentTaskHandle());
  auto* node = new NodeFloat(root, "level", "Level", 0, 1, 0, "", 0.5f, false);
  node->setOnChange(AudioProcessor::debounce);
  node->setValue(0.5f);
  EXPECT_EQ(AudioProcessor::getCompilerStatus(), RUNNING);
  // The same write on another thread starts one.
  AudioProcessor::setCompilerHandleForTest(other_thread());
  node->setValue(0.7f);
  EXPECT_EQ(AudioProcessor::getCompilerStatus(), FADE_OUT);
}

// A ramp with a distinct value on every frame, so that the replay's position can be read from its output.
AudioCycle ramp_cycle(int index) {
  AudioCycle c;
  for (int j = 0; j < 16; j++) {
    float v = static_cast<float>(index * 16 + j) * 1e-5f;
    c.samples[0][j] = v;
    c.samples[1][j] = -v;
  }
  return c;
}

TEST_F(Crossfade, CompileStateReplaysTheLast4096FramesOldestFirst) {
  const int recorded = 300;  // more than the buffer holds: only the last 256 cycles stay
  for (int i = 0; i < recorded; i++) codec.inputs.push_back(ramp_cycle(i));
  run(recorded);
  AudioProcessor::debounce(nullptr);
  codec.inputs.clear();  // silence from now on: the output is the replay alone, scaled by (1 - c)
  codec.next = 0;
  cyclesIn(FADE_OUT);
  ASSERT_EQ(AudioProcessor::getCompilerStatus(), COMPILE);
  const float v = AudioProcessor::getDebounceVolume();
  const size_t start = codec.outputs.size();
  run(512);
  // Frame f of the replay (0 = oldest of the 4096 recorded) is the ramp value of absolute frame
  // (recorded - 256) * 16 + f; the read position has already moved 44 cycles into the loop.
  for (size_t k = 0; k < 512; k++) {
    const AudioCycle& out = codec.outputs[start + k];
    for (int j = 0; j < 16; j++) {
      const int f = static_cast<int>(((44 + k) * 16 + j) % 4096);
      const float expected = static_cast<float>((recorded - 256) * 16 + f) * 1e-5f * (1.0f - v);
      ASSERT_NEAR(out.samples[0][j], expected, 1e-6f) << "cycle " << k << " frame " << j;
      ASSERT_NEAR(out.samples[1][j], -expected, 1e-6f);
    }
  }
}

// A sine whose period divides 4096 frames, so that the replay loop itself is seamless.
AudioCycle sine_cycle(int index, float amplitude) {
  AudioCycle c;
  for (int j = 0; j < 16; j++) {
    double t = static_cast<double>(index * 16 + j) / 48000.0;
    float v = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 375.0 * t));
    c.samples[0][j] = v;
    c.samples[1][j] = v;
  }
  return c;
}

float largest_step(const std::vector<AudioCycle>& outputs) {
  float prev = outputs[0].samples[0][0];
  float largest = 0.0f;
  for (const AudioCycle& c : outputs) {
    for (int j = 0; j < 16; j++) {
      largest = std::max(largest, std::fabs(c.samples[0][j] - prev));
      prev = c.samples[0][j];
    }
  }
  return largest;
}

TEST_F(Crossfade, StructuralChangeIsContinuousUnderTheCrossfade) {
  NodeItem* folder = ring_folder(root, "ring");
  TestBlock polarity("Polarity", folder, 0);
  const float amplitude = 0.5f;
  for (int i = 0; i < 2000; i++) codec.inputs.push_back(sine_cycle(i, amplitude));
  // The largest step the signal itself makes, plus what the weights can add between two samples: the ramp
  // steps, and the last tenth of replay that leaves the mix at once after the fade-in (live and replay differ by
  // at most twice the amplitude).
  const float signal_step = amplitude * 2.0f * static_cast<float>(M_PI) * 375.0f / 48000.0f;
  const float bound = signal_step + 0.1f * 2.0f * amplitude + 1e-3f;

  // With the crossfade: the polarity flip is compiled only in the COMPILE state.
  for (int i = 0; i < 1500; i++) {
    if (i == 400) {
      polarity.pendingGain = -1.0f;
      AudioProcessor::debounce(nullptr);
    }
    if (i % 30 == 0) AudioProcessor::compileStep();  // "compileLoop" every 10 ms
    cycle();
  }
  EXPECT_EQ(AudioProcessor::getCompilerStatus(), RUNNING);
  EXPECT_EQ(polarity.gain, -1.0f);
  EXPECT_LE(largest_step(codec.outputs), bound);

  // The same flip applied without the crossfade, at a crest of the sine, jumps by twice the amplitude: the
  // check above can fail.
  codec.outputs.clear();
  polarity.pendingGain = 1.0f;
  for (int i = 0; i < 200; i++) {
    if (i == 102) AudioProcessor::compileBlocks();  // cycle 1602 starts at a crest
    cycle();
  }
  EXPECT_GT(largest_step(codec.outputs), 0.9f);
}

// ---- Meters ----

TEST_F(Engine, MetersOnKnownSignals) {
  codec.inputs.assign(2000, constant_cycle(0.5f, 0.0f));
  run(2000);
  EXPECT_NEAR(AudioProcessor::meter(0, 1), 20.0 * std::log10(0.5), 0.01);
  EXPECT_NEAR(AudioProcessor::meter_rms(0, 1), 10.0 * std::log10(0.25), 0.01);
  EXPECT_NEAR(AudioProcessor::meter(0, 0), 20.0 * std::log10(0.5), 0.01);  // nothing in the ring: out = in
  EXPECT_FLOAT_EQ(AudioProcessor::meter(1, 1), -110.0f);
  EXPECT_FLOAT_EQ(AudioProcessor::meter_rms(1, 1), -130.0f);
  EXPECT_FALSE(AudioProcessor::saturation());
  // Bad arguments.
  EXPECT_EQ(AudioProcessor::meter(2, 0), 0.0f);
  EXPECT_EQ(AudioProcessor::meter(0, 2), 0.0f);
  EXPECT_EQ(AudioProcessor::meter(-1, 0), 0.0f);
  EXPECT_EQ(AudioProcessor::meter_rms(0, -1), 0.0f);
  EXPECT_FALSE(AudioProcessor::channelSaturation(-1, 0));
  EXPECT_FALSE(AudioProcessor::channelSaturation(2, 1));
}

TEST_F(Engine, PeakDecaysByHalfAPercentPerCycle) {
  codec.inputs.push_back(constant_cycle(0.8f, 0.0f));
  for (int i = 0; i < 100; i++) codec.inputs.push_back(constant_cycle(0.0f, 0.0f));
  run(101);
  EXPECT_NEAR(AudioProcessor::in_meter[0].load(), 0.8 * std::pow(0.995, 100), 1e-5);
}

TEST_F(Engine, PeakAndClipFollowTheFirstSampleOfTheCycleOnly) {
  // A full-scale spike anywhere but the first frame moves neither the peak nor the clip counter.
  AudioCycle spike = constant_cycle(0.0f, 0.0f);
  spike.samples[0][5] = 1.0f;
  codec.inputs.push_back(spike);
  run(1);
  EXPECT_EQ(AudioProcessor::in_meter[0].load(), 0.0f);
  EXPECT_FALSE(AudioProcessor::channelSaturation(0, 1));
  EXPECT_GT(AudioProcessor::in_meter_rms[0].load(), 0.0f);  // the mean square sees every sample

  // In the first frame it sets the counter to 400, which then falls by one per cycle below 0.95.
  AudioCycle clipped = constant_cycle(0.0f, 0.0f);
  clipped.samples[0][0] = 0.95f;
  codec.inputs.assign(1, clipped);
  codec.next = 0;
  run(1);
  EXPECT_EQ(AudioProcessor::in_saturation[0].load(), 400);
  EXPECT_EQ(AudioProcessor::out_saturation[0].load(), 400);
  EXPECT_TRUE(AudioProcessor::channelSaturation(0, 1));
  EXPECT_TRUE(AudioProcessor::channelSaturation(0, 0));
  EXPECT_FALSE(AudioProcessor::channelSaturation(1, 1));
  EXPECT_TRUE(AudioProcessor::saturation());
  run(399);
  EXPECT_EQ(AudioProcessor::in_saturation[0].load(), 1);
  EXPECT_TRUE(AudioProcessor::saturation());
  run(1);
  EXPECT_FALSE(AudioProcessor::saturation());
}

TEST_F(Engine, CompilePassSetsTheLevelNodes) {
  NodeItem* folder = ring_folder(root, "ring");
  TestBlock half("Half", folder, 0);
  half.gain = 0.5f;
  AudioProcessor::lin_meter = new NodeFloat(sys, "_in0", "In 1 Peak", -110, 0, 0, "dB", 0.5f, false);
  AudioProcessor::rin_meter = new NodeFloat(sys, "_in1", "In 2 Peak", -110, 0, 0, "dB", 0.5f, false);
  AudioProcessor::lout_meter = new NodeFloat(sys, "_out0", "Out 1 Peak", -110, 0, 0, "dB", 0.5f, false);
  AudioProcessor::rout_meter = new NodeFloat(sys, "_out1", "Out 2 Peak", -110, 0, 0, "dB", 0.5f, false);
  half.pendingGain = 0.5f;
  codec.inputs.assign(1, constant_cycle(1.0f, 0.1f));
  run(1);
  AudioProcessor::compileBlocks();
  EXPECT_NEAR(AudioProcessor::lin_meter->getValue(), 0.0f, 1e-3);
  EXPECT_NEAR(AudioProcessor::rin_meter->getValue(), -20.0f, 1e-3);
  EXPECT_NEAR(AudioProcessor::lout_meter->getValue(), 20.0 * std::log10(0.5), 1e-3);
  EXPECT_NEAR(AudioProcessor::rout_meter->getValue(), 20.0 * std::log10(0.05), 1e-3);
}

// ---- Safety of the cycle ----

// A faulty block that writes NaN into the cycle.
bool nan_exec(void*, float (*cycle)[16]) {
  for (int j = 0; j < 16; j++) cycle[0][j] = cycle[1][j] = std::numeric_limits<float>::quiet_NaN();
  return false;
}
class NanBlock : public AudioBlock {
 public:
  explicit NanBlock(NodeItem* parent) : AudioBlock("Nan", parent, nan_exec, 0) {}
  bool compile() override { return false; }
};

TEST_F(Engine, NanReachesTheConverterAsSilenceNotAClick) {
  NanBlock faulty(ring_folder(root, "ring"));
  codec.inputs.assign(300, constant_cycle(0.3f, 0.3f));
  run(300);
  ASSERT_EQ(codec.words.size(), 300u * 32u);
  for (int32_t w : codec.words) ASSERT_EQ(w, 0);
  // The replay it recorded also comes out as silence during a crossfade.
  AudioProcessor::setCompilerHandleForTest(xTaskGetCurrentTaskHandle() + 1);
  AudioProcessor::debounce(nullptr);
  run(60);
  for (int32_t w : codec.words) ASSERT_EQ(w, 0);
}

TEST_F(Engine, CyclesAllocateNothing) {
  NodeItem* folder = ring_folder(root, "ring");
  TestBlock a("A", folder, 0);
  TestBlock b("B", folder, 1);
  for (int i = 0; i < 300; i++) codec.inputs.push_back(ramp_cycle(i));
  AudioProcessor::setCompilerHandleForTest(xTaskGetCurrentTaskHandle() + 1);
  qvtest::AllocationCounter counter;
  run(100);
  AudioProcessor::debounce(nullptr);
  run(100);  // fade out and replay
  EXPECT_EQ(counter.count(), 0);
}

}  // namespace

// ---- The engine threads on the host's silent codec, as the program starts them ----

class CountingBlock : public AudioBlock {
 public:
  explicit CountingBlock(NodeItem* parent) : AudioBlock("Counter", parent, &CountingBlock::run, 0) {}
  static bool run(void* self, float (*)[16]) {
    static_cast<CountingBlock*>(static_cast<AudioBlock*>(self))->runs.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  bool compile() override {
    compiles.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::atomic<long> runs{0};
  std::atomic<long> compiles{0};
};

// Waits for a condition for at most 20 s (a liveness bound, not a timing check).
template <typename F>
bool eventually(F condition) {
  for (int i = 0; i < 20000 && !condition(); i++) vTaskDelay(1000);
  return condition();
}

TEST(EngineThreads, InitializeRunsTheEngineOnTheSilentCodec) {
  qvtest::TempDataDir data;
  Storage::resetForTest();
  AudioProcessor::resetForTest();
  AudioUSB::resetForTest(nullptr);
  Codec::clear();
  auto* root = new NodeItem(nullptr, "root", "Root", "", "folder");
  auto* sys = new NodeItem(root, "sys", "System", "", "folder");
  enginetest::keep_tree(root);
  tree_anchors::publish(root, nullptr, sys);
  CountingBlock counter(ring_folder(root, "ring"));
  unsetenv(kHostAudioEnv);
  Codec::initialize();
  ASSERT_NE(Codec::getActiveCodec(), nullptr);
  AudioUSB::initialize(false);
  {
    LogCapture log;
    AudioProcessor::audioInitialize(true);
    EXPECT_TRUE(log.contains("I (AudioProcessor): Chain item 1: Counter ("));
  }
  EXPECT_NE(root->pathToNode("root\\sys\\_meters\\_in0"), nullptr);
  EXPECT_NE(root->pathToNode("root\\sys\\_meters\\_out1"), nullptr);
  EXPECT_TRUE(eventually([&] { return counter.runs.load() > 30 && counter.compiles.load() > 3; }));
  // A crossfade requested from this thread runs through and returns to RUNNING.
  ASSERT_TRUE(eventually([] { return AudioProcessor::compiler_handler.load() != 0; }));
  AudioProcessor::debounce(nullptr);
  EXPECT_TRUE(eventually([] { return AudioProcessor::getCompilerStatus() == RUNNING; }));
  EXPECT_EQ(root->pathToNode("root\\usb\\_status")->toString(), "OFF");
  AudioProcessor::stopThreadsForTest();
  AudioProcessor::resetForTest();
  Codec::clear();
  Storage::resetForTest();
  tree_anchors::publish(nullptr, nullptr, nullptr);
}

// The routing grid runner: serial and parallel groups, resets on moves, the grid operations, and a grid that
// keeps changing while the audio thread runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioRouter.h"
#include "audio/RealTime.h"
#include "porting/port_log.h"
#include "tests/audio/EngineHarness.h"
#include "tests/support/WaitUntil.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeRouter.h"

using enginetest::constant_cycle;
using enginetest::EngineTest;
using enginetest::ring_folder;

namespace {

// An effect following the block contract: y = gain * x + offset while on; while off its input passes unchanged,
// plus a decaying tail of its own (an effect with memory that keeps sounding after it is switched off).
class TestEffect : public AudioBlock {
 public:
  // makeFolder runs before any member exists, which works because it is static. `tail` starts at 0
  // whatever `tail_` says; run loads it from tailStart, so an effect must run once while on before
  // it has a tail.
  TestEffect(Node* folderParent, const char* id, float gain_, float offset_, float tail_ = 0.0f)
      : AudioBlock(id, makeFolder(folderParent, id), &TestEffect::run, -1),
        gain(gain_),
        offset(offset_),
        tailStart(tail_) {}

  // The switch has to be the folder's first child, because onOff() finds it by position and casts
  // without a check.
  static NodeBlock* makeFolder(Node* parent, const char* id) {
    auto* folder = new NodeBlock(parent, id, id, 0x808080, "", "fx", 0);
    new NodeOnOff(folder, "Enable", "ON");
    return folder;
  }
  NodeEnum* onOff() const { return static_cast<NodeEnum*>(getParent()->childrenAt(0)); }
  NodeBlock* folder() const { return static_cast<NodeBlock*>(getParent()); }

  static bool run(void* self, float (*cycle)[16]) {
    auto* e = static_cast<TestEffect*>(static_cast<AudioBlock*>(self));
    e->lastInput = cycle[0][0];
    for (int ch = 0; ch < 2; ch++) {
      for (int j = 0; j < 16; j++) {
        // While off the input still passes with gain 1, so a switched-off branch of a parallel
        // group is silent because the router feeds it silence, not because the effect mutes it.
        cycle[ch][j] =
            e->on.load(std::memory_order_relaxed) ? e->gain * cycle[ch][j] + e->offset : cycle[ch][j] + e->tail;
      }
    }
    // The tail is halved after use. With tailStart 0.4, a cycle run while on ends with tail 0.4;
    // the first cycle after switching off adds 0.4 and leaves 0.2, the second adds 0.2.
    e->tail *= 0.5f;
    if (e->on.load(std::memory_order_relaxed)) e->tail = e->tailStart;
    return false;
  }
  // The switch node reaches run through this copy alone, so a change of the switch is heard after
  // the next compile pass, not at once.
  bool compile() override {
    on.store(folder()->isEnabled(), std::memory_order_relaxed);
    return false;
  }
  void resetStatus() override {
    resets++;
    tail = 0.0f;
  }

  float gain;
  float offset;
  float tailStart;
  std::atomic<bool> on{true};  // compiled on the compile thread, read by the audio thread
  float tail = 0.0f;
  float lastInput = 0.0f;
  int resets = 0;
};

// Order of use: makeRouter, then effect, then place, then runOnce. effect registers with `router`,
// which is null before makeRouter, and the router refuses to place a block that was not
// registered.
class Router : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    fx = ring_folder(app, "fx");
  }
  // A one-row grid of `columns` with the given effects registered.
  AudioRouter* makeRouter(int columns) {
    router = own(new AudioRouter(ring_folder(app, "chain"), 1, columns, columns));
    return router;
  }
  TestEffect* effect(const char* id, float gain, float offset, float tail = 0.0f) {
    auto* e = own(new TestEffect(fx, id, gain, offset, tail));
    router->addBlock(e);
    return e;
  }
  // The grid is addressed by folder nodes. That is why the tests compare getBlockAt with
  // getParent(), but runningAt with the effect itself.
  void place(TestEffect* e, int col) { router->setBlockAt(e->folder(), 0, col); }
  // One compile pass and one cycle of constant input x; the left output's first sample.
  float runOnce(float x) {
    // Compiling first brings in the grid and switch changes made since the last call. Outputs pile
    // up over several calls, so the result is taken from the last one.
    AudioProcessor::compileBlocks();
    codec.inputs.assign(1, constant_cycle(x, x));
    codec.next = 0;
    AudioProcessor::processBlock();
    return codec.outputs.back().samples[0][0];
  }

  NodeItem* fx = nullptr;
  AudioRouter* router = nullptr;
};

TEST_F(Router, EmptyGridPassesTheCycleUnchanged) {
  makeRouter(5);
  EXPECT_TRUE(AudioProcessor::hasBlock(router));
  EXPECT_FLOAT_EQ(runOnce(0.37f), 0.37f);
}

// Placing at columns 4, 0 and 2 in that order separates column order from placing order. Starting
// from 0.2, `a` gives 0.5, `b` gives -0.25 and `c` gives 0; the empty columns 1 and 3 pass the
// signal on.
TEST_F(Router, SerialJointsRunTheBlocksInColumnOrder) {
  makeRouter(5);
  TestEffect* a = effect("a", 2.0f, 0.1f);
  TestEffect* b = effect("b", -0.5f, 0.0f);
  TestEffect* c = effect("c", 1.0f, 0.25f);
  place(c, 4);
  place(a, 0);
  place(b, 2);
  const float x = 0.2f;
  EXPECT_NEAR(runOnce(x), ((2.0f * x + 0.1f) * -0.5f) + 0.25f, 1e-6f);
}

TEST_F(Router, ParallelGroupFeedsEveryBranchTheGroupInputAndSumsThem) {
  makeRouter(6);
  TestEffect* c0 = effect("c0", 1.0f, 0.1f);
  TestEffect* c1 = effect("c1", 2.0f, 0.0f);
  TestEffect* p2 = effect("p2", 1.0f, 0.01f);
  TestEffect* p3 = effect("p3", -1.0f, 0.0f);
  TestEffect* p4 = effect("p4", 0.5f, 0.0f);
  TestEffect* c5 = effect("c5", 1.0f, 0.001f);
  TestEffect* all[] = {c0, c1, p2, p3, p4, c5};
  for (int col = 0; col < 6; col++) place(all[col], col);
  // A joint is numbered by the column on its right: joint 3 ties column 3 to column 2 and joint 4
  // adds column 4, so the two make one group of three branches.
  ASSERT_TRUE(router->setLinkAt("p", 0, 3));
  ASSERT_TRUE(router->setLinkAt("p", 0, 4));
  const float x = 0.3f;
  const float u = (x + 0.1f) * 2.0f;  // leaves column 1

  struct Case {
    const char* what;
    std::vector<int> off;  // columns switched off
    int emptied;           // column emptied, or -1
    float expected;
  };
  // With x = 0.3, u is 0.8. The results are 0.81 - 0.8 + 0.4 + 0.001 = 0.411 with all on, 1.211
  // with branch 3 off, 2.011 with cell 3 empty and 0.001 with the whole group off. An empty cell
  // acts as a wire and adds u, whereas a switched-off block adds nothing.
  const std::vector<Case> cases = {
      {"all on", {}, -1, (u + 0.01f) + (-u) + (0.5f * u) + 0.001f},
      {"middle branch off contributes silence", {3}, -1, (u + 0.01f) + 0.0f + (0.5f * u) + 0.001f},
      {"empty branch contributes the group input", {}, 3, (u + 0.01f) + u + (0.5f * u) + 0.001f},
      {"plain sum without scaling", {2, 3, 4}, -1, 0.0f + 0.001f},
  };
  for (const Case& c : cases) {
    for (TestEffect* e : all) e->onOff()->setValue(NodeOnOff::ON);
    for (int col : c.off) all[col]->onOff()->setValue(NodeOnOff::OFF);
    if (c.emptied >= 0) router->setBlockAt(nullptr, 0, c.emptied);
    EXPECT_NEAR(runOnce(x), c.expected, 1e-6f) << c.what;
    // Shows that a branch got u and not its neighbour's output. Columns that are off or emptied
    // are skipped, since the first are fed silence and the second do not run.
    for (int col = 2; col <= 4; col++) {
      if (col != c.emptied && std::find(c.off.begin(), c.off.end(), col) == c.off.end()) {
        EXPECT_NEAR(all[col]->lastInput, u, 1e-6f) << c.what << ": branch " << col << " input";
      }
    }
    if (c.emptied >= 0) place(all[c.emptied], c.emptied);
  }
}

TEST_F(Router, SwitchedOffBranchStillAddsTheTailOfAnEffectWithMemory) {
  makeRouter(3);
  TestEffect* dry = effect("dry", 1.0f, 0.0f);
  TestEffect* verb = effect("verb", 1.0f, 0.0f, 0.4f);
  place(dry, 0);
  place(verb, 1);
  router->setLinkAt("p", 0, 1);
  runOnce(0.1f);  // on: the effect leaves a tail of 0.4
  verb->onOff()->setValue(NodeOnOff::OFF);
  // The branch is fed silence and still runs: its tail (0.4, then halving) is added to the group's output.
  EXPECT_NEAR(runOnce(0.1f), 0.1f + 0.4f, 1e-6f);
  EXPECT_NEAR(runOnce(0.1f), 0.1f + 0.2f, 1e-6f);
}

TEST_F(Router, MovingABlockResetsItButTogglingAJointDoesNot) {
  makeRouter(4);
  TestEffect* a = effect("a", 1.0f, 0.0f);
  TestEffect* b = effect("b", 1.0f, 0.0f);
  place(a, 0);
  place(b, 1);
  runOnce(0.1f);
  EXPECT_EQ(a->resets, 1);  // a block entering a cell is reset before the audio thread sees it
  EXPECT_EQ(b->resets, 1);
  for (int i = 0; i < 5; i++) runOnce(0.1f);  // staying in place keeps the state
  ASSERT_TRUE(router->toggleLinkAt(0, 1));
  runOnce(0.1f);
  EXPECT_EQ(a->resets, 1);
  EXPECT_EQ(b->resets, 1);
  // Column 3 is empty, so the swap moves a single block, and `a` in column 0 must keep its state.
  ASSERT_TRUE(router->swapBlocksAt(0, 1, 3));  // b moves to column 3
  runOnce(0.1f);
  EXPECT_EQ(b->resets, 2);
  EXPECT_EQ(a->resets, 1);
  EXPECT_EQ(router->runningAt(0, 3), b);
  EXPECT_EQ(router->runningAt(0, 1), nullptr);
}

TEST_F(Router, GridTextNamingUnknownPathsLeavesThoseCellsEmpty) {
  makeRouter(3);
  TestEffect* a = effect("a", 2.0f, 0.0f);
  // The row alternates cells and joints: cell, joint, cell, joint, cell. Backslashes are escaped
  // for C++ and again for the grid text, so four here make one in the path. The text is accepted
  // even though its first path matches no node.
  ASSERT_TRUE(router->getRouter()->setRouterValue("[[\"root\\\\app\\\\nowhere\",\"s\",\"" +
                                                  std::string("root\\\\app\\\\fx\\\\a") + "\",\"s\",\"\"]]"));
  EXPECT_NEAR(runOnce(0.1f), 0.2f, 1e-6f);
  EXPECT_EQ(router->runningAt(0, 0), nullptr);
  EXPECT_EQ(router->runningAt(0, 1), a);
}

TEST_F(Router, FixedAndDefaultBlocks) {
  makeRouter(4);
  auto* fixed = own(new TestEffect(fx, "input", 1.0f, 0.0f));
  auto* def = own(new TestEffect(fx, "comp", 1.0f, 0.0f));
  auto* loose = own(new TestEffect(fx, "loose", 1.0f, 0.0f));
  LogCapture log;
  // This one call registers the block, makes it the cell's default and fixes it there, hence the
  // three log lines expected for `input`.
  router->addBlockFixed(fixed, 0, 0);
  router->addBlock(def);
  router->setBlockDefault(def, 0, 2);
  router->setBlockDefault(loose, 0, 3);  // not registered
  router->addBlock(def);                 // taken
  EXPECT_TRUE(log.contains("I (AudioRouter): Insert block = input root\\app\\fx\\input\n"));
  EXPECT_TRUE(log.contains("I (AudioRouter): Insert default block (0, 0) = input\n"));
  EXPECT_TRUE(log.contains("I (AudioRouter): Insert fixed block (0, 0) = input\n"));
  EXPECT_TRUE(log.contains("I (AudioRouter): Insert default block (0, 2) = comp\n"));
  EXPECT_TRUE(log.contains("ERROR (AudioRouter): Default block is not registered = root\\app\\fx\\loose\n"));
  EXPECT_TRUE(log.contains("ERROR (AudioRouter): Error inserting block = comp\n"));
  EXPECT_TRUE(router->isBlockFixedAt(0, 0));
  EXPECT_EQ(router->getBlockAt(0, 0), fixed->getParent());
  EXPECT_EQ(router->getBlockAt(0, 2), def->getParent());

  // Clearing empties column 2 but keeps its default on record, which is what loadDefaultChain puts
  // back.
  router->clearChain();
  EXPECT_EQ(router->getBlockAt(0, 0), fixed->getParent());  // fixed cells survive
  EXPECT_EQ(router->getBlockAt(0, 2), nullptr);
  router->loadDefaultChain();
  EXPECT_EQ(router->getBlockAt(0, 2), def->getParent());
}

TEST_F(Router, PlacingBlocksChecksRegistrationAndUniqueness) {
  makeRouter(4);
  TestEffect* a = effect("a", 1.0f, 0.0f);
  auto* stranger = own(new TestEffect(fx, "stranger", 1.0f, 0.0f));
  LogCapture log;
  router->setBlockAt(stranger->folder(), 0, 1);
  EXPECT_TRUE(log.contains("ERROR (AudioRouter): Block is not registered = root\\app\\fx\\stranger\n"));
  place(a, 1);
  // A block may sit in one cell at a time: the second placement is refused, and the block stays
  // where it was.
  place(a, 2);
  EXPECT_TRUE(log.contains("ERROR (AudioRouter): Block is already assigned = root\\app\\fx\\a\n"));
  EXPECT_EQ(router->getBlockAt(0, 1), a->getParent());
  EXPECT_EQ(router->getBlockAt(0, 2), nullptr);
  place(a, 1);  // the same cell again is no error
  EXPECT_EQ(router->getBlockAt(0, 9), nullptr);
  router->setBlockAt(nullptr, 0, 1);
  EXPECT_EQ(router->getBlockAt(0, 1), nullptr);
}

TEST_F(Router, PositionsAvailableBlocksAndChainMembership) {
  makeRouter(5);
  TestEffect* zeta = effect("zeta", 1.0f, 0.0f);
  TestEffect* alpha = effect("alpha", 1.0f, 0.0f);
  TestEffect* mid = effect("mid", 1.0f, 0.0f);
  place(mid, 3);
  EXPECT_EQ(router->getBlockAtPosition("0_3"), mid->getParent());
  EXPECT_EQ(router->getBlockAtPosition(""), nullptr);
  EXPECT_EQ(router->getBlockAtPosition("0_9"), nullptr);
  // `mid` sits in the grid, so it is not offered. The others come back in alphabetical order
  // although zeta was registered first.
  EXPECT_EQ(router->getAvailableBlocks(), (std::vector<NodeItem*>{alpha->getParent(), zeta->getParent()}));
  const ChainMembership* chain = router;
  EXPECT_TRUE(chain->isBlockInChain(mid->folder()));
  EXPECT_FALSE(chain->isBlockInChain(alpha->folder()));
  EXPECT_FALSE(chain->isBlockInChain(nullptr));
}

TEST_F(Router, GridChangeStartsTheCrossfade) {
  makeRouter(3);
  TestEffect* a = effect("a", 1.0f, 0.0f);
  // With a handle that differs from this thread's, the test thread does not count as the compiler.
  // Placing the block must then start the fade by itself, as no cycle or compile pass runs before
  // the check.
  AudioProcessor::setCompilerHandleForTest(xTaskGetCurrentTaskHandle() + 1);
  place(a, 0);
  EXPECT_EQ(AudioProcessor::getCompilerStatus(), FADE_OUT);
}

TEST_F(Router, RunningTheGridAllocatesNothing) {
  // Twelve of the 14 columns are filled and joints 4 and 5 tie columns 3 to 5 together, so the
  // counted cycles cross serial cells, a parallel group and empty cells.
  makeRouter(14);
  std::vector<TestEffect*> effects;
  static const char* const ids[] = {"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9", "e10", "e11"};
  for (int col = 0; col < 12; col++) {
    effects.push_back(effect(ids[col], 1.0f, 0.0f));
    place(effects.back(), col);
  }
  router->setLinkAt("p", 0, 4);
  router->setLinkAt("p", 0, 5);
  AudioProcessor::compileBlocks();
  codec.inputs.assign(100, constant_cycle(0.1f, 0.1f));
  qvtest::AllocationCounter counter;
  run(100);
  EXPECT_EQ(counter.count(), 0);
}

// ---- The grid keeps moving a block while the audio thread runs it ----

// Flags `exec` and `resetStatus` overlapping; `state` is plain, so ThreadSanitizer also sees any overlap.
class SpyBlock : public AudioBlock {
 public:
  explicit SpyBlock(Node* parent) : AudioBlock("spy", TestEffect::makeFolder(parent, "spy"), &SpyBlock::run, -1) {}
  static bool run(void* self, float (*cycle)[16]) {
    auto* s = static_cast<SpyBlock*>(static_cast<AudioBlock*>(self));
    // Each side raises its own flag before it reads the other's: run sets inExec and reads
    // inReset, resetStatus does the reverse. Under sequentially consistent order they cannot both
    // miss each other, so an overlap is counted at least once. Reading before raising would lose
    // that guarantee.
    s->inExec.fetch_add(1, std::memory_order_seq_cst);
    if (s->inReset.load(std::memory_order_seq_cst) != 0) s->overlaps.fetch_add(1);
    for (int k = 0; k < 200; k++) s->state = s->state * 0.999f + cycle[0][k % 16];  // stay a while
    s->runs.fetch_add(1, std::memory_order_relaxed);
    s->inExec.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }
  bool compile() override { return false; }
  void resetStatus() override {
    inReset.store(1, std::memory_order_seq_cst);
    if (inExec.load(std::memory_order_seq_cst) != 0) overlaps.fetch_add(1);
    state = 0.0f;
    resets.fetch_add(1, std::memory_order_relaxed);
    inReset.store(0, std::memory_order_seq_cst);
  }
  float state = 0.0f;
  std::atomic<int> inExec{0};
  std::atomic<int> inReset{0};
  std::atomic<int> overlaps{0};
  std::atomic<long> runs{0};
  std::atomic<int> resets{0};
};

// Delivers a cycle at every read, as fast as the engine runs.
class FreeRunningCodec : public CodecInterface {
 public:
  FreeRunningCodec() : CodecInterface("FreeRunning") {}
  bool initialize() override { return true; }
  bool audioRead(float) override { return true; }
  bool audioWrite(float) override { return true; }
  void setInputGain(int, int) override {}
};

TEST(EngineConcurrent, GridChangesWhileAudioRunsNeverResetARunningBlock) {
  qvtest::TempDataDir data;
  Storage::resetForTest();
  AudioProcessor::resetForTest();
  AudioUSB::resetForTest(nullptr);
  Codec::clear();
  FreeRunningCodec codec;
  Codec::addInterface(&codec);
  Codec::search();
  auto* root = new NodeItem(nullptr, "root", "Root", "", "folder");
  auto* app = new NodeItem(root, "app", "App", "", "folder");
  enginetest::keep_tree(root);
  tree_anchors::publish(root, app, nullptr);
  auto router = std::make_unique<AudioRouter>(ring_folder(app, "chain"), 1, 6, 6);
  auto spy = std::make_unique<SpyBlock>(app);
  auto other = std::make_unique<TestEffect>(app, "other", 1.0f, 0.0f);
  router->addBlock(spy.get());
  router->addBlock(other.get());
  router->setBlockAt(static_cast<NodeBlock*>(spy->getParent()), 0, 0);
  router->setBlockAt(other->folder(), 0, 1);

  std::atomic<bool> stop{false};
  std::atomic<bool> compilerReady{false};
  std::atomic<long> compileSteps{0};
  std::atomic<long> audioCycles{0};
  std::thread compile([&] {
    // The handle has to be taken inside the thread it names. The test thread waits for
    // compilerReady, so the moves start after the engine knows its compiler.
    AudioProcessor::setCompilerHandleForTest(xTaskGetCurrentTaskHandle());
    compilerReady.store(true);
    while (!stop.load()) {
      AudioProcessor::compileStep();
      compileSteps++;
      std::this_thread::yield();
    }
  });
  std::thread audio([&] {
    set_flush_denormals_to_zero();
    while (!stop.load(std::memory_order_relaxed)) {
      AudioProcessor::processBlock();
      audioCycles.fetch_add(1, std::memory_order_relaxed);
    }
  });
  while (!compilerReady.load()) std::this_thread::yield();
  // Pages and presets move the spy around the row and switch the joints. Between two moves the audio thread runs
  // from a few cycles to past a whole fade out and in, and the compiler takes a step, so that moves meet the
  // crossfade at each of its stages.
  for (int i = 0; i < 300 && spy->resets.load() < 60; i++) {
    // `from` follows the spy, which starts in column 0: it goes to 1, then 2, up to 5 and back to
    // 0. Each swap therefore moves the spy and calls for a reset.
    const int from = i % 6;
    router->swapBlocksAt(0, from, (from + 1) % 6);
    // For i = 0, 7, 14, 21 and 28 this picks joints 1, 3, 5, 2 and 4, so the five joints take
    // turns.
    if (i % 7 == 0) router->toggleLinkAt(0, 1 + i % 5);
    // Both targets are set after the move, so the wait covers work done since then. The cycle
    // target is 3, 33, 63, 93 or 123 ahead, depending on i % 5.
    const long steps = compileSteps.load() + 1;
    const long cycles = audioCycles.load(std::memory_order_relaxed) + 3 + (i % 5) * 30;
    if (!qvtest::wait_until(
            [&] { return compileSteps.load() >= steps && audioCycles.load(std::memory_order_relaxed) >= cycles; },
            std::chrono::seconds(20), std::chrono::microseconds(50))) {
      // Leaving the loop instead of the function lets both threads be joined below; destroying a
      // std::thread that is still joinable ends the process.
      ADD_FAILURE() << "the compiler or the audio thread stopped";
      break;
    }
  }
  stop.store(true);
  compile.join();
  audio.join();
  EXPECT_EQ(spy->overlaps.load(), 0);
  // These lower bounds give the zero above its meaning: the spy must have been reset and run often
  // enough for an overlap to be possible.
  EXPECT_GT(spy->resets.load(), 5);
  EXPECT_GT(spy->runs.load(), 100);
  AudioProcessor::resetForTest();
  // `codec` is a local object, so it has to leave the codec list before it goes out of scope.
  Codec::clear();
  Storage::resetForTest();
  tree_anchors::publish(nullptr, nullptr, nullptr);
}

}  // namespace

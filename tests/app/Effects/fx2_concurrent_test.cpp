// Compile passes that change every control run on their own thread while the audio side runs the blocks: the
// compiled values reach the audio thread only through published records and atomics (ThreadSanitizer build).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "app/Effects/Chorus.h"
#include "app/Effects/DelayEngine.h"
#include "app/Effects/DetuneChorus.h"
#include "app/Effects/DynaComp.h"
#include "app/Effects/Flanger.h"
#include "app/Effects/Harmonizer.h"
#include "app/Effects/ModulationsEngine.h"
#include "app/Effects/Tempo.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "tests/app/Effects/fx2_support.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

class EffectsTwoConcurrent : public fxtest::EffectTest {
 protected:
  void SetUp() override {
    EffectTest::SetUp();
    // The tree joins the kept objects because the blocks built on its folders are kept until the
    // process ends too.
    fx2test::keep(root);
  }
};

// Every float control below the folder, moved through its range by the compile thread.
void wiggle(Node* folder, int pass) {
  for (auto& [path, n] : folder->getChildrenMap()) {
    // The type string is checked first because the static_cast below checks nothing.
    if (std::string(n->getType()) == "float") {
      auto* f = static_cast<NodeFloat*>(n);
      // Gives one of ten slider positions from 0 to 1. Since 7 and 10 share no factor, ten passes
      // in a row visit all ten, and the address remainder staggers the controls: with remainder 4,
      // pass 0 gives 4/9 and pass 1 gives 11 % 10 = 1, so 1/9.
      f->fromSlider(static_cast<float>((pass * 7 + reinterpret_cast<uintptr_t>(n) % 11) % 10) / 9.0f);
    }
  }
}

TEST_F(EffectsTwoConcurrent, CompileWhileTheAudioThreadRuns) {
  auto* tempo = fx2test::keep(new Tempo(app, nullptr));
  std::vector<std::pair<NodeBlock*, AudioBlock*>> blocks;
  auto add = [&](const char* id, auto make) {
    NodeBlock* f = block(id);
    AudioBlock* b = make(f);
    static_cast<EffectBlock*>(b)->getOnOff()->setValue("ON");
    b->resetStatus();
    // The first compile happens here, before the second thread exists, so the audio loop does not
    // start on a block that was never compiled.
    b->compile();
    blocks.emplace_back(f, b);
  };
  add("delay", [&](NodeBlock* f) { return static_cast<AudioBlock*>(fx2test::keep(new DelayEngine(f, tempo))); });
  add("mod", [&](NodeBlock* f) { return static_cast<AudioBlock*>(fx2test::keep(new ModulationsEngine(f, tempo))); });
  add("chorus", [&](NodeBlock* f) { return static_cast<AudioBlock*>(fx2test::keep(new Chorus(f))); });
  add("flanger", [&](NodeBlock* f) { return static_cast<AudioBlock*>(fx2test::keep(new Flanger(f))); });
  add("detune", [&](NodeBlock* f) { return static_cast<AudioBlock*>(fx2test::keep(new DetuneChorus(f))); });
  add("dyna", [&](NodeBlock* f) { return static_cast<AudioBlock*>(fx2test::keep(new DynaComp(f, nullptr))); });
  add("pitch", [&](NodeBlock* f) { return static_cast<AudioBlock*>(fx2test::keep(new Harmonizer(f))); });
  for (auto& [f, b] : blocks) {
    for (auto& [path, n] : f->getChildrenMap()) {
      // The enums are set once, before the thread starts, and take effect in its compile calls;
      // only the float controls move while audio runs.
      if (std::string(n->getType()) == "enum" && std::string(n->getName()) != "lock") {
        // Reach the options' other branches too (modes, shapes, routing).
        static_cast<NodeEnum*>(n)->setByIndex(static_cast<NodeEnum*>(n)->getItemCount() - 1);
      }
    }
  }

  std::atomic<bool> stop{false};
  // The lambda captures the locals by reference, so the thread has to be joined before they go out
  // of scope.
  std::thread compiler([&] {
    for (int pass = 0; !stop.load(); pass++) {
      for (auto& [f, b] : blocks) {
        wiggle(f, pass);
        b->compile();
      }
    }
  });
  // Only this thread touches the flag, so it needs no atomic.
  bool bad = false;
  unsigned seed = 3;
  // 600 cycles of 16 samples are 9600 samples per block, 0.2 s of audio at 48 kHz.
  for (int k = 0; k < 600; k++) {
    for (auto& [f, b] : blocks) {
      AudioCycle c;
      for (int ch = 0; ch < 2; ch++)
        for (int j = 0; j < 16; j++) c.samples[ch][j] = 0.5f * fx2test::full_scale(seed);
      fx2test::run_cycle(b, c);
      for (int ch = 0; ch < 2; ch++)
        for (int j = 0; j < 16; j++) bad = bad || !std::isfinite(c.samples[ch][j]);
    }
  }
  stop.store(true);
  // Destroying a std::thread that is still joinable ends the process, so the join comes before the
  // check.
  compiler.join();
  EXPECT_FALSE(bad);
}

}  // namespace

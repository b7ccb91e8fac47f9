// Cost of one 16-frame cycle of the delay, modulation, chorus, flanger, detune, OTA compressor and harmonizer
// blocks, and of the pitch shifter alone, each switched on with its heavier options, on a noise-like input.
#include <benchmark/benchmark.h>

#include <cstring>

#include "app/Effects/Chorus.h"
#include "app/Effects/DelayEngine.h"
#include "app/Effects/DetuneChorus.h"
#include "app/Effects/DynaComp.h"
#include "app/Effects/Flanger.h"
#include "app/Effects/Harmonizer.h"
#include "app/Effects/ModulationsEngine.h"
#include "app/Effects/Tempo.h"
#include "audio/AlignedNew.h"
#include "audio/GlitchShift.h"
#include "audio/RealTime.h"
#include "audio/VectorUnits.h"
#include "bench/BenchCycle.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/TreeAnchors.h"
#include "zuro/driver/AudioCycle.h"

namespace {

// Null until set_up() has built the tree; set_up() uses this pointer as its "already built" mark.
NodeItem* g_root = nullptr;
NodeItem* g_app = nullptr;
Tempo* g_tempo = nullptr;

// Builds the node tree on the first call and returns at once on later ones, so all the benchmarks
// in the process hang their blocks under the same app node and share one Tempo.
void set_up() {
  if (g_root != nullptr) return;
  g_root = new NodeItem(nullptr, "root", "Root", "", "folder");
  g_app = new NodeItem(g_root, "app", "App", "", "folder");
  auto* sys = new NodeItem(g_root, "sys", "System", "", "folder");
  tree_anchors::publish(g_root, g_app, sys);
  g_tempo = new Tempo(g_app, nullptr);
}

// Calling set_up() here means a benchmark must get its folder before it reads g_tempo, which is
// null until then.
NodeBlock* folder(const char* id) {
  set_up();
  return new NodeBlock(g_app, id, id, 0x808080, "", "fx", 0);
}

// The path is relative to the block's folder, with backslashes between levels: "tcfolder\\tape" is
// appended to the folder's own path. The cast is unchecked, so the path must name an existing
// NodeFloat; on() and pick() likewise need a NodeOnOff and a NodeEnum.
void set(Node* f, const char* path, float v) {
  static_cast<NodeFloat*>(f->pathToNode(f->getPath() + "\\" + path))->setValue(v);
}
void on(Node* f, const char* path) {
  static_cast<NodeOnOff*>(f->pathToNode(f->getPath() + "\\" + path))->setValue("ON");
}
void pick(Node* f, const char* path, const char* v) {
  static_cast<NodeEnum*>(f->pathToNode(f->getPath() + "\\" + path))->setValue(v);
}

// Switches and values must be set before this call, because compile() runs once, ahead of the
// timed loop.
void run_block(benchmark::State& state, AudioBlock* b) {
  set_flush_denormals_to_zero();
  b->resetStatus();
  b->compile();
  AudioCycle c{};
  // The fixed start value gives every run the same noise, which keeps the figures comparable.
  unsigned seed = 1;
  for (auto _ : state) {
    // Both channels are refilled on each pass, so what exec() leaves in the samples never feeds
    // the next cycle. The filling is inside the timed loop and counts towards the figure.
    for (int ch = 0; ch < 2; ch++)
      for (int j = 0; j < 16; j++) {
        // A linear congruential step; the unsigned product wraps modulo 2^32, which is well
        // defined.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits, centred on zero and scaled to about ±0.42. From seed 1 the first step
        // gives 1015568748, shifted 3967065, less 8388608 is -4421543, so the sample is about
        // -0.221.
        c.samples[ch][j] = static_cast<float>(static_cast<int>(seed >> 8) - (1 << 23)) * 5e-8f;
      }
    b->exec(b, c.samples);
    benchmark::DoNotOptimize(c);
  }
  qvbench::report_cycle_share(state);
}

void BM_DelayEngine(benchmark::State& state) {
  NodeBlock* f = folder("delay");
  auto* fx = new DelayEngine(f, g_tempo);
  fx->getOnOff()->setValue("ON");
  on(f, "modfolder\\on_off");
  set(f, "tcfolder\\tape", 50.0f);
  set(f, "tcfolder\\duck", 30.0f);
  // Argument 1 adds the ptfolder section, with different values for pl and pr, to what argument 0
  // measures.
  if (state.range(0) != 0) {
    on(f, "ptfolder\\on_off");
    set(f, "ptfolder\\pl", 7.0f);
    set(f, "ptfolder\\pr", -5.0f);
  }
  run_block(state, fx);
}
BENCHMARK(BM_DelayEngine)->Arg(0)->Arg(1);

void BM_ModulationsEngine(benchmark::State& state) {
  NodeBlock* f = folder("mod");
  auto* fx = new ModulationsEngine(f, g_tempo);
  fx->getOnOff()->setValue("ON");
  on(f, "trfolder\\on_off");
  // The argument picks the mode: 0 Chorus, 1 Flanger, anything else Phaser.
  pick(f, "mode", state.range(0) == 0 ? "Chorus" : (state.range(0) == 1 ? "Flanger" : "Phaser"));
  run_block(state, fx);
}
BENCHMARK(BM_ModulationsEngine)->Arg(0)->Arg(1)->Arg(2);

void BM_Chorus(benchmark::State& state) {
  NodeBlock* f = folder("chorus");
  auto* fx = new Chorus(f);
  fx->getOnOff()->setValue("ON");
  run_block(state, fx);
}
BENCHMARK(BM_Chorus);

void BM_Flanger(benchmark::State& state) {
  NodeBlock* f = folder("flanger");
  auto* fx = new Flanger(f);
  fx->getOnOff()->setValue("ON");
  run_block(state, fx);
}
BENCHMARK(BM_Flanger);

void BM_DetuneChorus(benchmark::State& state) {
  NodeBlock* f = folder("detune");
  auto* fx = new DetuneChorus(f);
  fx->getOnOff()->setValue("ON");
  run_block(state, fx);
}
BENCHMARK(BM_DetuneChorus);

void BM_DynaComp(benchmark::State& state) {
  NodeBlock* f = folder("dyna_comp");
  auto* fx = new DynaComp(f, nullptr);
  fx->getOnOff()->setValue("ON");
  run_block(state, fx);
}
BENCHMARK(BM_DynaComp);

// Turns on the second voice too and gives the two voices different pitches, so both benchmarks
// below measure the same two-voice load.
Harmonizer* harmonizer(const char* name) {
  NodeBlock* f = folder(name);
  auto* fx = new Harmonizer(f);
  fx->getOnOff()->setValue("ON");
  on(f, "v2folder\\on_off");
  set(f, "pitch", 7.0f);
  set(f, "v2folder\\pitch", -12.0f);
  return fx;
}

// The variant the processor picks (named in the label).
void BM_Harmonizer(benchmark::State& state) {
  Harmonizer* fx = harmonizer("pitch");
  state.SetLabel(qv::isa_name(fx->bandBank().isa()));
  run_block(state, fx);
}
BENCHMARK(BM_Harmonizer);

// Every variant this processor runs: 0 plain, then SSE2 / NEON, then AVX2+FMA.
void BM_HarmonizerVariant(benchmark::State& state) {
  qv::Isa isa;
  // Returns before a block is built when the variant can't be used; isa is read only after this
  // succeeds.
  if (!qvbench::variant_isa(state, state.range(0), &isa)) return;
  Harmonizer* fx = harmonizer(state.range(0) == 0 ? "pitch_plain" : state.range(0) == 1 ? "pitch_v1" : "pitch_v2");
  // Chosen before run_block(), so its resetStatus(), compile() and every timed cycle come after
  // the switch.
  fx->bandBank().setIsa(isa);
  state.SetLabel(qv::isa_name(isa));
  run_block(state, fx);
}
BENCHMARK(BM_HarmonizerVariant)->DenseRange(0, 2);

// Drives the shifter directly on one channel, without a node tree or run_block(), so it has to set
// the denormal mode itself.
void BM_GlitchShift(benchmark::State& state) {
  set_flush_denormals_to_zero();
  // The length passed to GlitchShift must match the 4096 floats allocated here.
  float* buffer = qv::alloc_floats16(4096);
  auto* g = new GlitchShift(buffer, 4096, false);
  g->setPitchShift(static_cast<float>(state.range(0)));
  alignas(16) float in[16], out[16];
  unsigned seed = 1;
  for (auto _ : state) {
    for (float& v : in) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<float>(static_cast<int>(seed >> 8) - (1 << 23)) * 5e-8f;
    }
    g->exec(in, out);
    benchmark::DoNotOptimize(out);
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_GlitchShift)->Arg(12)->Arg(-12);

}  // namespace

BENCHMARK_MAIN();

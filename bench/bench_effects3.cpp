// Cost of one 16-frame cycle of each effect of the reverb, rotary, pitch, gate, equaliser, pickup, delay-model
// and tuner group, on noise; the eight-line reverb also switched off (it keeps running) and two of them at once.
// The tuner's analysis pass (compile thread, every 10 ms) is measured per pass.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/Effects/NoiseGate.h"
#include "app/Effects/PCM42.h"
#include "app/Effects/ParametricEq.h"
#include "app/Effects/Pickup.h"
#include "app/Effects/PitchShifter.h"
#include "app/Effects/ReverbFDN.h"
#include "app/Effects/ReverbFDN8.h"
#include "app/Effects/Rotary.h"
#include "app/Effects/SpringVerb.h"
#include "app/Effects/Tuner.h"
#include "audio/AudioProcessor.h"
#include "audio/RealTime.h"
#include "bench/BenchCycle.h"
#include "porting/port_paths.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/driver/AudioCycle.h"

namespace {

NodeItem* g_app = nullptr;
int g_count = 0;

// A fresh block folder. The tuner registers its reference setting with storage, so the run's data folder is a
// temporary one.
NodeBlock* folder() {
  if (g_app == nullptr) {
    char dir[] = "/tmp/qv-bench-effects3-XXXXXX";
    if (mkdtemp(dir) != nullptr) port::set_data_dir(dir);
    AudioProcessor::resetForTest();
    auto* root = new NodeItem(nullptr, "root", "Root", "", "folder");
    g_app = new NodeItem(root, "app", "App", "", "folder");
    set_flush_denormals_to_zero();
  }
  // Nodes keep their id text for the life of the process.
  std::string* id = new std::string("b" + std::to_string(g_count++));
  return new NodeBlock(g_app, id->c_str(), "bench", 0x808080, "", "fx", 0);
}

void fill(AudioCycle& c, unsigned& seed) {
  for (int ch = 0; ch < 2; ch++)
    for (int j = 0; j < 16; j++) {
      seed = seed * 1664525u + 1013904223u;
      c.samples[ch][j] = static_cast<float>(static_cast<int>(seed >> 8) - (1 << 23)) * 2e-8f;
    }
}

template <class B>
void run(benchmark::State& state, std::vector<B*> blocks) {
  AudioCycle c;
  unsigned seed = 1;
  for (auto _ : state) {
    fill(c, seed);
    for (B* b : blocks) B::exec(b, c.samples);
    benchmark::DoNotOptimize(c.samples[0][0]);
  }
  qvbench::report_cycle_share(state);
}

template <class B, class... Args>
B* make_on(Args... args) {  // benchmarks keep what they make in statics: the library calls them more than once
  NodeBlock* f = folder();
  B* b = new B(f, args...);
  b->getOnOff()->setValue("ON");
  b->compile();
  b->resetStatus();
  b->compile();
  return b;
}

void BM_ReverbFDN8(benchmark::State& state) {
  static ReverbFDN8* r = make_on<ReverbFDN8>();
  static const char* const modes[] = {"ROOM", "HALL", "PLATE", "SPRING", "GALAXY", "ETHEREAL ABYSS"};
  static_cast<NodeEnum*>(r->getParent()->getChildren()[1])->setValue(modes[state.range(0)]);
  if (state.range(0) == 5) {
    static_cast<NodeEnum*>(r->getParent()->pathToNode(r->getParent()->getPath() + "\\shfolder\\on_off"))
        ->setValue("ON");
  }
  r->compile();
  run(state, std::vector<ReverbFDN8*>{r});
}
BENCHMARK(BM_ReverbFDN8)->DenseRange(0, 5);

void BM_ReverbFDN8Off(benchmark::State& state) {
  static ReverbFDN8* r = make_on<ReverbFDN8>();
  r->getOnOff()->setValue("OFF");
  r->compile();
  run(state, std::vector<ReverbFDN8*>{r});
}
BENCHMARK(BM_ReverbFDN8Off);

void BM_TwoReverbFDN8(benchmark::State& state) {
  static std::vector<ReverbFDN8*> two{make_on<ReverbFDN8>(), make_on<ReverbFDN8>()};
  run(state, two);
}
BENCHMARK(BM_TwoReverbFDN8);

void BM_ReverbFDN(benchmark::State& state) {
  static ReverbFDN* r = make_on<ReverbFDN>();
  run(state, std::vector<ReverbFDN*>{r});
}
BENCHMARK(BM_ReverbFDN);

void BM_SpringVerb(benchmark::State& state) {
  static SpringVerb* r = make_on<SpringVerb>();
  run(state, std::vector<SpringVerb*>{r});
}
BENCHMARK(BM_SpringVerb);

void BM_Rotary(benchmark::State& state) {
  static Rotary* r = make_on<Rotary>(static_cast<Tempo*>(nullptr));
  run(state, std::vector<Rotary*>{r});
}
BENCHMARK(BM_Rotary);

void BM_PitchShifter(benchmark::State& state) {
  static PitchShifter* p = make_on<PitchShifter>();
  static_cast<NodeFloat*>(p->getParent()->pathToNode(p->getParent()->getPath() + "\\tPitch"))->setValue(7.0f);
  p->compile();
  run(state, std::vector<PitchShifter*>{p});
}
BENCHMARK(BM_PitchShifter);

void BM_NoiseGate(benchmark::State& state) {
  static AudioCycle input;
  static NoiseGate* g = new NoiseGate(folder(), 3, 5, input.samples, false);
  g->getOnOff()->setValue("ON");
  g->compile();
  run(state, std::vector<NoiseGate*>{g});
}
BENCHMARK(BM_NoiseGate);

void BM_ParametricEq(benchmark::State& state) {
  static ParametricEq* e = make_on<ParametricEq>();
  const std::string base = e->getFolder()->getPath() + "\\";
  for (int b = 0; b < 4; b++) {
    static_cast<NodeEnum*>(e->getFolder()->pathToNode(base + "type_" + std::to_string(b)))
        ->setValue(b == 3 ? "HP" : "BP");
    static_cast<NodeEnum*>(e->getFolder()->pathToNode(base + "slope_" + std::to_string(b)))->setValue("24dB/oct");
  }
  e->compile();
  run(state, std::vector<ParametricEq*>{e});
}
BENCHMARK(BM_ParametricEq);

void BM_Pickup(benchmark::State& state) {
  static Pickup* p = make_on<Pickup>(false);
  run(state, std::vector<Pickup*>{p});
}
BENCHMARK(BM_Pickup);

void BM_PCM42(benchmark::State& state) {
  static PCM42* p = make_on<PCM42>();
  run(state, std::vector<PCM42*>{p});
}
BENCHMARK(BM_PCM42);

void BM_TunerCapture(benchmark::State& state) {
  static Tuner* t = new Tuner(folder(), false);
  t->getOnOff()->setValue("ON");
  t->compile();
  run(state, std::vector<Tuner*>{t});
}
BENCHMARK(BM_TunerCapture);

// One analysis pass of the compile thread (not a cycle: no budget share).
void BM_TunerAnalysis(benchmark::State& state) {
  static Tuner* t = new Tuner(folder(), false);
  t->getOnOff()->setValue("ON");
  t->compile();
  AudioCycle c;
  unsigned seed = 3;
  for (int k = 0; k < 300; k++) {
    fill(c, seed);
    Tuner::exec(t, c.samples);
  }
  for (auto _ : state) t->compile();
}
BENCHMARK(BM_TunerAnalysis);

}  // namespace

BENCHMARK_MAIN();

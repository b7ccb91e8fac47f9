// Cost of the first share of effect blocks per 16-frame cycle, and of a typical chain: input, compressor,
// neural amp (standard WaveNet), cabinet response (2048 taps) and mixer.
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NeuralModel.h"
#include "app/Effects/BandEqN.h"
#include "app/Effects/Compressor.h"
#include "app/Effects/Crossover.h"
#include "app/Effects/Equalizer.h"
#include "app/Effects/Expr.h"
#include "app/Effects/Input.h"
#include "app/Effects/IrLoader.h"
#include "app/Effects/Mixer.h"
#include "app/Effects/NamPlayer.h"
#include "audio/AudioProcessor.h"
#include "audio/RealTime.h"
#include "audio/VectorUnits.h"
#include "bench/BenchCycle.h"
#include "bench/BenchData.h"
#include "porting/port_paths.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/Storage.h"
#include "zuro/TreeAnchors.h"

namespace {

int all_jacks(int) {
  return 1;
}

struct alignas(16) Cycle {
  float ch[2][16];
};

Cycle noise_cycle(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
  Cycle c;
  for (auto& row : c.ch)
    for (float& v : row) v = dist(rng);
  return c;
}

template <class T>
T* child(Node* folder, const char* rel) {
  return static_cast<T*>(folder->pathToNode(folder->getPath() + "\\" + rel));
}

// One tree with one of each block, built once for the whole run in a temporary data folder.
struct Rig {
  Rig() {
    char pattern[] = "/tmp/qvbench-XXXXXX";
    port::set_data_dir(mkdtemp(pattern));
    set_flush_denormals_to_zero();
    root = new NodeItem(nullptr, "root", "Root", "", "folder");
    app = new NodeItem(root, "app", "App", "", "folder");
    sys = new NodeItem(root, "sys", "System", "", "folder");
    tree_anchors::publish(root, app, sys);
    auto* settings = new NodeItem(app, "settings", "Settings", "", "folder");
    set_jack_bit_reader(&all_jacks);
    input = new Input(settings);
    input->compile();
    mixer = new Mixer(settings, AudioProcessor::getInput()->samples);

    eq = new Equalizer(block("eq"));
    comp = new Compressor(block("comp"), nullptr);
    studio = new Compressor(block("comp2"), nullptr);
    child<NodeEnum>(studio->getParent(), "md")->setValue("Studio");
    xo = new Crossover(block("xo"));
    expr = new Expr(block("exp"));
    child<NodeOnOff>(expr->getParent(), "wfolder\\on_off")->setValue("ON");

    ir = new IrLoader(block("ir"), root, "ir_list");
    std::vector<float> h(IrLoader::kTaps);
    std::mt19937 rng(5);
    std::normal_distribution<float> d(0.0f, 0.1f);
    for (int i = 0; i < IrLoader::kTaps; i++) h[i] = d(rng) * std::exp(-0.003f * i);
    ir->getList()->setElementAt(0, "cab", h.data());
    child<NodeParList>(ir->getParent(), "ir")->setValue("cab");

    amp = new NamPlayer(block("amp"), root, nullptr, "nam_amp", "Amps", "Nam Amp", false);
    std::string text = qvbench::read_data("nam/wavenet-standard.nam");
    std::vector<char> data(NamPlayer::kElementSize, 0);
    std::memcpy(data.data(), text.data(), std::min(text.size(), data.size() - 1));
    amp->getList()->setElementAt(0, "std", data.data());
    child<NodeParList>(amp->getParent(), "model")->setValue("std");

    for (EffectBlock* e : std::initializer_list<EffectBlock*>{eq, comp, studio, xo, expr, ir, amp}) {
      e->getOnOff()->setValue("ON");
      e->compile();
      e->compile();
    }
    // The standard model as the worker runs it, for its own figure.
    std::istringstream stream(text);
    NeuralAudio::NeuralModelLoader loader;
    model = loader.CreateFromStream(stream, ".nam", true);
  }
  NodeBlock* block(const char* id) { return new NodeBlock(app, id, id, 0x808080, "", "fx", 0); }

  NodeItem* root;
  NodeItem* app;
  NodeItem* sys;
  Input* input;
  Mixer* mixer;
  Equalizer* eq;
  Compressor* comp;
  Compressor* studio;
  Crossover* xo;
  Expr* expr;
  IrLoader* ir;
  NamPlayer* amp;
  NeuralAudio::NeuralModel* model;
};

Rig& rig() {
  static Rig r;
  return r;
}

void run_block(benchmark::State& state, AudioBlock* b) {
  Cycle c = noise_cycle(1);
  for (auto _ : state) {
    b->exec(b, c.ch);
    benchmark::DoNotOptimize(c);
    benchmark::ClobberMemory();
  }
  qvbench::report_cycle_share(state);
}

void BM_Input(benchmark::State& state) {
  run_block(state, rig().input);
}
void BM_Mixer(benchmark::State& state) {
  run_block(state, rig().mixer);
}
void BM_Equalizer(benchmark::State& state) {
  run_block(state, rig().eq);
}
void BM_CompressorDyn(benchmark::State& state) {
  run_block(state, rig().comp);
}
void BM_CompressorStudio(benchmark::State& state) {
  run_block(state, rig().studio);
}
void BM_Crossover(benchmark::State& state) {
  run_block(state, rig().xo);
}
void BM_ExprWah(benchmark::State& state) {
  run_block(state, rig().expr);
}
void BM_IrLoader2048Stereo(benchmark::State& state) {
  state.SetLabel(qv::isa_name(qv::best_isa()));
  run_block(state, rig().ir);
}
BENCHMARK(BM_Input);
BENCHMARK(BM_Mixer);
BENCHMARK(BM_Equalizer);
BENCHMARK(BM_CompressorDyn);
BENCHMARK(BM_CompressorStudio);
BENCHMARK(BM_Crossover);
BENCHMARK(BM_ExprWah);
BENCHMARK(BM_IrLoader2048Stereo);

// The neural player's share of the audio thread: copy, hand-off and wake; the worker runs on its own thread.
// Paced by waiting for the worker between cycles (outside the timing) so that every cycle is on time.
void BM_NamPlayerAudioSide(benchmark::State& state) {
  NamPlayer* p = rig().amp;
  Cycle c = noise_cycle(2);
  for (auto _ : state) {
    p->exec(p, c.ch);
    state.PauseTiming();
    while (!p->workerCaughtUp()) std::this_thread::yield();
    state.ResumeTiming();
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_NamPlayerAudioSide);

// What the worker's core spends per cycle on the standard WaveNet (16 samples).
void BM_NamWorkerStandardWaveNet(benchmark::State& state) {
  NeuralAudio::NeuralModel* m = rig().model;
  Cycle c = noise_cycle(3);
  alignas(16) float out[16];
  for (auto _ : state) {
    m->Process(c.ch[0], out, 16);
    benchmark::DoNotOptimize(out);
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_NamWorkerStandardWaveNet);

// The chain input -> compressor -> neural amp -> cabinet -> mixer as the audio thread runs it, followed by the
// wait for the amp's worker: the time until both threads are done with the cycle.
void BM_ChainInputCompNamIrMixer(benchmark::State& state) {
  Rig& r = rig();
  Cycle in = noise_cycle(4);
  for (auto _ : state) {
    Cycle c = in;
    std::memcpy(AudioProcessor::getInput()->samples, c.ch, sizeof c.ch);
    r.input->exec(r.input, c.ch);
    r.comp->exec(r.comp, c.ch);
    r.amp->exec(r.amp, c.ch);
    r.ir->exec(r.ir, c.ch);
    r.mixer->exec(r.mixer, c.ch);
    benchmark::DoNotOptimize(c);
    while (!r.amp->workerCaughtUp()) {
    }
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_ChainInputCompNamIrMixer);

}  // namespace

BENCHMARK_MAIN();

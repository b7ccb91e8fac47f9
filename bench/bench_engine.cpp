// Cost of the audio engine's own work per 16-frame cycle: the ring with its input copy, meters and crossfade
// recording (and mixing, during a crossfade), and the routing grid runner with 24 pass-through blocks; and what the
// machine itself charges a thread for waking at the cycle's pace.
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "app/Effects/FutexWord.h"
#include "audio/AudioProcessor.h"
#include "audio/AudioRouter.h"
#include "audio/AudioUSB.h"
#include "audio/RealTime.h"
#include "bench/BenchCycle.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeRouter.h"
#include "zuro/driver/Codec.h"

namespace {

// Delivers a fixed signal at every read and discards every write.
class BenchCodec : public CodecInterface {
 public:
  BenchCodec() : CodecInterface("Bench") {
    for (int j = 0; j < 16; j++) {
      signal.samples[0][j] = 0.5f * std::sin(0.3f * static_cast<float>(j));
      signal.samples[1][j] = 0.4f * std::cos(0.2f * static_cast<float>(j));
    }
  }
  bool initialize() override { return true; }
  bool audioRead(float) override {
    Codec::data = signal;
    return true;
  }
  bool audioWrite(float) override { return true; }
  void setInputGain(int, int) override {}
  AudioCycle signal;
};

// A ring member or effect that passes its input through (the engine's cost, not the effect's).
class PassThrough : public AudioBlock {
 public:
  PassThrough(const char* name, NodeItem* parent, int position)
      : AudioBlock(name, parent, &PassThrough::run, position) {}
  static bool run(void*, float (*cycle)[16]) {
    benchmark::DoNotOptimize(cycle);
    return false;
  }
  bool compile() override { return false; }
};

NodeItem* g_root = nullptr;
BenchCodec g_codec;

void setup_engine() {
  AudioProcessor::resetForTest();
  AudioUSB::resetForTest(nullptr);
  Codec::clear();
  Codec::addInterface(&g_codec);
  Codec::search();
  if (g_root == nullptr) g_root = new NodeItem(nullptr, "root", "Root", "", "folder");
  set_flush_denormals_to_zero();
}

// The ring of a finished unit has five or six members; here five pass-through blocks.
void BM_EngineRingCycle(benchmark::State& state) {
  setup_engine();
  static const char* const names[] = {"Tuner", "Input", "Tempo", "Edition", "Mixer"};
  std::vector<PassThrough*> ring;
  for (const char* n : names) ring.push_back(new PassThrough(n, g_root, 0));
  for (auto _ : state) AudioProcessor::processBlock();
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_EngineRingCycle);

// The same ring while the output is mixed with the replay (a crossfade under way).
void BM_EngineRingCycleCrossfading(benchmark::State& state) {
  setup_engine();
  static const char* const names[] = {"Tuner", "Input", "Tempo", "Edition", "Mixer"};
  std::vector<PassThrough*> ring;
  for (const char* n : names) ring.push_back(new PassThrough(n, g_root, 0));
  AudioProcessor::compiler_status.store(COMPILE);
  AudioProcessor::debounceVolume = 0.5f;
  for (auto _ : state) AudioProcessor::processBlock();
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_EngineRingCycleCrossfading);

// The grid runner alone with 24 pass-through effects in one row; the argument is the number of parallel joints.
void BM_RouterGrid24(benchmark::State& state) {
  setup_engine();
  auto* chain = new NodeItem(g_root, "chain", "chain", "", "folder");
  auto* router = new AudioRouter(chain, 1, 24, 24);
  static char ids[24][8];
  for (int col = 0; col < 24; col++) {
    std::snprintf(ids[col], sizeof ids[col], "fx%d", col);
    auto* folder = new NodeBlock(chain, ids[col], ids[col], 0, "", "fx", 0);
    new NodeOnOff(folder, "Enable", "ON");
    auto* block = new PassThrough(ids[col], folder, -1);
    router->addBlock(block);
    router->setBlockAt(folder, 0, col);
  }
  for (int k = 0; k < state.range(0); k++) router->setLinkAt("p", 0, 1 + 2 * k);
  router->compile();
  AudioCycle cycle = g_codec.signal;
  for (auto _ : state) {
    AudioRouter::exec(static_cast<AudioBlock*>(router), cycle.samples);
    benchmark::ClobberMemory();
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_RouterGrid24)->Arg(0)->Arg(8);

// A thread that does nothing but sleep on a futex word until each cycle is due, as a neural player sleeps between
// cycles, while this thread paces the cycles with an absolute clock_nanosleep, as the codec's wait does. Counters:
// wake_cpu_ns, the sleeper's CPU time per cycle, which is the price of one wake-up from idle on this machine (a
// neural player pays it on top of its work); pace_cpu_ns, the pacing thread's. Run it pinned to two processors.
void BM_TimedWakeAtCyclePace(benchmark::State& state) {
  const auto period = static_cast<int64_t>(qvbench::kCycleBudgetNs);
  const int64_t origin = qvbench::clock_ns(CLOCK_MONOTONIC) + 10 * period;
  std::atomic<int32_t> word{0};
  std::atomic<bool> stop{false};
  int64_t sleeperCpu = 0;
  int64_t wakes = 0;
  std::thread sleeper([&] {
    const int64_t c0 = qvbench::clock_ns(CLOCK_THREAD_CPUTIME_ID);
    for (int64_t k = 1; !stop.load(std::memory_order_relaxed); k++) {
      futex_wait_until(&word, 0, origin + k * period + period / 8);
      wakes++;
    }
    sleeperCpu = qvbench::clock_ns(CLOCK_THREAD_CPUTIME_ID) - c0;
  });
  const int64_t c0 = qvbench::clock_ns(CLOCK_THREAD_CPUTIME_ID);
  int64_t k = 0;
  for (auto _ : state) {
    const int64_t at = origin + ++k * period;
    timespec ts{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
  const int64_t paceCpu = qvbench::clock_ns(CLOCK_THREAD_CPUTIME_ID) - c0;
  stop.store(true, std::memory_order_relaxed);
  sleeper.join();
  state.counters["wake_cpu_ns"] = wakes > 0 ? static_cast<double>(sleeperCpu) / static_cast<double>(wakes) : 0.0;
  state.counters["pace_cpu_ns"] = static_cast<double>(paceCpu) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TimedWakeAtCyclePace)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

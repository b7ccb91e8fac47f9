// Shared by the whole-edition benchmarks: one edition per process (it starts the neural players' threads and
// registers every stored node), built in a fresh data folder, run through the engine's real cycle
// (AudioProcessor::processBlock) on a codec that feeds a plucked-string signal, with the neural players' own
// threads doing their share. Each iteration is one 16-frame cycle; the benchmark's time is the audio thread's, and
// the counters give the CPU time of every thread per cycle:
//   audio_ns    the audio thread's cycle (codec read to codec write), as the engine runs it: the median cycle
//               (audio_mean_ns the mean, which counts the cycles that other processes preempted);
//   nam_<n>_ns  each neural player's thread (its CPU clock, wake-ups included);
//   nam<n>_work_ns  each player's work on a cycle, post taken to output ready (the median, from its own cycle
//               record), which leaves out its wake-up as audio_ns leaves out the audio thread's;
//   compile_ns  the compile pass, run every 30 cycles as "compileLoop" does every 10 ms, per cycle;
//   all_ns      audio_ns + compile_ns + every nam<n>_ns; work_ns the same with the players' work in place of their
//               CPU clock; audio%, all% and work% are shares of the 333 µs budget.
// After each cycle the benchmark waits (outside the timing) until every player has finished it, so every cycle is
// on time and the players run every cycle, as on a unit that keeps up.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Effects/EffectBlock.h"
#include "app/Effects/IrLoader.h"
#include "app/Effects/NamPlayer.h"
#include "audio/AudioProcessor.h"
#include "audio/AudioRouter.h"
#include "audio/AudioUSB.h"
#include "audio/RealTime.h"
#include "bench/BenchCycle.h"
#include "bench/BenchData.h"
#include "porting/port_paths.h"
#include "zuro/Control.h"
#include "zuro/Debug.h"
#include "zuro/Node.h"
#include "zuro/NodeAction.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/Storage.h"
#include "zuro/System.h"
#include "zuro/driver/Codec.h"

namespace edbench {

// A plucked string every half second (a decaying set of harmonics), as a guitar keeps the gate and the dynamics
// busy; the right input carries the same note a little quieter.
class PluckCodec : public CodecInterface {
 public:
  PluckCodec() : CodecInterface("Bench") {
    signal.resize(24000);
    for (std::size_t i = 0; i < signal.size(); i++) {
      const float t = static_cast<float>(i) / 48000.0f;
      float v = 0.0f;
      for (int h = 1; h <= 6; h++) v += std::sin(6.2831853f * 110.0f * h * t) / static_cast<float>(h);
      signal[i] = 0.3f * v * std::exp(-4.0f * t);
    }
  }
  bool initialize() override { return true; }
  bool audioRead(float) override {
    for (int j = 0; j < 16; j++) {
      Codec::data.samples[0][j] = signal[at + j];
      Codec::data.samples[1][j] = 0.8f * signal[at + j];
    }
    at = (at + 16) % signal.size();
    return true;
  }
  bool audioWrite(float) override { return true; }
  void setInputGain(int, int) override {}

 private:
  std::vector<float> signal;
  std::size_t at = 0;
};

inline std::vector<int> threads_named(const char* name);

// The benchmark's thread plays the audio thread: like the unit's, it gets a CPU of its own, apart from the
// neural players' (which are pinned), or the players' wake-ups would preempt it inside the timed cycle.
inline void pin_apart_from_players() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int tid : threads_named("NAM player")) {
    cpu_set_t theirs;
    if (sched_getaffinity(tid, sizeof theirs, &theirs) != 0) continue;
    for (int c = 0; c < CPU_SETSIZE; c++) {
      if (CPU_ISSET(c, &theirs) && CPU_COUNT(&theirs) == 1) CPU_CLR(c, &allowed);
    }
  }
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (!CPU_ISSET(c, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(c, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0)
      std::fprintf(stderr, "audio thread of the benchmark on CPU %d\n", c);
    return;
  }
}

// The edition of this process, built once.
template <class Edition>
Edition* edition() {
  static Edition* made = [] {
    char pattern[] = "/tmp/qvbench-edition-XXXXXX";
    port::set_data_dir(mkdtemp(pattern));
    setenv("APP_CALLED", "1", 1);
    Storage::resetForTest();
    AudioProcessor::resetForTest();
    Control::resetForTest();
    NodeAction::actionInitialized = true;  // no action thread: nothing here queues actions
    System::initialize();
    auto* e = new Edition(System::appNode(), System::rootNode());
    static PluckCodec codec;
    AudioUSB::resetForTest(nullptr);
    Codec::clear();
    Codec::addInterface(&codec);
    Codec::search();
    set_flush_denormals_to_zero();
    pin_apart_from_players();
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // the pace's sleeps end on time, as a real-time thread's do
    return e;
  }();
  return made;
}

inline Node* node(const std::string& path) {
  return System::rootNode()->pathToNode(path);
}

// Stores the model file `name` in a player's list at position 0 and selects it in every chain of the player.
inline void load_model(NamPlayer* player, const char* name) {
  const std::string text = qvbench::read_data(std::string("nam/") + name);
  std::vector<char> data(NamPlayer::kElementSize, 0);
  std::memcpy(data.data(), text.data(), std::min(text.size(), data.size() - 1));
  player->getList()->setElementAt(0, "bench", data.data());
}

// A cabinet response of 2048 decaying noise samples at position 0 of the response list.
inline void load_impulse(IrLoader* ir) {
  std::vector<float> h(IrLoader::kTaps);
  std::mt19937 rng(5);
  std::normal_distribution<float> d(0.0f, 0.1f);
  for (int i = 0; i < IrLoader::kTaps; i++) h[i] = d(rng) * std::exp(-0.003f * static_cast<float>(i));
  ir->getList()->setElementAt(0, "bench", h.data());
}

inline void subtree(Node* top, std::vector<Node*>& out) {
  out.push_back(top);
  for (Node* c : top->getChildren()) subtree(c, out);
}

// Every switch under a block's folder on (the effect and each of its optional parts: second chain, second
// voice, shimmer, stereo response), every list selector on the list's first entry.
inline void everything_on(Node* folder) {
  std::vector<Node*> nodes;
  subtree(folder, nodes);
  for (Node* n : nodes) {
    if (auto* s = dynamic_cast<NodeOnOff*>(n)) s->setValue(NodeOnOff::ON);
    if (auto* p = dynamic_cast<NodeParList*>(n)) {
      NodeList* list = p->getReferenceList();
      if (list != nullptr && list->getElementCount() > 0 && !list->emptyAt(0)) p->setValue("bench");
    }
  }
}

// Places `ids` (block folder ids under root\app, "" for an empty cell) in row 0, columns 0 onwards.
inline void place_chain(AudioRouter* router, const std::vector<std::string>& ids) {
  router->clearChain();
  for (int c = 0; c < router->getColumns(); c++) {
    if (!router->isBlockFixedAt(0, c)) router->setBlockAt(nullptr, 0, c);
  }
  for (int c = 0; c < static_cast<int>(ids.size()) && c < router->getColumns(); c++) {
    if (ids[c].empty()) continue;
    auto* b = dynamic_cast<NodeBlock*>(node("root\\app\\" + ids[c]));
    if (b == nullptr) {
      std::fprintf(stderr, "no block %s\n", ids[c].c_str());
      continue;
    }
    router->setBlockAt(b, 0, c);
  }
}

// On a unit the audio thread has a processor of its own; here the benchmark's thread runs the cycle, so it is
// moved to one of its allowed processors that no neural player is pinned to (with none free it stays as it is).
// Otherwise a player woken during a cycle on the same processor would preempt the cycle and be timed with it.
inline void pin_away_from_players() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t taken;
  CPU_ZERO(&taken);
  for (int tid : threads_named("NAM player")) {
    cpu_set_t player;
    if (sched_getaffinity(tid, sizeof player, &player) == 0 && CPU_COUNT(&player) == 1) CPU_OR(&taken, &taken, &player);
  }
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; cpu--) {
    if (!CPU_ISSET(cpu, &allowed) || CPU_ISSET(cpu, &taken)) continue;
    cpu_set_t own;
    CPU_ZERO(&own);
    CPU_SET(cpu, &own);
    sched_setaffinity(0, sizeof own, &own);
    return;
  }
}

// Compile passes until the players have built their models and the grid runs what was placed.
inline void settle() {
  pin_away_from_players();
  for (int i = 0; i < 4; i++) {
    AudioProcessor::compileBlocks();
    for (int k = 0; k < 64; k++) AudioProcessor::processBlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

inline bool players_caught_up() {
  for (NamPlayer* p : NamPlayer::instances) {
    if (!p->workerCaughtUp()) return false;
  }
  return true;
}

inline void wait_for_players() {
  while (!players_caught_up()) {
  }
}

// The thread ids of this process's threads named `name`.
inline std::vector<int> threads_named(const char* name) {
  std::vector<int> tids;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return tids;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) tids.push_back(std::atoi(e->d_name));
  }
  closedir(d);
  return tids;
}

// CPU time of another thread of this process in nanoseconds (its per-thread scheduler clock).
inline int64_t thread_cpu_ns(int tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);  // per thread, sched
  return qvbench::clock_ns(clock);
}

inline int64_t own_cpu_ns() {
  return qvbench::clock_ns(CLOCK_THREAD_CPUTIME_ID);
}

inline int64_t wall_ns() {
  return qvbench::clock_ns(CLOCK_MONOTONIC);
}

// The codec's pace: the next cycle starts one cycle period after the last one began (outside the timing), as on a
// unit, so that every thread sleeps and wakes between cycles as it does there; a cycle that ends late starts the
// schedule afresh.
inline void pace_cycle(int64_t& next) {
  next += static_cast<int64_t>(qvbench::kCycleBudgetNs);
  const int64_t now = wall_ns();
  if (next <= now) {
    next = now;
    return;
  }
  timespec at{};
  at.tv_sec = static_cast<time_t>(next / 1000000000);
  at.tv_nsec = static_cast<long>(next % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// The median of the values (reorders them).
inline double median_of(std::vector<int64_t>& v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return static_cast<double>(v[v.size() / 2]);
}

constexpr int kCyclesPerCompile = 30;  // "compileLoop" passes every 10 ms

// Runs the engine's cycle for the benchmark and reports the per-thread counters described at the top.
inline void run_cycles(benchmark::State& state) {
  settle();
  const std::vector<int> players = threads_named("NAM player");
  std::vector<int64_t> playerStart(players.size());
  for (std::size_t i = 0; i < players.size(); i++) playerStart[i] = thread_cpu_ns(players[i]);
  // Each cycle's time, for the median: on a shared machine other processes preempt some cycles, which the mean
  // counts and the median does not.
  static std::vector<int64_t> cycles;
  cycles.clear();
  cycles.reserve(1 << 22);
  // The players' work per cycle, read from their cycle records once each cycle is done.
  static std::vector<std::vector<int64_t>> work;
  work.assign(NamPlayer::instances.size(), {});
  for (auto& w : work) w.reserve(1 << 22);
  int64_t audio = 0, compile = 0;
  int sinceCompile = 0;
  int64_t next = wall_ns();
  for (auto _ : state) {
    const int64_t t0 = wall_ns();
    AudioProcessor::processBlock();
    const int64_t t1 = wall_ns();
    audio += t1 - t0;
    if (cycles.size() < cycles.capacity()) cycles.push_back(t1 - t0);
    state.SetIterationTime(static_cast<double>(t1 - t0) * 1e-9);
    if (++sinceCompile == kCyclesPerCompile) {
      sinceCompile = 0;
      const int64_t c0 = own_cpu_ns();
      AudioProcessor::compileBlocks();
      compile += own_cpu_ns() - c0;
    }
    wait_for_players();
    for (std::size_t i = 0; i < work.size(); i++) {
      if (work[i].size() < work[i].capacity())
        work[i].push_back(Debug::getExecTicks_n(NamPlayer::instances[i]->getStatisticsChannel()));
    }
    pace_cycle(next);
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || cycles.empty()) return;
  const double median = median_of(cycles);
  double all = median + static_cast<double>(compile) / n;
  double workSum = all;
  for (std::size_t i = 0; i < work.size(); i++) {
    if (work[i].empty()) continue;
    const double w = median_of(work[i]);
    state.counters["nam" + std::to_string(i) + "_work_ns"] = w;
    workSum += w;
  }
  state.counters["audio_ns"] = median;
  state.counters["audio_mean_ns"] = static_cast<double>(audio) / n;
  for (std::size_t i = 0; i < players.size(); i++) {
    const double ns = static_cast<double>(thread_cpu_ns(players[i]) - playerStart[i]) / n;
    state.counters["nam" + std::to_string(i) + "_ns"] = ns;
    all += ns;
  }
  state.counters["compile_ns"] = static_cast<double>(compile) / n;
  state.counters["all_ns"] = all;
  state.counters["audio%"] = 100.0 * median / qvbench::kCycleBudgetNs;
  state.counters["all%"] = 100.0 * all / qvbench::kCycleBudgetNs;
  state.counters["work_ns"] = workSum;
  state.counters["work%"] = 100.0 * workSum / qvbench::kCycleBudgetNs;
}

// One block of the running chain alone on the current input, per cycle (the per-block breakdown); each cycle is
// followed by the wait for the neural players, whose CPU time is reported as worker_ns.
inline void run_one_block(benchmark::State& state, AudioBlock* block) {
  settle();
  AudioCycle cycle = Codec::data;
  const std::vector<int> players = threads_named("NAM player");
  std::vector<int64_t> start(players.size());
  for (std::size_t i = 0; i < players.size(); i++) start[i] = thread_cpu_ns(players[i]);
  for (auto _ : state) {
    AudioCycle c = cycle;
    const int64_t t0 = wall_ns();
    block->exec(block, c.samples);
    state.SetIterationTime(static_cast<double>(wall_ns() - t0) * 1e-9);
    benchmark::DoNotOptimize(c);
    wait_for_players();
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    double worker = 0.0;
    for (std::size_t i = 0; i < players.size(); i++)
      worker += static_cast<double>(thread_cpu_ns(players[i]) - start[i]);
    if (worker / n > 1.0) state.counters["worker_ns"] = worker / n;
  }
  qvbench::report_cycle_share(state);
}

// Registers the per-block breakdown of the running engine: each ring member (the grid with all its cells), then each
// grid cell of
// `cells` (block folder ids, "" for an empty cell), looked up when the benchmark runs.
inline void register_breakdown(const std::string& prefix, AudioRouter* router, const std::vector<std::string>& cells) {
  for (uint32_t i = AudioProcessor::blocks_start; i != AudioProcessor::blocks_end;
       i = (i + 1) % AudioProcessor::kRingSlots) {
    AudioBlock* b = AudioProcessor::blocks[i];
    benchmark::RegisterBenchmark((prefix + "/ring/" + b->getName()).c_str(), [b](benchmark::State& s) {
      run_one_block(s, b);
    })->UseManualTime();
  }
  for (int c = 0; c < static_cast<int>(cells.size()); c++) {
    if (cells[c].empty()) continue;
    char name[96];
    std::snprintf(name, sizeof name, "%s/cell%02d/%s", prefix.c_str(), c, cells[c].c_str());
    benchmark::RegisterBenchmark(name, [router, c](benchmark::State& s) {
      AudioBlock* b = router->runningAt(0, c);
      if (b == nullptr) {
        s.SkipWithError("empty cell");
        return;
      }
      run_one_block(s, b);
    })->UseManualTime();
  }
}

}  // namespace edbench

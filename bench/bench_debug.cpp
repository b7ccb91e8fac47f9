// Cost of the cycle statistics the audio thread keeps every cycle.
#include "bench/BenchCycle.h"
#include "zuro/Debug.h"

static void BM_CycleStatistics(benchmark::State& state) {
  for (auto _ : state) {
    Debug::cycle_start();
    Debug::cycle_measure();
  }
  qvbench::report_cycle_share(state);
}
BENCHMARK(BM_CycleStatistics);

BENCHMARK_MAIN();

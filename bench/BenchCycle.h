// Shared by the benchmarks: report each measurement as a share of the 16-frame cycle budget.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>

#include "audio/VectorUnits.h"

namespace qvbench {

constexpr int kFrames = 16;
constexpr double kCycleBudgetNs = 16.0 / 48000.0 * 1e9;  // 333 µs

// Adds "budget%" (the share of one cycle) to a benchmark whose iteration is one 16-frame cycle.
inline void report_cycle_share(benchmark::State& state) {
  state.counters["budget%"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kCycleBudgetNs * 1e-9 / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A clock's reading in nanoseconds (0 when the clock cannot be read, e.g. a thread that has ended).
inline int64_t clock_ns(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The kernel variant numbered `index` among those this processor runs (0 plain, 1 SSE2 or NEON, 2 AVX2+FMA);
// false, with the benchmark skipped, when the processor has no such variant.
inline bool variant_isa(benchmark::State& state, int64_t index, qv::Isa* isa) {
  qv::Isa isas[4];
  if (index >= qv::runnable_isas(isas)) {
    state.SkipWithError("variant not run by this processor");
    return false;
  }
  *isa = isas[index];
  return true;
}

}  // namespace qvbench

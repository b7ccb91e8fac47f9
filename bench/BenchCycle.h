// Shared by the benchmarks: report each measurement as a share of the 16-frame cycle budget.
#pragma once

#include <benchmark/benchmark.h>

namespace qvbench {

constexpr int kFrames = 16;
constexpr double kCycleBudgetNs = 16.0 / 48000.0 * 1e9;  // 333 µs

// Adds "budget%" (the share of one cycle) to a benchmark whose iteration is one 16-frame cycle.
inline void report_cycle_share(benchmark::State& state) {
  state.counters["budget%"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kCycleBudgetNs * 1e-9 / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace qvbench

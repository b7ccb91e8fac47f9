// Cost of one 16-frame cycle of each reference model on the model thread (the amp player runs two per cycle).
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchCycle.h"
#include "bench/BenchData.h"
#include "NamMath.h"
#include "NeuralModel.h"

namespace {

std::vector<float> reference_input() {
  const std::string bytes = qvbench::read_data("nam/input.f32");
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

void BM_NamModel(benchmark::State& state, const char* name) {
  qvnam::enable_flush_to_zero();
  std::istringstream file(qvbench::read_data(std::string("nam/") + name + ".nam"));
  NeuralAudio::NeuralModelLoader loader;
  std::unique_ptr<NeuralAudio::NeuralModel> model;
  try {
    model.reset(loader.CreateFromStream(file, ".nam", true));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::vector<float> input = reference_input();
  float out[qvbench::kFrames];
  std::size_t at = 0;
  for (auto _ : state) {
    model->Process(const_cast<float*>(input.data() + at), out, qvbench::kFrames);
    benchmark::DoNotOptimize(out);
    at = (at + qvbench::kFrames) % input.size();
  }
  qvbench::report_cycle_share(state);
}

}  // namespace

BENCHMARK_CAPTURE(BM_NamModel, wavenet_standard, "wavenet-standard");
BENCHMARK_CAPTURE(BM_NamModel, wavenet_standard_v070, "wavenet-standard-v070");
BENCHMARK_CAPTURE(BM_NamModel, upstream_example_standard, "upstream-example-standard");
BENCHMARK_CAPTURE(BM_NamModel, wavenet_lite, "wavenet-lite");
BENCHMARK_CAPTURE(BM_NamModel, wavenet_feather, "wavenet-feather");
BENCHMARK_CAPTURE(BM_NamModel, wavenet_nano, "wavenet-nano");
BENCHMARK_CAPTURE(BM_NamModel, lstm_1x16, "lstm-1x16");
BENCHMARK_CAPTURE(BM_NamModel, lstm_1x24, "lstm-1x24");
BENCHMARK_CAPTURE(BM_NamModel, lstm_2x8, "lstm-2x8");

BENCHMARK_MAIN();

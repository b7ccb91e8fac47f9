// Cost of one 16-frame cycle of each reference model on the model thread (the amp player runs two per cycle), with
// every kernel set this processor supports (the name says which ran: sse2 or neon, avx2+fma); the player uses the
// fastest.
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "NamKernels.h"
#include "NamMath.h"
#include "NeuralModel.h"
#include "audio/RealTime.h"
#include "bench/BenchCycle.h"
#include "bench/BenchData.h"

namespace {

// The file is raw native floats. Dividing by sizeof(float) drops an incomplete sample at the end,
// so the copy below never reads past the string.
std::vector<float> reference_input() {
  const std::string bytes = qvbench::read_data("nam/input.f32");
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

void BM_NamModel(benchmark::State& state, qvnam::Kernels kernels, const char* name) {
  set_flush_denormals_to_zero();
  // The kernel choice outlives a single run, so each run sets its own again; otherwise it would
  // measure the set left by the run before.
  qvnam::use_kernels(kernels);
  std::istringstream file(qvbench::read_data(std::string("nam/") + name + ".nam"));
  NeuralAudio::NeuralModelLoader loader;
  std::unique_ptr<NeuralAudio::NeuralModel> model;
  try {
    model.reset(loader.CreateFromStream(file, ".nam", true));
  } catch (const std::exception& e) {
    // A model that cannot be loaded marks this benchmark as failed, and the remaining ones still
    // run.
    state.SkipWithError(e.what());
    return;
  }
  const std::vector<float> input = reference_input();
  float out[qvbench::kFrames];
  std::size_t at = 0;
  for (auto _ : state) {
    model->Process(const_cast<float*>(input.data() + at), out, qvbench::kFrames);
    benchmark::DoNotOptimize(out);
    // Walks through the input in steps of kFrames and wraps to 0 at the end. This needs an input
    // length that is a nonzero multiple of kFrames, so that each block lies within the vector.
    at = (at + qvbench::kFrames) % input.size();
  }
  state.SetLabel(qvnam::kernels_name(kernels));
  qvbench::report_cycle_share(state);
}

}  // namespace

int main(int argc, char** argv) {
  const char* const models[] = {"wavenet-standard", "wavenet-standard-v070",
                                "wavenet-lite",     "wavenet-feather",
                                "wavenet-nano",     "lstm-1x16",
                                "lstm-1x24",        "lstm-2x8"};
  for (qvnam::Kernels k : {qvnam::Kernels::Portable, qvnam::Kernels::Avx2Fma}) {
    // A set the processor lacks is not registered at all, so its kernels never run.
    if (!qvnam::kernels_supported(k)) continue;
    for (const char* m : models) {
      const std::string name = std::string("BM_NamModel/") + qvnam::kernels_name(k) + "/" + m;
      // The lambda runs later, inside RunSpecifiedBenchmarks. It copies k and the pointer m, which
      // stays valid because it points to a string literal.
      benchmark::RegisterBenchmark(name.c_str(), [k, m](benchmark::State& s) { BM_NamModel(s, k, m); });
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The CORE edition as a whole, through the engine's real cycle with the neural players' threads (see
// bench/EditionBench.h for the counters):
// - EditionCore/FreshUnit: a fresh unit's fixed chain gate, drive, amp, ir, reverb at their defaults.
// - EditionCore/Costliest: the same five cells with every switch under each block on: drive a standard WaveNet,
//   amp two standard WaveNets ("Dual Amp" on), ir stereo (two 2048-tap responses), reverb with shimmer.
// - EditionCore/Costliest/ring/... and .../cellNN/...: the same chain's blocks one at a time (the breakdown).
#include "app/PlenxCore.h"
#include "bench/EditionBench.h"

namespace {

const std::vector<std::string> kChain = {"gate", "drive", "amp", "ir", "reverb"};

void BM_FreshUnit(benchmark::State& state) {
  edbench::edition<PlenxCore>();
  edbench::run_cycles(state);
}

void BM_Costliest(benchmark::State& state) {
  static bool done = false;
  if (!done) {
    done = true;
    PlenxCore* core = edbench::edition<PlenxCore>();
    edbench::load_model(core->amp, "wavenet-standard.nam");
    edbench::load_model(core->drive, "wavenet-standard.nam");
    edbench::load_impulse(core->ir);
    edbench::settle();
    for (const std::string& id : kChain) edbench::everything_on(edbench::node("root\\app\\" + id));
    edbench::settle();
  }
  edbench::run_cycles(state);
}

}  // namespace

int main(int argc, char** argv) {
  PlenxCore* core = edbench::edition<PlenxCore>();
  benchmark::RegisterBenchmark("EditionCore/FreshUnit", BM_FreshUnit)->UseManualTime();
  benchmark::RegisterBenchmark("EditionCore/Costliest", BM_Costliest)->UseManualTime();
  edbench::register_breakdown("EditionCore/Costliest", core->router, kChain);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

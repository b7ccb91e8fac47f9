// The PRO edition as a whole, through the engine's real cycle with the neural players' threads (see
// bench/EditionBench.h for the counters):
// - EditionPro/FreshUnit: a fresh unit's default chain (gate, pitch, exp, comp, mod_pre, drive, amp, ir, eq, mod,
//   delay, reverb; every effect at its default, so switched off, and no model or response stored).
// - EditionPro/Costliest: the costliest chain the grid can hold, its 14 cells
//     0 dyna_comp  1 pitch (Harmonizer)  2 pickup  3 flanger  4 chorus  5 drive (standard WaveNet)
//     6 amp (two standard WaveNets, "Dual Amp" on)  7 ir (stereo: two 2048-tap responses)  8 dtchr  9 rotary
//     10 delay2  11 delay  12 reverb  13 reverb2
//   every switch under each block on (second voice, shimmer, stereo response, second model), the tuner off.
//   The eight named costliest blocks and the six dearest of the rest by their own benchmarks.
// - .../ring/... and .../cellNN/...: each chain's blocks one at a time (the breakdown).
#include "app/PlenxPro.h"
#include "bench/EditionBench.h"

namespace {

const std::vector<std::string> kDefault = {"gate", "pitch", "exp", "comp", "mod_pre", "drive",  "amp",
                                           "ir",   "eq",    "",    "mod",  "delay",   "reverb", ""};
const std::vector<std::string> kCostliest = {"dyna_comp", "pitch", "pickup", "flanger", "chorus", "drive",  "amp",
                                             "ir",        "dtchr", "rotary", "delay2",  "delay",  "reverb", "reverb2"};

void BM_FreshUnit(benchmark::State& state) {
  PlenxPro* pro = edbench::edition<PlenxPro>();
  pro->router->loadDefaultChain();
  edbench::run_cycles(state);
}

void costliest_chain() {
  static bool done = false;
  if (done) return;
  done = true;
  PlenxPro* pro = edbench::edition<PlenxPro>();
  edbench::load_model(pro->amp, "wavenet-standard.nam");
  edbench::load_model(pro->drive, "wavenet-standard.nam");
  edbench::load_impulse(pro->ir);
  edbench::settle();
  edbench::place_chain(pro->router, kCostliest);
  for (const std::string& id : kCostliest) edbench::everything_on(edbench::node("root\\app\\" + id));
  edbench::settle();
}

void BM_Costliest(benchmark::State& state) {
  costliest_chain();
  edbench::run_cycles(state);
}

}  // namespace

int main(int argc, char** argv) {
  PlenxPro* pro = edbench::edition<PlenxPro>();
  benchmark::RegisterBenchmark("EditionPro/FreshUnit", BM_FreshUnit)->UseManualTime();
  edbench::register_breakdown("EditionPro/FreshUnit", pro->router, kDefault);
  benchmark::RegisterBenchmark("EditionPro/Costliest", BM_Costliest)->UseManualTime();
  edbench::register_breakdown("EditionPro/Costliest", pro->router, kCostliest);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

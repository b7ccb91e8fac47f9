/*
 * Names the kernel variants and tells which can run here: the build target fixes the architecture,
 * and a processor query decides on AVX2.
 */
#include "audio/VectorUnits.h"

namespace qv {

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::kSse2:
      return "sse2";
    case Isa::kAvx2Fma:
      return "avx2+fma";
    case Isa::kNeon:
      return "neon";
    case Isa::kPlain:
      break;
  }
  return "plain";
}

Isa best_isa() {
#if defined(__aarch64__)
  return Isa::kNeon;
#elif defined(__x86_64__)
  __builtin_cpu_init();  // harmless when done; needed when called from a static initialiser
  // Both features are required, since the variant uses instructions from each.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? Isa::kAvx2Fma : Isa::kSse2;
#else
  return Isa::kPlain;
#endif
}

int runnable_isas(Isa* out) {
  int n = 0;
  out[n++] = Isa::kPlain;
#if defined(__aarch64__)
  out[n++] = Isa::kNeon;
#elif defined(__x86_64__)
  out[n++] = Isa::kSse2;
  // Reusing best_isa keeps this list consistent with the automatic choice.
  if (best_isa() == Isa::kAvx2Fma) out[n++] = Isa::kAvx2Fma;
#endif
  return n;
}

}  // namespace qv

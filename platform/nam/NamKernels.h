// The vector kernels the models run on: the portable set (SSE2 on x86-64, NEON with fused multiply-add on the
// unit) and, on x86-64 processors that have them, AVX2 with fused multiply-add, chosen when the program starts so
// that one host binary runs on any x86-64 and fast where it can. A model takes the set in force when it is built.
#pragma once

namespace qvnam {

enum class Kernels { Portable, Avx2Fma };

// The set models built from now on use: the fastest this processor supports unless a test or benchmark chose.
Kernels active_kernels();
bool kernels_supported(Kernels k);
// Tests and benchmarks: models built from now on use `k` (the portable set where `k` is not supported). Not for
// use while another thread builds a model.
void use_kernels(Kernels k);
// "sse2", "neon", "avx2+fma" (or "plain" on a processor with neither vector unit).
const char* kernels_name(Kernels k);

}  // namespace qvnam

// The AVX2 + FMA kernel set: this file alone is compiled with those instructions enabled (see CMakeLists.txt),
// and its code runs only where the processor reports them (NamKernels.cpp).
#include "KernelSets.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "KernelBodies.h"

namespace qvnam {
namespace {

using V8 = float __attribute__((vector_size(32)));
using I8 = int __attribute__((vector_size(32)));

struct Avx2Ops {
  using V = V8;
  static constexpr int kWidth = 8;
  // A block row is two vectors: four rows keep 8 accumulators, 2 inputs and a weight in the 16 registers.
  static constexpr int kRowsPerPass = 4;
  static V load(const float* p) { return reinterpret_cast<V>(_mm256_loadu_ps(p)); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, reinterpret_cast<__m256>(v)); }
  static V splat(float x) { return reinterpret_cast<V>(_mm256_set1_ps(x)); }
  static V madd(V acc, V a, V b) {
    return reinterpret_cast<V>(
        _mm256_fmadd_ps(reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(b), reinterpret_cast<__m256>(acc)));
  }
  // The portable set's tanh, operation for operation (no fused steps), so both sets give the same activations.
  static V tanh(V x) {
    const V ax = reinterpret_cast<V>(reinterpret_cast<I8>(x) & 0x7fffffff);
    const V x2 = x * x;
    const V num =
        x * (2.45550750702956f + 2.45550750702956f * ax + (0.893229853513558f + 0.821226666969744f * ax) * x2);
    const V den = 2.44506634652299f + (2.44506634652299f + x2) * (ax + 0.814642734961073f * x2);
    const V r = reinterpret_cast<V>(_mm256_rcp_ps(reinterpret_cast<__m256>(den)));
    return num * (r * (2.0f - den * r));
  }
};

}  // namespace

BlockKernel avx2_block_kernel(int ins, int kernel, bool tanhSkip) {
  return pick_block_body<Avx2Ops, BlockKernel>(ins, kernel, tanhSkip);
}

LstmRun avx2_lstm_run() {
  return &lstm_run_body<Avx2Ops>;
}

}  // namespace qvnam
#endif

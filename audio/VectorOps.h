// Lane types and the few operations the hot kernels need that the compiler's vector extension does not give
// (fused multiply-add: fma = a b + c, fnma = c - a b; table gather, lane tests), per instruction set. A kernel is
// written once as a template over one of these and instantiated once per variant (see audio/VectorUnits.h).
//
// Only kernel sources include this header. Everything in it has internal linkage on purpose: the *_avx2.cpp files
// are built with other instruction-set flags, and a shared out-of-line copy of a helper could otherwise be the AVX2
// one that the linker keeps for everybody.
#pragma once

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif
#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

// One lane: the plain C++ form, a * b + c unfused, exactly as a scalar loop writes it.
struct PlainLanes {
  static constexpr int kWidth = 1;
  using V = float;
  using I = int;
  static V splat(float s) { return s; }
  static V load(const float* p) { return *p; }
  static void store(float* p, V v) { *p = v; }
  static V fma(V a, V b, V c) { return a * b + c; }
  static V fnma(V a, V b, V c) { return c - a * b; }
  static V abs(V v) { return std::fabs(v); }
  static I gt(V a, V b) { return a > b ? -1 : 0; }
  static I lt(V a, V b) { return a < b ? -1 : 0; }
  static I ge(V a, V b) { return a >= b ? -1 : 0; }
  static V select(I m, V a, V b) { return m != 0 ? a : b; }
  static bool any(I m) { return m != 0; }
  static I trunc(V v) { return static_cast<int>(v); }
  static V to_float(I i) { return static_cast<float>(i); }
  // float(int(v)) for |v| < 2^31.
  static V trunc_float(V v) { return static_cast<float>(static_cast<int>(v)); }
  static I min_i(I a, int b) { return a < b ? a : b; }
  static float sum(V v) { return v; }
  static V gather(const float* table, I i) { return table[i]; }
  // pairs[2 i] and pairs[2 i + 1].
  static void gather_pair(const float* pairs, I i, V& first, V& second) {
    first = pairs[2 * i];
    second = pairs[2 * i + 1];
  }
};

typedef float F4 __attribute__((vector_size(16)));
typedef int I4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
typedef int I8 __attribute__((vector_size(32)));

// Shared by the vector forms: the compiler's vector extension gives the arithmetic and comparisons.
template <class VF, class VI, int W>
struct VectorLanes {
  static constexpr int kWidth = W;
  using V = VF;
  using I = VI;
  static V splat(float s) { return V{} + s; }
  static V load(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(float* p, V v) { std::memcpy(p, &v, sizeof v); }
  static V abs(V v) { return reinterpret_cast<V>(reinterpret_cast<I>(v) & 0x7fffffff); }
  static I gt(V a, V b) { return a > b; }
  static I lt(V a, V b) { return a < b; }
  static I ge(V a, V b) { return a >= b; }
  static V select(I m, V a, V b) { return m != 0 ? a : b; }
  static bool any(I m) {
    int r = 0;
    for (int k = 0; k < W; k++) r |= m[k];
    return r != 0;
  }
  static I trunc(V v) { return __builtin_convertvector(v, I); }
  static V to_float(I i) { return __builtin_convertvector(i, V); }
  static V trunc_float(V v) { return to_float(trunc(v)); }
  static I min_i(I a, int b) { return a < b ? a : I{} + b; }
  static float sum(V v) {
    float s = 0.0f;
    for (int k = 0; k < W; k++) s += v[k];
    return s;
  }
  static V gather(const float* table, I i) {
    V v;
    for (int k = 0; k < W; k++) v[k] = table[i[k]];
    return v;
  }
  static void gather_pair(const float* pairs, I i, V& first, V& second) {
    for (int k = 0; k < W; k++) {
      first[k] = pairs[2 * i[k]];
      second[k] = pairs[2 * i[k] + 1];
    }
  }
};

#if defined(__SSE2__)
// Every x86-64 processor: four lanes, no fused multiply-add.
struct Sse2Lanes : VectorLanes<F4, I4, 4> {
  static V fma(V a, V b, V c) { return a * b + c; }
  static V fnma(V a, V b, V c) { return c - a * b; }
  static bool any(I m) { return _mm_movemask_ps(reinterpret_cast<__m128>(m)) != 0; }
};
#endif

#if defined(__AVX2__) && defined(__FMA__)
// Eight lanes with fused multiply-add; only in the *_avx2.cpp files.
struct Avx2Lanes : VectorLanes<F8, I8, 8> {
  static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V fnma(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
  static bool any(I m) { return _mm256_movemask_ps(reinterpret_cast<__m256>(m)) != 0; }
  static V trunc_float(V v) { return _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
  static V gather(const float* table, I i) { return _mm256_i32gather_ps(table, reinterpret_cast<__m256i>(i), 4); }
  // Pairs as one 64-bit load each, by scalar loads: cheaper than the gather instruction on the processors at hand.
  static void gather_pair(const float* pairs, I i, V& first, V& second) {
    alignas(32) int k[8];
    std::memcpy(k, &i, sizeof k);
    const double* p = reinterpret_cast<const double*>(pairs);
    const __m128d q0 = _mm_loadh_pd(_mm_load_sd(p + k[0]), p + k[1]);
    const __m128d q1 = _mm_loadh_pd(_mm_load_sd(p + k[2]), p + k[3]);
    const __m128d q2 = _mm_loadh_pd(_mm_load_sd(p + k[4]), p + k[5]);
    const __m128d q3 = _mm_loadh_pd(_mm_load_sd(p + k[6]), p + k[7]);
    const __m256 a = _mm256_castpd_ps(_mm256_set_m128d(q1, q0));
    const __m256 b = _mm256_castpd_ps(_mm256_set_m128d(q3, q2));
    // a = f0 s0 f1 s1 | f2 s2 f3 s3, b = f4 s4 f5 s5 | f6 s6 f7 s7.
    const __m256 f = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));  // f0 f1 f4 f5 | f2 f3 f6 f7
    const __m256 s = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    first = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(f), _MM_SHUFFLE(3, 1, 2, 0)));
    second = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(s), _MM_SHUFFLE(3, 1, 2, 0)));
  }
};
#endif

#if defined(__aarch64__)
// The unit's Cortex-A72: four lanes with fused multiply-add.
struct NeonLanes : VectorLanes<F4, I4, 4> {
  static V fma(V a, V b, V c) { return vfmaq_f32(c, a, b); }
  static V fnma(V a, V b, V c) { return vfmsq_f32(c, a, b); }
  static bool any(I m) { return vmaxvq_u32(vreinterpretq_u32_s32(m)) != 0; }
  static V trunc_float(V v) { return vrndq_f32(v); }
};
#endif

}  // namespace

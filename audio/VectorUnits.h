// The processors' vector units as the hot kernels use them, and the one fused multiply-add of the scalar code.
//
// A hot kernel comes in variants by instruction set: the plain C++ form (the reference every other variant is
// tested against), SSE2 (every x86-64 processor), AVX2 with FMA (x86-64 processors that have both, chosen at run
// time so that one host binary runs everywhere) and NEON with FMA (the unit's Cortex-A72). The AVX2 variants live
// in files named *_avx2.cpp, which the build compiles with -mavx2 -mfma on x86-64 and which are empty elsewhere;
// nothing else is built with those flags, so nothing else can reach an instruction the processor lacks.
//
// Threads: any. best_isa() answers from what the C runtime read from the processor at start-up.
#pragma once

#include <cmath>

namespace qv {

enum class Isa { kPlain, kSse2, kAvx2Fma, kNeon };

// "plain", "sse2", "avx2+fma", "neon": for benchmark labels and test names.
const char* isa_name(Isa isa);

// The fastest variant this processor runs: NEON on aarch64, AVX2+FMA on an x86-64 processor that has both,
// SSE2 on any other x86-64, plain elsewhere.
Isa best_isa();

// Every variant this processor runs, the plain form first; returns how many were written (at most 4).
int runnable_isas(Isa* out);

// a * b + c, fused where the processor has the instruction (the unit's Cortex-A72; x86-64 only when the file is
// built for FMA: elsewhere std::fma is a slow library routine). Static: its body depends on the file's
// instruction-set flags, so each file keeps its own copy rather than sharing one the linker might pick from an
// *_avx2.cpp file.
static inline float madd(float a, float b, float c) {
#if defined(__aarch64__) || defined(__FMA__)
  return std::fma(a, b, c);
#else
  return a * b + c;
#endif
}

}  // namespace qv

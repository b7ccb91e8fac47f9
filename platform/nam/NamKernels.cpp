// Which kernel set the models use.
#include "NamKernels.h"

#include <atomic>

#include "KernelSets.h"

namespace qvnam {

namespace {

Kernels fastest() {
#if defined(__x86_64__)
  // Needed before the feature queries when this runs ahead of the static constructors; repeating
  // it does no harm.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Kernels::Avx2Fma;
#endif
  return Kernels::Portable;
}

// Detection runs once, on the first call, so even another file's static initializer finds a valid
// choice.
std::atomic<Kernels>& chosen() {
  static std::atomic<Kernels> k{fastest()};
  return k;
}

}  // namespace

Kernels active_kernels() {
  return chosen().load(std::memory_order_relaxed);
}

bool kernels_supported(Kernels k) {
  // Asks the processor, not the current choice: Avx2Fma stays supported after
  // use_kernels(Portable).
  return k == Kernels::Portable || fastest() == Kernels::Avx2Fma;
}

void use_kernels(Kernels k) {
  // Relaxed order is enough because the value guards no other data.
  chosen().store(kernels_supported(k) ? k : Kernels::Portable, std::memory_order_relaxed);
}

const char* kernels_name(Kernels k) {
  if (k == Kernels::Avx2Fma) return "avx2+fma";
#if defined(__aarch64__)
  return "neon";
#elif defined(__x86_64__)
  return "sse2";
#else
  return "plain";
#endif
}

// The choice is read per call, so a pointer already handed out keeps its set after use_kernels.
BlockKernel block_kernel(int ins, int kernel, bool tanhSkip) {
#if defined(__x86_64__)
  if (active_kernels() == Kernels::Avx2Fma) return avx2_block_kernel(ins, kernel, tanhSkip);
#endif
  return portable_block_kernel(ins, kernel, tanhSkip);
}

LstmRun lstm_run() {
#if defined(__x86_64__)
  if (active_kernels() == Kernels::Avx2Fma) return avx2_lstm_run();
#endif
  return portable_lstm_run();
}

}  // namespace qvnam

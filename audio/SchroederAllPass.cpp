/*
 * Runs a Schroeder all-pass section block by block over a power-of-two ring. exec copies the
 * delayed states out, forms and stores the new states, then builds the output from both; compile
 * passes it gain and delay through relaxed atomics.
 */
#include "audio/SchroederAllPass.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

SchroederAllPass::SchroederAllPass(int size) : delay_(size), size_(size) {
  if (size < kMaxBlock || (size & (size - 1)) != 0) {
    throw std::invalid_argument("SchroederAllPass: size must be a power of two of at least 16");
  }
  line_ = qv::alloc_floats16(static_cast<std::size_t>(size));
  scratch_ = qv::alloc_floats16(kMaxBlock);
}

SchroederAllPass::~SchroederAllPass() {
  std::free(line_);
  std::free(scratch_);
}

void SchroederAllPass::compile(float gain, unsigned delay) {
  gain_.store(gain, std::memory_order_relaxed);
  delay_.store(static_cast<int>(delay), std::memory_order_relaxed);
}

void SchroederAllPass::resetStatus() {
  std::memset(line_, 0, sizeof(float) * static_cast<std::size_t>(size_));
  std::memset(scratch_, 0, sizeof(float) * kMaxBlock);
  writeIndex_ = 0;
}

void SchroederAllPass::exec(float* in, float* out, int n) {
  const float g = gain_.load(std::memory_order_relaxed);
  const unsigned d = static_cast<unsigned>(delay_.load(std::memory_order_relaxed));
  // The mask wraps the unsigned difference: with size 16, w = 0 and d = 5 give index 11.
  const unsigned mask = static_cast<unsigned>(size_) - 1u;
  const unsigned w = writeIndex_;
  float* __restrict scratch = scratch_;
  float* __restrict line = line_;
  // Reading the whole block first needs d of at least n.
  for (int i = 0; i < n; i++) scratch[i] = line[(w - d + static_cast<unsigned>(i)) & mask];
  for (int i = 0; i < n; i++) in[i] = in[i] + g * scratch[i];
  // With a fixed n dividing the size, w + n never passes the ring's end.
  std::memcpy(line + w, in, sizeof(float) * static_cast<std::size_t>(n));
  for (int i = 0; i < n; i++) out[i] = scratch[i] - g * in[i];
  writeIndex_ = (w + static_cast<unsigned>(n)) & mask;
}

/*
 * Hands out aligned heap memory, always in whole units of the alignment.
 */
#include "audio/AlignedNew.h"

#include <cstring>

namespace qv {

void* aligned_bytes(std::size_t alignment, std::size_t size) {
  // 20 bytes at alignment 16 give 35 / 16 * 16 = 32.
  std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  // Size 0 still gets one unit.
  if (rounded == 0) rounded = alignment;
  void* p = std::aligned_alloc(alignment, rounded);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

float* alloc_floats16(std::size_t count) {
  void* p = aligned_bytes(16, count * sizeof(float));
  std::memset(p, 0, (count * sizeof(float) + 15) / 16 * 16);
  return static_cast<float*>(p);
}

}  // namespace qv

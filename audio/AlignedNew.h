// Allocation helpers of the DSP classes: the class allocator and the 16-byte aligned sample buffers.
//
// Objects and buffers are made at start (on the thread that builds the edition) and never freed by the system;
// nothing here runs on the audio thread.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace qv {

// Alignment that a class allocator gives: at least the class's own alignment and at least 16 bytes, so that
// members that vector code reads stay aligned whatever the class holds.
template <class T>
inline constexpr std::size_t class_new_alignment = alignof(T) > 16 ? alignof(T) : 16;

// aligned_alloc with the size rounded up to the alignment; throws std::bad_alloc when memory is out.
void* aligned_bytes(std::size_t alignment, std::size_t size);

// count floats, 16-byte aligned and zeroed; throws std::bad_alloc when memory is out.
float* alloc_floats16(std::size_t count);

}  // namespace qv

// Class allocator of a DSP or effect class T; `newAlignment()` lets a test check it at compile time.
#define QV_CLASS_ALLOCATOR(T)                                   \
  static constexpr std::size_t newAlignment() {                 \
    return qv::class_new_alignment<T>;                          \
  }                                                             \
  static void* operator new(std::size_t size) {                 \
    return qv::aligned_bytes(qv::class_new_alignment<T>, size); \
  }                                                             \
  static void operator delete(void* p) noexcept {               \
    std::free(p);                                               \
  }

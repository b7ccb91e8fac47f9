// Reverses a mono stream into a continuous chain of overlapping backward grains joined by smoothstep crossfades.
//
// Threads: setTime on the compile thread; exec on the audio thread; resetStatus on the compile thread while the
// owner is out of the grid. Owner: the delay or reverb that embeds it; the system never frees it.
#pragma once

#include <atomic>

#include "audio/AlignedNew.h"

class AudioReverser {
 public:
  QV_CLASS_ALLOCATOR(AudioReverser)

  // bufferSize: a positive power of two (the owners pass constants); anything else stops the process.
  explicit AudioReverser(unsigned bufferSize);
  ~AudioReverser();
  AudioReverser(const AudioReverser&) = delete;
  AudioReverser& operator=(const AudioReverser&) = delete;

  // Compile thread: grain half-length, held within 1024 .. size/4 (a grain is read up to 2T behind its anchor).
  void setTime(unsigned samples);
  void resetStatus();
  // Audio thread: n samples from in to out (in may equal out).
  void exec(const float* in, float* out, int n);

  unsigned getTime() const { return half_.load(std::memory_order_relaxed); }

 private:
  float* buffer;
  unsigned size;
  unsigned mask;
  unsigned writeIndex = 0;
  std::atomic<unsigned> half_;
  int anchor;
  int counter = 0;
  int fadeStart = -1;
  int nextAnchor = 0;
  unsigned fadeLength = 1;
  float fadeStep = 1.0f;
};

// Gain that falls as the level of a control signal rises: 1 / (1 + envelope of |control| x sensitivity).
//
// Threads: the setters on the compile thread; exec on the audio thread; resetStatus on the compile thread while
// the owner is out of the grid. Owner: the delay or reverb that embeds it.
#pragma once

#include <atomic>

#include "audio/AlignedNew.h"

class Ducker {
 public:
  QV_CLASS_ALLOCATOR(Ducker)

  Ducker() = default;

  void setAttackTime(float ms);
  void setReleaseTime(float ms);
  void setSensitivityGain(float g) { sensitivity.store(g, std::memory_order_relaxed); }
  void resetStatus() { envelope = 0.0f; }
  // Audio thread: n gains from n control samples; control may equal gain.
  void exec(const float* control, float* gain, int n);

  float getEnvelope() const { return envelope; }

 private:
  std::atomic<float> sensitivity{0.0f};
  float envelope = 0.0f;
  std::atomic<float> attack{0.99f};
  std::atomic<float> release{0.999f};
};

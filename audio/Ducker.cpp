/*
 * Follows the scaled magnitude of the control signal with a one-pole envelope, using one
 * coefficient while it rises and another while it falls.
 */
#include "audio/Ducker.h"

#include <cmath>

void Ducker::setAttackTime(float ms) {
  // At 0 ms the exponent is minus infinity and the coefficient 0, so the envelope jumps straight
  // to its target.
  attack.store(std::exp(-0.04577551f / ms), std::memory_order_relaxed);
}

void Ducker::setReleaseTime(float ms) {
  release.store(std::exp(-0.04577551f / ms), std::memory_order_relaxed);
}

void Ducker::exec(const float* control, float* gain, int n) {
  const float s = sensitivity.load(std::memory_order_relaxed);
  const float a = attack.load(std::memory_order_relaxed);
  const float r = release.load(std::memory_order_relaxed);
  const float a1 = 1.0f - a;
  const float r1 = 1.0f - r;
  float env = envelope;
  for (int i = 0; i < n; i++) {
    const float x = std::fabs(control[i]) * s;
    env = env < x ? a * env + a1 * x : r * env + r1 * x;
    gain[i] = 1.0f / (1.0f + env);
  }
  envelope = env;
}

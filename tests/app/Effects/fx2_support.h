// Helpers of the delay, modulation, pitch and compressor tests: signal measures that do not depend on the code
// under test, and the flush-to-zero mode the audio thread runs with.
#pragma once

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/AudioBlock.h"
#include "audio/RealTime.h"
#include "zuro/Node.h"
#include "zuro/driver/AudioCycle.h"

namespace fx2test {

// Objects a test makes (trees, effects, tempo) stay reachable until the process ends, as on the unit, where
// nothing built at start is freed.
template <class T>
T* keep(T* object) {
  static auto* kept = new std::vector<const void*>;  // never destroyed: still reachable when leaks are checked
  kept->push_back(object);
  return object;
}

// The node at a path below a block folder ("trfolder\\rate\\lock"), cast to its class; null when absent.
template <class N>
N* child(Node* folder, const std::string& relative) {
  return static_cast<N*>(folder->pathToNode(folder->getPath() + "\\" + relative));
}

// Mean frequency from the upward zero crossings of x[from..], crossing instants interpolated linearly.
inline double crossing_frequency(const std::vector<float>& x, size_t from) {
  double first = -1, last = -1;
  int count = 0;
  for (size_t i = from + 1; i < x.size(); i++) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      const double t = static_cast<double>(i - 1) + x[i - 1] / static_cast<double>(x[i - 1] - x[i]);
      if (first < 0) {
        first = t;
      } else {
        count++;
        last = t;
      }
    }
  }
  if (count == 0) return 0.0;
  return 48000.0 * count / (last - first);
}

inline bool is_bad(float v) {
  return !std::isfinite(v) || (v != 0.0f && std::fabs(v) < 1.17549435e-38f);
}

// Runs one cycle through a block's processing function as the engine does.
inline void run_cycle(AudioBlock* b, AudioCycle& c) {
  b->exec(b, c.samples);
}

// Feeds `cycles` cycles of a constant (or silence) and reports whether any output sample was NaN, infinite or
// denormal.
inline bool feed_constant_has_bad(AudioBlock* b, float value, int cycles) {
  bool bad = false;
  for (int k = 0; k < cycles; k++) {
    AudioCycle c;
    for (int ch = 0; ch < 2; ch++)
      for (int j = 0; j < 16; j++) c.samples[ch][j] = value;
    run_cycle(b, c);
    for (int ch = 0; ch < 2; ch++)
      for (int j = 0; j < 16; j++) bad = bad || is_bad(c.samples[ch][j]);
  }
  return bad;
}

// Full-scale noise-like input (a deterministic pseudo-random sequence).
inline float full_scale(unsigned& seed) {
  seed = seed * 1664525u + 1013904223u;
  return (seed & 0x10000u) ? 1.0f : -1.0f;
}

// Feeds `cycles` cycles of noise at `amplitude` times full scale and reports whether any output sample was NaN or
// infinite.
inline bool feed_noise_has_non_finite(AudioBlock* b, float amplitude, int cycles, unsigned& seed) {
  bool bad = false;
  for (int k = 0; k < cycles; k++) {
    AudioCycle c;
    for (int ch = 0; ch < 2; ch++)
      for (int j = 0; j < 16; j++) c.samples[ch][j] = amplitude * full_scale(seed);
    run_cycle(b, c);
    for (int ch = 0; ch < 2; ch++)
      for (int j = 0; j < 16; j++) bad = bad || !std::isfinite(c.samples[ch][j]);
  }
  return bad;
}

// The audio thread runs with flush-to-zero and denormals-are-zero; a test that plays its role does too, and puts
// the previous mode back.
class FlushToZero {
 public:
  FlushToZero() {
#if defined(__x86_64__) || defined(__i386__)
    saved_ = _mm_getcsr();
#endif
    set_flush_denormals_to_zero();
  }
  ~FlushToZero() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(saved_);
#endif
  }

 private:
  unsigned saved_ = 0;
};

}  // namespace fx2test

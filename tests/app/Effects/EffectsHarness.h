// Shared set-up of the effect tests: a fresh engine state and tree per test, block folders, cycles, and helpers
// that run an effect cycle by cycle on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/AudioBlock.h"
#include "audio/AudioProcessor.h"
#include "tests/support/TestSupport.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"
#include "zuro/TreeAnchors.h"
#include "zuro/driver/AudioCycle.h"

namespace fxtest {

class EffectTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    Storage::resetForTest();
    AudioProcessor::resetForTest();
    root = new NodeItem(nullptr, "root", "Root", "", "folder");
    app = new NodeItem(root, "app", "App", "", "folder");
    sys = new NodeItem(root, "sys", "System", "", "folder");
    tree_anchors::publish(root, app, sys);
  }
  void TearDown() override {
    AudioProcessor::resetForTest();
    Storage::resetForTest();
    // Nodes and effects live until the process ends, as on the unit.
  }

  // The folder the edition makes for an effect.
  NodeBlock* block(const char* id) { return new NodeBlock(app, id, id, 0x808080, "", "fx", 0); }

  NodeItem* root = nullptr;
  NodeItem* app = nullptr;
  NodeItem* sys = nullptr;
};

// Effects live until the process ends, as on the unit, where the edition holds them: tests hand theirs here so
// that they stay reachable (and not reported as leaks).
template <class T>
T* keep(T* object) {
  static auto* held = new std::vector<void*>();
  held->push_back(object);
  return object;
}

inline AudioCycle constant_cycle(float left, float right) {
  AudioCycle c;
  for (int j = 0; j < 16; j++) {
    c.samples[0][j] = left;
    c.samples[1][j] = right;
  }
  return c;
}

// Runs `exec` of a block over a whole stereo signal (lengths a multiple of 16), in place.
inline void run_signal(AudioBlock* b, std::vector<float>& left, std::vector<float>& right) {
  for (size_t i = 0; i + 16 <= left.size(); i += 16) {
    AudioCycle c;
    std::memcpy(c.samples[0], &left[i], sizeof c.samples[0]);
    std::memcpy(c.samples[1], &right[i], sizeof c.samples[1]);
    b->exec(b, c.samples);
    std::memcpy(&left[i], c.samples[0], sizeof c.samples[0]);
    std::memcpy(&right[i], c.samples[1], sizeof c.samples[1]);
  }
}

inline std::vector<float> sine(float freq, float amplitude, int n, float phase = 0.0f) {
  std::vector<float> s(n);
  for (int i = 0; i < n; i++) s[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * freq * i / 48000.0 + phase));
  return s;
}

// Amplitude of the frequency component `freq` in x[from..] by correlation over whole periods near the end.
inline double tone_amplitude(const std::vector<float>& x, float freq, int from) {
  double re = 0, im = 0;
  int n = static_cast<int>(x.size()) - from;
  for (int i = 0; i < n; i++) {
    double w = 2.0 * M_PI * freq * (from + i) / 48000.0;
    re += x[from + i] * std::cos(w);
    im += x[from + i] * std::sin(w);
  }
  return 2.0 * std::sqrt(re * re + im * im) / n;
}

inline double to_db(double g) {
  return 20.0 * std::log10(g);
}

}  // namespace fxtest

// The expression-pedal block: a volume control with boost and a wah ("Cry", a resonant band-pass, or
// "Vintage", a resonant low-pass), both in one biquad per channel. The pedal position is slew-limited, the wah
// can be bypassed near the heel or toe, and new coefficients reach the output only through a 50 ms crossfade
// between two filter sets: compile() writes only the set whose weight is zero, exec moves the fade.
//
// Threads: constructed at start-up; compile() and resetStatus() on "compileLoop"; exec on "audioLoop". The fade
// position and direction are relaxed atomics shared by the two; the smoothed position and the compile time are
// the compile thread's.
// Ownership: built once by the edition, never deleted; the nodes belong to the tree.
#pragma once

#include <atomic>
#include <cstdint>

#include "app/Effects/EffectBlock.h"

class NodeEnum;
class NodeFloat;
class NodeItem;
class NodeOnOff;
class QuadBiquad;

class Expr : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(Expr)

  explicit Expr(NodeItem* parent);
  bool compile() override;
  void resetStatus() override;
  static bool exec(Expr* self, CycleBuffer cycle);

  NodeOnOff* getWahOnOff() const { return wahOnOff; }
  NodeOnOff* getVolOnOff() const { return volOnOff; }
  float getFadePosition() const { return fade.load(std::memory_order_relaxed); }
  float getSmoothedPosition() const { return smoothed; }
  // Compile thread (tests): the coefficient record of a filter (0 left A, 1 left B, 2 right A, 3 right B).
  const float* filterCoefficients(int i) const;

  // Tests: the clock compile() reads (microseconds); null restores esp_timer_get_time.
  static void setClockForTest(int64_t (*clock)());

 private:
  std::atomic<float> fade{0.0f};      // weight of set B
  std::atomic<int32_t> direction{0};  // 1 towards B
  float smoothed = 0.0f;
  float* scratchL;
  float* scratchR;
  QuadBiquad* filters[4];  // left A, left B, right A, right B
  int64_t lastCompile = 0;
  NodeOnOff* wahOnOff;
  NodeOnOff* volOnOff;
  NodeEnum* mode;
  NodeEnum* offVal;
  NodeFloat* pos;
  NodeFloat* vol;
  NodeFloat* boost;
  NodeFloat* intensity;
  NodeFloat* loSweep;
  NodeFloat* hiSweep;
};

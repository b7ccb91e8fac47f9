// The graphic equaliser block: a low cut and a high cut of selectable slope, then eight octave bands (an embedded
// BandEqN that this block compiles and runs). It has no external on/off: `active` follows its switch alone.
//
// Threads: constructed at start-up; compile() and resetStatus() on "compileLoop"; exec on "audioLoop".
// Ownership: built once by the edition, never deleted; owns its sections and band equaliser.
#pragma once

#include "app/Effects/BandEqN.h"
#include "app/Effects/EffectBlock.h"

class NodeEnum;
class NodeFloat;
class QuadBiquad;

class Equalizer : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(Equalizer)

  explicit Equalizer(NodeItem* parent);
  bool compile() override;
  void resetStatus() override;
  static bool exec(Equalizer* self, CycleBuffer cycle);
  BandEqN* getBands() const { return bandEq; }

 private:
  // Section indices: right low cut 1, 2, left low cut 1, 2, right high cut 1, 2, left high cut 1, 2.
  enum { kRightLo1, kRightLo2, kLeftLo1, kLeftLo2, kRightHi1, kRightHi2, kLeftHi1, kLeftHi2, kSections };

  void designCut(bool low, NodeEnum* slope, float f);

  QuadBiquad* cuts[kSections];
  NodeFloat* loCut;
  NodeEnum* loSlope;
  NodeFloat* hiCut;
  NodeEnum* hiSlope;
  BandEqN* bandEq;
};

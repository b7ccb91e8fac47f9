// The pitch block "Pitch Time": the stereo input summed to mono, shifted by one time-domain pitch shifter and mixed,
// panned, with the dry input. The shift is a fixed transposition or a blend between a heel and a toe setting
// driven by the linkable control "fctrl".
//
// Threads: built at start; compile() and resetStatus() on "compileLoop"; exec on "audioLoop", reading only the
// compiled gains. Owner: the PRO edition; never freed. The shifter's delay buffer is allocated here and lent to it.
#pragma once

#include "app/Effects/EffectBlock.h"
#include "audio/AlignedNew.h"
#include "audio/PublishedRecord.h"

class GlitchShift;
class NodeEnum;
class NodeFloat;
class NodeItem;

class PitchShifter : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(PitchShifter)
  static constexpr unsigned kBuffer = 4096;

  explicit PitchShifter(NodeItem* parent);

  bool compile() override;
  void resetStatus() override;
  static bool exec(PitchShifter* self, CycleBuffer cycle);

  // Compile thread, tests: the shift handed to the engine at the last compile pass, and the engine.
  float getShift() const { return shift; }
  GlitchShift* getEngine() const { return engine; }

 private:
  struct Gains {
    float dry = 0.0f;
    float wet = 1.0f;
    float left = 0.70710677f;
    float right = 0.70710677f;
  };

  NodeEnum* alg;
  NodeFloat* dmix;
  NodeFloat* wmix;
  NodeFloat* pan;
  NodeEnum* mode;
  NodeFloat* tPitch;
  NodeFloat* fheel;
  NodeFloat* ftoe;
  NodeFloat* fctrl;
  NodeFloat* dtn;
  float* buffer;
  qv::PublishedRecord<Gains> gains;
  GlitchShift* engine;
  float shift = 0.0f;
  alignas(16) float mono[kCycleFrames];
  alignas(16) float shifted[kCycleFrames];
};

// The detune chorus block "Detune Chorus": each channel pitch-shifted by a few cents with its own shifter, the
// two shifted channels optionally drawn towards the centre, mixed with the dry signal. The shifters run on every
// cycle, so switching on has no start-up gap.
//
// Threads: built at start; compile() and resetStatus() on "compileLoop"; exec on "audioLoop".
// Owner: the PRO edition; never freed.
#pragma once

#include "app/Effects/EffectBlock.h"
#include "audio/DryWetLevel.h"
#include "audio/GlitchShift.h"
#include "audio/PublishedRecord.h"

class NodeFloat;
class NodeItem;

class DetuneChorus : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(DetuneChorus)

  static constexpr unsigned kShiftBuffer = 4096;

  explicit DetuneChorus(NodeItem* parent);
  bool compile() override;
  void resetStatus() override;
  static bool exec(DetuneChorus* self, CycleBuffer cycle);

  struct Compiled {
    float matrix[4];  // left from shifted left, left from shifted right, right from shifted left, right from right
  };
  const Compiled& compiled() const { return record.edit(); }
  GlitchShift* shifter(int channel) const { return channel == 0 ? shiftL : shiftR; }

 private:
  NodeFloat* detuneL;
  NodeFloat* detuneR;
  NodeFloat* mix;
  NodeFloat* level;
  NodeFloat* centre;
  GlitchShift* shiftL;
  GlitchShift* shiftR;
  alignas(16) float shiftedL[kCycleFrames];
  alignas(16) float shiftedR[kCycleFrames];
  alignas(16) float wet[2][kCycleFrames];
  qv::PublishedRecord<Compiled> record;
  DryWetLevel* dryWetLevel;
};

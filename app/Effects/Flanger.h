// The bucket-brigade flanger block "Flanger": a triangle LFO sweeps two 2048-sample lines between 1.024 and
// 12.8 ms on an exponential table, with fixed input, pre, post and output sections, a resonance section in the
// feedback path, a soft knee on the loop sum and a cubic soft clip on the line input. The lines run while it is
// off; the saved input is then copied back over the cycle.
//
// Threads: built at start; compile() and resetStatus() on "compileLoop"; exec on "audioLoop".
// Owner: the PRO edition; never freed.
#pragma once

#include "app/Effects/EffectBlock.h"
#include "audio/PublishedRecord.h"
#include "audio/QuadBiquad.h"

class NodeFloat;
class NodeItem;

class Flanger : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(Flanger)

  static constexpr int kLine = 2048;

  explicit Flanger(NodeItem* parent);
  bool compile() override;
  void resetStatus() override;
  static bool exec(Flanger* self, CycleBuffer cycle);

  struct Compiled {
    float increment;
    float sweepBase;
    float sweepDepth;
  };
  const Compiled& compiled() const { return record.edit(); }
  const float* line(int channel) const { return lines[channel]; }
  const float* delayTable() const { return table; }

 private:
  NodeFloat* manual;
  NodeFloat* depth;
  NodeFloat* rate;
  NodeFloat* resonance;
  qv::PublishedRecord<Compiled> record;
  float phase = 0.0f;  // audio thread
  int writeIndex = 0;  // audio thread
  float* lines[2];
  float* table;
  alignas(16) float dryCopy[2][kCycleFrames];
  alignas(16) float inputCopy[2][kCycleFrames];
  alignas(16) float delayOut[2][kCycleFrames];
  alignas(16) float resonanceOut[2][kCycleFrames];
  // Per channel (left, right): input 1, input 2, pre 1, pre 2, post 1, post 2, post 3, output, resonance.
  QuadBiquad input1[2];
  QuadBiquad input2[2];
  QuadBiquad pre1[2];
  QuadBiquad pre2[2];
  QuadBiquad post1[2];
  QuadBiquad post2[2];
  QuadBiquad post3[2];
  QuadBiquad output[2];
  QuadBiquad resonanceSection[2];
};

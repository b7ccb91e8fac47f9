// The stereo compressor block: "Dyn", a feedback compressor with a fixed voicing filter, sensitivity and a
// treble tone, or "Studio", the threshold, ratio and knee compressor (QuadComp); shared attack, release and
// makeup; a status node showing the current gain.
//
// Threads: constructed at start-up; compile() and resetStatus() on "compileLoop"; exec on "audioLoop". Compiled
// scalars are relaxed atomics, filter designs and the studio curve are published whole. The Dyn envelope and gain
// belong to the audio thread.
// Ownership: built once by the edition, never deleted; the nodes belong to the tree.
#pragma once

#include <atomic>

#include "app/Effects/EffectBlock.h"
#include "audio/QuadComp.h"

class NodeEnum;
class NodeFloat;
class NodePreset;
class QuadBiquad;

class Compressor : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(Compressor)

  // preset may be null; when given, the status node is kept out of its texts.
  Compressor(NodeItem* parent, NodePreset* preset);
  bool compile() override;
  void resetStatus() override;
  static bool exec(Compressor* self, CycleBuffer cycle);

  // The Dyn gain of the last frame (1 = no reduction); any thread.
  float getDynGain() const { return dynGainShown.load(std::memory_order_relaxed); }

 private:
  QuadComp comp;
  QuadBiquad* voicing[2];
  QuadBiquad* tone[2];
  NodeFloat* sensitivity;
  NodeFloat* threshold;
  NodeFloat* ratio;
  NodeFloat* makeup;
  NodeFloat* attack;
  NodeFloat* release;
  NodeFloat* tn;
  NodeFloat* knee;
  NodeEnum* md;
  NodeFloat* stat;

  std::atomic<int> mode{0};
  std::atomic<float> sens1000{0.0f};
  std::atomic<float> attackA{0.0f};
  std::atomic<float> releaseR{0.0f};
  std::atomic<float> makeupGain{1.0f};
  std::atomic<float> dynGainShown{1.0f};
  // Audio thread.
  float envelope = 0.0f;
  float gain = 1.0f;
};

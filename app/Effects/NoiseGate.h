// The gate block "NoiseGate": a per-sample gain that opens when a trigger rises above the threshold and closes when
// it falls below the threshold minus the hysteresis, with attack and release times. The trigger is the block's own
// left, right or louder channel, an external array, or a choice between the block's input and another cycle (the
// input block's copy of the unit's input).
//
// The gate never returns early: while disabled both levels are 0, so a non-zero trigger raises the gain towards 1
// and nothing lowers it, and the gated rows keep following the recompile fade volume.
//
// Threads: built at start; compile() and resetStatus() on "compileLoop"; exec on "audioLoop", reading the compiled
// record and, for the selectable source, the trigger cycle that the input block wrote earlier in the same cycle.
// Owner: the edition; never freed. The trigger cycle and the external array belong to their writers.
#pragma once

#include "audio/AlignedNew.h"
#include "audio/AudioBlock.h"
#include "audio/PublishedRecord.h"

class NodeEnum;
class NodeFloat;
class NodeItem;
class NodeOnOff;

class NoiseGate : public AudioBlock {
 public:
  QV_CLASS_ALLOCATOR(NoiseGate)

  enum Detector { kLeft = 0, kRight = 1, kExternal = 2, kLouder = 3, kSelectable = 5 };

  NoiseGate(NodeItem* parent, int mask, int triggerType, float* external, CycleBuffer triggerCycle, bool store,
            bool withEnable);
  NoiseGate(NodeItem* parent, int mask, int triggerType, float* external, bool store)
      : NoiseGate(parent, mask, triggerType, external, nullptr, store, true) {}
  NoiseGate(NodeItem* parent, int mask, int triggerType, bool store)
      : NoiseGate(parent, mask, triggerType, nullptr, nullptr, store, true) {}
  NoiseGate(NodeItem* parent, int mask, bool store) : NoiseGate(parent, mask, 1, nullptr, nullptr, store, true) {}
  NoiseGate(NodeItem* parent, int mask, int triggerType, float* external, bool store, bool withEnable)
      : NoiseGate(parent, mask, triggerType, external, nullptr, store, withEnable) {}
  NoiseGate(NodeItem* parent, int mask, int triggerType, float (&cycle)[AudioCycle::kChannels][kCycleFrames], bool store, bool withEnable)
      : NoiseGate(parent, mask, triggerType, nullptr, cycle, store, withEnable) {}
  NoiseGate(NodeItem* parent, int mask, int triggerType, float (&cycle)[AudioCycle::kChannels][kCycleFrames], bool store)
      : NoiseGate(parent, mask, triggerType, nullptr, cycle, store, true) {}

  bool compile() override;
  void resetStatus() override;
  static bool exec(NoiseGate* self, CycleBuffer cycle);

  NodeOnOff* getOnOff() const { return onOff; }
  bool isEnabled() const;
  bool triggerStatus() const { return gain > 0.01f; }
  void toggle();
  void setExtOnOff(bool on) { extOnOff = on; }

  // Tests: the detector chosen at construction and the audio thread's gain and envelope.
  int getDetector() const { return detector; }
  float getGain() const { return gain; }
  float getOpenLevel() const { return compiled.edit().openLevel; }
  float getCloseLevel() const { return compiled.edit().closeLevel; }

 private:
  struct Compiled {
    float attack = 1.0f;
    float release = 1.0f;
    float openLevel = 0.0f;
    float closeLevel = 0.0f;
    int sourceIndex = 0;
  };

  float envelope = 0.0f;
  float gain = 0.0f;
  int mask;
  int detector = kLeft;
  bool extOnOff = true;
  CycleBuffer triggerCycle;
  float* external;
  float* detectorBuffer;
  qv::PublishedRecord<Compiled> compiled;
  NodeFloat* threshold;
  NodeFloat* attack;
  NodeFloat* release;
  NodeFloat* hysteresis;
  NodeEnum* source;
  NodeOnOff* onOff = nullptr;
};

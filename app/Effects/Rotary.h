// The rotating-speaker block "Rotary": the input split at 800 Hz (fourth-order crossover) into a treble band
// played through a rotating horn (a Doppler delay and an amplitude modulation per output channel, from two virtual
// microphones at an adjustable angle) and a bass band played through a rotating drum (an amplitude modulation
// common to both channels). Each rotor follows its target speed with its own speed-up and slow-down rates; the
// horn can follow the global tempo. The rotors keep turning while the block is off; the input then passes
// unchanged.
//
// Threads: built at start; compile() and resetStatus() on "compileLoop"; exec on "audioLoop", which alone moves
// the rotors. Owner: the PRO edition; never freed.
#pragma once

#include "app/Effects/EffectBlock.h"
#include "audio/AlignedNew.h"
#include "audio/PublishedRecord.h"
#include "audio/QuadBiquad.h"

class DryWetLevel;
class NodeEnum;
class NodeFloat;
class NodeItem;
class Tempo;

class Rotary : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(Rotary)
  static constexpr int kBuffer = 512;
  static constexpr int kTable = 2048;

  // tempo may be null (no "lock" node then).
  Rotary(NodeItem* parent, Tempo* tempo);

  bool compile() override;
  void resetStatus() override;
  static bool exec(Rotary* self, CycleBuffer cycle);

  // The buffer value d samples (fractional) before the write index w, by Catmull-Rom interpolation.
  static float readDelay(const float* buffer, unsigned w, float d);
  static float wrapPhase(float p);
  static float tableAt(const float* table, float phase);
  static float smoothingCoeff(float seconds);

  // Tests: targets of the compile thread, rotor state of the audio thread.
  float getHornTarget() const { return compiled.edit().hornTarget; }
  float getDrumTarget() const { return compiled.edit().drumTarget; }
  float getHornRate() const { return hornRate; }
  float getDrumRate() const { return drumRate; }
  float getDrumPhase() const { return drumPhase; }

 private:
  struct Compiled {
    float hornTarget;
    float drumTarget;
    float hornUp, hornDown, drumUp, drumDown, drumBrake, drumPark;
    float doppler;
    float micOffset;
    float hornBase, hornDepth, drumBase, drumDepth;
    float drumGain, hornGain;
  };

  float sinAt(float p) const;

  Tempo* tempo;
  NodeItem* speedFolder;
  NodeFloat* rawdata;
  NodeEnum* sbdv;
  NodeEnum* lock = nullptr;
  NodeFloat* ratio;
  NodeFloat* stereo;
  NodeFloat* balance;
  NodeFloat* distance;
  NodeFloat* mix;
  NodeFloat* level;
  DryWetLevel* dryWet;
  qv::PublishedRecord<Compiled> compiled;

  float hornRate = 0.0f;
  float drumRate = 0.0f;
  float hornPhase = 0.0f;
  float drumPhase = 0.0f;
  unsigned writeIndex = 0;
  float* hornBuffer;
  float* drumBuffer;
  float* sine;
  alignas(16) float mono[kCycleFrames];
  alignas(16) float low[kCycleFrames];
  alignas(16) float high[kCycleFrames];
  alignas(16) float dry[2][kCycleFrames];
  alignas(16) float wet[2][kCycleFrames];
  QuadBiquad lowPass1, lowPass2, highPass1, highPass2;
};

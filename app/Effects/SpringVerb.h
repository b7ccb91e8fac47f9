// The spring-tank reverb block "SpringVerb": the mono input through an eight-channel diffuser of four delay stages
// (the first three each followed by an 8-point Hadamard mix) into an eight-line feedback delay network whose line
// lengths follow the primes 1 to 17, a first-order low-pass in every line and a first-order 150 Hz high-pass on
// the sum. No edition builds it (the eight-line reverb's SPRING mode carries the same voicing). The network keeps
// running while the block is off.
//
// Threads: built at start; compile() and resetStatus() on "compileLoop"; exec on "audioLoop". The delay memory
// lives inside the object (about 1 MB). Owner: whoever builds it; never freed.
#pragma once

#include "app/Effects/EffectBlock.h"
#include "app/Effects/EffectMath.h"
#include "audio/AlignedNew.h"
#include "audio/PublishedRecord.h"

class NodeEnum;
class NodeFloat;
class NodeItem;

class SpringVerb : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(SpringVerb)

  explicit SpringVerb(NodeItem* parent);

  bool compile() override;
  void resetStatus() override;
  static bool exec(SpringVerb* self, CycleBuffer cycle);
  void instanceClear();
  bool isEnabled() const;

  int getLineDelay(int i) const { return compiled.edit().delay[i]; }

  const int sampleRate = AudioCycle::kSampleRate;
  const float sampleRateF = fx::kSampleRate;

 private:
  struct Compiled {
    float gamma;
    int delay[8];
    float lowK1;    // K - 1
    float lowInv;   // 1 / (K + 1)
    float wetGain;  // G
    float dry;
    float wet;
  };

  NodeFloat* decay;
  NodeFloat* mix;
  NodeFloat* tone;
  NodeFloat* tension;
  NodeEnum* mode;
  qv::PublishedRecord<Compiled> compiled;
  int counter = 0;
  alignas(16) float input[8192];
  alignas(16) float stage2[8][2048];
  alignas(16) float stage3[8][2048];
  alignas(16) float stage4[8][2048];
  alignas(16) float fdn[8][16384];
  float lowIn[8];
  float lowOut[8];
  float hpIn = 0.0f;
  float hpOut = 0.0f;
  alignas(16) float wetBuf[kCycleFrames];
  alignas(16) float dry[2][kCycleFrames];
};

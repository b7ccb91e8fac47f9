// The reverb of both editions, block "ReverbFDN8": an eight-line feedback delay network fed through a four-stage
// eight-channel diffuser, six voicings ("mode"), two pitch-shifted shimmer voices, three reverse players and
// input-keyed ducking. The network keeps running while the block is off: the switch silences only its input, so the
// tail decays into the output (the per-cycle cost is the same on and off, and bounded).
//
// Threads: built at start; compile() and resetStatus() on "compileLoop"; exec on "audioLoop", reading only the
// compiled record and the DSP objects (whose setters hand their values over without locks). Owner: the edition;
// never freed. All memory is allocated in the constructor.
#pragma once

#include "app/Effects/EffectBlock.h"
#include "audio/AlignedNew.h"
#include "audio/PublishedRecord.h"
#include "audio/QuadBiquad.h"

class AudioReverser;
class DryWetLevel;
class Ducker;
class GlitchShift;
class NodeEnum;
class NodeFloat;
class NodeItem;
class NodeOnOff;
class SimpleDelay;

// Eight channels of n frames (n a multiple of 4) through the unnormalised Sylvester-order Hadamard transform, in
// place: y_k = sum over j of (-1)^popcount(j & k) x_j.
void hadamard8_frame(float* const* channels, int frames);

class ReverbFDN8 : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(ReverbFDN8)
  static constexpr int kLines = 8;
  static constexpr int kStages = 4;

  explicit ReverbFDN8(NodeItem* parent);

  bool compile() override;
  void resetStatus() override;
  static bool exec(ReverbFDN8* self, CycleBuffer cycle);

  // Tests: the network's parts and the compiled values.
  SimpleDelay* getLine(int k) const { return lines[k]; }
  SimpleDelay* getDiffusionDelay(int stage, int channel) const { return diffusion[stage][channel]; }
  float getFeedbackGain(int k) const { return compiled.edit().feedback[k]; }
  AudioReverser* getReverser(int k) const { return reversers[k]; }

 private:
  struct Compiled {
    float feedback[kLines];
    float diffusionGain[kStages][kLines];
    float reverseGain;
    float forwardGain;
    float shimmerWet;
    float shimmerDry;
    float regeneration;
    float voiceAGain;
    float voiceBGain;
    float spread;
  };

  void voicing(int mode, Compiled& c, float P, float m, int n, float s);
  // The steps of voicing(), in its order.
  void voicingSpring(Compiled& c, float P, float s, float d);
  void voicingLines(int mode, Compiled& c, float d);
  void voicingDiffusionGains(int mode, Compiled& c);
  void voicingDamping(int mode, int n);
  void voicingDiffuserTimes(int mode, float P, float m, float s);
  void voicingOutputFilter(int mode);

  NodeEnum* mode;
  NodeFloat* decay;
  NodeFloat* mix;
  NodeFloat* lvl;
  NodeFloat* preDelay;
  NodeFloat* diff;
  NodeFloat* mod;
  NodeFloat* rmix;
  NodeItem* shFolder;
  NodeOnOff* shOnOff;
  NodeEnum* interval1;
  NodeEnum* interval2;
  NodeFloat* sreg;
  NodeFloat* smix;
  NodeItem* tcFolder;
  NodeFloat* tension;
  NodeFloat* tone;
  NodeEnum* md;
  NodeFloat* hiDamp;
  NodeFloat* loDamp;
  NodeEnum* dmp;
  NodeFloat* hiCut;
  NodeFloat* loCut;
  NodeFloat* spread;
  NodeFloat* duck;

  AudioReverser* reversers[3];
  Ducker* ducker;
  float* shimmerBuffer[2];
  GlitchShift* voices[2];
  SimpleDelay* lines[kLines];
  SimpleDelay* diffusion[kStages][kLines];
  QuadBiquad damping[kLines];
  QuadBiquad outputFilter[2];
  DryWetLevel* dryWet;
  qv::PublishedRecord<Compiled> compiled;

  // Working buffers of the audio thread.
  alignas(16) float dry[2][kCycleFrames];
  alignas(16) float lineBuf[kLines][kCycleFrames];
  alignas(16) float diffBuf[kLines][kCycleFrames];
  alignas(16) float wet[2][kCycleFrames];
  alignas(16) float shimmerOut[2][kCycleFrames];
  alignas(16) float mono[kCycleFrames];
  alignas(16) float scratch[2][kCycleFrames];
  alignas(16) float duckGain[kCycleFrames];
};

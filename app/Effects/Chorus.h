// The bucket-brigade chorus block "Chorus": treble emphasis, the delay chip's anti-aliasing filters, a
// saturating 2048-sample line swept by a triangle LFO between 5.12 and 12.8 ms, reconstruction filters, a level
// high-pass and de-emphasis. Its lines run while it is off; the saved input is then copied back over the cycle.
//
// Threads: built at start; compile() and resetStatus() on "compileLoop"; exec on "audioLoop".
// Owner: the PRO edition; never freed.
#pragma once

#include "app/Effects/EffectBlock.h"
#include "audio/PublishedRecord.h"
#include "audio/QuadBiquad.h"

class NodeFloat;
class NodeItem;

class Chorus : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(Chorus)

  static constexpr int kLine = 2048;

  explicit Chorus(NodeItem* parent);
  bool compile() override;
  void resetStatus() override;
  static bool exec(Chorus* self, CycleBuffer cycle);

  struct Compiled {
    float increment;
    float depth;
    float wetGain;
  };
  const Compiled& compiled() const { return record.edit(); }
  const float* line(int channel) const { return lines[channel]; }
  const float* delayTable() const { return table; }

 private:
  NodeFloat* rate;
  NodeFloat* depth;
  NodeFloat* effect;
  // Per channel: emphasis, input band-pass, input low-pass, output band-pass, output low-pass, level high-pass,
  // de-emphasis.
  QuadBiquad emphasis[2];
  QuadBiquad inBandPass[2];
  QuadBiquad inLowPass[2];
  QuadBiquad outBandPass[2];
  QuadBiquad outLowPass[2];
  QuadBiquad levelHighPass[2];
  QuadBiquad deEmphasis[2];
  float* lines[2];
  float* table;
  alignas(16) float saved[2][kCycleFrames];
  alignas(16) float emphasised[2][kCycleFrames];
  alignas(16) float lineInput[2][kCycleFrames];
  alignas(16) float delayed[2][kCycleFrames];
  qv::PublishedRecord<Compiled> record;
  float cachedEffect = -1.0f;  // compile thread
  float phase = 0.0f;          // audio thread
  int writeIndex = 0;          // audio thread
};

// Bilinear (no prewarping, s = 96000 (1 - z^-1)/(1 + z^-1)) designs of the analog prototypes of the delay chip's
// filters: band-pass a b c s / ((s + b)(s + c)) and low-pass (d^2 + e^2) / (s^2 + 2 d s + d^2 + e^2).
void bbd_band_pass(QuadBiquad& q, double a, double b, double c);
void bbd_low_pass(QuadBiquad& q, double d, double e);

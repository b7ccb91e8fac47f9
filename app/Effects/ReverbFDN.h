// The smaller reverb block "ReverbFDN": a four-line feedback delay network with modulated line reads and a damping
// filter and a Schroeder all-pass section in each line's feedback path, three decay laws ("mode"). No edition
// builds it. The network keeps running while the block is off (only its input is silenced).
//
// Threads: built at start; compile() and resetStatus() on "compileLoop"; exec on "audioLoop", which alone moves
// the modulators and the write index. Owner: whoever builds it; never freed.
#pragma once

#include "app/Effects/EffectBlock.h"
#include "audio/AlignedNew.h"
#include "audio/PublishedRecord.h"
#include "audio/QuadBiquad.h"

class DryWetLevel;
class NodeEnum;
class NodeFloat;
class NodeItem;
class SchroederAllPass;

// Delay sets in samples. The compile pass loads the GALAXY set for every mode; the mode chooses the decay law.
inline constexpr int ROOM_DELAY_1 = 739, ROOM_DELAY_2 = 887, ROOM_DELAY_3 = 2063, ROOM_DELAY_4 = 2447;
inline constexpr int ROOM_DELAY_ALLPASS_1 = 379, ROOM_DELAY_ALLPASS_2 = 277, ROOM_DELAY_ALLPASS_3 = 139,
                     ROOM_DELAY_ALLPASS_4 = 107;
inline constexpr int HALL_DELAY_1 = 1343, HALL_DELAY_2 = 2447, HALL_DELAY_3 = 3087, HALL_DELAY_4 = 3749;
inline constexpr int HALL_DELAY_ALLPASS_1 = 511, HALL_DELAY_ALLPASS_2 = 413, HALL_DELAY_ALLPASS_3 = 381,
                     HALL_DELAY_ALLPASS_4 = 341;
inline constexpr int GALAXY_DELAY_1 = 1343, GALAXY_DELAY_2 = 2447, GALAXY_DELAY_3 = 3087, GALAXY_DELAY_4 = 3749;
inline constexpr int GALAXY_DELAY_ALLPASS_1 = 214, GALAXY_DELAY_ALLPASS_2 = 412, GALAXY_DELAY_ALLPASS_3 = 379,
                     GALAXY_DELAY_ALLPASS_4 = 341;

class ReverbFDN : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(ReverbFDN)
  static constexpr int kLine = 16384;

  explicit ReverbFDN(NodeItem* parent);

  bool compile() override;
  void resetStatus() override;
  static bool exec(ReverbFDN* self, CycleBuffer cycle);

  float getLineGain(int k) const { return compiled.edit().gain[k]; }

 private:
  struct Compiled {
    int delay[4];
    float gain[4];
    float weight[4];
    float lambda;
  };

  NodeEnum* mode;
  NodeFloat* decay;
  NodeFloat* mix;
  NodeFloat* mod;
  NodeFloat* lvl;
  NodeFloat* hiDamp;
  NodeFloat* loDamp;
  qv::PublishedRecord<Compiled> compiled;
  float* lines[4];
  QuadBiquad damping[4];
  SchroederAllPass* allPass[4];
  DryWetLevel* dryWet;
  int writeIndex = 0;
  float rate[4];
  float phase[4];
  float direction[4];
  alignas(16) float dry[2][kCycleFrames];
  alignas(16) float reads[4][kCycleFrames];
  alignas(16) float sums[2][kCycleFrames];
};

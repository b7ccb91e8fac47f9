// The two-band crossover block: each channel split by fourth-order Linkwitz-Riley filters (two Butterworth
// sections in cascade per band), each band with its own level, pan and stereo width, summed again under a
// master level.
//
// Threads: constructed at start-up; compile() and resetStatus() on "compileLoop"; exec on "audioLoop". The mix
// table reaches the audio thread as one published set.
// Ownership: built once by the edition, never deleted; the nodes belong to the tree.
#pragma once

#include "app/Effects/EffectBlock.h"
#include "audio/PublishedFloats.h"

class NodeFloat;
class QuadBiquad;

class Crossover : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(Crossover)

  explicit Crossover(NodeItem* parent);
  bool compile() override;
  void resetStatus() override;
  static bool exec(Crossover* self, CycleBuffer cycle);

 private:
  // Sections: left low pair, left high pair, right low pair, right high pair.
  QuadBiquad* sections[8];
  float* bands;  // 4 x 16: left low, left high, right low, right high; audio thread
  // Gains left-low, left-high, right-low, right-high; own-channel factors low, high; other-channel low, high.
  qv::PublishedFloats mix{8};
  NodeFloat* freq;
  NodeFloat* loLevel;
  NodeFloat* loBalance;
  NodeFloat* loWidth;
  NodeFloat* hiLevel;
  NodeFloat* hiBalance;
  NodeFloat* hiWidth;
  NodeFloat* level;
};

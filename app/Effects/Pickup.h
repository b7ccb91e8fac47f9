// The pickup simulator block "Pickup": the mono sum of the cycle through a 1024-tap response chosen by the guitar's
// pickup ("in_pick") and the pickup to sound like ("out_pick") from the built-in table, mixed with the dry signal
// and panned.
//
// Threads: built at start; compile() and resetStatus() on "compileLoop" (compile loads a new response into the
// filter only when one of the two choices changed since the last load); exec on "audioLoop". Owner: the PRO
// edition; never freed.
#pragma once

#include <cstdint>

#include "app/Effects/EffectBlock.h"
#include "audio/AlignedNew.h"
#include "audio/PublishedRecord.h"

class NodeEnum;
class NodeFloat;
class NodeItem;
class PartitionedFIR;

class Pickup : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(Pickup)
  static constexpr int kTaps = 1024;

  Pickup(NodeItem* parent, bool store);

  bool compile() override;
  void resetStatus() override;
  static bool exec(Pickup* self, CycleBuffer cycle);

  // Table index of the current choices (may be out of range for an unknown text); the filter (tests).
  int tableIndex() const;
  PartitionedFIR* getFilter() const { return fir; }

 private:
  struct Gains {
    float dry = 0.0f;
    float wet = 1.0f;
    float left = 0.70710677f;
    float right = 0.70710677f;
  };

  // Time of the last table load, one for the class (compile thread).
  static int64_t lastLoad;

  NodeEnum* inPick;
  NodeEnum* outPick;
  NodeFloat* mix;
  NodeFloat* pan;
  PartitionedFIR* fir;
  float* mono;
  qv::PublishedRecord<Gains> gains;
};

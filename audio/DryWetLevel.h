// The mix stages of the effects: Level (an output level control), DryWet (a dry-wet balance) and DryWetLevel
// (both), turning the effect's nodes into gains. They process no audio themselves.
//
// Threads: compile() on the compile thread (from the owning effect's compile()); the gain getters on the audio
// thread (or any thread). A balance is published as one 8-byte atomic, so a cycle never sees the new dry gain
// with the old wet gain.
// Owner: the effect that creates them in its constructor; the nodes belong to the effect's tree.
#pragma once

#include <atomic>

#include "audio/AlignedNew.h"
#include "audio/MixLaws.h"

class NodeFloat;
class NodeOnOff;

class Level {
 public:
  QV_CLASS_ALLOCATOR(Level)

  // level: a 0..100 % control; gain 1 until the first compile().
  explicit Level(NodeFloat* level);
  // gain = level law of the node's slider position. A null node logs "Node Null" and keeps the gain.
  void compile();
  float getGain() const { return gain_.load(std::memory_order_relaxed); }

 private:
  NodeFloat* level_;
  std::atomic<float> gain_{1.0f};
};

class DryWet {
 public:
  QV_CLASS_ALLOCATOR(DryWet)

  // onOff may be null. Dry 1, wet 0 until the first compile().
  DryWet(NodeFloat* dryWet, NodeOnOff* onOff);
  // Dry and wet from the dry-wet law; dry = 1 while onOff reads "OFF". A null dry-wet node logs "Node Null" and
  // keeps the gains.
  void compile();
  DryWetGains getGains() const { return gains_.load(std::memory_order_relaxed); }

 private:
  NodeOnOff* onOff_;
  NodeFloat* dryWet_;
  std::atomic<DryWetGains> gains_{DryWetGains{1.0f, 0.0f}};
};

class DryWetLevel {
 public:
  QV_CLASS_ALLOCATOR(DryWetLevel)

  // onOff may be null. Dry 1, wet 0 until the first compile(). The owner mixes dry x input + wet x processed.
  DryWetLevel(NodeFloat* dryWet, NodeFloat* level, NodeOnOff* onOff);
  // Dry and wet from the dry-wet law times the level law; while onOff reads "OFF" the dry gain is 1 and only the
  // wet side follows the level, so a tail that keeps sounding is mixed at the set balance and level. A null node
  // logs which one and keeps the gains.
  void compile();
  DryWetGains getGains() const { return gains_.load(std::memory_order_relaxed); }

 private:
  NodeOnOff* onOff_;
  NodeFloat* dryWet_;
  NodeFloat* level_;
  std::atomic<DryWetGains> gains_{DryWetGains{1.0f, 0.0f}};
};

static_assert(std::atomic<DryWetGains>::is_always_lock_free, "the audio thread reads the gains without a lock");

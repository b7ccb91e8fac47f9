// An N-band graphic equaliser of peaking sections (one per band and channel) with an output level carried by
// the first band's section. A sub-block: its owner (the equaliser) builds, compiles and runs it and switches it
// with setExtOnOff(); it has no switch of its own and stays out of the ring.
//
// Threads: constructed at start-up; compile() and resetStatus() on "compileLoop" (through the owner); exec on
// "audioLoop" (through the owner). Section designs reach the audio thread whole (QuadBiquad publishes them).
// Ownership: owned by the effect that builds it, never deleted; its nodes belong to the tree.
#pragma once

#include <atomic>
#include <vector>

#include "audio/AlignedNew.h"
#include "audio/AudioBlock.h"

class NodeFloat;
class NodeItem;
class QuadBiquad;

class BandEqN : public AudioBlock {
 public:
  QV_CLASS_ALLOCATOR(BandEqN)

  BandEqN(NodeItem* parent, std::vector<float> frequencies, std::vector<float> qFactors, bool stereo);

  bool compile() override;
  void resetStatus() override;
  static bool exec(BandEqN* self, CycleBuffer cycle);

  void setExtOnOff(bool on) { extOnOff.store(on, std::memory_order_relaxed); }
  bool isActive() const { return active.load(std::memory_order_relaxed); }
  float getQFactor(int band) const;
  int getBandCount() const { return bands; }

 private:
  std::vector<float> frequencies;
  std::vector<float> qFactors;
  int bands;
  bool stereo;
  int sectionCount;
  QuadBiquad** sections;
  char** bandIds;
  char** bandNames;
  NodeFloat** bandNodes;
  NodeFloat* level;
  NodeItem* folder;
  std::atomic<float> levelGain{1.0f};
  std::atomic<bool> extOnOff{true};
  std::atomic<bool> active{false};
};

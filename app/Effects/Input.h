// The input stage at the front of the ring: the user's digital input gain, the routing of the input jacks onto
// the two channels by which jacks are plugged in, and a copy of the result for later blocks (the noise gate's
// trigger). `Input` is the two-jack stage, `InputCore` the single-jack stage; both always run (no switch).
//
// Threads: constructed at start-up; compile() on "compileLoop" (reads the gain nodes and the jack bits, sets the
// "_connected" display nodes); exec on "audioLoop", which reads the compiled gains and jack flags (relaxed
// atomics). The saved cycle is written and read on the audio thread only.
// Ownership: built once by the edition, never deleted; the nodes belong to the tree.
#pragma once

#include <atomic>

#include "audio/AlignedNew.h"
#include "audio/AudioBlock.h"
#include "zuro/driver/AudioCycle.h"

class NodeEnum;
class NodeFloat;

// Reads input bit n of the unit's input/output array (1 = a plug is present). The edition installs the board's
// reader at start-up; until then every jack reads as not plugged, as the array does before it is initialised.
using JackBitReader = int (*)(int bit);
void set_jack_bit_reader(JackBitReader reader);
int read_jack_bit(int bit);

class Input : public AudioBlock {
 public:
  QV_CLASS_ALLOCATOR(Input)

  explicit Input(NodeItem* parent);
  bool compile() override;
  static bool exec(Input* self, CycleBuffer cycle);

  // Audio thread: this cycle's output of the block.
  CycleBuffer getInput() { return saved.samples; }
  float getGain(int channel) const;

 private:
  NodeFloat* gain1Node;
  NodeFloat* gain2Node;
  NodeEnum* connected1Node;
  NodeEnum* connected2Node;
  std::atomic<int> connected1{0};
  std::atomic<int> connected2{0};
  std::atomic<float> gain1{1.0f};
  std::atomic<float> gain2{1.0f};
  AudioCycle saved{};
};

class InputCore : public AudioBlock {
 public:
  QV_CLASS_ALLOCATOR(InputCore)

  explicit InputCore(NodeItem* parent);
  bool compile() override;
  static bool exec(InputCore* self, CycleBuffer cycle);

  // Audio thread: this cycle's mono, gained signal, before the mute of an unplugged jack.
  CycleBuffer getInput() { return saved.samples; }
  float getGain() const { return gain.load(std::memory_order_relaxed); }

 private:
  NodeFloat* gainNode;
  NodeEnum* connectedNode;
  std::atomic<int> connected{0};
  std::atomic<float> gain{1.0f};
  AudioCycle saved{};
};

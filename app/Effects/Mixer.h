// The last block of the ring: mixes the processed cycle with an auxiliary cycle (the codec input as read before
// any block ran) through a 2 x 4 gain matrix and writes the result back into the cycle that goes to the codec.
//
// Threads: constructed at start-up; setMixerValue() on "compileLoop" (from the edition's compile()); exec on
// "audioLoop". Each gain is a relaxed atomic: a change may land between two gains of one cycle, never tears one.
// Ownership: built once by the edition, never deleted; the aux cycle belongs to its provider.
#pragma once

#include <atomic>

#include "audio/AlignedNew.h"
#include "audio/AudioBlock.h"
#include "zuro/driver/AudioCycle.h"

class Mixer : public AudioBlock {
 public:
  QV_CLASS_ALLOCATOR(Mixer)

  // A null aux logs an error; the block then mixes only the processed cycle (the aux terms count as silence).
  Mixer(NodeItem* parent, CycleBuffer aux);

  // Compile thread. left = g0 L + g3 R + g4 auxL + g7 auxR; right = g2 L + g1 R + g6 auxL + g5 auxR.
  void setMixerValue(float g0, float g1, float g2, float g3, float g4, float g5, float g6, float g7);
  bool compile() override { return false; }

  // Audio thread.
  static bool exec(Mixer* self, CycleBuffer cycle);

 private:
  CycleBuffer aux;
  AudioCycle* work;
  std::atomic<float> g[8];
};

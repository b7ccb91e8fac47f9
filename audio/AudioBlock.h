// One stage of the audio chain: a name, the node folder it belongs to, and the function the audio thread runs.
//
// Threads: the constructor runs at start-up (ring registration, before the engine threads exist); `compile()` and
// `resetStatus()` run on the compile thread ("compileLoop"); the processing function runs on the audio thread
// ("audioLoop") and reads only what `compile()` has published for it, never nodes.
// Ownership: blocks are created by their owners (editions, effects) and never deleted.
#pragma once

#include "zuro/driver/AudioCycle.h"

class NodeItem;

// The processing function of a block: works on one cycle (two rows of 16 samples) in place. A true result ends
// the ring for this cycle. `block` is the block's AudioBlock base (cast back through AudioBlock*, which matters
// for blocks with more than one base). Audio thread: no lock, wait, allocation or I/O.
using AudioExec = bool (*)(void* block, CycleBuffer cycle);

class AudioBlock {
 public:
  // Ring position 1 puts the block at the front of the ring, 0 at the back; any other value keeps it out of the
  // ring (blocks that another block runs). A null `exec` registers nothing.
  AudioBlock(const char* name, NodeItem* parent, AudioExec exec, int position);
  AudioBlock(const AudioBlock&) = delete;
  AudioBlock& operator=(const AudioBlock&) = delete;

  // Compile thread: turns node values into the block's compiled fields. A true result ends the current compile
  // pass of the ring.
  virtual bool compile() = 0;
  // Compile thread, while the audio thread does not run the block: clears the block's signal memory.
  virtual void resetStatus() {}

  const char* getName() const { return name; }
  NodeItem* getParent() const { return parent; }

  NodeItem* parent;
  const char* name;
  AudioExec exec;

 protected:
  ~AudioBlock() = default;  // never deleted through the base
};

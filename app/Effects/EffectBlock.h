// What every effect of the unit shares: an AudioBlock under its NodeBlock folder, the "Enable" switch as the
// folder's first child, the external on/off a containing block may force off, and the compiled `active` state.
//
// Threads: the constructor runs at start-up on the thread that builds the edition. `compileActive()` runs inside
// the effect's compile() on "compileLoop"; `isActive()` is read by the effect's exec on "audioLoop";
// `setExtOnOff()` is called by the containing block (its constructor or its compile(), so the compile thread).
// `active` and `extOnOff` are relaxed atomics: the audio thread never waits for the compile thread, and a cycle
// that sees the old state next to new coefficients is accepted.
// Ownership: effects are made once by the edition and never deleted; the nodes they create belong to the tree.
#pragma once

#include <atomic>

#include "audio/AlignedNew.h"
#include "audio/AudioBlock.h"
#include "zuro/driver/AudioCycle.h"

class NodeItem;
class NodeOnOff;

class EffectBlock : public AudioBlock {
 public:
  // The switch that turns the effect on and off ("on_off", "Enable"); MIDI mappings target it.
  NodeOnOff* getOnOff() const { return onOff; }
  // Containing block, compile thread: forces the effect off (false) or lets it follow its switch (true) from the
  // next compile(). Ignored by effects without an external switch.
  void setExtOnOff(bool on) { extOnOff.store(on, std::memory_order_relaxed); }
  bool getExtOnOff() const { return extOnOff.load(std::memory_order_relaxed); }
  // The compiled on state (any thread; the audio thread decides with it whether to process).
  bool isActive() const { return active.load(std::memory_order_relaxed); }

 protected:
  // Registers the block (a grid effect's parent is a "block" folder, so the ring skips it) and creates the
  // "Enable" switch as the parent's first child, linkable, default "OFF", its change crossfaded through
  // AudioProcessor::debounce. `externalSwitch` false: the effect has no external on/off and `active` follows the
  // switch alone.
  EffectBlock(const char* name, NodeItem* parent, AudioExec exec, int position, bool externalSwitch = true);
  ~EffectBlock() = default;

  // Compile thread: active = switch at "ON" and (no external switch, or the external switch on). Returns it.
  bool compileActive();

  NodeOnOff* onOff;

 private:
  bool hasExtOnOff;
  std::atomic<bool> extOnOff{true};
  std::atomic<bool> active{false};
};

// The processing function the engine calls for an effect class E with `static bool exec(E*, CycleBuffer)`:
// the engine passes the block as its AudioBlock, so the pointer is converted back through the base.
template <class E>
bool effect_exec(void* block, CycleBuffer cycle) {
  return E::exec(static_cast<E*>(static_cast<AudioBlock*>(block)), cycle);
}

// A 16-byte aligned scratch cycle (row 0 left, row 1 right) that an effect keeps for its per-cycle work.
using ScratchCycle = AudioCycle;

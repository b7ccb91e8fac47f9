// The unit's global tempo: the "tempo_bpm" setting, tap tempo, the MIDI clock take-over, named extra tempo sources
// and the "lock" selectors through which tempo-synced effects choose the tempo they follow.
//
// Threads: built at start (sources and selectors too, before the engine threads run); compile() on "compileLoop";
// manualTap, manualStatus, manualReset and toString on the event-dispatch thread; isLocked and getTempo from the
// effects' compile() on "compileLoop". The audio thread never touches it (its processing function does nothing).
// Owner: the PRO edition; never freed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/Effects/EffectBlock.h"
#include "audio/AlignedNew.h"
#include "audio/AudioBlock.h"

class Node;
class NodeEnum;
class NodeFloat;
class NodeItem;
class NodePreset;
class NodeControlMidiTempo;

class Tempo : public AudioBlock {
 public:
  QV_CLASS_ALLOCATOR(Tempo)

  static constexpr int kTapSlots = 8;
  static constexpr int kTapTimeoutTicks = 20;

  // Creates "tempo_bpm" under parent (a stored setting that presets ignore) and the MIDI clock mapping
  // "midi_tempo" under the root of the tree (none when the tree has no root yet).
  Tempo(NodeItem* parent, NodePreset* preset);

  static bool exec(Tempo* self, CycleBuffer cycle);
  bool compile() override;

  // Set-up: the name is borrowed for the life of the process.
  void addTempoSource(NodeFloat* node, const char* name);
  // Set-up: the "lock" selector under parent ("Unlocked", "Global", the sources so far); null for a null parent.
  NodeEnum* createLinkNode(Node* parent);

  bool isLocked(const char* name) const;
  float getTempo(const char* name) const;
  void setTempo(float bpm);

  bool manualStatus() const { return tapActive && tapCount > 3; }
  // A tap sequence is running (from the first tap until manualReset); the taps after the first.
  bool isTapRunning() const { return tapActive; }
  int32_t getTapCount() const { return tapCount; }
  void manualTap();
  // The tap at a given time (microseconds); manualTap passes the clock.
  void manualTapAt(int64_t now);
  void manualReset();
  std::string toString() const;

  NodeFloat* getTempoNode() const { return tempoNode; }
  NodeControlMidiTempo* getMidiTempo() const { return midiTempo; }
  int32_t tapTimeout = 0;  // 200-ms ticks left; the tap page counts it down

 private:
  struct Source {
    const char* name;
    NodeFloat* node;
  };
  void setAll(float bpm);

  NodeFloat* tempoNode;
  bool tapActive = false;
  int64_t tapTimes[kTapSlots] = {};
  int32_t tapIndex = 0;
  int64_t lastMidiTime = 0;  // value stamp of the MIDI clock mapping last seen
  int32_t tapCount = 0;
  NodeControlMidiTempo* midiTempo = nullptr;
  std::vector<Source> sources;
  std::vector<NodeEnum*> lockNodes;
};

/*
 * Keeps a global tempo and a list of named tempo nodes, and answers lookups by name. A tempo from
 * MIDI, tapping or setTempo() goes through setAll(), which overwrites the global node and every
 * registered source alike. Sources have to be added before the lock nodes are created, because
 * createLinkNode() builds its option list from those present at that moment.
 */
#include "app/Effects/Tempo.h"

#include <cstdio>
#include <cstring>

#include "porting/esp_port.h"
#include "zuro/NodeControl.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodePreset.h"
#include "zuro/Storage.h"
#include "zuro/TreeAnchors.h"

Tempo::Tempo(NodeItem* parent, NodePreset* preset) : AudioBlock("Tempo", parent, &effect_exec<Tempo>, 1) {
  tempoNode = new NodeFloat(parent, "tempo_bpm", "Global TEMPO", 30.0f, 240.0f, 120.0f, "BPM", 0.5f, false, 1);
  if (Node* root = tree_anchors::root_node()) {
    midiTempo = new NodeControlMidiTempo(root, "midi_tempo", "MIDI Clock", tempoNode);
  }
  if (preset != nullptr) preset->addIgnoreNode(tempoNode);
  Storage::addItem(tempoNode);
  // The mapping's value stamps, not the clock: stamps are unique, so a burst of them (the tree is built within a
  // few milliseconds) runs ahead of the clock, and the mapping's own construction stamp could look like a change.
  lastMidiTime = midiTempo != nullptr ? midiTempo->getTime() : esp_timer_get_time();
  manualReset();
  tapTimeout = 0;
}

bool Tempo::exec(Tempo*, CycleBuffer) {
  return false;
}

bool Tempo::compile() {
  if (midiTempo == nullptr) return false;
  // A newer stamp counts as seen even when the tempo read with it is 0, so each change is handled
  // once.
  const int64_t stamp = midiTempo->getTime();
  if (stamp > lastMidiTime) {
    lastMidiTime = stamp;
    // 0 is "not measured" (no clock yet, or the mapping was reset): it never replaces a tempo.
    const float bpm = midiTempo->getTempo();
    if (bpm > 0.0f) setAll(bpm);
  }
  return false;
}

void Tempo::addTempoSource(NodeFloat* node, const char* name) {
  // The name is kept as a pointer, so its text must outlive this object.
  sources.push_back(Source{name, node});
}

NodeEnum* Tempo::createLinkNode(Node* parent) {
  if (parent == nullptr) return nullptr;
  std::vector<const char*> options{"Unlocked", "Global"};
  for (const Source& s : sources) options.push_back(s.name);
  NodeEnum* lock = new NodeEnum(parent, "lock", "Lock Options", options, "Unlocked");
  lockNodes.push_back(lock);
  return lock;
}

bool Tempo::isLocked(const char* name) const {
  if (name == nullptr) return false;
  if (std::strcmp(name, "Global") == 0) return true;
  for (const Source& s : sources) {
    if (std::strcmp(name, s.name) == 0) return true;
  }
  return false;
}

// Returns 0 for a null or unregistered name; isLocked() lets a caller tell that case apart first,
// as Rotary::compile() does.
float Tempo::getTempo(const char* name) const {
  if (name == nullptr) return 0.0f;
  if (std::strcmp(name, "Global") == 0) return tempoNode->getValue();
  for (const Source& s : sources) {
    if (std::strcmp(name, s.name) == 0) return s.node->getValue();
  }
  return 0.0f;
}

void Tempo::setAll(float bpm) {
  tempoNode->setValue(bpm);
  for (const Source& s : sources) s.node->setValue(bpm);
}

void Tempo::setTempo(float bpm) {
  setAll(bpm);
}

void Tempo::manualTap() {
  manualTapAt(esp_timer_get_time());
}

void Tempo::manualTapAt(int64_t now) {
  if (!tapActive) {
    tapIndex = 0;
    tapCount = 0;
    tapActive = true;
    tapTimes[0] = now;
    tapTimeout = kTapTimeoutTicks;
  } else {
    // The slots form a ring: once it is full, the oldest tap is overwritten and the tempo follows
    // the latest kTapSlots taps.
    tapIndex = tapIndex + 1 == kTapSlots ? 0 : tapIndex + 1;
    tapTimes[tapIndex] = now;
    tapTimeout = kTapTimeoutTicks;
    tapCount++;
  }
  int n = 0;
  int64_t newest = tapTimes[0];
  int64_t oldest = tapTimes[0];
  for (int i = 0; i < kTapSlots; i++) {
    // 0 marks an unused slot, except in slot 0, which the first tap fills. Old times do not leak
    // into a new series because manualReset() zeroes them when it ends the last one.
    if (i != 0 && tapTimes[i] == 0) continue;
    n++;
    if (tapTimes[i] > newest) newest = tapTimes[i];
    if (tapTimes[i] < oldest) oldest = tapTimes[i];
  }
  // tapCount is still 0 after the first tap, so the fifth tap is the first to set a tempo. Five
  // taps 500000 us apart span 2000000 us, and 6e7 / 2000000 * 4 gives 120 BPM.
  if (tapActive && tapCount > 3) {
    const float bpm = 6e7f / static_cast<float>(newest - oldest) * static_cast<float>(n - 1);
    setAll(bpm);
  }
}

void Tempo::manualReset() {
  for (int64_t& t : tapTimes) t = 0;
  tapActive = false;
  tapIndex = 0;
  tapCount = 0;
}

// Shows the first locked tempo that is nonzero and differs from the global one, else the global
// tempo: with global at 120 and a lock on a source at 90, the text is "90.0".
std::string Tempo::toString() const {
  const float g = tempoNode->getValue();
  float result = g;
  for (NodeEnum* lock : lockNodes) {
    const std::string s = lock->getValue();
    float v;
    if (s == "Global") {
      v = g;
    } else {
      bool found = false;
      v = 0.0f;
      for (const Source& src : sources) {
        if (s == src.name) {
          v = src.node->getValue();
          found = true;
          break;
        }
      }
      if (!found) continue;
    }
    if (v != 0.0f && v != g) {
      result = v;
      break;
    }
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(result));
  return text;
}

// A user-assignable controller: one input (a MIDI control change, learned or typed in, or the analog pedal)
// drives a status of 0..100 %, and the status drives up to linkCount linked parameters, each between its own
// minimum and maximum; an enum target with both limits 0 toggles each time the status rises through 50 %.
//
// Its settings are ordinary child nodes (source choice, learn switch, controller number, status, and per link a
// folder with "min", "max" and "lnk") that the display and the remote protocol edit.
// Ownership: built once by the editions, never destroyed; it owns its settings nodes. The generated ids and
// display names of its children ("lnk1", "Link 1", "opt1_address") are kept for the life of the process in
// storage that never moves, since nodes only borrow those texts.
// Threads: fromSource runs on "controlLoop" with the tree lock held; the children are edited on the display and
// remote threads through their own setters.
#pragma once

#include <memory>
#include <vector>

#include "zuro/NodeControl.h"

class NodeEnum;
class NodeFloat;
class NodeItem;
class NodeLink;
class NodeOnOff;
class NodePreset;

class NodeControlMulti : public NodeControl {
 public:
  // `folder` holds the settings (the controller's parent when null); `preset` stores them (null: a global
  // controller whose settings are stored on their own).
  NodeControlMulti(Node* parent, const char* id, const char* displayName, NodeEnum* channel, Node* folder,
                   NodePreset* preset, int linkCount);

  NodeEnum* getSourceChoice() const { return sourceChoice; }
  NodeOnOff* getLearn() const { return learn; }
  NodeFloat* getAddress() const { return address; }
  NodeFloat* getStatus() const { return status; }
  int getMidiSourceIndex() const { return midiSourceIndex; }
  int getLinkCount() const { return static_cast<int>(links.size()); }
  NodeItem* getLinkFolder(int i) const { return linkFolders[static_cast<size_t>(i)]; }
  NodeFloat* getMinimum(int i) const { return minimums[static_cast<size_t>(i)]; }
  NodeFloat* getMaximum(int i) const { return maximums[static_cast<size_t>(i)]; }
  NodeLink* getLink(int i) const { return links[static_cast<size_t>(i)]; }

  // Its settings live in its children: no value, no storage form of its own.
  void* getStorageData(int* len) override;
  bool fromString(std::string text) override { return true; }
  std::string toString() override { return ""; }
  std::string getValueJSON() override { return "\"value\":\"\""; }
  void reset() override { notifyUpdate(); }
  void fromSource(const char* sourceName, uint8_t* bytes, int length) override;

  static constexpr const char* kMidiLabel = "MIDI CC";

 private:
  void driveLinks(float previous);  // tree lock held
  template <class T, class... Args>
  T* own(Args&&... args);

  std::vector<std::unique_ptr<Node>> settings;

  NodeEnum* channel;
  NodeEnum* sourceChoice = nullptr;
  NodeOnOff* learn = nullptr;
  NodeFloat* address = nullptr;
  NodeFloat* status = nullptr;
  NodePreset* preset;
  std::vector<const char*> sourceLabels;
  std::vector<const char*> sourceNames;
  std::vector<NodeItem*> linkFolders;
  std::vector<NodeFloat*> minimums;
  std::vector<NodeFloat*> maximums;
  std::vector<NodeLink*> links;
  int midiSourceIndex = -1;
};

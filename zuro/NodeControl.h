// Control mappings: nodes fed by a control source (Control.h) that turn its messages into changes of other nodes.
//
// NodeControl is the base; the MIDI mappings follow a control change onto one node (NodeControlMidiCC), recall
// the preset of a program change (NodeControlMidiPC) and measure the tempo of the MIDI clock
// (NodeControlMidiTempo). The multi-target controller is in NodeControlMulti.h.
// Messages as the sources deliver them: control change 3 bytes (0xBn, number, value), program change 2 bytes
// (0xCn, program), clock the single byte 0xF8, analog readings single bytes 0..255.
//
// Ownership: built once by their owners after the sources exist, never destroyed.
// Threads: fromSource and the on-receive callback run on "controlLoop" (Source::send, tree lock held), so the
// targets' setters and change callbacks run there too; the mappings' own values are also written by the display
// and the remote protocol. Every field is guarded by the tree lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "zuro/Node.h"

class NodeEnum;
class NodeParList;

// The channel filter of the MIDI mappings: a null enum passes nothing; an enum with an option "0" counts channels
// from 0, any other from 1, and the message passes when the enum's value is its channel written in decimal.
bool midi_channel_passes(const NodeEnum* channel, uint8_t status);

class NodeControl : public Node {
 public:
  NodeControl(Node* parent, const char* id, const char* displayName, Node* target, const char* source,
              const char* sourceType);

  const char* getSource() const { return source; }
  const char* getSourceType() const { return sourceType; }
  Node* getTarget() const { return target; }
  // A null callback leaves the old one in place.
  void setOnReceive(void (*fn)(NodeControl*));
  // Called by the source for each message: fromSource, then the on-receive callback whether or not it was used.
  void receiveFromSource(const char* sourceName, uint8_t* bytes, int length);

  const char* getType() override { return "ctrl"; }
  void edit(bool up) override {}
  std::string getDescription() override;
  virtual void fromSource(const char* sourceName, uint8_t* bytes, int length) = 0;

 protected:
  void (*onReceive)(NodeControl*) = nullptr;
  Node* target;
  const char* source;
  const char* sourceType;
};

// One control change number of the "midi" source onto one target: a float through its slider position, an enum
// by option (127 the first option, 0 the last), an action started by any value but 0.
class NodeControlMidiCC : public NodeControl {
 public:
  NodeControlMidiCC(Node* parent, const char* id, const char* displayName, Node* target, int cc, NodeEnum* channel);

  int getControllerNumber() const;

  void* getStorageData(int* len) override;
  bool acceptStored(const void* data, int len) override;
  // A decimal number 0..127 at the start of the text; notifies also when unchanged.
  bool fromString(std::string text) override;
  std::string toString() override;
  std::string getValueJSON() override;
  void reset() override;
  void fromSource(const char* sourceName, uint8_t* bytes, int length) override;

 private:
  int32_t cc;
  int32_t defaultCc;
  NodeEnum* channel;
};

// Program changes of the "midi" source onto the elements of a stored list (the presets): a table holds one
// program number per list position (-1, or any number outside 0..127: none), and a program selects the element
// at the first position that holds it, by name, which recalls that preset.
class NodeControlMidiPC : public NodeControl {
 public:
  // Position i answers to program first + i; a negative `first` leaves every position without a program.
  NodeControlMidiPC(Node* parent, const char* id, const char* displayName, NodeParList* presets, int first,
                    NodeEnum* channel);

  int getEntryCount() const { return count; }
  int getEntry(int position) const;

  void* getStorageData(int* len) override;
  bool acceptStored(const void* data, int len) override;
  // Entries loaded from storage outside 0..127 become -1.
  void onLoad() override;
  // A whole table text ("[a,b,...]", one entry per position, no spaces) replaces the table; any fault refuses the
  // whole text and leaves the table as it was. Notifies in every case, also when it refuses.
  bool fromString(std::string text) override;
  // Whether the text is a valid table; with `store` the table takes it, only once the whole text was checked.
  bool check_value(std::string text, bool store);
  std::string toString() override;
  std::string getValueJSON() override;
  void reset() override;
  void fromSource(const char* sourceName, uint8_t* bytes, int length) override;

 private:
  void fill();  // tree lock held

  std::vector<int32_t> table;  // sized once at construction; tree lock
  int32_t count;
  int32_t first;
  NodeEnum* channel;
};

// The tempo of the MIDI clock of the "midi" source (24 clocks per quarter note), averaged over windows of a little
// more than 2 s; 0 until measured. The target (the global tempo) only bounds the measurement and is shown in the
// description; this node never writes it.
class NodeControlMidiTempo : public NodeControl {
 public:
  // Intervals longer than this restart the window.
  static constexpr int64_t kMaxIntervalUs = 500000;
  static constexpr float kWindowSeconds = 2.0f;

  NodeControlMidiTempo(Node* parent, const char* id, const char* displayName, Node* target);

  float getTempo() const;

  void* getStorageData(int* len) override;
  bool acceptStored(const void* data, int len) override;
  // A finite number that is 0 (not measured) or a tempo the target's range holds; notifies.
  bool fromString(std::string text) override;
  std::string toString() override;
  std::string getValueJSON() override;
  void reset() override;
  void fromSource(const char* sourceName, uint8_t* bytes, int length) override;

  // Tests: the clock of the measurement (null restores esp_timer_get_time).
  static void clockOverride(int64_t (*clock)());

 private:
  bool acceptable(float bpm) const;  // tree lock held
  float bounded(float bpm) const;    // tree lock held
  static int64_t now();

  float tempo = 0.0f;
  int64_t lastClock;
  int32_t clockCount = 0;
  float accumulated = 0.0f;
  static std::atomic<int64_t (*)()> clock;
};

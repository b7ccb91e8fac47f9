// The registry of control sources (the MIDI input, the analog pedal) and the links from sources to the control
// mappings that they feed.
//
// Ownership: sources and mappings are built once by their owners (board support, editions) and never destroyed;
// the registry keeps raw pointers and only grows. Names and labels are borrowed texts that live for ever, and a
// source passes its very own name pointer with every message, so mappings may compare it by identity.
// Threads: registration and linking happen while the edition is built; Control::tasks() runs on "controlLoop"
// every 10 ms and every message reaches the mappings there. The registry and the sets of linked mappings are
// guarded by the tree lock (TreeLock.h), which is also held while a message is handed to the mappings; a
// source's own polling (port traffic) runs without it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class NodeControl;

class Source {
 public:
  // Registers itself under `name` unless the name is null or taken already.
  Source(const char* name, const char* label);
  virtual ~Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // One polling pass ("controlLoop"); the base has nothing to poll.
  virtual void tasks() {}
  // Hands one complete message to every linked mapping, in pointer order; the bytes are only read during the call.
  // The changes it makes are the source's (change_source() is its label meanwhile).
  void send(uint8_t* bytes, int length);
  void addController(NodeControl* control);

  const char* getName() const { return name; }
  const char* getLabel() const { return label; }

 private:
  friend class Control;
  const char* name;
  const char* label;
  std::set<NodeControl*> controls;  // tree lock
};

class Control {
 public:
  // Keeps the first source of a name; logs the registration.
  static void addSource(Source* source);
  static Source* getSource(const char* name);
  // Adds the mapping to the named source's set; logs a warning when no source has that name.
  static void linkSource(const char* name, NodeControl* control);
  // The registered names in ascending byte order.
  static std::vector<std::string> listSources();
  // One polling pass of every source in name order ("controlLoop", every 10 ms).
  static void tasks();

  // Tests: forgets every source, as at the start of a fresh process.
  static void resetForTest();

 private:
  static std::map<std::string, Source*>& sources();  // tree lock
};

// One choice out of a fixed list of borrowed option texts (NodeEnum), and the "ON"/"OFF" switch (NodeOnOff).
// Threads: as every node (Node.h).
#pragma once

#include <vector>

#include "zuro/Node.h"

class NodeEnum : public Node {
 public:
  NodeEnum(Node* parent, const char* id, const char* displayName, std::vector<const char*> options, std::string def);

  // Sets the last option equal to `text` and notifies, also when unchanged; logs a warning when no option matches.
  void setValue(std::string text);
  void setByIndex(int i);
  void toggle();
  int getIndex() const;
  bool hasValue(std::string text) const;
  bool isValue(const char* text) const;
  int getItemCount() const;
  const char* getItemAt(int i) const;
  void addOption(const char* text);
  std::string getValue() const;

  void* getStorageData(int* len) override;
  // A stored text must be one of the options.
  bool acceptStored(const void* data, int len) override;
  void edit(bool up) override;
  // Takes one of the options in double quotes; anything else is refused (refuseValue) and the value stays.
  bool fromString(std::string text) override;
  std::string toString() override;
  const char* getType() override { return "enum"; }
  std::string getDescription() override;
  std::string getValueJSON() override;
  void reset() override;

 protected:
  int currentIndex() const;  // tree lock held
  void choose(int index);    // tree lock held

  std::string value;
  std::string def;
  std::vector<const char*> options;
};

class NodeOnOff : public NodeEnum {
 public:
  static const char* const ON;
  static const char* const OFF;
  NodeOnOff(Node* parent, const char* id, const char* displayName, std::string def);
  NodeOnOff(Node* parent, const char* displayName, std::string def);
  // "ON" for up, "OFF" for down, whatever the value; notifies on every call.
  void edit(bool up) override;
};

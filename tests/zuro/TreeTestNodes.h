// A small tree of every node type for the tests of the tree.
#pragma once

#include "zuro/Node.h"

// A plain node without value (folders in tests that only need the tree).
class TestFolder : public Node {
 public:
  TestFolder(Node* parent, const char* id, const char* displayName = "Folder") : Node(parent, id, displayName) {}
  void* getStorageData(int* len) override {
    if (len != nullptr) *len = 0;
    return nullptr;
  }
  void edit(bool) override {}
  bool fromString(std::string) override { return false; }
  std::string toString() override { return ""; }
  const char* getType() override { return "item"; }
  std::string getDescription() override { return ""; }
  std::string getValueJSON() override { return "\"value\":\"\""; }
  void reset() override {}
};

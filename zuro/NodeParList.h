// A value that names one element of a NodeList by its name (the impulse response of a cabinet, the model of a
// neural player, the selected preset). The element is looked up by name whenever it is needed, so reordering the
// list keeps the selection, while renaming or deleting the element leaves the node naming nothing.
//
// Ownership: built once by its owner; the list is not owned. Threads: as every node (Node.h).
#pragma once

#include "zuro/NodeList.h"

class NodeParList : public Node {
 public:
  NodeParList(Node* parent, const char* id, const char* displayName, std::string value, NodeList* list);

  std::string getValue() const;
  // Selects the element of that name (double quotes removed); false, with a log line, when the list has none (and
  // reported as NodeList::kNotRead while an unread record may hold it), and false without notifying when it is
  // already selected.
  virtual bool setValue(std::string name);
  bool canEdit(bool up);
  NodeList* getReferenceList() const { return list; }
  int getIndex() const;
  // The selected element's data (owned by the list; read it with the tree lock held), null when none.
  uint8_t* getData() const;
  int getElementCount() const;
  std::string getValueAt(int position) const;
  bool isEditable() const { return true; }

  void* getStorageData(int* len) override;
  // A stored selection that is not UTF-8 is refused (it could name no element a client can read).
  bool acceptStored(const void* data, int len) override;
  void edit(bool up) override;
  bool fromString(std::string text) override;
  std::string toString() override { return getValue(); }
  const char* getType() override { return "plist"; }
  std::string getDescription() override;
  std::string getValueJSON() override;
  void reset() override {}

 protected:
  std::string value;  // tree lock
  NodeList* list;
};

// A value that names one element of a NodeList by its name (the impulse response of a cabinet, the model of a
// neural player, the selected preset). The element is looked up by name whenever it is needed, so reordering the
// list keeps the selection, while renaming or deleting the element leaves the node naming nothing. A preset
// recalled while the element it names may be a record not read yet keeps that name, waiting for the record
// (fromPreset).
//
// Ownership: built once by its owner; the list is not owned. Threads: as every node (Node.h).
#pragma once

#include "zuro/NodeList.h"

class NodeParList : public Node {
 public:
  NodeParList(Node* parent, const char* id, const char* displayName, std::string value, NodeList* list);
  ~NodeParList() override;

  std::string getValue() const;
  // Selects the element of that name (double quotes removed); false, with a log line, when the list has none (and
  // reported as NodeList::kNotRead while an unread record may hold it), and false without notifying when it is
  // already selected. A value taken, the one shown included, is a person's write during one (valueWritten).
  virtual bool setValue(std::string name);
  // A preset's value text for this selection (the quoted name), taken as fromString takes it, except a name that a
  // record not read yet may bear (NodeList::mayBeUnreadName): the selection takes it without an element (nothing is
  // selected meanwhile, and a preset saved stores the name) and waits for the record, logged; once the record reads
  // the element is selected (the change callback runs, the value time stays, so the preset is not edited by it),
  // and once every record is read without it the name stays naming nothing, logged.
  bool fromPreset(std::string text);
  // A record of the list changed (read late, written, deleted): selections waiting on the list end their waits
  // where they can. Tree lock held or not.
  static void recordsChanged(const NodeList* list);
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

 private:
  // Tree lock held: starts or ends the wait of the value for its record.
  void setWaiting(bool wait);
  // Tree lock held: the wait ends when the record is there or can no longer be (logged); true when it ended.
  bool waitEnded();

  bool waiting = false;  // tree lock
};

// Text nodes: folders and editable text values (NodeItem), secrets (NodePassword) and links to linkable nodes
// (NodeLink). Threads: as every node (Node.h).
#pragma once

#include "zuro/Node.h"

class NodeItem : public Node {
 public:
  NodeItem(Node* parent, const char* id, const char* displayName, std::string value, const char* itemType);
  NodeItem(Node* parent, const char* id, const char* displayName, std::string value, const char* itemType,
           std::string extra);

  const char* getItemType() const { return itemType; }
  bool isType(const char* type) const;

  void* getStorageData(int* len) override;
  void edit(bool up) override {}
  // Accepts only a quoted text; refuses one holding a control character or bytes that are not UTF-8 (it comes
  // from outside).
  bool fromString(std::string text) override;
  // A stored text that is not UTF-8 is refused (the item keeps its default).
  bool acceptStored(const void* data, int len) override;
  std::string toString() override;
  const char* getType() override { return "item"; }
  std::string getDescription() override;
  std::string getValueJSON() override;
  void reset() override;
  // The value as it may be shown; a password gives "".
  virtual std::string getValue();
  // False when unchanged, for bytes that are not UTF-8, and for a text over kStoredTextMax characters once the
  // item is registered for storage (it could not be loaded back).
  virtual bool setValue(std::string text);

 protected:
  // The default as the full description shows it.
  virtual std::string describedDefault();
  // A text read from a JSON form as the value keeps it, and back: the same text but for links.
  virtual std::string storedForm(std::string text) { return text; }
  virtual std::string plainForm(const std::string& stored) { return stored; }

  const char* itemType;
  std::string value;
  std::string def;
};

// A text value that no JSON form shows (the "value" member is empty at every level, and so is "def"); toString()
// keeps the text for the unit's own use (the login check). It is never logged.
class NodePassword : public NodeItem {
 public:
  NodePassword(Node* parent, const char* id, const char* displayName, std::string value, const char* itemType);
  std::string getValue() override { return ""; }
  // No JSON form carries a secret, and refusing a stored one would leave the unit with the default.
  bool acceptStored(const void* /*data*/, int /*len*/) override { return true; }

 protected:
  std::string describedDefault() override { return ""; }
};

// The path of a linkable node under "app", with every backslash doubled.
class NodeLink : public NodeItem {
 public:
  NodeLink(Node* parent, const char* id, const char* displayName, std::string value);
  Node* getLinkedNode();
  std::string toString() override;
  void edit(bool up) override;

 protected:
  // The value keeps every backslash of the path doubled; a JSON form shows and takes the path itself.
  std::string storedForm(std::string text) override;
  std::string plainForm(const std::string& stored) override;
};

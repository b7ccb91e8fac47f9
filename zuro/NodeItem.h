// Text nodes: folders and editable text values (NodeItem), secrets (NodePassword) and links to linkable nodes
// (NodeLink). Threads: as every node (Node.h).
#pragma once

#include "zuro/Node.h"

class NodeItem : public Node {
 public:
  // The longest texts (bytes) that a text from outside (fromString: a protocol write, a line of a stored preset)
  // may give the items of a kind: a little above the longest the unit itself puts there, so that no one write can
  // grow every preset past its element. Folders of every kind (blocks, module, master, system and setting folders)
  // hold their default, "" or a page word of at most 9 bytes; a colour is six hex digits; a link is the path of a
  // linkable node with its backslashes doubled (at most 41 bytes), bounded as a routing grid cell is.
  static constexpr size_t kFolderTextMax = 15;
  static constexpr size_t kColorTextMax = 6;
  static constexpr size_t kLinkTextMax = 127;
  // No bound of its kind (editable texts: the stored ones are kept within kStoredTextMax by setValue).
  static constexpr size_t kNoTextMax = static_cast<size_t>(-1);

  NodeItem(Node* parent, const char* id, const char* displayName, std::string value, const char* itemType);
  NodeItem(Node* parent, const char* id, const char* displayName, std::string value, const char* itemType,
           std::string extra);

  const char* getItemType() const { return itemType; }
  bool isType(const char* type) const;
  // The bound above for an item type; kNoTextMax for "string" and for types the unit does not use.
  static size_t textMaxOf(const char* itemType);

  void* getStorageData(int* len) override;
  void edit(bool up) override {}
  // Accepts only a quoted text; refuses one holding a control character or bytes that are not UTF-8 (it comes
  // from outside), or longer than the unit stores once the item is registered (refuseValue for each). A text longer
  // than its kind's bound (textMaxOf, counted in the value's own form: a link's with doubled backslashes) is refused
  // with a log line and the item takes its default, so that a preset stored with one still loads the rest of its lines
  // as they were.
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
  // False when unchanged, for bytes that are not UTF-8, and for a text over kStoredTextMax bytes once the item is
  // registered for storage (it could not be loaded back): a character outside ASCII takes 2 to 4 of them.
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

// A node of the parameter tree: place in the tree, identity, storage key, time stamps, change callback, style map
// and the text forms (JSON lines) shared by every node type.
//
// Ownership: nodes are created by their owners (system tree, editions, effects) and live until the process ends;
// the tree does not own them. Ids and display names are borrowed texts that outlive the node.
// Threads: every operation may be called from any thread except the audio and neural-model threads; each takes
// the tree lock (TreeLock.h) for its duration. Change callbacks run on the writer's thread with the lock held.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zuro/Storage.h"

enum DescriptionLevel { DESC_VALUE = 0, DESC_STYLE = 1, DESC_FULL = 2 };

// MurmurHash64A (64-bit MurmurHash2) of a byte string.
uint64_t murmur_hash64a(const void* data, size_t length, uint64_t seed);
// The storage key of a path: the first 8 characters of "%ux" of the low 32 bits of MurmurHash64A(path,
// 0xc70f6907). Node keys and list slot keys both use it.
std::string storage_key(const std::string& text);
// Whether a file name has the form storage_key gives (1 to 7 decimal digits and "x", or 8 digits).
bool is_storage_key(const char* name);
inline constexpr uint64_t kStorageKeySeed = 0xc70f6907ull;

// True when the text holds a byte below 0x20 (such texts are refused from outside: they would add lines to
// preset texts and protocol replies).
bool has_control_character(const std::string& text);

// Why a value write on this thread was refused, where the writer cannot tell from the value alone (a preset that
// does not fit its element). The remote protocol clears it before each "write " and answers the client with it.
// Each thread has its own, so a refusal is never reported to another writer.
void report_write_refusal(const char* reason);
// The reason reported since the last call, "" for none; clears it.
std::string take_write_refusal();
// Whether a reason was reported since the last take_write_refusal (it stays).
bool has_write_refusal();
// The reasons a writer's line (Node::writeJSON) is not carried out, beside those of the nodes' own rules.
// The line's path names no node.
inline constexpr const char* kNodeNotFound = "node_not_found";
// The line's path names no node, and the process is in recovery mode (port::recovery_mode()): it serves the system
// nodes only, so the application's nodes and lists are not there.
inline constexpr const char* kRecoveryMode = "recovery_mode";
// The line's path names a node whose id begins with "_": no line writes it.
inline constexpr const char* kNodeReadOnly = "node_read_only";
// The node does not take the value (Node::refuseValue): it keeps what it held, or as its type says.
inline constexpr const char* kValueRefused = "value_refused";
// The line could not be read: its body is neither JSON nor the unit's own form. Reported by the protocol.
inline constexpr const char* kLineNotRead = "line_not_read";
// A list transfer line that is read but is no request its list can carry out (a position or chunk out of range, a
// name area or chunk of another length). Reported by the protocol.
inline constexpr const char* kRequestRefused = "request_refused";

class Node : public Storable {
 public:
  Node(Node* parent, const char* id, const char* displayName);
  ~Node() override;

  // ---- Virtual slots (after those of Storable) ----
  void createId() override;
  void* getStorageData(int* len) override = 0;
  std::string storageName() const override;
  // One encoder step.
  virtual void edit(bool up) = 0;
  // Value from a slider position 0..1; nothing by default.
  virtual void fromSlider(float position) {}
  // Value from the value text of a JSON line; true when the value changed.
  virtual bool fromString(std::string text) = 0;
  // The value as shown to users.
  virtual std::string toString() = 0;
  // The type word ("item", "float", "enum", "list", "plist", "router", "action", "array", "ctrl").
  virtual const char* getType() = 0;
  // Type-specific members of the full description, each beginning with a comma.
  virtual std::string getDescription() = 0;
  // The JSON member "value" (no braces).
  virtual std::string getValueJSON() = 0;
  // Back to the default value.
  virtual void reset() = 0;

  // ---- Tree and identity ----
  Node* getParent() const { return parent; }
  const char* getName() const { return id; }
  const char* getDisplayName() const;
  void setDisplayName(const char* name);
  std::string getPath() const;
  int childrenCount() const;
  int childrenCount(bool visibleOnly) const;
  std::vector<Node*> getChildren() const;
  Node* childrenAt(int i) const;
  Node* childrenAt(int i, bool visibleOnly) const;
  int childIndex(Node* child, bool visibleOnly) const;
  int leafCount() const;
  bool isLeaf() const;
  Node* pathToNode(std::string path);
  std::map<std::string, Node*> getChildrenMap();
  std::map<std::string, Node*> getLinkableMap();

  // ---- Changes and time stamps ----
  void setOnChange(void (*fn)(Node*));
  // Runs the change callback, then stamps the value and style times with one time. Every value setter calls it.
  void notifyUpdate();
  // Stamps the style time only.
  void notifyStyleUpdate();
  // Runs the change callback and stamps the style time only: what the value refers to changed, not the value (a
  // list selection whose record was read late), so nothing measured by value times (a preset's edits) sees a change.
  void notifyReferenceUpdate();
  int64_t getTime() const;
  int64_t getStyleTime() const;
  bool older(int64_t t, bool recursive, Node* after, bool withStyle);
  bool older(int64_t t, bool recursive, Node* after) { return older(t, recursive, after, false); }

  void setLinkable(bool linkable);
  bool isLink() const;
  bool isParameter() const;

  // ---- Style ----
  bool getStyleVisible() const;
  void setStyleVisible(bool visible);
  int getStyleColor() const;
  void setStyleColor(int rgb);
  std::string getStyleMode() const;
  std::string getStyleCategory() const;
  std::string getStyleImg() const;
  void setStyleMode(std::string mode);
  void setStyleCategory(std::string category);
  void setStyleImg(std::string img);

  // ---- Text forms ----
  std::string getStyleProperties() const;
  std::string getDescriptionJSON();
  std::string getJSON(DescriptionLevel level);
  std::string getJSON_after(DescriptionLevel level, bool recursive, Node* after, bool onlyChanged, int64_t since,
                            bool leafAlone);
  std::string getJSON_after(DescriptionLevel level, bool recursive, Node* after) {
    return getJSON_after(level, recursive, after, false, 0, false);
  }
  std::string getJSON(DescriptionLevel level, bool recursive) {
    return getJSON_after(level, recursive, nullptr, false, 0, false);
  }
  static std::pair<std::string, std::string> splitString(const std::string& text, const std::string& open,
                                                         const std::string& close);
  static std::pair<std::string, std::string> parsePathValue(const std::string& line);
  // Applies one line to this node's subtree; refuses nodes whose id begins with "_".
  bool parseJSON(const std::string& line);
  // Applies a line a writer sent (the remote protocol's "write ") as parseJSON does, and a line not carried out
  // leaves its reason (report_write_refusal) with a log line: kNodeNotFound (kRecoveryMode in recovery mode),
  // kNodeReadOnly, or the node's own (kValueRefused, see refuseValue). A value the node already holds is taken.
  // The lines a preset recall applies meanwhile report no refusal of theirs: the writer asked for the recall, not
  // for them.
  bool writeJSON(const std::string& line);
  // The same for a line read by its members: the node at `path` gets `value`, the value member's JSON text as sent
  // (with a preset's save member after it, NodePreset::kSaveMember), nothing that followed it in the line.
  bool writeValue(const std::string& path, const std::string& value);

 protected:
  // For fromString: the value text is refused because of `why` (a phrase for the log, never holding the value:
  // it may be a secret; null when the node logged it itself). When the text is a writer's line for this node
  // (writeJSON), logs it and reports kValueRefused; nothing otherwise (a line of a stored preset, the unit's own
  // calls).
  void refuseValue(const char* why);
  // Only NodeAction clears it.
  void setParameter(bool parameter) { this->parameter = parameter; }

 private:
  std::string styleText(const char* key) const;
  void setStyleText(const char* key, const std::string& text);
  bool changedSince(int64_t t, bool withStyle) const;
  std::vector<Node*> walk();  // breadth-first, this node first

  void (*onChange)(Node*) = nullptr;
  const char* id;
  const char* displayName;
  Node* parent;
  std::vector<Node*> children;
  std::map<std::string, std::string> style;
  int64_t valueTime;
  int64_t styleTime;
  bool linkable = false;
  bool parameter = true;
};

/*
 * Implements nodes that hold a text, and links, whose text is the path of another node. fromString
 * unquotes and checks outside text, turns it into its stored form and passes it to setValue, which
 * compares, writes and notifies. The value is kept in that stored form, and the JSON output turns
 * it back with plainForm. For a link the stored form has its backslashes doubled, so code that
 * looks up a path has to undouble it first and double it again before setValue.
 */
#include "zuro/NodeItem.h"

#include <cstring>

#include "porting/port_log.h"
#include "zuro/TreeAnchors.h"
#include "zuro/TreeLock.h"
#include "zuro/Utils.h"

// The initial text is also kept as the default that reset returns to. The type text is borrowed
// and has to be non-null, since isType compares it with strcmp.
NodeItem::NodeItem(Node* parent, const char* id, const char* displayName, std::string value_, const char* itemType_)
    : Node(parent, id, displayName), itemType(itemType_), value(value_), def(value_) {}

NodeItem::NodeItem(Node* parent, const char* id, const char* displayName, std::string value_, const char* itemType_,
                   std::string /*extra*/)
    : NodeItem(parent, id, displayName, std::move(value_), itemType_) {}

bool NodeItem::isType(const char* type) const {
  return type != nullptr && std::strcmp(itemType, type) == 0;
}

void* NodeItem::getStorageData(int* len) {
  // The negative length marks a text, matching the test in acceptStored.
  if (len != nullptr) *len = -1;
  return &value;
}

// The limit depends on the exact type text; a null or unlisted type gets kNoTextMax, and
// fromString then still applies the storage limit to registered nodes.
size_t NodeItem::textMaxOf(const char* type) {
  static constexpr const char* kFolders[] = {"block",   "vfolder", "vfolder_tc", "hfolder",
                                             "sfolder", "module",  "master",     "system"};
  if (type == nullptr) return kNoTextMax;
  for (const char* folder : kFolders) {
    if (std::strcmp(type, folder) == 0) return kFolderTextMax;
  }
  if (std::strcmp(type, "color") == 0) return kColorTextMax;
  if (std::strcmp(type, "link") == 0) return kLinkTextMax;
  return kNoTextMax;
}

bool NodeItem::fromString(std::string text) {
  std::string inner;
  if (!json_unquote(text, &inner)) {
    refuseValue("the value is no text in double quotes");
    return false;
  }
  if (has_control_character(inner) || !valid_utf8(inner)) {
    refuseValue(has_control_character(inner) ? "the text holds a control character" : "the text is not UTF-8");
    return false;
  }
  // The size is measured on the stored form, because doubled backslashes count: a link path of 3
  // bytes with one backslash takes 4.
  std::string stored = storedForm(std::move(inner));
  const size_t most = textMaxOf(itemType);
  if (stored.size() > most) {
    // Every preset carries the text: a longer one would soon keep any preset from being saved.
    qv_printf("ERROR (NodeItem): Invalid text at %s, %zu bytes where %zu at most, left at its default\n",
              getPath().c_str(), stored.size(), most);
    refuseValue(nullptr);        // said above
    PersonWrite refusal(false);  // the default is the unit's answer, not what the writer asked for
    // An overlong text does not leave the old value in place but puts the default there, so the
    // node can change although false is returned.
    setValue(def);
    return false;
  }
  // setValue tests the same limit but returns false without a reason; testing it here lets the
  // refusal be reported. The value stays.
  if (isStorageRegistered() && stored.size() > static_cast<size_t>(kStoredTextMax)) {
    refuseValue("the text is longer than the unit stores");
    return false;
  }
  return setValue(std::move(stored));
}

std::string NodeItem::toString() {
  TreeGuard guard;
  return value;
}

std::string NodeItem::describedDefault() {
  return def;
}

std::string NodeItem::getDescription() {
  TreeGuard guard;
  // plainForm runs before json_escape: a link default stored with a doubled backslash first
  // becomes a single one, which the escaping then doubles for JSON.
  return std::string(",\"item_type\":\"") + json_escape(itemType) + "\",\"def\":\"" +
         json_escape(plainForm(describedDefault())) + "\"";
}

std::string NodeItem::getValueJSON() {
  TreeGuard guard;
  return "\"value\":\"" + json_escape(plainForm(getValue())) + "\"";
}

void NodeItem::reset() {
  TreeGuard guard;
  setValue(def);
}

std::string NodeItem::getValue() {
  TreeGuard guard;
  return value;
}

// Expects the stored form. False means refused or unchanged; an unchanged text still counts as a
// write, a refused one does not.
bool NodeItem::setValue(std::string text) {
  // Bytes that are not UTF-8 would make every JSON form of the tree unreadable to a strict reader.
  if (!valid_utf8(text)) return false;
  TreeGuard guard;
  if (isStorageRegistered() && text.size() > static_cast<size_t>(kStoredTextMax)) return false;
  valueWritten();
  if (text == value) return false;
  value = std::move(text);
  notifyUpdate();
  return true;
}

bool NodeItem::acceptStored(const void* data, int len) {
  // The length is tested first, so data without the text mark is never read as a string.
  return len < 0 && valid_utf8(static_cast<const char*>(data));
}

NodePassword::NodePassword(Node* parent, const char* id, const char* displayName, std::string value_,
                           const char* itemType_)
    : NodeItem(parent, id, displayName, std::move(value_), itemType_) {}

NodeLink::NodeLink(Node* parent, const char* id, const char* displayName, std::string value_)
    : NodeItem(parent, id, displayName, std::move(value_), "link") {}

std::string NodeLink::storedForm(std::string text) {
  return ReplaceString(std::move(text), "\\", "\\\\");
}

std::string NodeLink::plainForm(const std::string& stored) {
  return ReplaceString(stored, "\\\\", "\\");
}

// Looks the path up anew on each call and keeps no pointer, so the answer follows the present
// tree. An empty path gives null, and callers must expect null.
Node* NodeLink::getLinkedNode() {
  Node* app = tree_anchors::app_node();
  if (app == nullptr) return nullptr;
  std::string path = ReplaceString(getValue(), "\\\\", "\\");
  if (path.empty()) return nullptr;
  return app->pathToNode(path);
}

std::string NodeLink::toString() {
  TreeGuard guard;
  Node* linked = getLinkedNode();
  if (linked == nullptr) return "";
  Node* parent = linked->getParent();
  // A node directly under the application node shows its name alone; deeper ones get their
  // immediate parent in front, not the whole path.
  if (parent == tree_anchors::app_node() || parent == nullptr) return linked->getDisplayName();
  return std::string(parent->getDisplayName()) + "\\" + linked->getDisplayName();
}

// The map is sorted by path, so up and down walk the linkable nodes in that order, with the empty
// link standing before the first. With paths A and B, up goes from empty to A, then B, and stays
// there; down goes from B to A and then to empty.
void NodeLink::edit(bool up) {
  Node* app = tree_anchors::app_node();
  if (app == nullptr) return;
  TreeGuard guard;
  std::map<std::string, Node*> map = app->getLinkableMap();
  std::string current = ReplaceString(getValue(), "\\\\", "\\");
  auto found = map.find(current);
  // Stays empty when going down from the first path or from a path that is not in the map, which
  // clears the link.
  std::string target;
  if (found != map.end()) {
    if (up) {
      auto next = std::next(found);
      if (next == map.end()) return;
      target = next->first;
    } else if (found != map.begin()) {
      target = std::prev(found)->first;
    }
  } else if (up && !map.empty()) {
    target = map.begin()->first;
  }
  // setValue takes the stored form, while the map's keys are plain paths.
  setValue(ReplaceString(target, "\\", "\\\\"));
}

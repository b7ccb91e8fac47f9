/*
 * Hashes paths into storage keys, keeps per-thread records of who is changing the tree and why a
 * write was refused, and implements the operations shared by all node types. A writer's line is
 * split into path and value, a breadth-first search finds the node, and its own fromString takes
 * the value. The notify methods run the change callback and set time stamps, which older and
 * getJSON_after compare to find what changed. Methods holding the tree lock call others that take
 * it again, so the lock has to be re-entrant.
 */
#include "zuro/Node.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "zuro/ChangeSource.h"
#include "zuro/TreeLock.h"
#include "zuro/Utils.h"

uint64_t murmur_hash64a(const void* data, size_t length, uint64_t seed) {
  const uint64_t m = 0xc6a4a7935bd1e995ull;
  const int r = 47;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint64_t h = seed ^ (static_cast<uint64_t>(length) * m);
  size_t blocks = length / 8;
  for (size_t b = 0; b < blocks; b++) {
    uint64_t k = 0;
    // Building the block from its highest byte down reads it as little-endian on any host, so the
    // same path gives the same key everywhere.
    for (int i = 7; i >= 0; i--) k = (k << 8) | bytes[b * 8 + static_cast<size_t>(i)];
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const uint8_t* tail = bytes + blocks * 8;
  size_t rest = length & 7;
  // Skipped when the length is a multiple of 8: the extra multiplication would change the hash
  // even with no bytes left.
  if (rest != 0) {
    uint64_t k = 0;
    for (size_t i = rest; i-- > 0;) k = (k << 8) | tail[i];
    h ^= k;
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

std::string storage_key(const std::string& text) {
  uint64_t hash = murmur_hash64a(text.data(), text.size(), kStorageKeySeed);
  char key[16];
  // At most ten digits, the "x" and the terminator, so 16 bytes always hold it.
  std::snprintf(key, sizeof key, "%ux", static_cast<unsigned>(hash & 0xffffffffu));
  // Cuts long numbers to eight digits and so drops their "x": 1234567890 gives "12345678", while
  // 1234567 gives "1234567x" and 42 stays "42x".
  key[8] = '\0';
  return key;
}

bool is_storage_key(const char* name) {
  size_t digits = 0;
  while (name[digits] >= '0' && name[digits] <= '9') digits++;
  if (digits == 8) return name[8] == '\0';
  // The character after the "x" is read only once the "x" has matched, so the check never runs
  // past the terminator.
  return digits >= 1 && digits <= 7 && name[digits] == 'x' && name[digits + 1] == '\0';
}

bool has_control_character(const std::string& text) {
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char c : text) {
    if (c < 0x20) return true;
  }
  return false;
}

namespace {
thread_local std::string t_write_refusal;
thread_local std::string t_change_source;
thread_local uint64_t t_change_source_id = 0;
thread_local bool t_change_source_connection = false;
std::atomic<uint64_t> g_last_source_id{0};
// The hooks told when a link ends, and their mutex; never destroyed, so that a link that ends while the process
// exits finds them.
struct SourceEndHooks {
  std::mutex mutex;
  std::vector<std::pair<const void*, std::function<void(uint64_t)>>> hooks;  // mutex
};
SourceEndHooks& source_end_hooks() {
  static auto* hooks = new SourceEndHooks;
  return *hooks;
}
}  // namespace

// A later reason on the same thread replaces an earlier one. The text is copied, and null is not
// allowed.
void report_write_refusal(const char* reason) {
  t_write_refusal = reason;
}

std::string take_write_refusal() {
  return std::exchange(t_write_refusal, std::string());
}

bool has_write_refusal() {
  return !t_write_refusal.empty();
}

const std::string& change_source() {
  return t_change_source;
}

uint64_t change_source_id() {
  return t_change_source_id;
}

bool change_source_on_connection() {
  return t_change_source_connection;
}

// Counts up before returning, so the first id is 1 and 0 remains the value of a thread with no
// source set.
uint64_t new_change_source_id() {
  return ++g_last_source_id;
}

// Swaps the thread's three source values for the new ones and keeps the old, so scopes can nest. A
// scope must end on the thread that opened it, in reverse order of opening.
ChangeSourceScope::ChangeSourceScope(std::string source, uint64_t id, bool connection)
    : earlier_(std::exchange(t_change_source, std::move(source))),
      earlierId_(std::exchange(t_change_source_id, id)),
      earlierConnection_(std::exchange(t_change_source_connection, connection)) {}

ChangeSourceScope::~ChangeSourceScope() {
  t_change_source = std::move(earlier_);
  t_change_source_id = earlierId_;
  t_change_source_connection = earlierConnection_;
}

void end_change_source(uint64_t id) {
  SourceEndHooks& all = source_end_hooks();
  // Hooks run with this mutex held, so a hook must not add or remove hooks. In return, once
  // remove_source_end_hook returns, the owner's hook is neither running nor called again, and the
  // owner may go away.
  std::lock_guard<std::mutex> lock(all.mutex);
  for (const auto& hook : all.hooks) hook.second(id);
}

void add_source_end_hook(const void* owner, std::function<void(uint64_t)> hook) {
  SourceEndHooks& all = source_end_hooks();
  std::lock_guard<std::mutex> lock(all.mutex);
  // An owner has one hook at most: adding again replaces the earlier one in its place.
  for (auto& entry : all.hooks) {
    if (entry.first == owner) {
      entry.second = std::move(hook);
      return;
    }
  }
  all.hooks.emplace_back(owner, std::move(hook));
}

void remove_source_end_hook(const void* owner) {
  SourceEndHooks& all = source_end_hooks();
  std::lock_guard<std::mutex> lock(all.mutex);
  std::erase_if(all.hooks, [owner](const auto& entry) { return entry.first == owner; });
}

Node::Node(Node* parent_, const char* id_, const char* displayName_)
    : id(id_), displayName(displayName_), parent(parent_) {
  int64_t now = tree_time_now();
  TreeGuard guard;
  valueTime = now;
  styleTime = now;
  // The parent keeps a plain pointer in order of construction, which is also the order in which
  // children are listed, indexed and walked.
  if (parent != nullptr) parent->children.push_back(this);
}

// Does not take the node out of its parent's children, so it relies on nodes living as long as the
// tree is used.
Node::~Node() = default;

// The key comes from the full path, so a changed id or a move under another parent changes the key
// as well.
void Node::createId() {
  TreeGuard guard;
  std::string key = storage_key(getPath());
  std::snprintf(storageId, sizeof storageId, "%s", key.c_str());
}

std::string Node::storageName() const {
  return getPath();
}

const char* Node::getDisplayName() const {
  TreeGuard guard;
  return displayName;
}

void Node::setDisplayName(const char* name) {
  if (name == nullptr) return;
  TreeGuard guard;
  displayName = name;
}

// Takes no lock, since id and parent are set at construction and not changed afterwards. Walking
// up from "c" puts each parent in front: "c", "b\c", "a\b\c".
std::string Node::getPath() const {
  std::string path = id;
  for (const Node* n = parent; n != nullptr; n = n->parent) {
    path.insert(0, "\\");
    path.insert(0, n->id);
  }
  return path;
}

int Node::childrenCount() const {
  TreeGuard guard;
  return static_cast<int>(children.size());
}

int Node::childrenCount(bool visibleOnly) const {
  TreeGuard guard;
  if (!visibleOnly) return static_cast<int>(children.size());
  int n = 0;
  for (Node* c : children) n += c->getStyleVisible() ? 1 : 0;
  return n;
}

// Returns a copy, so the caller can go through it after the lock is released.
std::vector<Node*> Node::getChildren() const {
  TreeGuard guard;
  return children;
}

Node* Node::childrenAt(int i) const {
  TreeGuard guard;
  if (i < 0 || i >= static_cast<int>(children.size())) return nullptr;
  return children[static_cast<size_t>(i)];
}

// With visibleOnly the index counts visible children only: with the first of three hidden, index 0
// is the second child.
Node* Node::childrenAt(int i, bool visibleOnly) const {
  if (!visibleOnly) return childrenAt(i);
  TreeGuard guard;
  if (i < 0) return nullptr;
  int seen = 0;
  for (Node* c : children) {
    if (!c->getStyleVisible()) continue;
    if (seen == i) return c;
    seen++;
  }
  return nullptr;
}

int Node::childIndex(Node* child, bool visibleOnly) const {
  if (child == nullptr) return -1;
  TreeGuard guard;
  int counter = 0;
  for (Node* c : children) {
    // Cancels the increment below, so a hidden child passed on the way uses up no index.
    if (visibleOnly && !c->getStyleVisible()) counter--;
    if (c == child) return counter;
    counter++;
  }
  return -1;
}

// Looks at direct children only; leaves further down are not counted.
int Node::leafCount() const {
  TreeGuard guard;
  int n = 0;
  for (Node* c : children) n += c->children.empty() ? 1 : 0;
  return n;
}

bool Node::isLeaf() const {
  TreeGuard guard;
  return children.empty();
}

// Takes no lock itself: callers hold it while they use the result. The loop goes by index because
// appending children can reallocate the vector it is reading.
std::vector<Node*> Node::walk() {
  std::vector<Node*> order;
  order.push_back(this);
  for (size_t i = 0; i < order.size(); i++) {
    for (Node* c : order[i]->children) order.push_back(c);
  }
  return order;
}

// Expects the full path from the root, not one relative to this node. Null when nothing matches.
Node* Node::pathToNode(std::string path) {
  TreeGuard guard;
  std::deque<Node*> queue{this};
  while (!queue.empty()) {
    Node* n = queue.front();
    queue.pop_front();
    std::string own = n->getPath();
    if (own == path) return n;
    // Descends only where the node's path begins the wanted one: for "a\b\c", the node "a\x" is
    // dropped with its whole subtree. This is a plain text prefix, so "a\b" is also entered for
    // "a\bc"; only the equality test above decides a match.
    if (path.compare(0, own.size(), own) == 0) {
      for (Node* c : n->children) queue.push_back(c);
    }
  }
  return nullptr;
}

std::map<std::string, Node*> Node::getChildrenMap() {
  TreeGuard guard;
  std::map<std::string, Node*> map;
  std::vector<Node*> order = walk();
  // Starts at 1 to leave out this node, which walk puts first; getLinkableMap, by contrast, can
  // include it.
  for (size_t i = 1; i < order.size(); i++) map.emplace(order[i]->getPath(), order[i]);
  return map;
}

std::map<std::string, Node*> Node::getLinkableMap() {
  TreeGuard guard;
  std::map<std::string, Node*> map;
  for (Node* n : walk()) {
    if (n->linkable) map.emplace(n->getPath(), n);
  }
  return map;
}

// Null is ignored, so a callback can be replaced but not removed.
void Node::setOnChange(void (*fn)(Node*)) {
  if (fn == nullptr) return;
  TreeGuard guard;
  onChange = fn;
}

void Node::notifyUpdate() {
  TreeGuard guard;
  if (onChange != nullptr) onChange(this);
  // Read after the callback, so the stamps are taken once the callback's own changes are done.
  int64_t now = tree_time_now();
  valueTime = now;
  styleTime = now;
}

void Node::notifyStyleUpdate() {
  TreeGuard guard;
  styleTime = tree_time_now();
}

void Node::notifyReferenceUpdate() {
  TreeGuard guard;
  if (onChange != nullptr) onChange(this);
  styleTime = tree_time_now();
}

int64_t Node::getTime() const {
  TreeGuard guard;
  return valueTime;
}

int64_t Node::getStyleTime() const {
  TreeGuard guard;
  return styleTime;
}

// The comparison is strict: a change stamped exactly t does not count. Callers hold the tree lock.
bool Node::changedSince(int64_t t, bool withStyle) const {
  return valueTime > t || (withStyle && styleTime > t);
}

// True when something in range changed after t. With recursive set, only nodes behind `after` in
// walk order count: for A, B, C and `after` B, only C is tested. An `after` outside the subtree
// gives false; without recursive it is ignored.
bool Node::older(int64_t t, bool recursive, Node* after, bool withStyle) {
  TreeGuard guard;
  if (!recursive) return changedSince(t, withStyle);
  bool counting = after == nullptr;
  for (Node* n : walk()) {
    if (counting && n->changedSince(t, withStyle)) return true;
    if (n == after) counting = true;
  }
  return false;
}

void Node::setLinkable(bool value) {
  TreeGuard guard;
  linkable = value;
}

bool Node::isLink() const {
  TreeGuard guard;
  return linkable;
}

bool Node::isParameter() const {
  TreeGuard guard;
  return parameter;
}

// ---- Style ----

std::string Node::styleText(const char* key) const {
  TreeGuard guard;
  auto found = style.find(key);
  return found == style.end() ? std::string() : found->second;
}

void Node::setStyleText(const char* key, const std::string& text) {
  TreeGuard guard;
  auto found = style.find(key);
  // An empty text adds no entry, but it does overwrite an existing one. Unchanged text returns
  // without a stamp, so the node is not reported as changed.
  if (found == style.end() && text.empty()) return;
  if (found != style.end() && found->second == text) return;
  style[key] = text;
  notifyStyleUpdate();
}

bool Node::getStyleVisible() const {
  TreeGuard guard;
  auto found = style.find("visible");
  // A node without the entry is visible; only the exact text "false" hides it.
  return found == style.end() || found->second != "false";
}

void Node::setStyleVisible(bool visible) {
  TreeGuard guard;
  if (getStyleVisible() == visible) return;
  style["visible"] = visible ? "true" : "false";
  notifyStyleUpdate();
}

int Node::getStyleColor() const {
  std::string text = styleText("color");
  // Anything but "#" and six digits reads as 0; "#FF8000" gives 0xFF8000.
  if (text.size() != 7) return 0;
  return static_cast<int>(std::strtoul(text.c_str() + 1, nullptr, 16));
}

void Node::setStyleColor(int rgb) {
  TreeGuard guard;
  // A missing colour also reads as 0, so setting 0 on a node without one stores and stamps
  // nothing.
  if (getStyleColor() == rgb) return;
  char text[16];
  std::snprintf(text, sizeof text, "#%06X", static_cast<unsigned>(rgb) & 0xffffffu);
  style["color"] = text;
  notifyStyleUpdate();
}

std::string Node::getStyleMode() const {
  return styleText("mode");
}
std::string Node::getStyleCategory() const {
  return styleText("cat");
}
std::string Node::getStyleImg() const {
  return styleText("img");
}
void Node::setStyleMode(std::string mode) {
  setStyleText("mode", mode);
}
void Node::setStyleCategory(std::string category) {
  setStyleText("cat", category);
}
void Node::setStyleImg(std::string img) {
  setStyleText("img", img);
}

// ---- Text forms ----

std::string Node::getStyleProperties() const {
  TreeGuard guard;
  if (style.empty()) return "";
  std::string text = ",\"style\":\"";
  std::string joined;
  // Entries come in key order, for example ,"style":"color:#FF8000;visible:false;". The leading
  // comma lets callers append the result to a member already written.
  for (const auto& [key, value] : style) joined += key + ":" + value + ";";
  return text + json_escape(joined) + "\"";
}

std::string Node::getDescriptionJSON() {
  TreeGuard guard;
  std::string text = std::string("\"type\":\"") + getType() + "\"";
  if (linkable) text += ",\"link\":true";
  return text + getStyleProperties() + getDescription();
}

std::string Node::getJSON(DescriptionLevel level) {
  TreeGuard guard;
  std::string path = getPath();
  switch (level) {
    case DESC_VALUE:
      return path + ":{" + getValueJSON() + "}";
    case DESC_STYLE:
      return path + ":{" + getValueJSON() + getStyleProperties() + "}";
    default:
      return path + ":{\"desc\":\"" + json_escape(displayName) + "\"," + getValueJSON() + "," + getDescriptionJSON() +
             "}";
  }
}

// Without recursive, or for a leaf with leafAlone, the node's own line is returned whatever
// `after` and onlyChanged say. Otherwise the lines follow walk order, joined by CR LF with none at
// the end, and the result is empty when no node qualifies.
std::string Node::getJSON_after(DescriptionLevel level, bool recursive, Node* after, bool onlyChanged, int64_t since,
                                bool leafAlone) {
  TreeGuard guard;
  if (!recursive) return getJSON(level);
  if (leafAlone && children.empty()) return getJSON(level);
  std::string text;
  bool passed = after == nullptr;
  bool first = true;
  for (Node* n : walk()) {
    if (passed && (!onlyChanged || n->changedSince(since, true))) {
      if (!first) text += "\r\n";
      text += n->getJSON(level);
      first = false;
    }
    // Set after the node was handled, so `after` itself is left out and a caller can pass the last
    // node it received to continue.
    if (n == after) passed = true;
  }
  return text;
}

// "a:{b}" split at ":{" and "}" gives "a" and "b". Without the opening text both parts are empty;
// without the closing one the second part runs to the end.
std::pair<std::string, std::string> Node::splitString(const std::string& text, const std::string& open,
                                                      const std::string& close) {
  size_t at = text.find(open);
  if (at == std::string::npos) return {"", ""};
  std::string before = text.substr(0, at);
  size_t start = at + open.size();
  if (!close.empty()) {
    size_t end = text.find(close, start);
    if (end != std::string::npos) return {before, text.substr(start, end - start)};
  }
  return {before, text.substr(start)};
}

// The line a\b:{"value":"x}","save":1} gives the path a\b and the value "x}","save":1, still in
// its JSON form with quotes.
std::pair<std::string, std::string> Node::parsePathValue(const std::string& line) {
  constexpr std::string_view kOpen = ":{", kKey = "\"value\":";
  size_t open = line.find(kOpen);
  if (open == std::string::npos) return {"", ""};
  std::string path = line.substr(0, open);
  size_t key = line.find(kKey, open + kOpen.size());
  if (key == std::string::npos) return {path, ""};
  size_t start = key + kKey.size();
  // The value text runs to the line's closing brace, so the members after the value come with it (a preset is
  // saved by the "save" member after its name). A brace or escaped quote inside a text is no end: a text value is
  // passed first by its own end rule, which also keeps a bare quote that a text written before escaping holds.
  size_t at = json_string_end(line, start);
  if (at == std::string::npos) at = start;
  bool inText = false;
  for (; at < line.size(); at++) {
    char c = line[at];
    if (inText) {
      if (c == '\\')
        at++;
      else if (c == '"')
        inText = false;
    } else if (c == '"') {
      inText = true;
    } else if (c == '}') {
      break;
    }
  }
  // A backslash at the very end moves the position one past the line, hence the limit.
  return {path, line.substr(start, std::min(at, line.size()) - start)};
}

// Leaves t_written alone, so a value refused by the node named here is not reported as the
// writer's unless that node is itself the one being written. False also covers a value that did
// not change.
bool Node::parseJSON(const std::string& line) {
  auto [path, value] = parsePathValue(line);
  TreeGuard guard;
  Node* node = pathToNode(path);
  if (node == nullptr || node->id[0] == '_') return false;
  return node->fromString(value);
}

namespace {

constexpr const char* TAG = "Node";

// The node whose value a writer's line is setting on this thread (Node::writeJSON), null for none.
thread_local const Node* t_written = nullptr;

}  // namespace

bool Node::writeJSON(const std::string& line) {
  auto [path, value] = parsePathValue(line);
  return writeValue(path, value);
}

bool Node::writeValue(const std::string& path, const std::string& value) {
  TreeGuard guard;
  Node* node = pathToNode(path);
  if (node == nullptr || node->id[0] == '_') {
    // In recovery mode a path of the application (a preset's save or recall, a block's parameter) names no node:
    // the writer is told why, not sent looking for a wrong path.
    const bool recovery = node == nullptr && port::recovery_mode();
    // The path comes from outside: shown printable and bounded.
    qv_printf("ERROR (%s): Write not carried out: %s %s\n", TAG, printable_text(path, 120).c_str(),
              node != nullptr ? "is read-only"
              : recovery      ? "names no node: the unit is in recovery mode and serves the system nodes only"
                              : "names no node");
    report_write_refusal(node != nullptr ? kNodeReadOnly : recovery ? kRecoveryMode : kNodeNotFound);
    return false;
  }
  // fromString may apply further lines or writes on this thread, so the earlier node is kept and
  // put back afterwards.
  const Node* outer = std::exchange(t_written, node);
  bool changed = node->fromString(value);
  t_written = outer;
  return changed;
}

void Node::refuseValue(const char* why) {
  // Compared by node, so while a preset's write applies lines to other nodes, their refusals stay
  // silent. t_written is per thread and needs no lock.
  if (t_written != this) return;
  if (why != nullptr) qv_printf("ERROR (%s): Write of %s not carried out: %s\n", TAG, getPath().c_str(), why);
  report_write_refusal(kValueRefused);
}

#include "zuro/NodeParList.h"

#include <algorithm>
#include <vector>

#include "porting/port_log.h"
#include "zuro/TreeLock.h"
#include "zuro/Utils.h"

namespace {
constexpr const char* TAG = "NodeParList";
// The selections waiting for a record to read (tree lock).
std::vector<NodeParList*> g_waiting;
}  // namespace

NodeParList::NodeParList(Node* parent, const char* id, const char* displayName, std::string value_, NodeList* list_)
    : Node(parent, id, displayName), value(std::move(value_)), list(list_) {}

NodeParList::~NodeParList() {
  TreeGuard guard;
  setWaiting(false);
}

void NodeParList::setWaiting(bool wait) {
  if (wait == waiting) return;
  waiting = wait;
  if (wait) {
    g_waiting.push_back(this);
  } else {
    g_waiting.erase(std::remove(g_waiting.begin(), g_waiting.end(), this), g_waiting.end());
  }
}

bool NodeParList::waitEnded() {
  if (list->indexOf(value) >= 0) {
    qv_printf("I (%s): Value '%s' of %s selected, after the wait above\n", TAG, value.c_str(), getPath().c_str());
    return true;
  }
  if (list->mayBeUnreadName(value)) return false;
  qv_printf("ERROR (%s): Value '%s' of %s not found among the records of list '%s', after the wait above\n", TAG,
            value.c_str(), getPath().c_str(), list->getPath().c_str());
  return true;
}

void NodeParList::recordsChanged(const NodeList* changed) {
  TreeGuard guard;
  std::vector<NodeParList*> ended;
  for (NodeParList* selector : g_waiting) {
    if (selector->list == changed && selector->waitEnded()) ended.push_back(selector);
  }
  for (NodeParList* selector : ended) {
    selector->setWaiting(false);
    // The value stays: what it names is there now (the player takes it), which is no edit of a preset.
    if (selector->list->indexOf(selector->value) >= 0) selector->notifyReferenceUpdate();
  }
}

std::string NodeParList::getValue() const {
  TreeGuard guard;
  return value;
}

bool NodeParList::setValue(std::string name) {
  name = NodeList::shownName(name);
  TreeGuard guard;
  if (list == nullptr) return false;
  if (name == value && (name.empty() || waiting || list->indexOf(name) >= 0)) {
    // The value shown written again (no selection, one waiting for its record, the element selected): nothing
    // changes, but a person's write keeps it over a stored value not read yet.
    valueWritten();
    return false;
  }
  if (list->indexOf(name) < 0) {
    // No name is no selection (a preset saved while the list was empty names none), not a fault.
    if (name.empty()) return false;
    if (list->mayBeUnreadName(name)) {
      qv_printf("ERROR (%s): Value '%s' of %s not selected: no record of that name in list '%s' could be read yet\n",
                TAG, name.c_str(), getPath().c_str(), list->getPath().c_str());
      report_write_refusal(NodeList::kNotRead);
      return false;
    }
    qv_printf("ERROR (%s): Value '%s' not found in list '%s' (type=%s)\n", TAG, name.c_str(), list->getPath().c_str(),
              list->getItemType());
    refuseValue(nullptr);  // logged above
    return false;
  }
  valueWritten();
  value = std::move(name);
  setWaiting(false);
  notifyUpdate();
  return true;
}

bool NodeParList::fromString(std::string text) {
  std::string name;
  if (!json_unquote(text, &name)) {
    refuseValue("the value is no text in double quotes");
    return false;
  }
  setValue(std::move(name));
  return true;
}

bool NodeParList::fromPreset(std::string text) {
  std::string name;
  if (!json_unquote(text, &name)) return false;
  name = ReplaceString(name, "\"", "");
  TreeGuard guard;
  if (list == nullptr || !list->mayBeUnreadName(name)) {
    setValue(std::move(name));
    return true;
  }
  // Refusing it would leave the element selected before, which a save of the preset would then store as its own.
  if (!waiting || name != value) {
    qv_printf(
        "W (%s): Value '%s' of %s waits: no record of that name in list '%s' could be read yet; it is selected once "
        "one is\n",
        TAG, name.c_str(), getPath().c_str(), list->getPath().c_str());
  }
  valueWritten();
  const bool changed = name != value;
  value = std::move(name);
  setWaiting(true);
  if (changed) notifyUpdate();
  return true;
}

void NodeParList::edit(bool up) {
  if (list == nullptr) return;
  TreeGuard guard;
  setValue(up ? list->next(value) : list->before(value));
}

bool NodeParList::canEdit(bool up) {
  if (list == nullptr) return false;
  TreeGuard guard;
  std::string target = up ? list->next(value) : list->before(value);
  return !target.empty() && target != value;
}

int NodeParList::getIndex() const {
  if (list == nullptr) return -1;
  TreeGuard guard;
  return list->indexOf(value);
}

uint8_t* NodeParList::getData() const {
  if (list == nullptr) return nullptr;
  TreeGuard guard;
  return list->dataAt(list->indexOf(value));
}

int NodeParList::getElementCount() const {
  return list == nullptr ? 0 : list->getElementCount();
}

std::string NodeParList::getValueAt(int position) const {
  return list == nullptr ? "" : list->nameAt(position);
}

void* NodeParList::getStorageData(int* len) {
  if (len != nullptr) *len = -1;
  return &value;
}

bool NodeParList::acceptStored(const void* data, int len) {
  return len < 0 && valid_utf8(static_cast<const char*>(data));
}

std::string NodeParList::getDescription() {
  if (list == nullptr) return ",\"ref\":\"\"";
  return ",\"ref\":\"" + ReplaceString(list->getPath(), "\\", "\\\\") + "\"";
}

std::string NodeParList::getValueJSON() {
  TreeGuard guard;
  return "\"value\":\"" + json_escape(NodeList::shownName(value)) + "\"";
}

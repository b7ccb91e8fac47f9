#include "zuro/NodeParList.h"

#include "porting/port_log.h"
#include "zuro/TreeLock.h"
#include "zuro/Utils.h"

namespace {
constexpr const char* TAG = "NodeParList";
}

NodeParList::NodeParList(Node* parent, const char* id, const char* displayName, std::string value_, NodeList* list_)
    : Node(parent, id, displayName), value(std::move(value_)), list(list_) {}

std::string NodeParList::getValue() const {
  TreeGuard guard;
  return value;
}

bool NodeParList::setValue(std::string name) {
  name = NodeList::shownName(name);
  TreeGuard guard;
  if (list == nullptr) return false;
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
    return false;
  }
  if (name == value) return false;
  value = std::move(name);
  notifyUpdate();
  return true;
}

bool NodeParList::fromString(std::string text) {
  std::string name;
  if (!json_unquote(text, &name)) return false;
  setValue(std::move(name));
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

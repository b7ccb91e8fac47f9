/*
 * Keeps the chosen option as its text and not as an index, so the methods that need a position
 * search the options for it. Setters, steps and reset all end in choose, which writes the value
 * and notifies. Public methods take the tree lock themselves and call one another while holding
 * it, as reset does with setValue, so the lock has to be re-entrant. Text from outside arrives in
 * double quotes through fromString, while storage works on the bare text.
 */
#include "zuro/NodeEnum.h"

#include <cstring>

#include "porting/port_log.h"
#include "zuro/TreeLock.h"
#include "zuro/Utils.h"

namespace {
constexpr const char* TAG = "Node Enum";
}

const char* const NodeOnOff::ON = "ON";
const char* const NodeOnOff::OFF = "OFF";

NodeEnum::NodeEnum(Node* parent, const char* id, const char* displayName, std::vector<const char*> options_,
                   std::string def_)
    : Node(parent, id, displayName), options(std::move(options_)) {
  for (const char* option : options) {
    // A default that equals no option leaves both value and def empty, and getIndex then returns
    // -1.
    if (def_ == option) {
      def = option;
      value = option;
    }
  }
}

// The index is not checked here, so callers must pass one inside options. The notification follows
// the write, so listeners read the new value, and it is sent even when the same option is chosen
// again.
void NodeEnum::choose(int index) {
  valueWritten();
  value = options[static_cast<size_t>(index)];
  notifyUpdate();
}

void NodeEnum::setValue(std::string text) {
  TreeGuard guard;
  int found = -1;
  for (size_t i = 0; i < options.size(); i++) {
    if (text == options[i]) found = static_cast<int>(i);
  }
  if (found < 0) {
    qv_printf("W (%s): Value Not found\n", TAG);
    return;
  }
  choose(found);
}

void NodeEnum::setByIndex(int i) {
  TreeGuard guard;
  // An index outside the list is ignored without a log or a notification; this also covers an
  // empty list.
  if (i < 0 || i >= static_cast<int>(options.size())) return;
  choose(i);
}

// Unlike getIndex, a value that matches no option counts as index 0, which gives toggle and edit a
// place to step from.
int NodeEnum::currentIndex() const {
  int index = 0;
  for (size_t i = 1; i < options.size(); i++) {
    if (value == options[i]) index = static_cast<int>(i);
  }
  return index;
}

// Steps forward and wraps: with 3 options, index 2 goes to 3 and then back to 0. A single option
// is chosen again, which still notifies.
void NodeEnum::toggle() {
  TreeGuard guard;
  int count = static_cast<int>(options.size());
  if (count == 0) return;
  int target = count == 1 ? 0 : currentIndex() + 1;
  if (target >= count) target = 0;
  choose(target);
}

// Stops at both ends where toggle wraps: with 3 options, up from index 2 stays at 2, yet choose
// runs and notifies.
void NodeEnum::edit(bool up) {
  TreeGuard guard;
  int count = static_cast<int>(options.size());
  if (count == 0) return;
  int target = 0;
  if (count > 1) {
    target = currentIndex() + (up ? 1 : -1);
    if (target >= count) target = count - 1;
    if (target < 0) target = 0;
  }
  choose(target);
}

int NodeEnum::getIndex() const {
  TreeGuard guard;
  for (size_t i = 0; i < options.size(); i++) {
    if (value == options[i]) return static_cast<int>(i);
  }
  return -1;
}

bool NodeEnum::hasValue(std::string text) const {
  TreeGuard guard;
  for (const char* option : options) {
    if (text == option) return true;
  }
  return false;
}

bool NodeEnum::isValue(const char* text) const {
  TreeGuard guard;
  return text != nullptr && value == text;
}

int NodeEnum::getItemCount() const {
  TreeGuard guard;
  return static_cast<int>(options.size());
}

const char* NodeEnum::getItemAt(int i) const {
  TreeGuard guard;
  if (i < 0 || i >= static_cast<int>(options.size())) return nullptr;
  return options[static_cast<size_t>(i)];
}

// The pointer is borrowed, so the text must outlive the node. Value and default are not matched
// again against the new option.
void NodeEnum::addOption(const char* text) {
  TreeGuard guard;
  options.push_back(text);
}

std::string NodeEnum::getValue() const {
  TreeGuard guard;
  return value;
}

void* NodeEnum::getStorageData(int* len) {
  // A length of -1 marks a text: the pointer leads to the std::string itself, and acceptStored
  // takes negative lengths alone.
  if (len != nullptr) *len = -1;
  return &value;
}

bool NodeEnum::acceptStored(const void* data, int len) {
  if (len >= 0) return false;
  const char* text = static_cast<const char*>(data);
  for (const char* option : options) {
    if (std::strcmp(option, text) == 0) return true;
  }
  return false;
}

bool NodeEnum::fromString(std::string text) {
  std::string inner;
  if (!json_unquote(text, &inner)) {
    refuseValue("the value is no option in double quotes");
    return false;
  }
  TreeGuard guard;
  // Writing the current option again counts as a write but does not notify; false here means
  // unchanged, not refused.
  if (inner == value) {
    valueWritten();
    return false;
  }
  for (size_t i = 0; i < options.size(); i++) {
    if (inner == options[i]) {
      choose(static_cast<int>(i));
      return true;
    }
  }
  refuseValue("the value is none of its options");
  return false;
}

std::string NodeEnum::toString() {
  return getValue();
}

// The result is a fragment with a leading comma, to be appended inside a JSON object, such as
// ,"def":"OFF","options":["ON","OFF"].
std::string NodeEnum::getDescription() {
  TreeGuard guard;
  std::string text = ",\"def\":\"" + json_escape(def) + "\",\"options\":[";
  for (size_t i = 0; i < options.size(); i++) {
    if (i > 0) text += ",";
    text += "\"" + json_escape(options[i]) + "\"";
  }
  return text + "]";
}

std::string NodeEnum::getValueJSON() {
  TreeGuard guard;
  return "\"value\":\"" + json_escape(value) + "\"";
}

void NodeEnum::reset() {
  TreeGuard guard;
  setValue(def);
}

// ON comes first, so it has index 0 and the high end of a controller selects it.
NodeOnOff::NodeOnOff(Node* parent, const char* id, const char* displayName, std::string def_)
    : NodeEnum(parent, id, displayName, {ON, OFF}, std::move(def_)) {}

NodeOnOff::NodeOnOff(Node* parent, const char* displayName, std::string def_)
    : NodeOnOff(parent, "on_off", displayName, std::move(def_)) {}

// The inherited step would go the wrong way: ON is index 0, so up would lead to OFF.
void NodeOnOff::edit(bool up) {
  setValue(up ? ON : OFF);
}

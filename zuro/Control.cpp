#include "zuro/Control.h"

#include "porting/port_log.h"
#include "zuro/ChangeSource.h"
#include "zuro/NodeControl.h"
#include "zuro/TreeLock.h"

namespace {
constexpr const char* TAG = "Control";
}

Source::Source(const char* name_, const char* label_) : name(name_), label(label_) {
  if (name != nullptr) Control::addSource(this);
}

void Source::send(uint8_t* bytes, int length) {
  // What the message changes is this source's (a preset it recalls, an action it queues): the log names it so.
  ChangeSourceScope from(label != nullptr ? label : name != nullptr ? name : "");
  TreeGuard guard;
  for (NodeControl* control : controls) control->receiveFromSource(name, bytes, length);
}

void Source::addController(NodeControl* control) {
  if (control == nullptr) return;
  TreeGuard guard;
  controls.insert(control);
}

std::map<std::string, Source*>& Control::sources() {
  // Never freed: detached threads may still poll while the process exits.
  static auto* map = new std::map<std::string, Source*>();
  return *map;
}

void Control::addSource(Source* source) {
  if (source == nullptr || source->name == nullptr) return;
  TreeGuard guard;
  if (sources().count(source->name) != 0) return;
  qv_printf("I (%s): add source: %s \n", TAG, source->name);
  sources().emplace(source->name, source);
}

Source* Control::getSource(const char* name) {
  if (name == nullptr) return nullptr;
  TreeGuard guard;
  auto found = sources().find(name);
  return found == sources().end() ? nullptr : found->second;
}

void Control::linkSource(const char* name, NodeControl* control) {
  if (name == nullptr) return;
  TreeGuard guard;
  auto found = sources().find(name);
  if (found == sources().end()) {
    qv_printf("W (%s): source %s not found\n", TAG, name);
    return;
  }
  found->second->addController(control);
}

std::vector<std::string> Control::listSources() {
  TreeGuard guard;
  std::vector<std::string> names;
  for (const auto& entry : sources()) names.push_back(entry.first);
  return names;
}

void Control::tasks() {
  std::vector<Source*> polled;
  {
    TreeGuard guard;
    for (const auto& entry : sources()) polled.push_back(entry.second);
  }
  // Port traffic without the tree lock; each message then takes it in Source::send.
  for (Source* source : polled) source->tasks();
}

void Control::resetForTest() {
  TreeGuard guard;
  sources().clear();
}

/*
 * Turns a request to run into a queued call of the node's callback on a separate task. setValue
 * marks the node "run", notes who asked and appends the node to a shared queue; runNext later
 * takes it off, and exec calls the callback and sets "idle" again. The queue holds plain pointers,
 * so a node must stay alive until its run is over.
 */
#include "zuro/NodeAction.h"

#include <cstring>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "zuro/ChangeSource.h"
#include "zuro/TreeLock.h"
#include "zuro/Utils.h"

std::atomic<bool> NodeAction::actionInitialized{false};
std::mutex NodeAction::queueMutex;
std::deque<NodeAction*> NodeAction::action_queue;

NodeAction::NodeAction(Node* parent, const char* id, const char* displayName, const char* actionType_,
                       Callback callback_, void* userData_)
    : Node(parent, id, displayName),
      value("idle"),
      actionType(actionType_ != nullptr ? actionType_ : ""),
      userData(userData_),
      callback(callback_) {
  setParameter(false);
  initializeAction();
}

bool NodeAction::initializeAction() {
  // exchange sets the flag and returns its old value in one step, so of several nodes built at the
  // same time a single one creates the task.
  if (actionInitialized.exchange(true)) return true;
  qv_printf("I (%s): Initializing action engine\n", "NodeAction");
  xTaskCreatePinnedToCore(action_task, "action task", 4096, nullptr, 2, nullptr, 0);
  return true;
}

void NodeAction::action_task(void*) {
  for (;;) {
    runNext();
    vTaskDelay(50000);
  }
}

bool NodeAction::runNext() {
  NodeAction* action = nullptr;
  {
    // The lock covers the removal alone. exec runs after its release, so a callback can itself
    // queue other actions.
    std::lock_guard<std::mutex> lock(queueMutex);
    if (action_queue.empty()) return false;
    action = action_queue.front();
    action_queue.pop_front();
  }
  action->exec();
  return true;
}

bool NodeAction::runnable() const {
  return std::strcmp(actionType, "smp") == 0 || std::strcmp(actionType, "smp_cfm") == 0;
}

bool NodeAction::setValue(std::string text) {
  TreeGuard guard;
  if (text == value) return false;
  // A node in state "run" is already queued or running, so a further request is turned down
  // instead of being queued twice.
  if (!runnable() || value != "idle" || text != "run") return false;
  value = "run";
  askedBy = change_source();
  askedByLink = change_source_id();
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    action_queue.push_back(this);
  }
  notifyUpdate();
  return true;
}

void NodeAction::exec() {
  std::string source;
  uint64_t link = 0;
  {
    TreeGuard guard;
    source = askedBy;
    link = askedByLink;
  }
  if (runnable() && callback != nullptr) {
    // The run is the asker's: a preset it recalls is that client's own recall (NodePreset).
    ChangeSourceScope scope(std::move(source), link);
    callback(userData);
  }
  TreeGuard guard;
  // Reached without a callback too, so the node does not stay in "run".
  value = "idle";
  notifyUpdate();
}

std::string NodeAction::getValue() const {
  TreeGuard guard;
  return value;
}

void* NodeAction::getStorageData(int* len) {
  if (len != nullptr) *len = 0;
  return nullptr;
}

void NodeAction::edit(bool /*up*/) {
  if (runnable()) setValue("run");
}

bool NodeAction::fromString(std::string text) {
  std::string inner;
  if (!json_unquote(text, &inner)) {
    refuseValue("the value is no text in double quotes");
    return false;
  }
  bool taken = setValue(inner);
  if (!taken) {
    TreeGuard guard;
    // "run" while the action runs is taken as asked; anything else not carried out is said.
    if (inner != value) refuseValue(inner != "run" ? "an action takes \"run\" only" : "the action cannot run now");
  }
  return taken;
}

std::string NodeAction::getDescription() {
  return std::string(",\"action_type\":\"") + actionType + "\"";
}

std::string NodeAction::getValueJSON() {
  TreeGuard guard;
  return "\"value\":\"" + json_escape(value) + "\"";
}

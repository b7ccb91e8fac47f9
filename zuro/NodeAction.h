// A command node ("idle" / "run") whose callback runs on the "action task" thread, one queued action at a time.
//
// Requests (setValue, edit, fromString) run on the requesting thread and only queue the node; "action task"
// takes the oldest queued action every 50 ms, runs its callback (without the tree lock: callbacks set nodes
// through their setters like any writer; the thread's change source is that of the request that queued it) and
// sets the node back to "idle". The queue has its own mutex, held only
// around queue operations; it may be taken while the tree lock is held, never the other way round.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>

#include "zuro/Node.h"

class NodeAction : public Node {
 public:
  typedef void (*Callback)(void*);

  NodeAction(Node* parent, const char* id, const char* displayName, const char* actionType, Callback callback,
             void* userData);

  // Starts the action task unless it runs already; true.
  static bool initializeAction();
  // The body of "action task".
  static void action_task(void*);
  // One pass of the task: runs the oldest queued action, if any; true when one ran.
  static bool runNext();

  // Queues a run: only "run" on an idle action of type "smp" or "smp_cfm"; true when queued.
  bool setValue(std::string text);
  void exec();
  virtual std::string getValue() const;
  const char* getActionType() const { return actionType; }

  void* getStorageData(int* len) override;
  void edit(bool up) override;
  bool fromString(std::string text) override;
  std::string toString() override { return ""; }
  const char* getType() override { return "action"; }
  std::string getDescription() override;
  std::string getValueJSON() override;
  void reset() override {}

  static std::atomic<bool> actionInitialized;

 private:
  bool runnable() const;

  static std::mutex queueMutex;
  static std::deque<NodeAction*> action_queue;  // queueMutex

  std::string value;         // tree lock
  std::string askedBy;       // tree lock: change_source() of the request that queued the run
  uint64_t askedByLink = 0;  // tree lock: and its link (change_source_id()), 0 for none
  const char* actionType;
  void* userData;
  Callback callback;
};

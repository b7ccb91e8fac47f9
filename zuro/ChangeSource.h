// Who asks for the changes a thread makes now, in words for the log ("TCP from 127.0.0.1", "the serial cable"):
// the remote protocol sets it around each request, and an action runs its callback with the source of the request
// that queued it (NodeAction), so that a change that matters (a factory reset) can say who asked for it. Each thread
// has its own; "" when no one said (the unit's own display and controls).
#pragma once

#include <string>

const std::string& change_source();

// Sets the thread's change source for a scope and puts the earlier one back at its end.
class ChangeSourceScope {
 public:
  explicit ChangeSourceScope(std::string source);
  ~ChangeSourceScope();
  ChangeSourceScope(const ChangeSourceScope&) = delete;
  ChangeSourceScope& operator=(const ChangeSourceScope&) = delete;

 private:
  std::string earlier_;
};

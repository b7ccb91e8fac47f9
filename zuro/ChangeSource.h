// Who asks for the changes a thread makes now, in words for the log ("TCP from 127.0.0.1", "the serial cable"):
// the remote protocol sets it around each request, and an action runs its callback with the source of the request
// that queued it (NodeAction), and a control source its label around each message ("MIDI", Source::send), so that a
// change that matters (a factory reset, a preset recall) can say who asked for it. Each thread has its own; "" when no
// one said (the unit's own display and footswitches).
//
// Beside the words, a number that tells one client link from every other (a TCP connection, a client of the serial
// cable, a Bluetooth central): the words may be alike for two links ("TCP from 127.0.0.1"), the number never is. Work
// that spans requests (a list transfer) belongs to the number that began it. 0: the unit's own. The protocol layer
// says when a link has gone (end_change_source): what it began is let go, through the hooks that hold such work.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

const std::string& change_source();
// The number of the link whose request the thread runs now; 0 when none (the unit's own).
uint64_t change_source_id();
// Whether that link is a TCP connection: it ends when the connection closes, and its client's next request may come
// on a new connection, another link (the serial cable's client and the Bluetooth central end when they go).
bool change_source_on_connection();
// A number no link has had (never 0).
uint64_t new_change_source_id();

// Sets the thread's change source (its link's number, and whether it is a TCP connection) for a scope and puts the
// earlier ones back at its end.
class ChangeSourceScope {
 public:
  explicit ChangeSourceScope(std::string source, uint64_t id = 0, bool connection = false);
  ~ChangeSourceScope();
  ChangeSourceScope(const ChangeSourceScope&) = delete;
  ChangeSourceScope& operator=(const ChangeSourceScope&) = delete;

 private:
  std::string earlier_;
  uint64_t earlierId_;
  bool earlierConnection_;
};

// The link of that number has gone (its connection closed, its client gone): every hook is told, on the caller's
// thread. Any thread; call it without the tree lock or a list's transfer mutex held.
void end_change_source(uint64_t id);
// What holds work for a link asks to be told when it ends; `owner` names the hook for its removal (a second hook
// of one owner replaces the first). The hook runs with the hooks' own mutex held: it never adds or removes a hook.
void add_source_end_hook(const void* owner, std::function<void(uint64_t)> hook);
void remove_source_end_hook(const void* owner);

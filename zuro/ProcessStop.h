// The clean stop of the process: SIGTERM and SIGINT (a service manager stopping the unit, the launcher ending
// its application, Ctrl-C on a console) save every pending setting before the process ends.
//
// Settings are written back in the background, at most one every half second, so at any moment some changed
// values may exist only in memory. On a stop signal the handler only writes the signal number into a pipe
// (async-signal-safe); the thread "stopTasks" reads it, writes every changed registered item (Storage::flush),
// runs the hooks the higher layers added, and then ends the process by the same signal with its default action,
// so that whoever started the process sees how it ended. A power cut or SIGKILL still loses what was pending.
//
// Threads: install() on the main thread during start-up; addHook() before install() or from any thread; the
// hooks run on "stopTasks".
#pragma once

namespace process_stop {

// A step of the stop, run after the settings are saved (for example taking down a radio link).
using Hook = void (*)();

// Adds a hook; they run in the order they were added. At most kMaxHooks are kept (the rest is logged and dropped).
inline constexpr int kMaxHooks = 8;
void addHook(Hook hook);

// Installs the handlers of SIGTERM and SIGINT and starts "stopTasks". False (logged) when the pipe or the thread
// cannot be created; the signals then keep their previous actions.
bool install();

// One stop as "stopTasks" performs it for `signal`, without ending the process: logs, saves every pending setting
// and runs the hooks. Tests call it directly.
void stopSequence(int signal);

}  // namespace process_stop

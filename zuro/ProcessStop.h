// The clean stop of the process: SIGTERM, SIGINT and SIGHUP (a service manager stopping the unit, the launcher
// ending its application, Ctrl-C on a console, the console's window closed or its session dropped) save every
// pending setting before the process ends.
//
// Settings are written back in the background, at most one every half second, so at any moment some changed
// values may exist only in memory. On a stop signal the handler only writes the signal number into a pipe
// (async-signal-safe); the thread "stopTasks" reads it, writes every changed registered item (Storage::flush),
// runs the hooks the higher layers added, waits a bounded time for the commands the process started that still run
// and ends those that do not end (port::end_commands: nothing of the unit runs on after it), gives its last log lines
// a short time (an output nobody reads does not hold the stop), and then ends the process by the same signal with
// its default action, so that whoever started the process sees how it ended. A power cut or SIGKILL still loses what
// was pending.
// A setting or list record whose file cannot be written is not saved: the stop's line is then an error naming it.
//
// The command interfaces go on serving while the stop runs. A change that a client is told was made (a protocol
// write, acknowledged in its reply) is made inside a Change: once the stop has begun no Change is admitted, and
// the settings are saved only after every admitted one has ended, so the saved settings hold every acknowledged
// change and nothing is acknowledged after them.
//
// Threads: install() on the main thread during start-up; addHook() before install() or from any thread; the
// hooks run on "stopTasks"; a Change on any thread but the audio and model threads.
#pragma once

namespace process_stop {

// A step of the stop, run after the settings are saved (for example taking down a radio link).
using Hook = void (*)();

// Adds a hook; they run in the order they were added. At most kMaxHooks are kept (the rest is logged and dropped).
inline constexpr int kMaxHooks = 8;
void addHook(Hook hook);

// Installs the handlers of SIGTERM, SIGINT and SIGHUP (SIGHUP is left ignored when the process was started so, as
// by nohup) and starts "stopTasks". False (logged) when the pipe or the thread
// cannot be created; the signals then keep their previous actions.
bool install();

// One stop as "stopTasks" performs it for `signal`, without ending the process: logs, admits no further Change,
// waits for the admitted ones to end, saves every pending setting and runs the hooks. Tests call it directly.
void stopSequence(int signal);

// True once a stop has begun.
bool stopping();

// A change that its caller acknowledges, for the length of the scope. When admitted() is false the stop has begun
// and the caller makes no change and says so; otherwise the stop's save waits until the scope ends. A change in
// progress always ends (none waits for the stop), so the stop never waits for ever.
class Change {
 public:
  Change();
  ~Change();
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
  bool admitted() const { return admitted_; }

 private:
  bool admitted_;
};

// Tests: forgets a stop that stopSequence began, as at the start of a fresh process.
void resetForTest();

}  // namespace process_stop

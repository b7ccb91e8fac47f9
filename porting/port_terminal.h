// The terminal the program was started on (a window, an SSH session).
//
// A closed window or a dropped session hangs the terminal up, and the kernel sends SIGHUP to the session's leader
// only. When the program was started from a shell of the window the shell passes it on; when it was started by the
// window's own command (`script -qfc 'make run'`, `tmux new-session 'make run'`, `ssh -t host make run`) `make`
// is the leader, holds the signal while its child runs, and nothing else would ever come.
#pragma once

namespace port {

// From now on a hang-up of the terminal on the process's standard input, output or error stops the process as a
// SIGHUP to it does (once; a process that ignores SIGHUP, started by nohup, goes on). Nothing when none of them is a
// terminal: a pipe is never watched (its reader ending, `| tee` at Ctrl-C or `less` quit, is a log gone away). Threads:
// one watcher thread of its own, which only waits and sends the signal.
void watch_terminal_hangup();

}  // namespace port

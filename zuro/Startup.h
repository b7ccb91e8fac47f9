// Pieces of the process start-up that main runs on the main thread before any task exists, and the
// diagnostics task.
#pragma once

// Locks all current and future pages in RAM. 0 on success, -1 (logged) on failure.
int lock_memory();

// Installs the crash handler for SIGSEGV, SIGTRAP and SIGABRT. It writes "Errore: segnale N:" and a backtrace
// of up to 50 frames to standard error and ends the process with status 1.
void install_crash_handler();
// The handler itself. Uses only async-signal-safe calls: the signal may strike inside malloc or stdio.
void handler(int signal);

enum class Edition { Core, Pro };
// Reads the edition input with "gpioget 0 2": '1' with exit status 0 is PRO, anything else CORE. A command
// that cannot be started (no shell, or a shell that does not find it) logs an error and gives CORE.
Edition probe_edition();

// Body of "infoTasks": every 2 s, info_tasks_pass().
void info_tasks(void*);
// Logs the cycle statistics of the audio cycle and of the two neural players, reading the extremes with reset.
void info_tasks_pass();

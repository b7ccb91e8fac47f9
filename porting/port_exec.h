// System commands run without a shell, and the commands the process has running.
//
// Text that reaches a command from outside (a network name, a password) must never be parsed by a shell, and a
// secret must never stand in a process argument list, where every local user can read it. command_exec runs the
// program directly with its arguments as given and hands it an input text on its standard input.
//
// Nothing of the unit runs on after it: every command the process starts (command_exec, and on the host
// command_open and command_run) is known from its start until it has been waited for, and the stop waits a bounded
// time for those still running, then ends them with every process they started (end_commands). What a command writes
// on its standard output or error, unless its caller reads it, goes into the log's own pipes (port_log.h), never
// straight to the process's output: a command never waits on a reader of that output, nor does its caller.
//
// Threads: any thread but the audio and neural-model threads; command_exec and wait_command block until the command
// has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace port {

// Runs argv[0] (looked up on PATH) with the remaining arguments, feeding `input` to its standard input from an
// anonymous in-memory file. Its standard output is kept in *output when output is not null (else discarded);
// its standard error is discarded. Returns the exit status (0 to 255), or -1 when the command could not run or
// was refused (on the host only the stand-ins of port::system_commands() run; none once end_commands() has run).
int command_exec(const std::vector<std::string>& argv, const std::string& input, std::string* output);

// What start_command gives a command on one of its standard descriptors, besides a descriptor of the caller's.
inline constexpr int kCommandInherits = -1;  // the process's own (its standard input)
inline constexpr int kCommandLog = -2;       // output into the log, on the same stream
inline constexpr int kCommandNull = -3;      // /dev/null

// Starts `program` (a path) with `argv` (null-terminated) as a command of the process, known by `name` in the stop's
// line, with `in`, `out` and `err` on its standard descriptors. Its process number, which wait_command takes; -1 when
// it could not start, or (errno ECANCELED; the first such refusal is logged) when end_commands() has run.
pid_t start_command(const std::string& name, const char* program, char* const argv[], int in, int out, int err);
// Waits, through interrupts, until the command has ended; its wait status, -1 when it cannot be waited for.
int wait_command(pid_t pid);

// The stop: from now on no command starts. Waits at most `patience` for the commands running to end, then ends
// those still running and every process each has started (all stopped first, so that none starts another, then
// killed), and waits a moment for them to have ended. The names of the commands it ended.
std::vector<std::string> end_commands(std::chrono::milliseconds patience);
// Tests: commands start again after end_commands().
void allow_commands_again_for_test();

}  // namespace port

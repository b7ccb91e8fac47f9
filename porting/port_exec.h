// System commands run without a shell.
//
// Text that reaches a command from outside (a network name, a password) must never be parsed by a shell, and a
// secret must never stand in a process argument list, where every local user can read it. command_exec runs the
// program directly with its arguments as given and hands it an input text on its standard input.
//
// Threads: any thread but the audio and neural-model threads; blocks until the command has finished.
#pragma once

#include <string>
#include <vector>

namespace port {

// Runs argv[0] (looked up on PATH) with the remaining arguments, feeding `input` to its standard input from an
// anonymous in-memory file. Its standard output is kept in *output when output is not null (else discarded);
// its standard error is discarded. Returns the exit status (0 to 255), or -1 when the command could not run or
// was refused (on the host only the stand-ins of port::system_commands() run).
int command_exec(const std::vector<std::string>& argv, const std::string& input, std::string* output);

}  // namespace port

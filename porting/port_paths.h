// Where the unit's absolute paths and system commands lead.
//
// On the unit every path is itself and commands run through the system's shell. In the host simulation every
// absolute path of the unit ("/home/storage", "/dev/ttyGS0", "/sys/...", "/etc/...") is mapped under the run's
// data folder, and the commands the program runs resolve to the project's stand-in scripts, which answer from
// files in the data folder and never touch the machine.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace port {

// Environment variable naming the host data folder (default "./run").
inline constexpr const char* kDataDirEnv = "QUINTARVELLO_DATA";
// Environment variable naming the folder of the host stand-in commands (default: found from the program's place,
// the installed share/quintarvello/syscmd or the checkout's platform/syscmd/bin).
inline constexpr const char* kStandinDirEnv = "QUINTARVELLO_STANDINS";

// The commands the unit runs through a shell; on the host each must resolve to a stand-in.
const std::vector<std::string>& system_commands();

// Prepares the platform: on the host creates the data folder, seeds its simulated hardware files when missing,
// puts the stand-ins first on PATH and checks that every system command resolves to one. Returns false (and
// logs why) when commands would reach the machine's own programs; commands are then refused.
bool platform_init();

// Host: sets the data folder (tests use a fresh temporary folder) and re-runs platform_init.
bool set_data_dir(const std::string& dir);
// The data folder (host) or "" (target).
const std::string& data_dir();

// The file system path of one of the unit's paths. Relative paths are returned unchanged.
std::string path(const std::string& unit_path);

// Writes `content` into the unit's file `unit_path` (a kernel setting under /proc or /sys), made when its folder
// stands and it does not. On the host nothing is written through a link in the data folder: no folder on the way
// is made or followed, a link, a folder or a fifo at the file's name is left as it is, and a second name of another
// file there (a hard link) is replaced by a new file, the other file left as it is. False when it was not written,
// *why (when given) then saying why: "<path> is a symbolic link (to X)", "<path> is missing", ...
bool write_unit_file(const std::string& unit_path, const std::string& content, std::string* why = nullptr);

// popen/pclose/system through the platform: on the host refused (null / -1) unless the stand-ins resolve first.
// command_run gives system()'s wait status. On the host it runs the line through /bin/sh -c without system()'s
// ignoring of SIGINT and SIGQUIT in the caller while the command runs: a Ctrl-C pressed then reaches this
// process's own handling (the launcher's, the stop's) as at any other moment. The unit keeps system().
FILE* command_open(const std::string& command, const char* mode);
int command_close(FILE* pipe);
int command_run(const std::string& command);

// Resolves a command name on PATH as a shell would; "" when not found.
std::string which(const std::string& name);

// Set by the launcher once it has started the application image as its child. What that application wrote (on
// the host, the WAV codec's recording) is its own: the launcher, which goes on in recovery mode in the same
// environment, must not create those files again over it.
void mark_application_started();
bool application_started();
// Host: names the application the launcher has started, `pid`, in the data folder's lock (unit.lock, taken by
// scripts/run-host.sh, which names the launcher in it), so that a start refused because the folder is held can name
// the application even once its launcher is gone. Nothing when the folder has no lock; nothing on the unit.
void name_application_in_lock(int pid);
// Host: takes the data folder's lock (unit.lock) for the rest of the process, as scripts/run-host.sh does, so that
// one unit runs on a data folder at a time however it was started: a unit started by the script, and one whose
// program was started directly, keep each other out both ways. A lock this process holds already, on a descriptor
// it inherited (the script's, or the launcher's that runs this application), is kept as it is. A lock taken afresh
// names this process in the file, as `role` ("launcher" or "application"). False when another process holds the
// folder: it has then said on standard error, as the script says it, which process of the file holds it. False too,
// said in one line on standard error, when what stands at the lock's name is not a file of the unit's (a link, a
// second name of another file, a fifo, a folder): nothing is opened through a link nor written there. True on the
// unit, and when the lock file cannot be opened (said in the log).
bool hold_data_folder(const char* role);
// Host: the descriptor of the lock hold_data_folder() holds (closed when a program is executed); -1 when none. The
// launcher hands it to its application, so that the folder stays held while the application runs.
int data_folder_lock();

// Set by the launcher when the process goes on in recovery mode: after its application ended, or at once when it
// starts none. Recovery mode runs no engine, so nothing the engine would write (on the host, the WAV codec's
// recording) is written in this process. Cleared only for tests that leave recovery mode again.
void set_recovery_mode(bool recovery);
bool recovery_mode();

}  // namespace port

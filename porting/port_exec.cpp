// Shell-free command execution for both platforms; the host only admits its stand-ins.
#include "porting/port_exec.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "porting/port_platform.h"
#if QV_PLATFORM_HOST
#include "porting/host/port_host.h"
#endif

extern char** environ;

namespace {

constexpr const char* TAG = "Porting";

// The program to start, or "" when this platform refuses the command.
std::string resolve(const std::string& name) {
  const auto& allowed = port::system_commands();
  if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
    qv_printf("ERROR (%s): command refused, not a system command: '%s'\n", TAG, name.c_str());
    return "";
  }
#if QV_PLATFORM_HOST
  if (port::data_dir().empty()) port::platform_init();
  std::string found = port::which(name);
  if (!port::host::commands_allowed() || found.rfind(port::host::standin_dir() + "/", 0) != 0) {
    qv_printf("ERROR (%s): command refused, no stand-in for '%s'\n", TAG, name.c_str());
    return "";
  }
  return found;
#else
  return port::which(name);
#endif
}

// An unlinked in-memory file holding the text, positioned at its start; -1 on failure.
int input_file(const std::string& input) {
  int fd = memfd_create("qv-input", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace port {

int command_exec(const std::vector<std::string>& argv, const std::string& input, std::string* output) {
  if (argv.empty()) return -1;
  std::string program = resolve(argv[0]);
  if (program.empty()) return -1;

  int in = input_file(input);
  if (in < 0) return -1;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in);
    return -1;
  }

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = 0;
  {
    port::platform::ChildStart start;
    spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(in);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return -1;
  }

  char buffer[4096];
  for (;;) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output != nullptr) output->append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace port

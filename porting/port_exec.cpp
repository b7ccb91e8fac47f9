// Shell-free command execution for both platforms; the host only admits its stand-ins. The commands running, and
// their end at the stop.
#include "porting/port_exec.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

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

// A command started and not yet waited for. Its pidfd (-1 where the kernel gives none: the command is then waited
// for, never ended) names that process alone, whatever number the system gives later.
struct Running {
  pid_t pid;
  int pidfd;
  std::string name;
};
std::mutex g_running_mutex;  // g_running and g_refusing; held across a command's start
std::vector<Running> g_running;
bool g_refusing = false;  // set by end_commands(): no command starts any more
bool g_refusal_said = false;

// How often the stop looks whether the commands have ended, and how long it gives those it killed to be gone.
constexpr useconds_t kEndPollUs = 5000;
constexpr auto kKilledGoneWithin = std::chrono::seconds(1);

// Whether the process of `pidfd` has ended (a zombie has: it writes nothing more).
bool has_ended(int pidfd) {
  if (pidfd < 0) return false;
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// A process of a command's tree that the stop ends: `pidfd` (owned) names it; `stopped` once SIGSTOP was sent.
struct Process {
  pid_t pid;
  int pidfd;
  bool stopped;
};

// The fields of /proc/PID/stat after the command name: [0] the state, [1] the parent's number. Empty when gone.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t cut = text.rfind(')');
  std::vector<std::string> fields;
  if (cut == std::string::npos) return fields;
  std::istringstream rest(text.substr(cut + 1));
  for (std::string field; fields.size() < 2 && rest >> field;) fields.push_back(field);
  return fields;
}

// Whether the process has stopped (or ended): one stopped starts nothing more, and the children it has stay its own
// (it cannot wait for them).
bool stopped_or_ended(const Process& process) {
  if (has_ended(process.pidfd)) return true;
  const std::vector<std::string> fields = stat_fields(process.pid);
  return fields.empty() || fields[0] == "T" || fields[0] == "t" || fields[0] == "Z" || fields[0] == "X";
}

// The children of `pid`, from every one of its threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return children;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/children");
    for (pid_t child = 0; in >> child;) children.push_back(child);
  }
  closedir(dir);
  return children;
}

// Ends the processes of *found and every process below them. Each is stopped first and looked at once it has
// stopped, so that none starts another while they are found; a child is taken only while its parent, stopped and
// alive, still names it (no number reused meanwhile). Then all are killed at once, and given a moment to be gone.
// Closes every descriptor of *found.
void end_processes(std::vector<Process>* found) {
  for (int round = 0; round < 50; round++) {
    for (Process& process : *found) {
      if (process.stopped) continue;
      syscall(SYS_pidfd_send_signal, process.pidfd, SIGSTOP, nullptr, 0);
      process.stopped = true;
    }
    const auto stop_wait = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < stop_wait &&
           !std::all_of(found->begin(), found->end(), stopped_or_ended)) {
      usleep(1000);
    }
    bool more = false;
    const size_t known = found->size();
    for (size_t i = 0; i < known; i++) {
      const Process parent = (*found)[i];
      for (pid_t child : children_of(parent.pid)) {
        if (std::any_of(found->begin(), found->end(), [child](const Process& p) { return p.pid == child; })) continue;
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
        if (pidfd < 0) continue;
        const std::vector<std::string> fields = stat_fields(child);
        // Read after the descriptor was opened: the process it names is the parent's child, and the parent had not
        // ended when its list was read.
        if (fields.size() < 2 || fields[1] != std::to_string(parent.pid) || has_ended(parent.pidfd)) {
          close(pidfd);
          continue;
        }
        found->push_back(Process{child, pidfd, false});
        more = true;
      }
    }
    if (!more) break;
  }
  for (const Process& process : *found) syscall(SYS_pidfd_send_signal, process.pidfd, SIGKILL, nullptr, 0);
  const auto gone_by = std::chrono::steady_clock::now() + kKilledGoneWithin;
  while (std::chrono::steady_clock::now() < gone_by &&
         !std::all_of(found->begin(), found->end(), [](const Process& p) { return has_ended(p.pidfd); })) {
    usleep(1000);
  }
  for (const Process& process : *found) close(process.pidfd);
  found->clear();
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

  const pid_t pid = start_command(argv[0], program.c_str(), args.data(), in, out[1], kCommandNull);
  close(in);
  close(out[1]);
  if (pid < 0) {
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

  const int status = wait_command(pid);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t start_command(const std::string& name, const char* program, char* const argv[], int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int given[3] = {in, out, err};
  for (int target = 0; target < 3; target++) {
    const int fd = given[target];
    if (fd == kCommandNull) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (fd == kCommandLog) {
      // Without the log's pipe the command writes where the process does, as before it had one.
      const int log = qv_log_child_output(target);
      if (log >= 0) posix_spawn_file_actions_adddup2(&actions, log, target);
    } else if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    }
  }
  pid_t pid = -1;
  int spawned = 0;
  {
    // Held across the start, so that a stop that has begun sees every command started before it and no other.
    std::lock_guard<std::mutex> lock(g_running_mutex);
    if (g_refusing) {
      posix_spawn_file_actions_destroy(&actions);
      // Said once: the threads that run commands may ask again and again until the process ends.
      if (!g_refusal_said) {
        qv_printf("W (%s): commands are no longer started, the unit is stopping ('%s' refused)\n", TAG, name.c_str());
      }
      g_refusal_said = true;
      errno = ECANCELED;
      return -1;
    }
    {
      port::platform::ChildStart start;
      spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    }
    if (spawned == 0) {
      // Opened before anyone can wait for it: the descriptor names this process, never one given its number later.
      g_running.push_back(Running{pid, static_cast<int>(syscall(SYS_pidfd_open, pid, 0)), name});
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    return -1;
  }
  return pid;
}

int wait_command(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    status = -1;
    break;
  }
  std::lock_guard<std::mutex> lock(g_running_mutex);
  for (auto it = g_running.begin(); it != g_running.end(); ++it) {
    if (it->pid != pid) continue;
    if (it->pidfd >= 0) close(it->pidfd);
    g_running.erase(it);
    break;
  }
  return status;
}

std::vector<std::string> end_commands(std::chrono::milliseconds patience) {
  {
    std::lock_guard<std::mutex> lock(g_running_mutex);
    g_refusing = true;
  }
  const auto given_up = std::chrono::steady_clock::now() + patience;
  for (;;) {
    bool running = false;
    {
      std::lock_guard<std::mutex> lock(g_running_mutex);
      for (const Running& command : g_running) running = running || !has_ended(command.pidfd);
    }
    if (!running || std::chrono::steady_clock::now() >= given_up) break;
    usleep(kEndPollUs);
  }
  std::vector<std::string> ended;
  std::vector<Process> found;
  {
    std::lock_guard<std::mutex> lock(g_running_mutex);
    for (const Running& command : g_running) {
      if (command.pidfd < 0 || has_ended(command.pidfd)) continue;
      const int own = fcntl(command.pidfd, F_DUPFD_CLOEXEC, 0);
      if (own < 0) continue;
      ended.push_back(command.name);
      found.push_back(Process{command.pid, own, false});
    }
  }
  end_processes(&found);
  return ended;
}

void allow_commands_again_for_test() {
  std::lock_guard<std::mutex> lock(g_running_mutex);
  g_refusing = false;
  g_refusal_said = false;
}

}  // namespace port

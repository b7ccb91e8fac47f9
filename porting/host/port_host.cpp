// Host simulation: the unit's paths under a data folder, commands through stand-ins, simulated registers.
#include "porting/host/port_host.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "porting/esp_port.h"
#include "porting/port_exec.h"
#include "porting/port_files.h"
#include "porting/port_lockfile.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "porting/port_platform.h"

extern char** environ;

namespace {

constexpr const char* TAG = "Porting";
// Stacks on the host: the glibc minimum on x86-64 is far below what the unit's threads get.
constexpr size_t kHostStackFloor = 1024 * 1024;

std::mutex g_mutex;  // data folder and peripheral map; not used by real-time threads
std::string g_data_dir;
std::string g_original_path;
std::atomic<bool> g_commands_allowed{false};

struct Block {
  std::unique_ptr<uint32_t[]> words;
  uint32_t length;
};
std::map<uint32_t, Block>& blocks() {
  static std::map<uint32_t, Block> map;
  return map;
}

bool make_dirs(const std::string& path) {
  std::string partial;
  std::stringstream ss(path);
  std::string part;
  if (!path.empty() && path[0] == '/') partial = "/";
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    partial += part + "/";
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string absolute(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return dir;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return dir;
  std::string base = cwd;
  if (dir == "." || dir.empty()) return base;
  if (dir.rfind("./", 0) == 0) return base + "/" + dir.substr(2);
  return base + "/" + dir;
}

// The stand-in commands found from the program's own place, so that no build path is kept in the binary: an
// installed tree has them in <prefix>/share/quintarvello/syscmd (the program in <prefix>/bin), a checkout in
// platform/syscmd/bin above its build folders. "" when neither is there.
std::string standins_near_program() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string dir(exe, static_cast<size_t>(n));
  for (size_t cut = dir.rfind('/'); cut != std::string::npos && cut > 0; cut = dir.rfind('/')) {
    dir.resize(cut);
    for (const char* relative : {"/share/quintarvello/syscmd", "/platform/syscmd/bin"}) {
      std::string candidate = dir + relative;
      if (access((candidate + "/gpioget").c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

std::string stands_at(int dir, const std::string& name) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX] = {};
    ssize_t n = readlinkat(dir, name.c_str(), target, sizeof target - 1);
    return std::string("a symbolic link (to ") + (n > 0 ? target : "?") + ")";
  }
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a fifo";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return "a regular file";
}

// The folder `relative` below `base`, made where missing when `make`, no name below `base` followed (port_host.h,
// open_data_folder).
int open_folder_in(const std::string& base, const std::string& relative, std::string* refused, bool make = true) {
  refused->clear();
  // The data folder itself is taken as it is named (a person may keep it anywhere); below it, no name is followed.
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *refused = base + " cannot be opened: " + std::strerror(errno);
    return -1;
  }
  std::string walked = base;
  std::stringstream names(relative);
  std::string name;
  while (std::getline(names, name, '/')) {
    if (name.empty() || name == ".") continue;
    walked += "/" + name;
    const int made = name == ".." || !make ? -1 : mkdirat(fd, name.c_str(), 0755);
    const int error = made == 0 || !make ? EEXIST : errno;
    const int next = name == ".." ? -1 : openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (name == "..") {
        *refused = walked + " leads out of the data folder";
      } else if (made != 0 && error != EEXIST) {
        *refused = walked + " cannot be made: " + std::strerror(error);
      } else {
        *refused = walked + " is " + stands_at(fd, name);
      }
      ::close(fd);
      return -1;
    }
    ::close(fd);
    fd = next;
  }
  return fd;
}

// The whole of `content` written to fd; false when a write fails.
bool write_whole(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whether `fd` is still the file at `name` in `folder` (no other file renamed there since it was opened).
bool still_at(int fd, int folder, const std::string& name) {
  struct stat opened {};
  struct stat there {};
  return fstat(fd, &opened) == 0 && fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == there.st_dev && opened.st_ino == there.st_ino;
}

// Said as a file of the unit's that is a second name of another file (a hard link) is made new in its place: once,
// as the new file has one name.
void say_second_name(const std::string& shown, const struct stat& st) {
  qv_printf(
      "W (%s): %s is a second name of another file (a hard link: %ju names): the unit's file is made new in "
      "its place, that file left as it is\n",
      TAG, shown.c_str(), static_cast<uintmax_t>(st.st_nlink));
}

enum class Written { kYes, kNotAFile, kFailed };

// `content` as the whole of the file `name` in `folder` (`shown`: its path, for the log), in place while it is a
// regular file of one name, or made where nothing stands. Never through a link at its name (one that leads nowhere
// included); O_NONBLOCK: a fifo there is not waited on. A second name of another file (a hard link) is replaced by
// a new file renamed into place: what the other name holds is never written. kFailed with errno set.
Written write_file_in(int folder, const std::string& name, const std::string& content, const std::string& shown) {
  const int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return errno == ELOOP || errno == EISDIR || errno == ENXIO ? Written::kNotAFile : Written::kFailed;
  struct stat st {};
  const bool seen = fstat(fd, &st) == 0;
  if (!seen || !S_ISREG(st.st_mode)) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return seen ? Written::kNotAFile : Written::kFailed;
  }
  if (st.st_nlink <= 1) {
    const bool written = ftruncate(fd, 0) == 0 && write_whole(fd, content);
    const int error = errno;
    ::close(fd);
    errno = error;
    return written ? Written::kYes : Written::kFailed;
  }
  ::close(fd);
  say_second_name(shown, st);
  return port::replace_file(folder, name, content, 0644) ? Written::kYes : Written::kFailed;
}

// Made new (O_EXCL: a link there, even one that leads nowhere, is never written through) when nothing stands there.
// A folder that is refused is said once in `said`.
void seed(const std::string& relative, const std::string& content, std::set<std::string>* said) {
  const size_t cut = relative.rfind('/');
  const std::string name = relative.substr(cut == std::string::npos ? 0 : cut + 1);
  std::string refused;
  const int folder = open_folder_in(g_data_dir, cut == std::string::npos ? "" : relative.substr(0, cut), &refused);
  if (folder < 0) {
    if (said->insert(refused).second) {
      qv_printf("W (%s): %s, not a folder of the data folder's own: the simulated board's files are not made there\n",
                TAG, refused.c_str());
    }
    return;
  }
  const int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    write_whole(fd, content);
    ::close(fd);
  } else if (errno == EEXIST && faccessat(folder, name.c_str(), F_OK, 0) != 0) {
    qv_printf("W (%s): %s/%s is %s, which leads nowhere: nothing is written through it\n", TAG, g_data_dir.c_str(),
              relative.c_str(), stands_at(folder, name).c_str());
  }
  ::close(folder);
}

// The simulated board of a fresh data folder: a PRO unit whose launcher input reads 1.
void seed_simulated_board() {
  std::set<std::string> said;
  seed("sim/gpio/2", "1\n", &said);
  seed("sim/gpio/40", "1\n", &said);
  seed("sim/bt_address", "02:51:56:00:00:01\n", &said);
  seed("sim/throttled", "0x0\n", &said);
  seed("proc/cpuinfo", "processor\t: 0\nmodel name\t: simulated\nSerial\t\t: 10000000c0ffee01\n", &said);
  // The four cores' clock limits, as the kernel offers them to the CORE board's clock pinning.
  for (int cpu = 0; cpu < 4; cpu++) {
    std::string folder = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/";
    seed(folder + "scaling_min_freq", "600000\n", &said);
    seed(folder + "scaling_max_freq", "1500000\n", &said);
  }
}

bool check_standins() {
  std::string dir = port::host::standin_dir();
  for (const auto& name : port::system_commands()) {
    std::string found = port::which(name);
    if (found.rfind(dir + "/", 0) != 0) {
      qv_printf("ERROR (%s): %s resolves to '%s', not to the stand-in in %s: commands are refused\n", TAG, name.c_str(),
                found.c_str(), dir.c_str());
      return false;
    }
  }
  return true;
}

bool init_locked(const std::string& requested) {
  const char* env = std::getenv(port::kDataDirEnv);
  std::string dir = !requested.empty() ? requested : (env != nullptr && *env ? env : "./run");
  dir = absolute(dir);
  if (!make_dirs(dir)) {
    qv_printf("ERROR (%s): cannot create data folder %s\n", TAG, dir.c_str());
    g_commands_allowed = false;
    return false;
  }
  g_data_dir = dir;
  setenv(port::kDataDirEnv, dir.c_str(), 1);
  seed_simulated_board();

  // Stand-ins first on PATH, for this process and every command it starts.
  if (g_original_path.empty()) {
    const char* path = std::getenv("PATH");
    g_original_path = path != nullptr ? path : "/usr/bin:/bin";
  }
  std::string standins = port::host::standin_dir();
  // Handed down like the data folder: an image the launcher runs from the data folder finds the same ones.
  if (!standins.empty()) setenv(port::kStandinDirEnv, standins.c_str(), 0);
  std::string path = standins + ":" + g_original_path;
  setenv("PATH", path.c_str(), 1);
  bool ok = !standins.empty() && check_standins();
  g_commands_allowed = ok;
  return ok;
}

std::string first_word(const std::string& command) {
  size_t start = command.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  size_t end = command.find_first_of(" \t;|&<>", start);
  return command.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A command line the unit hands to bash itself (the loop that moves every thread of the system to CPU0) would act
// on the machine's own processes and start a shell per thread: the host keeps it in sim/commands.log, where the
// stand-ins log their calls, and runs nothing, as the sudo stand-in does with its script.
bool is_shell_command(const std::string& command) {
  return first_word(command) == "bash";
}

// Appended under the lock the stand-ins take on the log to append and to cut it to its newest lines
// (platform/syscmd/bin/_standin.sh); one line per start, so the next stand-in's call keeps the log bounded. Appended
// only while the log has one name: a log that is a second name of another file is replaced by a new log holding
// this line, the other file left as it is.
int record_shell_command(const std::string& command) {
  std::string refused;
  const int folder = open_folder_in(g_data_dir, "sim", &refused);
  if (folder < 0) return -1;
  const std::string line = command + "\n";
  bool written = false;
  // A log another call replaced while this one waited for its lock is opened again.
  for (int tries = 0; tries < 3 && !written; tries++) {
    // Never through a link at the log's name; O_NONBLOCK: a fifo there is not waited on.
    const int fd =
        openat(folder, "commands.log", O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      break;
    }
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (!still_at(fd, folder, "commands.log") || fstat(fd, &st) != 0) {
      ::close(fd);
      continue;
    }
    if (st.st_nlink > 1) {
      say_second_name(g_data_dir + "/sim/commands.log", st);
      written = port::replace_file(folder, "commands.log", line, 0644);
    } else {
      written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    ::close(fd);
    if (!written) break;
  }
  ::close(folder);
  return written ? 0 : -1;
}

// The line run by /bin/sh -c as system() runs it, but without system()'s ignoring of SIGINT and SIGQUIT in this
// process while the command runs: on the host a person presses Ctrl-C at any moment of a start, and a key that came
// while a command ran would be dropped instead of reaching the launcher's or the program's own handler. The keys
// reach the command too (it is in the same process group and keeps this process's dispositions, as under
// system()). A handler that runs interrupts the wait, which goes on. What the command writes goes into the log. The
// wait status as system() gives it; -1 when no shell could be started.
int run_shell_line(const std::string& command) {
  char shell[] = "sh";
  char flag[] = "-c";
  char* argv[] = {shell, flag, const_cast<char*>(command.c_str()), nullptr};
  const pid_t pid = port::start_command(first_word(command), "/bin/sh", argv, port::kCommandInherits, port::kCommandLog,
                                        port::kCommandLog);
  return pid < 0 ? -1 : port::wait_command(pid);
}

// The commands command_open() started, by the stream it returned.
std::mutex g_open_mutex;
std::map<FILE*, pid_t> g_open;

bool command_permitted(const std::string& command) {
  if (!g_commands_allowed) {
    qv_printf("ERROR (%s): command refused, stand-ins not in place: %s\n", TAG, first_word(command).c_str());
    return false;
  }
  std::string word = first_word(command);
  for (const auto& name : port::system_commands()) {
    if (word == name) return true;
  }
  qv_printf("ERROR (%s): command refused, no stand-in for '%s'\n", TAG, word.c_str());
  return false;
}

// The data folder's lock, once this process holds it (hold_data_folder()); -1 before.
int g_lock_fd = -1;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether process `pid` has the file `lock` open, when its open files can be seen at all: a process number used again
// by another process since it was written in the lock is then not named.
bool has_open(pid_t pid, const struct stat& lock) {
  return port::held_open(pid, lock) != port::HeldOpen::kNo;
}

// A descriptor of this process other than `fd` open on the same file as `fd` and holding its lock (inherited from
// the start script or from the launcher); -1 when none.
int inherited_hold(int fd, const struct stat& lock) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  const int listing = dirfd(dir);
  int held = -1;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long other = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || other == fd || other == listing) continue;
    struct stat st {};
    const int candidate = static_cast<int>(other);
    // Another description of the file that is not the holder cannot take the lock while the holder has it.
    if (fstat(candidate, &st) == 0 && same_file(st, lock) && flock(candidate, LOCK_EX | LOCK_NB) == 0) {
      held = candidate;
      break;
    }
  }
  closedir(dir);
  return held;
}

// Refuses the start on a lock that is not the unit's own, in one line, as scripts/run-host.sh says it.
bool refuse_lock(const std::string& file, const std::string& what) {
  const std::string text = "The data folder's lock " + file + " is " + what +
                           ", not a file of the unit: nothing was written to it. Remove it (or move it away) and "
                           "start again, or set QUINTARVELLO_DATA to another folder.\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  return false;
}

// What scripts/run-host.sh says when the folder is held, for the processes the lock file names ("ROLE PID" lines)
// that still run and hold it.
void say_held(const std::string& file, const struct stat& lock) {
  std::string text = "The data folder " + g_data_dir + " is in use by a running unit:\n";
  std::string pids;
  std::ifstream names(file);
  std::string role;
  std::string number;
  while (names >> role >> number) {
    names.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(number));
    if (pid <= 0 || pid == getpid() || access(("/proc/" + number).c_str(), F_OK) != 0 || !has_open(pid, lock)) {
      continue;
    }
    std::ifstream cmdline("/proc/" + number + "/cmdline");
    std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::replace(command.begin(), command.end(), '\0', ' ');
    text += "  process " + number + " (the " + role + "): " + command + "\n";
    pids += " " + number;
  }
  if (pids.empty()) text += "  a process that " + file + " does not name, or one that has just ended\n";
  text += "Stop it first (Ctrl-C in its terminal, once more if it went on in recovery mode; or kill" +
          (pids.empty() ? std::string(" PID") : pids) + "), or set QUINTARVELLO_DATA to another folder.\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

namespace port {

bool platform_init() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return init_locked(g_data_dir);
}

bool set_data_dir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return init_locked(dir);
}

const std::string& data_dir() {
  return g_data_dir;
}

void name_application_in_lock(int pid) {
  if (g_data_dir.empty()) return;
  const std::string file = g_data_dir + "/unit.lock";
  // Only the lock this process holds, by its one name: never through a link or what stands there instead.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened {};
  struct stat held {};
  if (fstat(fd, &opened) != 0 || !port::lock_file_stands(opened).empty() ||
      (g_lock_fd >= 0 && (fstat(g_lock_fd, &held) != 0 || !same_file(opened, held)))) {
    qv_printf("W (%s): %s is not the lock this unit holds: the application is not named in it\n", TAG, file.c_str());
    ::close(fd);
    return;
  }
  std::string line = "application " + std::to_string(pid) + "\n";
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;  // the lock holds without the name: a refused start then says it cannot name the holder
  ::close(fd);
}

bool hold_data_folder(const char* role) {
  if (g_data_dir.empty()) platform_init();
  // Without a data folder (it could not be made: said by platform_init) there is nothing to lock.
  if (g_lock_fd >= 0 || g_data_dir.empty()) return true;
  const std::string file = g_data_dir + "/unit.lock";
  // The lock is a file the unit made, with one name: what else stands there is never opened (a fifo, a device) nor
  // written through (a link, a second name of another file), and the start is refused saying what it is.
  struct stat there {};
  if (lstat(file.c_str(), &there) == 0 && !port::lock_file_stands(there).empty())
    return refuse_lock(file, port::lock_file_stands(there));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  struct stat lock {};
  if (fd < 0 && (errno == ELOOP || errno == EISDIR || errno == ENXIO)) {
    return refuse_lock(file, errno == ELOOP ? "a symbolic link" : errno == EISDIR ? "a folder" : "a fifo");
  }
  if (fd >= 0 && fstat(fd, &lock) == 0 && !port::lock_file_stands(lock).empty()) {
    ::close(fd);
    return refuse_lock(file, port::lock_file_stands(lock));
  }
  if (fd < 0 || fstat(fd, &lock) != 0) {
    qv_printf("ERROR (%s): cannot open %s, the data folder is not locked against a second unit: %s\n", TAG,
              file.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return true;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Taken afresh: the file names this process alone.
    const std::string line = std::string(role) + " " + std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
      qv_printf("W (%s): cannot name this process in %s: a refused start will not name it\n", TAG, file.c_str());
    }
    g_lock_fd = fd;
    return true;
  }
  const int inherited = inherited_hold(fd, lock);
  if (inherited >= 0) {
    // Held already by this process, as its start script or launcher left it, and named there.
    ::close(fd);
    fcntl(inherited, F_SETFD, FD_CLOEXEC);
    g_lock_fd = inherited;
    return true;
  }
  say_held(file, lock);
  ::close(fd);
  return false;
}

int data_folder_lock() {
  return g_lock_fd;
}

std::string path(const std::string& unit_path) {
  if (unit_path.empty() || unit_path[0] != '/') return unit_path;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_data_dir.empty()) init_locked("");
  return g_data_dir + unit_path;
}

bool write_unit_file(const std::string& unit_path, const std::string& content, std::string* why) {
  if (g_data_dir.empty()) platform_init();
  std::string refused;
  const size_t cut = unit_path.rfind('/');
  const std::string name = unit_path.substr(cut == std::string::npos ? 0 : cut + 1);
  const int folder = unit_path.empty() || unit_path[0] != '/'
                         ? -1
                         : open_folder_in(g_data_dir, unit_path.substr(0, cut), &refused, false);
  if (folder < 0) {
    if (why != nullptr) *why = refused.empty() ? unit_path + " is not a unit path" : refused;
    return false;
  }
  const std::string there = g_data_dir + unit_path + " is " + stands_at(folder, name);
  const Written written = write_file_in(folder, name, content, g_data_dir + unit_path);
  const int error = errno;
  ::close(folder);
  if (why != nullptr && written != Written::kYes) {
    *why = written == Written::kNotAFile ? there : g_data_dir + unit_path + ": " + std::strerror(error);
  }
  return written == Written::kYes;
}

FILE* command_open(const std::string& command, const char* mode) {
  if (g_data_dir.empty()) platform_init();
  if (!command_permitted(command)) return nullptr;
  // As popen() runs it, but known to the stop, and with what the command writes, beside the pipe, into the log.
  const bool reading = mode[0] == 'r';
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return nullptr;
  const int mine = reading ? ends[0] : ends[1];
  const int its = reading ? ends[1] : ends[0];
  char shell[] = "sh";
  char flag[] = "-c";
  char* argv[] = {shell, flag, const_cast<char*>(command.c_str()), nullptr};
  const pid_t pid = port::start_command(first_word(command), "/bin/sh", argv, reading ? kCommandInherits : its,
                                        reading ? its : kCommandLog, kCommandLog);
  ::close(its);
  FILE* stream = pid < 0 ? nullptr : fdopen(mine, reading ? "r" : "w");
  if (stream == nullptr) {
    ::close(mine);
    if (pid >= 0) port::wait_command(pid);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_open_mutex);
  g_open[stream] = pid;
  return stream;
}

int command_close(FILE* pipe) {
  if (pipe == nullptr) return -1;
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> lock(g_open_mutex);
    auto it = g_open.find(pipe);
    if (it != g_open.end()) {
      pid = it->second;
      g_open.erase(it);
    }
  }
  std::fclose(pipe);
  return pid < 0 ? -1 : port::wait_command(pid);
}

int command_run(const std::string& command) {
  if (g_data_dir.empty()) platform_init();
  if (is_shell_command(command)) return record_shell_command(command);
  if (!command_permitted(command)) return -1;
  return run_shell_line(command);
}

namespace platform {

size_t stack_floor() {
  return kHostStackFloor;
}

int choose_cpu(int cpu, const char* task_name) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_ISSET(cpu, &allowed)) return cpu;
  int count = CPU_COUNT(&allowed);
  if (count == 0) return cpu;
  int wanted = cpu % count;
  int chosen = cpu;
  for (int i = 0, seen = 0; i < CPU_SETSIZE; i++) {
    if (!CPU_ISSET(i, &allowed)) continue;
    if (seen++ == wanted) {
      chosen = i;
      break;
    }
  }
  qv_printf("W (%s): %s: CPU%d not available, pinned to CPU%d\n", "Thread", task_name, cpu, chosen);
  return chosen;
}

bool scheduling_fallback() {
  return true;
}

namespace {
// The CPUs the process may use: those of its main thread, which the program never pins.
bool process_cpus(cpu_set_t* cpus) {
  CPU_ZERO(cpus);
  return sched_getaffinity(getpid(), sizeof *cpus, cpus) == 0 && CPU_COUNT(cpus) > 0;
}
}  // namespace

void task_cpus(int cpu, bool realtime, cpu_set_t* cpus) {
  if (!realtime && process_cpus(cpus)) return;
  CPU_ZERO(cpus);
  CPU_SET(cpu, cpus);
}

void task_begins() {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
  if (policy == SCHED_FIFO || policy == SCHED_RR) sched_setscheduler(0, policy | SCHED_RESET_ON_FORK, &param);
}

ChildStart::ChildStart() : saved_{} {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof saved_, &saved_) != 0 || !process_cpus(&all) || CPU_EQUAL(&all, &saved_)) return;
  restore_ = sched_setaffinity(0, sizeof all, &all) == 0;
}

ChildStart::~ChildStart() {
  if (restore_) sched_setaffinity(0, sizeof saved_, &saved_);
}

}  // namespace platform

namespace host {

volatile uint32_t* peripheral(uint32_t address) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = blocks().find(address);
  return it == blocks().end() ? nullptr : it->second.words.get();
}

std::string sim_file(const std::string& relative) {
  if (g_data_dir.empty()) platform_init();
  return g_data_dir + "/" + relative;
}

bool write_sim_file(const std::string& relative, const std::string& content) {
  if (g_data_dir.empty()) platform_init();
  const size_t cut = relative.rfind('/');
  std::string refused;
  const int folder = open_folder_in(g_data_dir, cut == std::string::npos ? "" : relative.substr(0, cut), &refused);
  if (folder < 0) return false;
  const std::string name = relative.substr(cut == std::string::npos ? 0 : cut + 1);
  const bool written = write_file_in(folder, name, content, g_data_dir + "/" + relative) == Written::kYes;
  ::close(folder);
  return written;
}

std::string what_stands(int dir, const std::string& name) {
  return stands_at(dir, name);
}

int open_data_folder(const std::string& relative, std::string* refused, bool make) {
  if (g_data_dir.empty()) platform_init();
  return open_folder_in(g_data_dir, relative, refused, make);
}

std::string standin_dir() {
  const char* env = std::getenv(kStandinDirEnv);
  if (env != nullptr && *env) return absolute(env);
  static const std::string near_program = standins_near_program();
  return near_program;
}

bool commands_allowed() {
  return g_commands_allowed;
}

}  // namespace host
}  // namespace port

void* map_peripheral(uint32_t address, uint32_t length) {
  // Simulated register blocks: zeroed words that tests and the simulation read and write; never "/dev/mem".
  std::lock_guard<std::mutex> lock(g_mutex);
  auto& block = blocks()[address];
  if (!block.words || block.length < length) {
    uint32_t words = (length + 3) / 4;
    auto fresh = std::make_unique<uint32_t[]>(words == 0 ? 1 : words);
    if (block.words) std::memcpy(fresh.get(), block.words.get(), block.length);
    block.words = std::move(fresh);
    block.length = length;
  }
  return block.words.get();
}

void unmap_peripheral(void*, uint32_t) {}

void refresh_peripheral_inputs(uint32_t address) {
  // The SoC GPIO block: GPLEV0 (offset 0x34) holds GPIO 0 to 31, GPLEV1 (0x38) GPIO 32 to 57.
  constexpr uint32_t kGpioBase = 0xFE200000, kGplev0 = 0x34 / 4, kLines = 58;
  if (address != kGpioBase) return;
  uint32_t* words;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = blocks().find(address);
    if (it == blocks().end() || it->second.length < (kGplev0 + 2) * 4) return;
    words = it->second.words.get();
  }
  const std::string folder = port::host::sim_file("sim/gpio");
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const unsigned long line = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || line >= kLines) continue;
    std::ifstream in(folder + "/" + entry->d_name);
    char level = 0;
    if (!in.get(level) || (level != '0' && level != '1')) continue;
    volatile uint32_t* reg = words + kGplev0 + line / 32;
    const uint32_t bit = 1u << (line % 32);
    *reg = level == '1' ? (*reg | bit) : (*reg & ~bit);
  }
  closedir(dir);
}

void esp_read_mac(uint8_t mac[6], int type) {
  // The adapter address comes from the simulated board's file, as text in display order.
  std::memset(mac, 0, 6);
  std::ifstream in(port::host::sim_file("sim/bt_address"));
  std::string text;
  unsigned b[6];
  if (!in || !std::getline(in, text) ||
      std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
    errno = ENODEV;
    perror("Failed to open Bluetooth socket");
    return;
  }
  uint8_t kernel_order[6];
  for (int i = 0; i < 6; i++) kernel_order[5 - i] = static_cast<uint8_t>(b[i]);
  port::mac_from_kernel_order(kernel_order, type, mac);
  char shown[18];
  std::snprintf(shown, sizeof shown, "%02X:%02X:%02X:%02X:%02X:%02X", b[0] & 0xff, b[1] & 0xff, b[2] & 0xff,
                b[3] & 0xff, b[4] & 0xff, b[5] & 0xff);
  qv_printf("I (%s): Bluetooth MAC of hci0: %s\n", "MAC Read", shown);
}

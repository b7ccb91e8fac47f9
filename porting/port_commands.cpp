// Command resolution shared by both platforms.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "porting/port_paths.h"

namespace port {

// Holds the fixed list of commands the program may run, a PATH lookup that turns a name into a
// program file, and two process-wide flags. resolve() compares argv[0] with the list exactly, so a
// path is refused there before which() searches.
const std::vector<std::string>& system_commands() {
  static const std::vector<std::string> commands = {"gpioget",  "gpioset", "taskset",   "sudo",
                                                    "vcgencmd", "nmcli",   "systemctl", "hcitool"};
  return commands;
}

std::string which(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* env = std::getenv("PATH");
  std::string search = env != nullptr ? env : "/usr/bin:/bin";
  size_t start = 0;
  // `<=` lets an empty last entry count: for "/bin:" the second pass starts at 5, the size, and
  // yields "".
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    // Directories can pass X_OK too, hence the regular-file test; stat follows links, so a linked
    // program is accepted.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

namespace {
std::atomic<bool> g_application_started{false};
std::atomic<bool> g_recovery_mode{false};
}  // namespace

// Release pairs with the acquire in application_started(): a thread that reads true also sees what
// was written before the mark.
void mark_application_started() {
  g_application_started.store(true, std::memory_order_release);
}

bool application_started() {
  return g_application_started.load(std::memory_order_acquire);
}

void set_recovery_mode(bool recovery) {
  g_recovery_mode.store(recovery, std::memory_order_release);
}

bool recovery_mode() {
  return g_recovery_mode.load(std::memory_order_acquire);
}

}  // namespace port

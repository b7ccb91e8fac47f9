#include "porting/port_uart.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "porting/port_log.h"
#include "porting/port_paths.h"
#if QV_PLATFORM_HOST
#include "porting/host/port_host.h"
#endif

namespace {
[[maybe_unused]] constexpr const char* TAG = "Porting";

#if QV_PLATFORM_HOST
// What tells one link from another at the same name: the file itself (a link made since, naming a terminal of the
// same number, is another file) and the time it was made.
struct LinkIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  long long changed_s = 0;
  long changed_ns = 0;
};

LinkIdentity identity_of(const struct stat& st) {
  return LinkIdentity{st.st_dev, st.st_ino, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec};
}

bool same_link(const LinkIdentity& a, const LinkIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.changed_s == b.changed_s && a.changed_ns == b.changed_ns;
}

// A link this process put in the data folder for one of its pseudo-terminals: removed when the process lets the
// terminal go (uart_close, a clean stop), and only while it is still that link, naming that terminal.
struct MadeLink {
  int port;    // the unit's side of the terminal
  int folder;  // the folder of the link, opened without following a link (its descriptor kept for the run)
  std::string name;
  std::string terminal;  // what the link names: the other side
  LinkIdentity identity;
};
std::mutex g_links_mutex;
std::vector<MadeLink> g_links;     // g_links_mutex
std::set<std::string> g_refusals;  // g_links_mutex: the refusals said already, each said once

// Removes the link `name` in `folder` when it is still the one made (`identity`) and names `terminal`: another unit,
// a person or the serial client of another container may have put a link there since, also one that names a
// terminal of the same number. True when it was removed.
bool remove_link(int folder, const std::string& name, const LinkIdentity& identity, const std::string& terminal) {
  struct stat st {};
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
      !same_link(identity_of(st), identity)) {
    return false;
  }
  char target[PATH_MAX] = {};
  ssize_t n = readlinkat(folder, name.c_str(), target, sizeof target - 1);
  return n > 0 && terminal == target && unlinkat(folder, name.c_str(), 0) == 0;
}

void remove_link(const MadeLink& made) {
  remove_link(made.folder, made.name, made.identity, made.terminal);
}

// In an application started by the launcher: the descriptor on which each link made is told to the launcher (-1
// when none). Taken while the program loads, before any thread or command runs: the name leaves the environment
// and the descriptor is not handed on to the commands the application runs.
int take_link_report() {
  const char* named = std::getenv(port::kLinkReportEnv);
  if (named == nullptr) return -1;
  char* end = nullptr;
  const long fd = std::strtol(named, &end, 10);
  unsetenv(port::kLinkReportEnv);
  struct stat st {};
  // Never the standard descriptors: a name set by hand must not put these lines in the unit's output.
  if (end == named || *end != '\0' || fd <= 2 || fd > INT_MAX || fstat(static_cast<int>(fd), &st) != 0 ||
      !S_ISFIFO(st.st_mode)) {
    return -1;
  }
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}
const int g_link_report = take_link_report();

// Tells the launcher of a link made: one line, written whole or not at all (a pipe takes a short line in one piece;
// one that is full, never read, drops it rather than hold the port's thread).
void report_link(const std::string& unit_path, const MadeLink& made) {
  if (g_link_report < 0) return;
  const std::string line = unit_path + " " + std::to_string(made.identity.device) + " " +
                           std::to_string(made.identity.inode) + " " + std::to_string(made.identity.changed_s) + " " +
                           std::to_string(made.identity.changed_ns) + " " + made.terminal + "\n";
  [[maybe_unused]] ssize_t written = write(g_link_report, line.data(), line.size());
}

// The launcher's end of what its application tells (-1 while none), and the application's end until it has started.
int g_reports_read = -1;
int g_reports_write = -1;

// Says a refusal once: the MIDI source tries again at each of its passes.
void refuse(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_links_mutex);
  if (g_refusals.insert(text).second) qv_printf("ERROR (%s): %s\n", TAG, text.c_str());
}

// A fresh pseudo-terminal whose other side the data folder's link names; the unit keeps this side. The link's folder
// is opened without following a link, and every name is taken in it: a folder that is a link (to another folder, to
// the machine's /dev, to another unit's) is refused and nothing is made, removed or replaced through it.
int open_pseudo_terminal(const std::string& unit_path) {
  std::string link = port::path(unit_path);
  const size_t cut = unit_path.rfind('/');
  if (link == unit_path || cut == std::string::npos || cut + 1 == unit_path.size()) {
    qv_printf("ERROR (%s): %s is not a unit path\n", TAG, unit_path.c_str());
    return -1;
  }
  const std::string name = unit_path.substr(cut + 1);
  const std::string temporary = name + ".new";
  std::string refused;
  const int folder = port::host::open_data_folder(unit_path.substr(0, cut), &refused);
  if (folder < 0) {
    refuse(refused + ", where the data folder's own folder of " + unit_path +
           " belongs: nothing is made or written there, and the port is not opened. Make it a real folder (remove "
           "the link) and start again");
    return -1;
  }
  struct stat st {};
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode)) {
    qv_printf("ERROR (%s): %s exists and is not a link to a pseudo-terminal\n", TAG, link.c_str());
    close(folder);
    return -1;
  }
  // A link at the temporary name is what a start cut short left of the unit's; anything else there is a person's.
  if (fstatat(folder, temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode)) {
    refuse(link + ".new is " + port::host::what_stands(folder, temporary) +
           ", where the unit makes its link before putting it in place: it is left as it is, and the port is not "
           "opened. Move it away and start again");
    close(folder);
    return -1;
  }
  int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    close(folder);
    return -1;
  }
  char other[128];
  if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, other, sizeof other) != 0) {
    close(fd);
    close(folder);
    return -1;
  }
  // The link is replaced in one step, so a writer never finds it missing or half made. What identifies it is taken
  // as it stands in place (a rename may change its time), while it is the very file made at the temporary name.
  unlinkat(folder, temporary.c_str(), 0);  // a link, as looked at above: the unit's own
  struct stat made_st {};
  struct stat placed_st {};
  if (symlinkat(other, folder, temporary.c_str()) != 0 ||
      fstatat(folder, temporary.c_str(), &made_st, AT_SYMLINK_NOFOLLOW) != 0 ||
      renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    qv_printf("ERROR (%s): cannot link %s to %s\n", TAG, link.c_str(), other);
    remove_link(folder, temporary, identity_of(made_st), other);
    close(fd);
    close(folder);
    return -1;
  }
  MadeLink made{fd, folder, name, other, {}};
  // Another file there already (a person's, between the rename and this look): nothing is ever removed as ours.
  if (fstatat(folder, name.c_str(), &placed_st, AT_SYMLINK_NOFOLLOW) == 0 && placed_st.st_dev == made_st.st_dev &&
      placed_st.st_ino == made_st.st_ino) {
    made.identity = identity_of(placed_st);
  }
  {
    std::lock_guard<std::mutex> lock(g_links_mutex);
    g_links.push_back(made);
  }
  report_link(unit_path, made);
  qv_printf("I (%s): %s is the pseudo-terminal %s (link %s)\n", TAG, unit_path.c_str(), other, link.c_str());
  return fd;
}
#endif
}  // namespace

namespace port {

int uart_open(const std::string& unit_path) {
#if QV_PLATFORM_HOST
  return open_pseudo_terminal(unit_path);
#else
  return open(unit_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
#endif
}

void uart_close(int fd) {
  if (fd < 0) return;
#if QV_PLATFORM_HOST
  {
    std::lock_guard<std::mutex> lock(g_links_mutex);
    for (auto it = g_links.begin(); it != g_links.end(); ++it) {
      if (it->port != fd) continue;
      remove_link(*it);
      close(it->folder);
      g_links.erase(it);
      break;
    }
  }
#endif
  close(fd);
}

void uart_remove_links() {
#if QV_PLATFORM_HOST
  std::lock_guard<std::mutex> lock(g_links_mutex);
  for (const MadeLink& made : g_links) remove_link(made);
#endif
}

int uart_links_expect() {
#if QV_PLATFORM_HOST
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    qv_printf("W (%s): cannot make the pipe of the application's links: a link a crash leaves stays\n", TAG);
    return -1;
  }
  g_reports_read = ends[0];
  g_reports_write = ends[1];
  setenv(kLinkReportEnv, std::to_string(g_reports_write).c_str(), 1);
  return g_reports_write;
#else
  return -1;
#endif
}

void uart_links_started() {
#if QV_PLATFORM_HOST
  unsetenv(kLinkReportEnv);
  if (g_reports_write >= 0) close(g_reports_write);
  g_reports_write = -1;
#endif
}

void uart_links_remove_reported() {
#if QV_PLATFORM_HOST
  if (g_reports_read < 0) return;
  std::string text;
  char buffer[4096];
  ssize_t n;
  // Every line is in the pipe once the application has ended; a command it started that still holds the pipe
  // (it should not) is not waited for.
  while ((n = read(g_reports_read, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  }
  close(g_reports_read);
  g_reports_read = -1;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string unit_path;
    std::string terminal;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    LinkIdentity identity;
    if (!(fields >> unit_path >> device >> inode >> identity.changed_s >> identity.changed_ns >> terminal)) continue;
    identity.device = static_cast<dev_t>(device);
    identity.inode = static_cast<ino_t>(inode);
    const size_t cut = unit_path.rfind('/');
    if (cut == std::string::npos || cut == 0 || cut + 1 == unit_path.size()) continue;
    std::string refused;
    const int folder = port::host::open_data_folder(unit_path.substr(0, cut), &refused, false);
    if (folder < 0) continue;
    if (remove_link(folder, unit_path.substr(cut + 1), identity, terminal)) {
      qv_printf("I (%s): removed %s, the link to the pseudo-terminal %s that the application made\n", TAG,
                port::path(unit_path).c_str(), terminal.c_str());
    }
    close(folder);
  }
#endif
}

}  // namespace port

#include "porting/port_uart.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "porting/port_log.h"
#include "porting/port_paths.h"
#if QV_PLATFORM_HOST
#include "porting/host/port_host.h"
#endif

namespace {
[[maybe_unused]] constexpr const char* TAG = "Porting";

#if QV_PLATFORM_HOST
// A link this process put in the data folder for one of its pseudo-terminals: removed when the process lets the
// terminal go (uart_close, a clean stop), and only while it still names that terminal.
struct MadeLink {
  int port;    // the unit's side of the terminal
  int folder;  // the folder of the link, opened without following a link (its descriptor kept for the run)
  std::string name;
  std::string terminal;  // what the link names: the other side
};
std::mutex g_links_mutex;
std::vector<MadeLink> g_links;     // g_links_mutex
std::set<std::string> g_refusals;  // g_links_mutex: the refusals said already, each said once

// Removes the link when it still names the terminal this process made (another unit, or a person, may have put
// something else there since).
void remove_link(const MadeLink& made) {
  char target[PATH_MAX] = {};
  ssize_t n = readlinkat(made.folder, made.name.c_str(), target, sizeof target - 1);
  if (n > 0 && made.terminal == target) unlinkat(made.folder, made.name.c_str(), 0);
}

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
  // The link is replaced in one step, so a writer never finds it missing or half made.
  unlinkat(folder, temporary.c_str(), 0);  // a link, as looked at above: the unit's own
  if (symlinkat(other, folder, temporary.c_str()) != 0 ||
      renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    qv_printf("ERROR (%s): cannot link %s to %s\n", TAG, link.c_str(), other);
    remove_link(MadeLink{fd, folder, temporary, other});
    close(fd);
    close(folder);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(g_links_mutex);
    g_links.push_back(MadeLink{fd, folder, name, other});
  }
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

}  // namespace port

#include "porting/port_uart.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "porting/port_log.h"
#include "porting/port_paths.h"

namespace {
[[maybe_unused]] constexpr const char* TAG = "Porting";

#if QV_PLATFORM_HOST
bool make_parent_dirs(const std::string& file) {
  for (size_t at = file.find('/', 1); at != std::string::npos; at = file.find('/', at + 1)) {
    std::string dir = file.substr(0, at);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// A fresh pseudo-terminal whose other side the data folder's link names; the unit keeps this side.
int open_pseudo_terminal(const std::string& unit_path) {
  std::string link = port::path(unit_path);
  if (link == unit_path) {
    qv_printf("ERROR (%s): %s is not a unit path\n", TAG, unit_path.c_str());
    return -1;
  }
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    qv_printf("ERROR (%s): %s exists and is not a link to a pseudo-terminal\n", TAG, link.c_str());
    return -1;
  }
  int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  char other[128];
  if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, other, sizeof other) != 0) {
    close(fd);
    return -1;
  }
  // The link is replaced in one step, so a writer never finds it missing or half made.
  std::string temporary = link + ".new";
  unlink(temporary.c_str());
  if (!make_parent_dirs(link) || symlink(other, temporary.c_str()) != 0 ||
      rename(temporary.c_str(), link.c_str()) != 0) {
    qv_printf("ERROR (%s): cannot link %s to %s\n", TAG, link.c_str(), other);
    unlink(temporary.c_str());
    close(fd);
    return -1;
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

}  // namespace port

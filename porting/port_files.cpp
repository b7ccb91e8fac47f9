// Files the unit makes whole.
#include "porting/port_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace port {

int open_new_file(int dir, const std::string& name, unsigned mode) {
  static constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(dir, name.c_str(), kFlags, static_cast<mode_t>(mode));
  if (fd >= 0 || errno != EEXIST) return fd;
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      unlinkat(dir, name.c_str(), 0) == 0) {
    return openat(dir, name.c_str(), kFlags, static_cast<mode_t>(mode));
  }
  errno = EEXIST;
  return -1;
}

}  // namespace port

// Files the unit makes whole.
#include "porting/port_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace port {

int open_new_file(int dir, const std::string& name, unsigned mode) {
  static constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(dir, name.c_str(), kFlags, static_cast<mode_t>(mode));
  if (fd >= 0 || errno != EEXIST) return fd;
  struct stat st {};
  // Only a regular file is removed, and a link is judged as itself. The second open keeps O_EXCL,
  // so a name taken again in between fails instead of being written to.
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      unlinkat(dir, name.c_str(), 0) == 0) {
    return openat(dir, name.c_str(), kFlags, static_cast<mode_t>(mode));
  }
  // The calls above may have changed errno.
  errno = EEXIST;
  return -1;
}

bool replace_file(int dir, const std::string& name, const std::string& content, unsigned mode) {
  const std::string temporary = name + ".tmp";
  const int fd = open_new_file(dir, temporary, mode);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write moves `done` on and the loop sends the rest; a write of 0 bytes counts as
    // failure, so the loop cannot spin.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // close() stands first so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  ok = ok && renameat(dir, temporary.c_str(), dir, name.c_str()) == 0;
  if (!ok) {
    // Kept because unlinkat() may overwrite the errno of the step that failed.
    const int error = errno;
    unlinkat(dir, temporary.c_str(), 0);
    errno = error;
  }
  return ok;
}

}  // namespace port

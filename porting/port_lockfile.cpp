// Lock files: what stands at their name, and whether a process holds one open.
#include "porting/port_lockfile.h"

#include <dirent.h>

namespace port {

std::string lock_file_stands(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a fifo";
  if (!S_ISREG(st.st_mode)) return "a special file";
  // Comes after the type tests, as a folder usually has several links too; a regular file with
  // st_nlink 2 gives "2 names".
  if (st.st_nlink != 1) {
    return "a second name of another file (a hard link: " + std::to_string(st.st_nlink) + " names)";
  }
  return "";
}

HeldOpen held_open(pid_t pid, const struct stat& file) {
  if (pid <= 0) return HeldOpen::kUnseen;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return HeldOpen::kUnseen;
  HeldOpen held = HeldOpen::kNo;
  while (dirent* entry = readdir(dir)) {
    struct stat st {};
    // stat() follows the descriptor's link to the open file, so a renamed file still matches.
    // Inode numbers are unique only within one device, hence both are compared. A descriptor
    // closed during the walk fails stat() and is passed over.
    if (entry->d_name[0] != '.' && stat((folder + "/" + entry->d_name).c_str(), &st) == 0 && st.st_dev == file.st_dev &&
        st.st_ino == file.st_ino) {
      held = HeldOpen::kYes;
      break;
    }
  }
  closedir(dir);
  return held;
}

}  // namespace port

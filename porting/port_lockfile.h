// Lock files that tell which process holds something: the data folder's (unit.lock) and the serial cable's.
//
// A lock file is a file of the unit's own: a regular file with one name, never a link or a second name of another
// file, through which a write or a look would reach what is not the unit's. Its lock's holder, as the kernel names
// it, is the process that took the lock; that process may have ended while the lock stays (it shared its
// descriptor table with a process that lives on, and a record lock belongs to the table), and its number may have
// passed to another program since. A process is a lock's holder only while it holds the lock file open itself.
// Threads: any.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace port {

// What stands at a lock file's name when it is not a lock file (a regular file with one name), in the words of a
// refusal: "a symbolic link", "a folder", "a fifo", "a special file", "a second name of another file (a hard link:
// N names)"; "" for a lock file. `st` as lstat() or fstat() gives it.
std::string lock_file_stands(const struct stat& st);

// Whether process `pid` holds the file `file` (its device and inode) open under one of its own descriptors, as
// /proc/<pid>/fd shows it. Unseen when those descriptors cannot be looked at (the process is gone, or is another
// user's).
enum class HeldOpen { kYes, kNo, kUnseen };
HeldOpen held_open(pid_t pid, const struct stat& file);

}  // namespace port

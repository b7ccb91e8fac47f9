// Files the unit makes whole: written under a temporary name, then renamed over the file.
#pragma once

#include <string>

namespace port {

// A new file at `name` in the folder `dir` (AT_FDCWD: `name` is a path), opened for writing with `mode`, for a write
// that a rename then puts in place. It is made new (O_EXCL, O_NOFOLLOW), so that nothing is written through a link
// standing at the name (one that leads nowhere included) nor into another name of a file. A regular file there is
// what a write cut short left, and is removed first. The descriptor; -1 with errno set, EEXIST while something else
// stands there (a link, a folder, a fifo), which is left as it is.
int open_new_file(int dir, const std::string& name, unsigned mode);

// `content` made the whole of the file `name` in the folder `dir`: written to a new file `name`.tmp (open_new_file)
// that a rename then puts in place of what stands at `name`, so that a link there, or a second name of another file,
// is replaced and what it leads to left as it is. False with errno set, nothing left at the temporary name, when a
// step fails (a folder at `name` included).
bool replace_file(int dir, const std::string& name, const std::string& content, unsigned mode);

}  // namespace port

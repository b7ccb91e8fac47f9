// The remote protocol over the USB serial gadget ("/dev/ttyGS0").
//
// A client writes a request and one NUL byte; the unit answers with the reply and one NUL byte. The port is
// opened lazily (first attempt a little over 2 s after the first pass) and reopened every 2 s while it is closed.
// On the host the path leads under the data folder, where a pseudo-terminal's end stands in for the gadget: a client
// holds the lock on "<link>.lock" (fcntl's record lock), writes "PID TERMINAL FD" in it (its own process number,
// the terminal's path as it sees it, and the descriptor under which it holds that terminal open) and points the link
// at the terminal for people and tools to see. The unit never follows the link: it opens the terminal through the
// lock holder's own descriptor (/proc/<holder>/fd/<FD>, the holder as the kernel names it), and only when that
// holder is the process the file names, holds the lock file open itself (the kernel names the process that took the
// lock, which may have ended while the lock stays with a process it shared its descriptors with), the lock file has
// one name and the descriptor is a pseudo-terminal's end; it is served only while that holds. So it reaches only the
// client's own terminal, also when the client runs in another mount namespace (its /dev/pts is not the unit's), and
// never another program's terminal, fifo or file. A terminal let go of gets back the settings it had: at a
// disconnect, when the lock goes, and at the process's clean stop (a stop hook).
// Runs on "comTasks" only (giveBackTerminals excepted); every descriptor is non-blocking.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "remote/AcmIdleIrq.h"
#include "remote/ComInterface.h"

class Serial : public ComInterface {
 public:
  // `path` is a unit path (main passes "/dev/ttyGS0"); the two integers are kept and not used.
  Serial(Node* root, const char* path, int unused1, int unused2);
  ~Serial() override;

  void initialize() override;
  void tasks() override;

  const AcmIdleIrq& idleIrq() const { return idleIrq_; }

  // The clean stop's step: every terminal held gets back the settings it had, and none is opened or made raw again
  // (the process is ending). Any thread; added as a stop hook when the first transport is made.
  static void giveBackTerminals();

  static constexpr int kCapacity = 65536;
  static constexpr int64_t kReopenIntervalUs = 2000000;

 private:
  // Takes the first complete request out of the buffer and answers it; false when none is complete or its login
  // answer must wait.
  bool takeRequest();
  // Opens the port (on the host only a terminal that a client holds the cable with) and makes it raw.
  void openPort();
  void disconnect();
  bool isGadget() const;
  // Host: whether the client that the port was opened for still holds the cable.
  bool stillHeld() const;

  [[maybe_unused]] int unused1_;
  [[maybe_unused]] int unused2_;
  const char* path_;
  int port_ = -1;
  std::vector<char> buffer_;
  int capacity_ = kCapacity;
  int fill_ = 0;
  unsigned sent_ = 0;
  bool enabled_ = false;
  std::string pending_;      // reply not yet completely written; empty when none
  bool discarding_ = false;  // dropping the rest of a request that outgrew the buffer, up to its NUL
  bool firstPassSeen_ = false;
  int64_t lastOpenAttempt_ = 0;
  int openError_ = 0;    // error of the last failed open attempt; 0 after a success or before the first attempt
  std::string refused_;  // host: why the last attempt opened nothing (logged when it changes); empty after an open
  // Guards what the stop hook touches from another thread: port_ opening and closing, saved_, savedValid_, givenBack_.
  mutable std::mutex portMutex_;
  termios saved_{};  // the settings the port had when it was opened
  bool savedValid_ = false;
  bool givenBack_ = false;  // the stop gave the terminal back: it is not made raw again
  pid_t holder_ = 0;        // host: the process holding the cable, as the unit sees it, when the port was opened
  dev_t lockDev_ = 0;       // host: the lock file it held
  ino_t lockIno_ = 0;
  AcmIdleIrq idleIrq_;
};

// The unit: opens the gadget's tty without making it the controlling terminal, non-blocking; *fd is -1 on failure. With
// `last_error`, a failure is logged only when its error differs from the one kept there (the previous attempt's; 0
// after a success), so that a port that stays missing is reported once.
void open_port(const char* path, int* fd, int* last_error = nullptr);
// Host: the cable as the lock file `lock` shows it. The file is opened only when it is a regular file (never
// through a link); its lock is only looked at, never taken.
struct CableHolder {
  pid_t pid = 0;  // the process holding the lock, in this process's PID namespace; 0 when none or not visible
  dev_t lockDev = 0;
  ino_t lockIno = 0;
};
// The holder of the lock on `lock`: false when no process holds it, the file is not a regular file or missing.
bool cable_holder(const std::string& lock, CableHolder* holder);
// Host: opens the terminal of the client holding the cable, through the holder's own descriptor, read-write,
// non-blocking, without making it the controlling terminal; -1 when there is none to open, with *why saying why
// (empty when no client holds the cable). Nothing that is not a pseudo-terminal's end is opened.
int open_held_terminal(const std::string& lock, CableHolder* holder, std::string* why);
// The raw-mode attribute change on an open tty; 0 on success.
int make_port_raw(int fd);

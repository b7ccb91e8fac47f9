// The remote protocol over the USB serial gadget ("/dev/ttyGS0").
//
// A client writes a request and one NUL byte; the unit answers with the reply and one NUL byte. The port is
// opened lazily (first attempt a little over 2 s after the first pass) and reopened every 2 s while it is closed.
// On the host the path leads under the data folder, where a pseudo-terminal's end stands in for the gadget: a link
// that a client points at the terminal it holds, beside the client's lock on "<link>.lock". The unit opens the
// link's terminal only while a live client holds that lock and names that terminal in it: a client killed leaves its
// link, and the kernel gives that terminal's number to the next program that asks for one. A terminal let go of
// gets back the settings it had.
// Runs on "comTasks" only; every descriptor is non-blocking.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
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
  int openError_ = 0;  // error of the last failed open attempt; 0 after a success or before the first attempt
  termios saved_{};    // the settings the port had when it was opened
  bool savedValid_ = false;
  AcmIdleIrq idleIrq_;
};

// Opens a tty without making it the controlling terminal, non-blocking; *fd is -1 on failure. With `last_error`, a
// failure is logged only when its error differs from the one kept there (the previous attempt's; 0 after a
// success), so that a port that stays missing is reported once.
void open_port(const char* path, int* fd, int* last_error = nullptr);
// Host: the terminal that the client holding the serial cable names in its lock file `lock` ("PID TERMINAL", locked
// with fcntl's record lock): its device number; 0 when no process holds the lock (a client killed has let it go)
// or the file names no terminal. Takes nothing from the client: the lock is only looked at.
dev_t held_terminal(const std::string& lock);
// The raw-mode attribute change on an open tty; 0 on success.
int make_port_raw(int fd);

// What both boards of the unit share: the start-up of the process (MIDI source, GPIO line, thread pinning, the
// USB gadget and Bluetooth set-up script) at construction, and the codec and the shift-register array at
// initialisation.
//
// Threads: constructed on the main thread before any task of the program exists; initialize() and eventLoop()
// run on "eventTasks".
// Owner: the edition or update page, which creates it with new; never deleted.
#pragma once

#include <cstdio>

#include "zuro/Board.h"

class Cm4Bsp : public Bsp {
 public:
  Cm4Bsp();
  void initialize() override;

  // The root shell's set-up script: Bluetooth LE connection parameters of hci0 and the USB composite gadget
  // (serial function always, stereo audio function unless RECOVERY is "1"). The only input is the plain shell
  // variable RECOVERY, set by the line written before it. Its paths stand in one block at the top.
  static const char usbGadgetScript[];
  // Moves every thread of every process then running to CPU0; the program's own tasks pick their CPUs later.
  static constexpr const char* kPinThreadsCommand =
      "bash -c 'for pid in /proc/[0-9]*/; do for tid in /proc/$(basename $pid)/task/[0-9]*/; do taskset -p 1 "
      "$(basename $tid) > /dev/null 2>&1; done; done'";

  // Writes "RECOVERY=<0|1>" and the script into an open pipe to the root shell. A shell that ends before it has
  // read everything must not end this process: SIGPIPE is held back on this thread while writing, and the stream
  // is left without buffered bytes, so closing it cannot raise one either.
  static void feedSetupShell(FILE* shell, bool recovery);

 protected:
  ~Cm4Bsp() = default;

 private:
  static void runSetupScript();
};

// What both boards of the unit share: the start-up of the process (MIDI source, GPIO line, thread pinning, the
// USB gadget and Bluetooth set-up script) at construction, and the codec and the shift-register array at
// initialisation.
//
// Threads: constructed on the main thread; initialize() and eventLoop() run on "eventTasks".
// Owner: the edition or update page, which creates it with new; never deleted.
#pragma once

#include "Board.h"

class Cm4Bsp : public Bsp {
 public:
  Cm4Bsp();
  void initialize() override;

 protected:
  ~Cm4Bsp() = default;
};

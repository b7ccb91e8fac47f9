// The recovery-mode screen shared by both update pages: "Update Mode" and how to reach the system settings.
//
// Threads: constructed on the main thread before the loops start; draw() and onEvent() run on "systemTasks".
// Owner: the listener stack, at its bottom for the whole recovery-mode process.
#pragma once

#include "zuro/Event.h"

class UpdatePage : public Listener {
 public:
  bool draw() override;
  // A short click of the BROWSE button (EVENT_ENC1_RELEASE) opens the menu of the system folder when the page is
  // on top; it is consumed either way. Every other event passes through.
  bool onEvent(int code) override;
};

// The display as the runtime's loops see it.
//
// "systemTasks" (and waitModal, on the same thread) renders the pending display changes and empties the screen on
// a fixed beat; the display layer (ui/LCD) does the work and installs itself as the backend when it brings the
// panel up. Until then, and in builds or modes without a display, flush and clear do nothing.
//
// Hand-over: the display is brought up and shows its splash on "eventTasks", while "systemTasks" must not touch
// the graphics layer before that is done. A board with a display calls expect() when it is constructed (before the
// loops start); systemTasks then waits at least its start delay and after that until the splash has set ready.
#pragma once

#include <atomic>

class DisplayPort {
 public:
  struct Backend {
    void (*flush)();  // render the pending changes to the frame buffer
    void (*clear)();  // delete every object of the active screen
  };

  static void flush();
  static void clear();
  // The backend lives as long as the program; null removes it.
  static void setBackend(const Backend* backend);

  // A display will be brought up: systemTasks waits for it to be ready.
  static void expect();
  // The display is up and its splash drawn (eventTasks).
  static void setReady();
  static bool isReady();
  // systemTasks's start: sleeps min_us, then, when a display is expected, until it is ready.
  static void waitReady(unsigned min_us);

  static void resetForTest();
};

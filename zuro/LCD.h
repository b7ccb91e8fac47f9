// The display as the runtime's loops see it.
//
// "systemTasks" (and waitModal, on the same thread) renders the pending display changes and empties the screen
// on a fixed beat; the display layer does the work. It installs its backend when it brings the panel up; until
// then, and in builds without a display, both calls do nothing.
#pragma once

class LCD {
 public:
  struct Backend {
    void (*flush)();  // render the pending changes to the frame buffer
    void (*clear)();  // delete every object of the active screen
  };

  static void flush();
  static void clear();

  // The backend lives as long as the program; null removes it.
  static void setBackend(const Backend* backend);
};

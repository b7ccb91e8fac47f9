// The modal pick-one list: a title, the option texts and a "Back" row; the chosen text (or "" for "Back" and for
// encoder 2) is written through the caller's string, then the chooser closes itself.
//
// Threads: "systemTasks" (or whichever thread runs the event loop), inside the caller's waitModal().
// Owner: the page stack; the result string belongs to the caller.
#pragma once

#include <string>
#include <vector>

#include "ui/kit/MenuFrame.h"
#include "zuro/Event.h"

class DrawerChooser : public Listener {
 public:
  DrawerChooser(std::string title, std::vector<std::string> options, std::string* result);

  bool draw() override;
  // Consumes every code; the idle time-out leaves the chooser open.
  bool onEvent(int code) override;

  int getCursor() const { return window.cursor; }

 private:
  menu::RowWindow window;
  int count;
  std::string* result;
  std::string title;
  std::vector<std::string> options;
};

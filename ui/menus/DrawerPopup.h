// The modal question dialog: a title, an optional text (one line, or two split by '\n') and one to three buttons,
// answered with encoder 1.
// The opener constructs it (it pushes itself), runs waitModal() and reads the answer from the int it passed.
//
// Threads: "systemTasks" (or whichever thread runs the event loop), inside the opener's waitModal().
// Owner: the page stack; the answer int belongs to the opener and must outlive the dialog.
#pragma once

#include <string>

#include "zuro/Event.h"

class DrawerPopup : public Listener {
 public:
  // Buttons of each type, by selection index: 0 "Ok"; 1 "Back", "Ok"; 2 "Back", "Ok", "Save".
  enum Type { kOk = 0, kBackOk = 1, kBackOkSave = 2 };

  // Type 1 with a non-zero *result starts on "Ok"; every other dialog starts on button 0. Type 0 never writes
  // *result, which may then be null.
  DrawerPopup(std::string title, std::string text, int type, int* result);

  bool draw() override;
  // Consumes every code: nothing below an open popup sees an event.
  bool onEvent(int code) override;

  int getSelection() const { return selection; }

 private:
  void drawGlcd() const;

  std::string title;
  std::string text;
  int selection = 0;
  int type;
  int* result;
  // The button went down while the dialog was open: the release of the click that opened it does not answer.
  bool pressed = false;
};

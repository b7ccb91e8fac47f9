// The modal text editor: an on-screen keyboard whose keys encoder 1 steps through and presses. It edits a copy of
// the caller's text and writes it back only when the user accepts (the check key); the close key and encoder 2
// cancel. The caller constructs it over a string it owns, runs waitModal() and reads the string.
//
// The text never grows beyond what its target can keep (maxLength bytes; every key adds one): at the limit the
// keys that add a character do nothing, and from a few characters before it the title line shows the characters
// against the most it can hold (in red at the limit), so nothing is cut later without the user seeing it. The
// text is UTF-8: backspace removes a whole character and the count counts characters.
//
// Threads: "systemTasks" (or whichever thread runs the event loop), inside the caller's waitModal().
// Owner: the page stack; the target string (and the accepted flag) belong to the caller.
#pragma once

#include <cstddef>
#include <string>

#include "lvgl.h"
#include "zuro/Event.h"

class DrawerKeyboard : public Listener {
 public:
  // Longest text of a stored text item and of a list entry's name.
  static constexpr size_t kDefaultMaxLength = 63;
  // The count shows from this many characters before the limit.
  static constexpr size_t kCountWarning = 8;

  // Modes: letters in lower or upper case, digits entered from either.
  enum Mode { kLower = 0, kUpper = 1, kDigitsFromLower = 2, kDigitsFromUpper = 3 };
  // Keys of the letter layout and of the digit layout that do more than add their character.
  static constexpr int kLetterKeys = 34, kDigitKeys = 17;
  static constexpr int kLetterDigits = 0, kLetterBackspace = 11, kLetterCase = 12, kLetterOk = 23, kLetterClose = 33;
  static constexpr int kDigitLetters = 0, kDigitBackspace = 5, kDigitOk = 10, kDigitClose = 16;

  // Starts from *target; with `initial` not null, *target becomes `initial` at once (a caller passing "" learns
  // from an empty target afterwards that the user cancelled).
  DrawerKeyboard(std::string title, std::string* target, const char* initial);
  DrawerKeyboard(std::string title, std::string* target);
  // The same with the limit of the target and a flag that tells the caller whether the user accepted (false
  // until then; it may be null).
  DrawerKeyboard(std::string title, std::string* target, const char* initial, size_t maxLength, bool* accepted);

  bool draw() override;
  // Consumes every code.
  bool onEvent(int code) override;

  const std::string& getText() const { return text; }
  int getKey() const { return key; }
  int getMode() const { return mode; }
  size_t getMaxLength() const { return maxLength; }

 private:
  void press();
  void append(const char* label);
  // Removes the last character whole (all its UTF-8 bytes).
  void backspace();
  void accept();
  void cancel();
  int keyCount() const;

  std::string* target;
  std::string text;
  std::string title;
  int key = 0;
  int mode = kLower;
  size_t maxLength = kDefaultMaxLength;
  bool* accepted = nullptr;
};

// The style of the highlighted key (white with black text); made at the first draw and kept for the process.
extern lv_style_t* style_custom_pressed_ptr;

/*
 * Lets the user pick one text from a list: encoder 1 moves the row window, and a release stores
 * the answer before it queues the close, so the string is set when the page goes.
 */
#include "ui/menus/DrawerChooser.h"

// `count` includes the "Back" row: three options give 4, with "Back" at index 3. It is taken from
// the parameter before that is moved from.
DrawerChooser::DrawerChooser(std::string title_, std::vector<std::string> options_, std::string* result_)
    : count(static_cast<int>(options_.size()) + 1),
      result(result_),
      title(std::move(title_)),
      options(std::move(options_)) {}

bool DrawerChooser::onEvent(int code) {
  switch (code) {
    case EVENT_ENC1_NEXT:
      window.down(count - 1);
      break;
    case EVENT_ENC1_PREV:
      window.up();
      break;
    case EVENT_ENC1_RELEASE:
      if (result != nullptr) *result = window.cursor < count - 1 ? options[window.cursor] : "";
      EventDispatcher::addEvent(EVENT_CLOSE);
      break;
    case EVENT_ENC2_RELEASE:
      if (result != nullptr) *result = "";
      EventDispatcher::addEvent(EVENT_CLOSE);
      break;
    default:
      break;
  }
  return true;
}

bool DrawerChooser::draw() {
  menu::drawMenuFrame(title.c_str(), count, window.first);
  for (int i = 0; i < menu::kWindowRows && i < count; i++) {
    const int r = window.first + i;
    // The window can reach past the last row.
    if (r >= count) break;
    const bool selected = r == window.cursor;
    menu::drawListRow(menu::rowY(i), menu::rowWidth(count), selected, r < count - 1 ? options[r].c_str() : "Back",
                      menu::listNameWidth(count));
  }
  return true;
}

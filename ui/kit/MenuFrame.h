// The menu frame and the list row that every list page of the user interface draws, with the
// five-row window that the list pages move over their rows.
//
// Threads: "systemTasks" only, from a page's draw() (the graphics layer is single-threaded). Everything is drawn
// on the active screen, which the system loop has emptied before the redraw; nothing stays between redraws.
#pragma once

#include "lvgl.h"

namespace menu {

// Geometry of the 320 x 170 screen.
inline constexpr int kRowHeight = 25;
inline constexpr int kWindowRows = 5;
inline constexpr int kFirstRowY = 39;
inline constexpr int kRowWidth = 306;
inline constexpr int kNarrowRowWidth = 292;
// Width of a list row's name label on the node-tree menu and the Setup page; the list pages (preset list,
// chooser) use kListNameWidth instead, or kListNameNarrowWidth with the scroll bar.
inline constexpr int kNameWidth = 240;
inline constexpr int kListNameWidth = 301;
inline constexpr int kListNameNarrowWidth = 287;

// y of window position i (0 to 4).
constexpr int rowY(int i) {
  return kFirstRowY + kRowHeight * i;
}
// A page with n rows is narrow (shows the scroll bar) when n is 6 or more.
constexpr bool isNarrow(int n) {
  return n >= kWindowRows + 1;
}
constexpr int rowWidth(int n) {
  return isNarrow(n) ? kNarrowRowWidth : kRowWidth;
}
constexpr int listNameWidth(int n) {
  return isNarrow(n) ? kListNameNarrowWidth : kListNameWidth;
}

// ---- The menu frame, step by step (the popup, chain pages, EQ page and picker draw only the first steps) ----

// Step 1: the default theme on the default display (blue and red, dark, Montserrat 14).
void applyTheme();
// Step 2: the black 320 x 170 background with its 7-pixel black border; `stop` is the main and gradient stop
// (50 for the frame, 0 for the popup).
lv_obj_t* drawBackground(int stop = 50);
// Step 3: the line under the title, (7, 33) to (313, 33).
lv_obj_t* drawTitleLine();
// Step 4: the title at (7, 6), 296 x 29, Montserrat 24, white, ending in dots.
lv_obj_t* drawTitle(const char* title);
// Step 5: the scroll bar at (305, 39), 8 x 125, range 0 to n, lit from n - firstRow - 5 to n - firstRow.
// Drawn only when n is 6 or more; returns null otherwise.
lv_obj_t* drawScrollBar(int n, int firstRow);
// Steps 1 to 5 (step 5 only when n is 6 or more).
void drawMenuFrame(const char* title, int n, int firstRow);
// Steps 1 to 4: the frame of the keyboard.
void drawMenuFrameNoScroll(const char* title);

// ---- The list row ----

// The row highlight: a label with empty text at (7, y), width x 25; opaque white when selected, otherwise black
// and transparent.
lv_obj_t* drawRowHighlight(int y, int width, bool selected);
// The name: a label at (8, y + 1), nameWidth x 20, Montserrat 20, dots; black on the selected row, else white.
lv_obj_t* drawRowName(int y, const char* name, bool selected, int nameWidth = kNameWidth);
// The value of a leaf row: a label at (140, y + 1), (width - 133) x 20, right-aligned with right pad 4.
lv_obj_t* drawRowValue(int y, int width, const char* value, bool selected);
// The folder mark: a minus (width - 136 wide) and a chevron (width - 133 wide), both right-aligned at (140, y + 1),
// reading together as an arrow.
void drawRowFolderMark(int y, int width, bool selected);
// Highlight and name of a row in one call.
void drawListRow(int y, int width, bool selected, const char* name, int nameWidth = kNameWidth);

// The colour of the text on a row: black on the selected row, white elsewhere.
lv_color_t rowTextColor(bool selected);

// ---- The five-row window over a page's rows ----
//
// cursor and first index all rows; the window shows rows first to first + 4. The moves are the ones every list
// page shares; the pages decide the limit and whether they wrap.
struct RowWindow {
  int cursor = 0;
  int first = 0;

  // Down to at most `last`; the window follows when the cursor leaves it at the bottom. False at the limit.
  bool down(int last);
  // Up to 0; the window follows when the cursor leaves it at the top. False at row 0.
  bool up();
  // Keeps the cursor below n and the window on rows that exist (first = max(n, 5) - 5 when the window would end
  // below the last row, never above row 0) and around the cursor.
  void clamp(int n);
  // The cursor on `row`, with the window placed so that the row is on its bottom line when it is below row 4.
  void showAtBottom(int row);
};

// The events the node-tree and Setup menus treat alike: idle closes the menu without taking the event, the
// second encoder's release closes it, a tick and the turns of encoders 2 to 5 are taken and do nothing. Returns
// what the menu's onEvent returns for them, false for any other event.
bool drawerEvent(int code);

}  // namespace menu

/*
 * Draws the menu frame and list rows as LVGL objects on the active screen, and does the cursor
 * arithmetic for lists longer than the screen. The objects are siblings, so creation order is
 * stacking order: the opaque background comes first, then title and scroll bar, then each row's
 * highlight before its labels. A page moves or clamps its RowWindow and passes the window's first
 * row to drawMenuFrame, which places the scroll bar from it.
 */
#include "ui/kit/MenuFrame.h"

#include <algorithm>

#include "zuro/Event.h"

namespace menu {

namespace {
// The title line's points; the line keeps them by pointer.
const lv_point_precise_t kTitleLine[2] = {{0, 0}, {kRowWidth, 0}};
}  // namespace

bool drawerEvent(int code) {
  switch (code) {
    case EVENT_IDLE:
      EventDispatcher::addEvent(EVENT_CLOSE);
      return false;
    case EVENT_ENC2_RELEASE:
      EventDispatcher::addEvent(EVENT_CLOSE);
      return true;
    case EVENT_TICK:
    case EVENT_ENC2_NEXT:
    case EVENT_ENC2_PREV:
    case EVENT_ENC3_NEXT:
    case EVENT_ENC3_PREV:
    case EVENT_ENC4_NEXT:
    case EVENT_ENC4_PREV:
    case EVENT_ENC5_NEXT:
    case EVENT_ENC5_PREV:
      return true;
    default:
      return false;
  }
}

// LVGL applies the theme to an object when it is created, so this runs before the frame's objects
// exist. The styles set on them afterwards are local and win over the theme.
void applyTheme() {
  lv_display_t* display = lv_display_get_default();
  lv_theme_t* theme = lv_theme_default_init(display, lv_palette_main(LV_PALETTE_BLUE), lv_palette_main(LV_PALETTE_RED),
                                            true, &lv_font_montserrat_14);
  lv_display_set_theme(display, theme);
}

lv_obj_t* drawBackground(int stop) {
  lv_obj_t* bg = lv_obj_create(lv_screen_active());
  lv_obj_set_pos(bg, 0, 0);
  lv_obj_set_size(bg, 320, 170);
  lv_obj_set_style_pad_all(bg, 0, LV_PART_MAIN);
  lv_obj_set_style_radius(bg, 0, LV_PART_MAIN);
  lv_obj_set_style_bg_color(bg, lv_color_black(), LV_PART_MAIN);
  lv_obj_set_style_bg_opa(bg, LV_OPA_COVER, LV_PART_MAIN);
  lv_obj_set_style_bg_grad_dir(bg, LV_GRAD_DIR_VER, LV_PART_MAIN);
  // Equal stops leave no blend: the colour switches at stop / 255 of the height, so 50 gives about
  // y 33 (50 * 170 / 255), level with the title line.
  lv_obj_set_style_bg_main_stop(bg, stop, LV_PART_MAIN);
  lv_obj_set_style_bg_grad_stop(bg, stop, LV_PART_MAIN);
  lv_obj_set_style_border_color(bg, lv_color_black(), LV_PART_MAIN);
  lv_obj_set_style_border_width(bg, 7, LV_PART_MAIN);
  return bg;
}

lv_obj_t* drawTitleLine() {
  lv_obj_t* line = lv_line_create(lv_screen_active());
  lv_obj_set_pos(line, 7, 33);
  lv_obj_set_size(line, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
  lv_line_set_points(line, kTitleLine, 2);
  return line;
}

lv_obj_t* drawTitle(const char* title) {
  lv_obj_t* label = lv_label_create(lv_screen_active());
  lv_obj_set_pos(label, 7, 6);
  lv_obj_set_size(label, 296, 29);
  lv_label_set_long_mode(label, LV_LABEL_LONG_MODE_DOTS);
  lv_obj_set_style_text_font(label, &lv_font_montserrat_24, LV_PART_MAIN);
  lv_obj_set_style_text_color(label, lv_color_white(), LV_PART_MAIN);
  lv_label_set_text(label, title != nullptr ? title : "");
  return label;
}

lv_obj_t* drawScrollBar(int n, int firstRow) {
  if (!isNarrow(n)) return nullptr;
  lv_obj_t* bar = lv_bar_create(lv_screen_active());
  lv_obj_set_pos(bar, 305, kFirstRowY);
  lv_obj_set_size(bar, 8, kRowHeight * kWindowRows);
  lv_bar_set_range(bar, 0, n);
  lv_bar_set_mode(bar, LV_BAR_MODE_RANGE);
  // A bar taller than wide fills from the bottom, so rows are counted from the end of the list:
  // with n 8, firstRow 2 lights 1 to 6 and firstRow 0 lights 3 to 8, the top. The end value goes
  // first because LVGL limits the start value to the current value, which is 0 on a new bar.
  lv_bar_set_value(bar, n - firstRow, LV_ANIM_OFF);
  lv_bar_set_start_value(bar, n - firstRow - kWindowRows, LV_ANIM_OFF);
  lv_obj_set_style_bg_color(bar, lv_color_white(), LV_PART_INDICATOR);
  lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
  lv_obj_set_style_radius(bar, 0, LV_PART_INDICATOR);
  lv_obj_set_style_border_color(bar, lv_color_white(), LV_PART_MAIN);
  lv_obj_set_style_border_width(bar, 1, LV_PART_MAIN);
  lv_obj_set_style_bg_opa(bar, LV_OPA_TRANSP, LV_PART_MAIN);
  lv_obj_set_style_radius(bar, 5, LV_PART_MAIN);
  return bar;
}

void drawMenuFrameNoScroll(const char* title) {
  applyTheme();
  drawBackground();
  drawTitleLine();
  drawTitle(title);
}

void drawMenuFrame(const char* title, int n, int firstRow) {
  drawMenuFrameNoScroll(title);
  drawScrollBar(n, firstRow);
}

lv_color_t rowTextColor(bool selected) {
  return selected ? lv_color_black() : lv_color_white();
}

lv_obj_t* drawRowHighlight(int y, int width, bool selected) {
  lv_obj_t* label = lv_label_create(lv_screen_active());
  // A new label carries LVGL's default text, so it is emptied to leave a plain strip.
  lv_label_set_text(label, "");
  lv_obj_set_pos(label, 7, y);
  lv_obj_set_size(label, width, kRowHeight);
  lv_obj_set_style_bg_color(label, selected ? lv_color_white() : lv_color_black(), LV_PART_MAIN);
  lv_obj_set_style_bg_opa(label, selected ? LV_OPA_COVER : LV_OPA_TRANSP, LV_PART_MAIN);
  return label;
}

namespace {
lv_obj_t* rowLabel(int x, int y, int width, const char* text, bool selected) {
  lv_obj_t* label = lv_label_create(lv_screen_active());
  lv_obj_set_pos(label, x, y + 1);
  lv_obj_set_size(label, width, 20);
  lv_label_set_long_mode(label, LV_LABEL_LONG_MODE_DOTS);
  lv_obj_set_style_text_font(label, &lv_font_montserrat_20, LV_PART_MAIN);
  lv_obj_set_style_text_color(label, rowTextColor(selected), LV_PART_MAIN);
  lv_label_set_text(label, text != nullptr ? text : "");
  return label;
}

// The left edge is fixed at 140, so the width alone moves the right edge: drawRowValue's width -
// 133 ends at x = width + 7, where the highlight ends too.
lv_obj_t* rightLabel(int y, int width, const char* text, bool selected) {
  lv_obj_t* label = rowLabel(140, y, width, text, selected);
  lv_obj_set_style_text_align(label, LV_TEXT_ALIGN_RIGHT, LV_PART_MAIN);
  lv_obj_set_style_pad_right(label, 4, LV_PART_MAIN);
  return label;
}
}  // namespace

lv_obj_t* drawRowName(int y, const char* name, bool selected, int nameWidth) {
  return rowLabel(8, y, nameWidth, name, selected);
}

lv_obj_t* drawRowValue(int y, int width, const char* value, bool selected) {
  return rightLabel(y, width - 133, value, selected);
}

void drawRowFolderMark(int y, int width, bool selected) {
  rightLabel(y, width - 136, LV_SYMBOL_MINUS, selected);
  rightLabel(y, width - 133, LV_SYMBOL_RIGHT, selected);
}

void drawListRow(int y, int width, bool selected, const char* name, int nameWidth) {
  drawRowHighlight(y, width, selected);
  drawRowName(y, name, selected, nameWidth);
}

// ---- RowWindow ----

bool RowWindow::down(int last) {
  if (cursor >= last) return false;
  cursor++;
  // Equality is enough because the cursor moves one row at a time from inside the window: cursor 4
  // with first 0 becomes 5, and first becomes 1.
  if (cursor == first + kWindowRows) first++;
  return true;
}

bool RowWindow::up() {
  if (cursor <= 0) return false;
  cursor--;
  if (cursor < first) first--;
  return true;
}

// With n 7, cursor 8 and first 4, the cursor becomes 6 and first 2, showing rows 2 to 6. With n 0
// the cursor becomes -1 and first 0.
void RowWindow::clamp(int n) {
  if (cursor >= n) cursor = n - 1;
  if (first + kWindowRows - 1 >= n) first = std::max(n, kWindowRows) - kWindowRows;
  // Rows that went away above the cursor can leave the window starting above row 0 or past the cursor.
  if (first < 0) first = 0;
  // The test for a cursor of -1, left by an empty list, keeps first from following it below 0.
  if (cursor >= 0 && cursor < first) first = cursor;
  if (cursor >= first + kWindowRows) first = cursor - kWindowRows + 1;
}

void RowWindow::showAtBottom(int row) {
  cursor = row;
  first = row > kWindowRows - 1 ? row - (kWindowRows - 1) : 0;
}

}  // namespace menu

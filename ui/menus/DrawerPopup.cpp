/*
 * Draws a small dialog of one to three buttons and hands the chosen index back through the
 * opener's int. Turns move the selection, and a press followed by a release writes the answer and
 * queues the close that ends the opener's waitModal(). draw() builds the LVGL message box and then
 * repeats the dialog in the monochrome buffer, with both taking their labels from one table and
 * the highlight from the same selection.
 */
#include "ui/menus/DrawerPopup.h"

#include "lvgl.h"
#include "ui/glcd.h"
#include "ui/kit/MenuFrame.h"

namespace {
// The order is that of the selection index for the two- and three-button types. The single "Ok" is
// the exception: its selection is 0 but its label is entry 1.
const char* const kButtons[3] = {"Back", "Ok", "Save"};
}

// The type is clamped because it later serves as the highest selection and as a bound into the
// button table: -3 becomes 0 and 7 becomes 2.
DrawerPopup::DrawerPopup(std::string title_, std::string text_, int type_, int* result_)
    : title(std::move(title_)), text(std::move(text_)), type(type_ < 0 ? 0 : (type_ > 2 ? 2 : type_)), result(result_) {
  if (type == kBackOk && result != nullptr && *result != 0) selection = 1;
}

bool DrawerPopup::onEvent(int code) {
  switch (code) {
    case EVENT_ENC1_NEXT:
      // The type number equals the index of its last button, so it is the limit here: 0 allows no
      // move, 2 allows up to "Save".
      if (selection < type) selection++;
      break;
    case EVENT_ENC1_PREV:
      if (selection > 0) selection--;
      break;
    case EVENT_ENC1_PRESS:
      pressed = true;
      break;
    case EVENT_ENC1_RELEASE:
      if (!pressed) break;
      // Written before the close is queued, so the answer is there when the opener resumes. Until
      // this point the int keeps the opener's starting value.
      if (type != kOk && result != nullptr) *result = selection;
      EventDispatcher::addEvent(EVENT_CLOSE);
      break;
    default:
      break;
  }
  return true;
}

bool DrawerPopup::draw() {
  menu::applyTheme();
  menu::drawBackground(0);

  lv_obj_t* box = lv_msgbox_create(lv_screen_active());
  // A second line of text (after a '\n') makes the box one line taller.
  const bool twoLines = text.find('\n') != std::string::npos;
  lv_obj_set_size(box, 240, twoLines ? 146 : 120);
  lv_obj_set_style_pad_top(box, 15, LV_PART_MAIN);
  lv_obj_set_style_pad_bottom(box, 15, LV_PART_MAIN);
  lv_obj_t* line = lv_msgbox_add_text(box, title.c_str());
  lv_obj_set_style_text_font(line, &lv_font_montserrat_18, LV_PART_MAIN);
  lv_obj_set_style_text_align(line, LV_TEXT_ALIGN_CENTER, LV_PART_MAIN);
  if (!text.empty()) {
    lv_obj_t* second = lv_msgbox_add_text(box, text.c_str());
    lv_obj_set_style_text_font(second, &lv_font_montserrat_18, LV_PART_MAIN);
    lv_obj_set_style_text_align(second, LV_TEXT_ALIGN_CENTER, LV_PART_MAIN);
  }
  // For kOk the loop runs once, with i = 1 for the label, and compares 0 with the selection. For
  // kBackOk it runs over 0 and 1 unchanged.
  const int first = type == kOk ? 1 : 0;
  for (int i = first; i <= (type == kOk ? 1 : type); i++) {
    const bool selected = (type == kOk ? 0 : i) == selection;
    lv_obj_t* button = lv_msgbox_add_footer_button(box, kButtons[i]);
    lv_obj_set_style_bg_color(button, selected ? lv_color_white() : lv_color_black(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(button, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_text_color(button, menu::rowTextColor(selected), LV_PART_MAIN);
    lv_obj_set_style_border_color(button, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_border_width(button, 1, LV_PART_MAIN);
  }
  drawGlcd();
  return true;
}

// The same dialog in the monochrome buffer, kept for the pages that read it.
void DrawerPopup::drawGlcd() const {
  const bool two = !text.empty();
  // Without text the frame shrinks by 5 at both ends, from 6 and 57 to 11 and 52, and the buttons
  // move up from 41 to 36.
  const int top = two ? 0 : 5;
  glcd_fillRect(10, 3 + top, 117, 60 - top, 0);
  glcd_drawRect(13, 6 + top, 114, 57 - top, 1);
  glcd_drawString(22, 12 + top, title.c_str(), 1);
  if (two) {
    const size_t end = text.find('\n');
    // With no '\n', end is npos and substr() returns the whole text.
    glcd_drawString(22, 19, text.substr(0, end).c_str(), 1);
    if (end != std::string::npos) glcd_drawString(22, 27, text.substr(end + 1).c_str(), 1);
  }
  const int y0 = 41 - top, y1 = 51 - top;
  struct Box {
    int x0, x1, index;
  };
  const Box type2[3] = {{21, 44, 0}, {51, 74, 1}, {81, 105, 2}};
  const Box type1[2] = {{36, 59, 0}, {69, 92, 1}};
  const Box type0[1] = {{54, 74, 1}};
  const Box* boxes = type == kBackOkSave ? type2 : (type == kBackOk ? type1 : type0);
  const int count = type == kBackOkSave ? 3 : (type == kBackOk ? 2 : 1);
  for (int i = 0; i < count; i++) {
    const Box& b = boxes[i];
    const bool selected = type == kOk || i == selection;
    if (selected) {
      glcd_fillRect(b.x0, y0, b.x1, y1, 1);
    } else {
      glcd_drawRect(b.x0, y0, b.x1, y1, 1);
    }
    glcd_drawStringCentered(b.x0 + 1, y0 + 3, (b.x1 - b.x0) / 4, kButtons[b.index], selected ? 2 : 1);
  }
}

/*
 * Draws a fixed two-label screen and turns a release of BROWSE into the system menu while the page
 * holds the focus.
 */
#include "app/UpdatePage.h"

#include "lvgl.h"
#include "ui/menus/DrawerNode.h"
#include "zuro/NodeItem.h"
#include "zuro/System.h"

bool UpdatePage::draw() {
  lv_display_t* display = lv_display_get_default();
  lv_theme_t* theme = lv_theme_default_init(display, lv_palette_main(LV_PALETTE_BLUE), lv_palette_main(LV_PALETTE_RED),
                                            true, &lv_font_montserrat_14);
  // Set before the labels are made, because LVGL applies the display's theme to an object when
  // that object is created.
  lv_display_set_theme(display, theme);

  lv_obj_t* title = lv_label_create(lv_screen_active());
  lv_obj_set_pos(title, 0, 40);
  lv_obj_set_size(title, 320, 51);
  lv_label_set_long_mode(title, LV_LABEL_LONG_MODE_DOTS);
  lv_obj_set_style_text_font(title, &lv_font_montserrat_40, LV_PART_MAIN);
  lv_obj_set_style_text_align(title, LV_TEXT_ALIGN_CENTER, LV_PART_MAIN);
  lv_label_set_text(title, "Update Mode");

  lv_obj_t* hint = lv_label_create(lv_screen_active());
  lv_obj_set_pos(hint, 78, 129);
  lv_obj_set_size(hint, 235, 29);
  lv_label_set_long_mode(hint, LV_LABEL_LONG_MODE_DOTS);
  lv_obj_set_style_text_font(hint, &lv_font_montserrat_16, LV_PART_MAIN);
  lv_label_set_text(hint, "press BROWSE for settings");
  return true;
}

bool UpdatePage::onEvent(int code) {
  if (code != EVENT_ENC1_RELEASE) return false;
  // No pointer to the new menu is kept, so nothing in this page can close or delete it.
  if (EventDispatcher::hasFocus(this)) new DrawerNode(System::systemNode());
  return true;
}

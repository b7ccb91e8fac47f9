/*
 * Gives the default display its theme first and only then creates the labels, because LVGL styles
 * an object from the theme at its creation.
 */
#include "app/BoardSplash.h"

#include "lvgl.h"

namespace {

void splash_label(int32_t x, int32_t y, int32_t w, int32_t h, const lv_font_t* font, const char* text) {
  lv_obj_t* label = lv_label_create(lv_screen_active());
  lv_obj_set_pos(label, x, y);
  lv_obj_set_size(label, w, h);
  // A text that does not fit its fixed box is cut and ends in dots.
  lv_label_set_long_mode(label, LV_LABEL_LONG_MODE_DOTS);
  lv_obj_set_style_text_font(label, font, LV_PART_MAIN);
  lv_obj_set_style_text_align(label, LV_TEXT_ALIGN_CENTER, LV_PART_MAIN);
  lv_label_set_text(label, text);
}

}  // namespace

void board_splash(const char* edition, int32_t edition_width) {
  lv_display_t* display = lv_display_get_default();
  lv_theme_t* theme = lv_theme_default_init(display, lv_palette_main(LV_PALETTE_BLUE), lv_palette_main(LV_PALETTE_RED),
                                            true, &lv_font_montserrat_14);
  lv_display_set_theme(display, theme);
  splash_label(0, 54, 320, 45, &lv_font_montserrat_28, "Quintarvello");
  // This box starts at y 82, inside the first one, which reaches down to 99 (54 + 45).
  splash_label(126, 82, edition_width, 48, &lv_font_montserrat_40, edition);
}

// Cost of one redraw of a full page on "systemTasks": building the objects, rendering the 320 x 170 frame and
// emptying the screen (the pages do this every 60 ms).
#include <benchmark/benchmark.h>

#include "lvgl.h"
#include "ui/LCD.h"
#include "ui/ui_fonts.h"
#include "ui/ui_images.h"

namespace {

// All objects are direct children of the active screen. The panel is created first and covers the
// frame, and later siblings are drawn over it, so the order here matters.
void build_page() {
  lv_theme_default_init(lv_display_get_default(), lv_palette_main(LV_PALETTE_BLUE), lv_palette_main(LV_PALETTE_RED),
                        true, &lv_font_montserrat_14);
  lv_obj_t* s = lv_screen_active();
  lv_obj_t* panel = lv_obj_create(s);
  lv_obj_set_size(panel, 320, 170);
  lv_obj_set_style_pad_all(panel, 0, 0);
  lv_obj_set_style_radius(panel, 0, 0);
  lv_obj_set_style_bg_color(panel, lv_color_black(), 0);
  lv_obj_set_style_border_width(panel, 7, 0);
  lv_obj_set_style_border_color(panel, lv_color_black(), 0);
  lv_obj_t* name = lv_label_create(s);
  lv_obj_set_pos(name, 7, 6);
  lv_obj_set_size(name, 231, 29);
  lv_label_set_long_mode(name, LV_LABEL_LONG_DOT);
  lv_obj_set_style_text_font(name, &lv_font_montserrat_24, 0);
  lv_label_set_text(name, "Clean crunch with a long tail");
  lv_obj_t* big = lv_label_create(s);
  lv_obj_set_pos(big, 5, 37);
  lv_obj_set_size(big, 209, 84);
  lv_obj_set_style_text_font(big, &ui_font_arzet_light102, 0);
  lv_obj_set_style_text_letter_space(big, -4, 0);
  lv_label_set_text(big, "02B");
  for (int i = 0; i < 4; ++i) {
    lv_obj_t* bar = lv_bar_create(s);
    // Four 72-pixel bars at a step of 78: the last starts at 7 + 78 * 3 = 241 and ends at 313,
    // which leaves the same 7-pixel margin as on the left.
    lv_obj_set_pos(bar, 7 + 78 * i, 146);
    lv_obj_set_size(bar, 72, 17);
    // Gives 0, 25, 50 and 75 of the default 0 to 100 range; without animation the value is in
    // place for the redraw that follows.
    lv_bar_set_value(bar, 25 * i, LV_ANIM_OFF);
    lv_obj_set_style_radius(bar, 5, 0);
    lv_obj_set_style_border_width(bar, 1, 0);
    // Draws the border after the indicator, which would otherwise paint over it.
    lv_obj_set_style_border_post(bar, true, 0);
    lv_obj_t* label = lv_label_create(s);
    lv_obj_set_pos(label, 7 + 78 * i, 129);
    lv_obj_set_size(label, 72, 16);
    lv_label_set_long_mode(label, LV_LABEL_LONG_DOT);
    lv_label_set_text(label, "Gain");
  }
  lv_obj_t* icon = lv_image_create(s);
  lv_obj_set_pos(icon, 250, 50);
  lv_obj_set_size(icon, 35, 35);
  lv_image_set_src(icon, &img_reverb);
  lv_image_set_inner_align(icon, LV_IMAGE_ALIGN_CONTAIN);
  lv_obj_set_style_image_recolor_opa(icon, 255, 0);
}

void BM_PageRedraw(benchmark::State& state) {
  lv_init();
  for (auto _ : state) {
    build_page();
    LCD::flush();
    // Without this the next build_page would add its objects to those already there, and each pass
    // would draw more than the last.
    LCD::clear();
  }
}
BENCHMARK(BM_PageRedraw)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

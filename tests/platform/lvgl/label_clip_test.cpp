// How a label clips its text down its box: the lines that start inside the box are drawn whole (a descender below
// a box shorter than the font is not cut), the lines that start below it are not drawn.
#include <gtest/gtest.h>

#include "tests/platform/lvgl/LvTestSupport.h"

namespace {

class LabelClip : public ::testing::Test {
 protected:
  void SetUp() override { lvtest::fresh_screen(); }
  void TearDown() override { lv_obj_clean(lv_screen_active()); }
  // The lowest row with a text pixel of a white label at (10, 20), w x h, in the mode; -1 when none.
  static int lowestTextRow(const char* text, int w, int h, lv_label_long_mode_t mode) {
    lv_obj_clean(lv_screen_active());
    lv_obj_t* l = lv_label_create(lv_screen_active());
    lv_obj_set_pos(l, 10, 20);
    lv_obj_set_size(l, w, h);
    lv_label_set_long_mode(l, mode);
    lv_obj_set_style_text_font(l, &lv_font_montserrat_20, LV_PART_MAIN);
    lv_obj_set_style_text_color(l, lv_color_white(), LV_PART_MAIN);
    lv_label_set_text(l, text);
    lvtest::render();
    const uint32_t background = lvqv::pixel(0, 0);
    for (int y = lvqv::frame_height() - 1; y >= 0; y--)
      for (int x = 0; x < lvqv::frame_width(); x++)
        if (lvqv::pixel(x, y) != background) return y;
    return -1;
  }
};

TEST_F(LabelClip, DescendersBelowAShortBoxAreDrawnWhole) {
  // "gy" in a 20-pixel box and in a box far taller: the same lowest row, below the short box.
  const int whole = lowestTextRow("gy", 100, 120, LV_LABEL_LONG_MODE_DOTS);
  for (lv_label_long_mode_t mode : {LV_LABEL_LONG_MODE_DOTS, LV_LABEL_LONG_MODE_WRAP, LV_LABEL_LONG_MODE_CLIP}) {
    EXPECT_EQ(lowestTextRow("gy", 100, 20, mode), whole) << static_cast<int>(mode);
  }
  EXPECT_GT(whole, 20 + 19) << "the descenders reach below the 20-pixel box";
}

TEST_F(LabelClip, LinesStartingBelowTheBoxStayHidden) {
  const int pitch = lv_font_montserrat_20.line_height;
  // Four lines in a box two lines high: the third and fourth start below it.
  const int twoLines = lowestTextRow("ag\nag", 100, 2 * pitch, LV_LABEL_LONG_MODE_WRAP);
  EXPECT_EQ(lowestTextRow("ag\nag\nag\nag", 100, 2 * pitch, LV_LABEL_LONG_MODE_WRAP), twoLines);
  EXPECT_EQ(lowestTextRow("ag\nag\nag\nag", 100, 2 * pitch, LV_LABEL_LONG_MODE_CLIP), twoLines);
  EXPECT_LT(twoLines, 20 + 2 * pitch + lv_font_montserrat_20.base_line);
}

}  // namespace

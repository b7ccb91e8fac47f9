// Every glyph of every font the pages use, drawn in the label boxes the pages give it, is drawn whole: the same
// pixels as in a box so tall that nothing can be cut. And it stays within the room the page leaves it (a list row's
// name within its 25-pixel row, a title above the title line, a knob's name above its bar).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lv_qv.h"
#include "lvgl.h"
#include "tests/platform/lvgl/LvTestSupport.h"
#include "ui/ui_fonts.h"

namespace {

std::string utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Room between two labels of a frame.
constexpr int kGap = 8;

struct Box {
  const char* where;
  const lv_font_t* font;
  int w, h;
  lv_label_long_mode_t mode;
  int below;  // the rows below the label's top that the page leaves the text
  int above;  // and above it
};

// The frame with one label per text, side by side from (10, 20), each `w` wide and `height` high.
std::vector<uint32_t> drawn(const Box& b, const std::vector<std::string>& texts, int w, int height) {
  lv_obj_clean(lv_screen_active());
  for (size_t i = 0; i < texts.size(); i++) {
    lv_obj_t* label = lv_label_create(lv_screen_active());
    lv_obj_set_pos(label, 10 + static_cast<int>(i) * (w + kGap), 20);
    lv_obj_set_size(label, w, height);
    lv_label_set_long_mode(label, b.mode);
    lv_obj_set_style_text_font(label, b.font, LV_PART_MAIN);
    lv_obj_set_style_text_color(label, lv_color_white(), LV_PART_MAIN);
    lv_label_set_text(label, texts[i].c_str());
  }
  lvtest::render();
  std::vector<uint32_t> px;
  for (int y = 0; y < lvqv::frame_height(); y++)
    for (int x = 0; x < lvqv::frame_width(); x++) px.push_back(lvqv::pixel(x, y) & 0xFFFFFF);
  return px;
}

class WholeGlyphs : public ::testing::Test {
 protected:
  void SetUp() override { lvtest::fresh_screen(); }
  void TearDown() override { lv_obj_clean(lv_screen_active()); }
};

TEST_F(WholeGlyphs, InEveryBoxThePagesGive) {
  const Box boxes[] = {
      {"list row name", &lv_font_montserrat_20, 240, 20, LV_LABEL_LONG_MODE_DOTS, 23, 1},
      {"list page name and picker category row", &lv_font_montserrat_20, 284, 20, LV_LABEL_LONG_MODE_DOTS, 23, 1},
      {"picker row", &lv_font_montserrat_20, 262, 25, LV_LABEL_LONG_MODE_DOTS, 27, 3},
      {"menu title", &lv_font_montserrat_24, 296, 29, LV_LABEL_LONG_MODE_DOTS, 26, 6},
      {"keyboard text", &lv_font_montserrat_20, 306, 25, LV_LABEL_LONG_MODE_DOTS, 29, 9},
      {"knob name", &lv_font_montserrat_14, 72, 16, LV_LABEL_LONG_MODE_DOTS, 16, 2},
      {"EQ scale mark", &lv_font_montserrat_12, 29, 14, LV_LABEL_LONG_MODE_WRAP, 16, 2},
      {"tap tempo title", &lv_font_montserrat_26, 320, 29, LV_LABEL_LONG_MODE_DOTS, 30, 24},
      {"tuner values", &lv_font_montserrat_20, 106, 29, LV_LABEL_LONG_MODE_DOTS, 29, 4},
      {"block drawer letters", &lv_font_montserrat_18, 26, 22, LV_LABEL_LONG_MODE_DOTS, 24, 1},
      {"warning mark", &lv_font_montserrat_18, 23, 29, LV_LABEL_LONG_MODE_DOTS, 23, 2},
      {"low power", &lv_font_montserrat_36, 236, 51, LV_LABEL_LONG_MODE_DOTS, 51, 0},
      {"home slot names", &ui_font_arzet24, 98, 24, LV_LABEL_LONG_MODE_WRAP, 30, 8},
      {"home position", &ui_font_arzet_light102, 209, 84, LV_LABEL_LONG_MODE_WRAP, 100, 30},
      {"tuner note", &ui_font_azer60, 306, 55, LV_LABEL_LONG_MODE_WRAP, 70, 20},
      {"tap tempo", &ui_font_sans100, 320, 84, LV_LABEL_LONG_MODE_WRAP, 100, 20},
  };
  for (const Box& b : boxes) {
    // One glyph per label; a label narrower than the page's (but wider than any glyph) changes nothing down the
    // box, and lets several glyphs share a frame.
    std::vector<std::string> glyphs;
    int widest = 0;
    for (const lv_font_t* f = b.font; f; f = f->fallback) {
      for (uint32_t i = 0; i < f->glyph_count; i++) {
        glyphs.push_back(utf8(f->glyphs[i].code_point));
        widest = std::max(widest, static_cast<int>(f->glyphs[i].adv_w) + std::abs(f->glyphs[i].ofs_x) + 2);
      }
    }
    const int w = std::min(b.w, widest);
    const int perFrame = std::max(1, (lvqv::frame_width() - 20) / (w + kGap));
    std::string cut, outside;
    for (size_t first = 0; first < glyphs.size(); first += static_cast<size_t>(perFrame)) {
      const std::vector<std::string> batch(
          glyphs.begin() + static_cast<long>(first),
          glyphs.begin() + static_cast<long>(std::min(glyphs.size(), first + perFrame)));
      const std::vector<uint32_t> inBox = drawn(b, batch, w, b.h);
      const std::vector<uint32_t> whole = drawn(b, batch, w, 150 - 20);
      const uint32_t background = whole[0];
      const int fw = lvqv::frame_width();
      for (size_t k = 0; k < batch.size(); k++) {
        const int x0 = 10 + static_cast<int>(k) * (w + kGap) - kGap / 2, x1 = x0 + w + kGap;
        bool isCut = false, isOutside = false;
        for (int y = 0; y < lvqv::frame_height(); y++)
          for (int x = std::max(0, x0); x < std::min(fw, x1); x++) {
            const size_t i = static_cast<size_t>(y) * fw + x;
            isCut = isCut || inBox[i] != whole[i];
            isOutside = isOutside || (whole[i] != background && (y > 20 + b.below || y < 20 - b.above));
          }
        if (isCut) cut += batch[k] + " ";
        if (isOutside) outside += batch[k] + " ";
      }
    }
    EXPECT_EQ(cut, "") << b.where << ": glyphs cut by the box";
    EXPECT_EQ(outside, "") << b.where << ": glyphs beyond the room the page leaves";
  }
}

}  // namespace

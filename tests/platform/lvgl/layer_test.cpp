// The graphics layer: tree, styles, layout and what the renderer puts into the frame.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/platform/lvgl/LvTestSupport.h"

namespace {

// The tests build a small object tree on the screen that fresh_screen has reset, then check it on
// one or more levels: object coordinates and styles, the list of drawn items from
// lvqv::rendered_of, and single pixels. Expected colours go through rgb565, because the frame
// holds colours that have been reduced to 16 bits. Tests that own a static lv_style_t empty the
// screen before they reset it, since objects keep a pointer to a shared style. This constant is
// the screen colour of the dark theme that fresh_screen installs.
constexpr uint32_t kDarkBackground = 0x15171A;

// Reduces a colour to 5, 6 and 5 bits and spreads each channel back over 0 to 255. 0x777777
// becomes 14, 29, 14 and then 0x737573, so comparing a pixel with the plain value would fail;
// black and white come back unchanged.
uint32_t rgb565(uint32_t c) {
  const uint16_t v = lv_color_to_u16(lv_color_hex(c));
  return ((((v >> 11) & 0x1F) * 255 / 31) << 16) | ((((v >> 5) & 0x3F) * 255 / 63) << 8) | ((v & 0x1F) * 255 / 31);
}

// Cleaning in TearDown as well as in SetUp keeps objects of one test from outliving it on the
// shared screen.
class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override { lvtest::fresh_screen(); }
  void TearDown() override { lv_obj_clean(lv_screen_active()); }
  lv_obj_t* scr() { return lv_screen_active(); }
};

TEST_F(LayerTest, EmptyScreenShowsThemeBackgroundEverywhere) {
  lv_obj_t* l = lv_label_create(scr());
  // The label exists only to be removed; the checks below then show that it left neither pixels
  // nor a drawn item.
  lv_label_set_text(l, "gone");
  lv_obj_clean(scr());
  lvtest::render();
  ASSERT_EQ(lvqv::frame_width(), 320);
  ASSERT_EQ(lvqv::frame_height(), 170);
  // ASSERT stops at the first wrong pixel, where EXPECT could print 54400 messages.
  for (int y = 0; y < 170; ++y)
    for (int x = 0; x < 320; ++x) ASSERT_EQ(lvqv::pixel(x, y), rgb565(kDarkBackground)) << x << "," << y;
  ASSERT_EQ(lvqv::rendered().size(), 1u);
}

TEST_F(LayerTest, LabelLongModes) {
  const char* text = "A preset name far too long for its field";
  // dots and lines describe the text as drawn: whether its last line ends in three dots, and how
  // many lines it has.
  struct Case {
    lv_label_long_mode_t mode;
    int32_t w, h;
    bool dots;
    int lines;
  } cases[] = {
      {LV_LABEL_LONG_DOT, 150, 29, true, 1},  // one line fits: it ends in dots
      {LV_LABEL_LONG_DOT, 150, 60, true, 2},  // two lines fit, the rest gives way to the dots
      {LV_LABEL_LONG_WRAP, 150, LV_SIZE_CONTENT, false, 3},
      {LV_LABEL_LONG_CLIP, 150, 29, false, 1},
  };
  for (const Case& c : cases) {
    lv_obj_clean(scr());
    lv_obj_t* l = lv_label_create(scr());
    lv_obj_set_pos(l, 10, 10);
    lv_obj_set_size(l, c.w, c.h);
    lv_label_set_long_mode(l, c.mode);
    lv_obj_set_style_text_font(l, &lv_font_montserrat_20, 0);
    lv_label_set_text(l, text);
    lvtest::render();
    // The recorded text is the one after layout, with a newline at each wrap, so wrapping and dots
    // can be read from the string.
    const auto labels = lvqv::rendered_of("label");
    ASSERT_EQ(labels.size(), 1u);
    const std::string shown = labels[0].text;
    int lines = 1;
    size_t start = 0;
    // Checks the width of each line that ends in a newline and leaves start at the beginning of
    // the last one. For "ab\ncd" it measures "ab", then start is 3 and lines is 2.
    for (size_t p = shown.find('\n'); p != std::string::npos; p = shown.find('\n', p + 1)) {
      EXPECT_LE(lvqv::text_width(&lv_font_montserrat_20, shown.substr(start, p - start).c_str(), 0), c.w);
      start = p + 1;
      ++lines;
    }
    const std::string last = shown.substr(start);
    EXPECT_EQ(lines, c.lines) << shown;
    EXPECT_EQ(last.size() >= 3 && last.compare(last.size() - 3, 3, "...") == 0, c.dots) << shown;
    // A clipped label keeps its text in one line wider than the box, so the width limit does not
    // hold for it; instead the text must be unaltered.
    if (c.mode != LV_LABEL_LONG_CLIP) {
      EXPECT_LE(lvqv::text_width(&lv_font_montserrat_20, last.c_str(), 0), c.w) << shown;
    } else {
      EXPECT_EQ(shown, text);
    }
    // Only the wrapping case has a height taken from its content: three lines of the font.
    if (c.h == LV_SIZE_CONTENT) {
      EXPECT_EQ(lv_obj_get_height(l), 3 * lv_font_montserrat_20.line_height);
    }
  }
}

TEST_F(LayerTest, ContentSizedLabelTakesTheTextWidth) {
  lv_obj_t* l = lv_label_create(scr());
  lv_obj_set_style_text_font(l, &lv_font_montserrat_24, 0);
  lv_obj_set_style_text_letter_space(l, -4, 0);
  lv_label_set_text(l, "01A");
  // Measured with the same letter space of -4 as the label, or the widths would not agree.
  const int32_t w = lvqv::text_width(&lv_font_montserrat_24, "01A", -4);
  EXPECT_GT(w, 0);
  // Nothing was rendered before this, so the size getters must deliver a current layout by
  // themselves.
  EXPECT_EQ(lv_obj_get_width(l), w);
  EXPECT_EQ(lv_obj_get_height(l), lv_font_montserrat_24.line_height);
}

TEST_F(LayerTest, TextIsDrawnInsideTheLabelInItsColour) {
  lv_obj_t* l = lv_label_create(scr());
  lv_obj_set_pos(l, 20, 30);
  lv_obj_set_style_text_color(l, lv_color_hex(0xFF0000), 0);
  lv_obj_set_style_text_font(l, &lv_font_montserrat_28, 0);
  lv_label_set_text(l, "HH");
  lvtest::render();
  lv_area_t a;
  lv_obj_get_coords(l, &a);
  int red = 0, outside = 0;
  for (int y = 0; y < 170; ++y)
    for (int x = 0; x < 320; ++x) {
      // Coordinates in lv_area_t include both ends, hence <= on x2 and y2.
      const bool in = x >= a.x1 && x <= a.x2 && y >= a.y1 && y <= a.y2;
      const uint32_t p = lvqv::pixel(x, y);
      // Counts only pixels of the full colour; blended glyph edges differ from it, which is why
      // the check below asks for a minimum and not an exact number.
      if (p == rgb565(0xFF0000)) ++red;
      if (!in && p != rgb565(kDarkBackground)) ++outside;
    }
  EXPECT_GT(red, 100);
  EXPECT_EQ(outside, 0);
}

// Asks for a real width of 8 symbols in each of 4 text fonts, 32 pairs.
TEST_F(LayerTest, SymbolsComeFromTheSymbolFont) {
  for (const char* s : {LV_SYMBOL_OK, LV_SYMBOL_CLOSE, LV_SYMBOL_PLUS, LV_SYMBOL_MINUS, LV_SYMBOL_RIGHT,
                        LV_SYMBOL_WARNING, LV_SYMBOL_TRASH, LV_SYMBOL_BACKSPACE})
    for (const lv_font_t* f :
         {&lv_font_montserrat_14, &lv_font_montserrat_18, &lv_font_montserrat_20, &lv_font_montserrat_26})
      EXPECT_GT(lvqv::text_width(f, s, 0), 5) << s;
}

// One bar with the pixels its indicator must cover. lo and hi are both included, and -1, -1
// matches no pixel because positions start at 0.
struct BarCase {
  lv_bar_mode_t mode;
  int32_t w, h, start, value;
  int32_t lo, hi;  // indicator span along the bar, pixels from its start (x; for vertical bars from the bottom)
};

TEST_F(LayerTest, BarsInNormalRangeAndVerticalForm) {
  // The range is 0 to 100, so a 200-pixel bar has 2 pixels per unit: value 25 lights 0 to 49, and
  // 46 to 54 lights 92 to 107.
  const BarCase cases[] = {
      {LV_BAR_MODE_NORMAL, 200, 10, 0, 25, 0, 49},
      {LV_BAR_MODE_RANGE, 200, 10, 46, 54, 92, 107},
      {LV_BAR_MODE_RANGE, 200, 10, 50, 50, -1, -1},  // an empty range draws no indicator
      {LV_BAR_MODE_NORMAL, 10, 100, 0, 30, 0, 29},   // taller than wide: fills from the bottom
  };
  for (const BarCase& c : cases) {
    lv_obj_clean(scr());
    lv_obj_t* b = lv_bar_create(scr());
    lv_obj_set_pos(b, 20, 20);
    lv_obj_set_size(b, c.w, c.h);
    lv_bar_set_mode(b, c.mode);
    lv_bar_set_value(b, c.value, LV_ANIM_OFF);
    lv_bar_set_start_value(b, c.start, LV_ANIM_OFF);
    // With a transparent track and a square, pure green indicator, a sampled pixel is either
    // indicator or not, with no rounded end to allow for.
    lv_obj_set_style_bg_opa(b, LV_OPA_TRANSP, LV_PART_MAIN);
    lv_obj_set_style_radius(b, 0, LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(b, lv_color_hex(0x00FF00), LV_PART_INDICATOR);
    lvtest::render();
    const bool vertical = c.h > c.w;
    const int32_t len = vertical ? c.h : c.w;
    for (int32_t k = 0; k < len; ++k) {
      const int x = vertical ? 25 : 20 + k, y = vertical ? 20 + c.h - 1 - k : 25;
      const bool lit = k >= c.lo && k <= c.hi;
      // Compares both ways, so an indicator that is too long fails just as one that is too short.
      EXPECT_EQ(lvqv::pixel(x, y) == rgb565(0x00FF00), lit) << "k " << k << " mode " << int(c.mode);
    }
  }
}

// Values outside the range are stored as the nearest end, 130 as 100 and -5 as 0, and not refused.
TEST_F(LayerTest, BarValuesClampToTheRange) {
  lv_obj_t* b = lv_bar_create(scr());
  lv_bar_set_range(b, 0, 100);
  lv_bar_set_value(b, 130, LV_ANIM_OFF);
  EXPECT_EQ(lv_bar_get_value(b), 100);
  lv_bar_set_value(b, -5, LV_ANIM_OFF);
  EXPECT_EQ(lv_bar_get_value(b), 0);
}

TEST_F(LayerTest, LinesWithWidthAndDashes) {
  // Static because the line object keeps the pointer and does not copy the points. From 0 to 59
  // with both ends drawn is 60 pixels, here x = 10 to 69.
  static const lv_point_precise_t pts[] = {{0, 0}, {59, 0}};
  lv_obj_t* solid = lv_line_create(scr());
  lv_obj_set_pos(solid, 10, 10);
  lv_line_set_points(solid, pts, 2);  // theme: 1 wide in the text colour
  lv_obj_t* dashed = lv_line_create(scr());
  lv_obj_set_pos(dashed, 10, 40);
  lv_line_set_points(dashed, pts, 2);
  lv_obj_set_style_line_width(dashed, 2, 0);
  lv_obj_set_style_line_dash_width(dashed, 3, 0);
  lv_obj_set_style_line_dash_gap(dashed, 3, 0);
  lv_obj_set_style_line_color(dashed, lv_color_hex(0x777777), 0);
  lvtest::render();
  const uint32_t white = rgb565(0xFFFFFF), grey = rgb565(0x777777), bg = rgb565(kDarkBackground);
  for (int x = 10; x < 70; ++x) {
    EXPECT_EQ(lvqv::pixel(x, 10), white) << x;
    EXPECT_EQ(lvqv::pixel(x, 11), bg) << x;
    // Dash and gap of 3 repeat every 6 pixels, starting with a dash: x = 10 to 12 is grey, 13 to
    // 15 is background.
    const bool on = (x - 10) % 6 < 3;
    EXPECT_EQ(lvqv::pixel(x, 40), on ? grey : bg) << x;
    EXPECT_EQ(lvqv::pixel(x, 41), on ? grey : bg) << x;
    EXPECT_EQ(lvqv::pixel(x, 42), bg) << x;
  }
  // The first pixel after the end point must be untouched.
  EXPECT_EQ(lvqv::pixel(70, 10), bg);
  EXPECT_EQ(lv_obj_get_width(solid), 60);
}

TEST_F(LayerTest, ImageRecolouredAndScaled) {
  // A 4 x 4 picture: opaque left half, transparent right half, colour channels black.
  static uint8_t px[4 * 4 * 4];
  // Alpha is the fourth byte of an ARGB8888 pixel in memory; the three colour bytes stay at the
  // zero of a static array.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) px[(y * 4 + x) * 4 + 3] = x < 2 ? 255 : 0;
  // The image objects keep a pointer to this descriptor, and it points to px, so both are static.
  static lv_image_dsc_t img{};
  img.header.magic = LV_IMAGE_HEADER_MAGIC;
  img.header.cf = LV_COLOR_FORMAT_ARGB8888;
  img.header.w = 4;
  img.header.h = 4;
  // Bytes per row: 4 pixels of 4 bytes.
  img.header.stride = 16;
  img.data_size = sizeof px;
  img.data = px;

  lv_obj_t* scaled = lv_image_create(scr());
  lv_obj_set_pos(scaled, 10, 10);
  lv_image_set_src(scaled, &img);
  // 256 is natural size, so 512 doubles the picture.
  lv_image_set_scale(scaled, 512);
  lv_obj_set_style_image_recolor(scaled, lv_color_hex(0x00FF00), 0);
  // At 255 the recolour replaces the black completely, while the alpha of the picture still
  // decides where it shows.
  lv_obj_set_style_image_recolor_opa(scaled, 255, 0);
  lv_obj_t* contained = lv_image_create(scr());
  lv_obj_set_pos(contained, 100, 10);
  lv_obj_set_size(contained, 20, 12);
  lv_image_set_src(contained, &img);
  // Contain uses the largest scale that fits both ways: 20 / 4 = 5 and 12 / 4 = 3, so 3.
  lv_image_set_inner_align(contained, LV_IMAGE_ALIGN_CONTAIN);
  lv_obj_set_style_image_recolor(contained, lv_color_hex(0xFF0000), 0);
  lv_obj_set_style_image_recolor_opa(contained, 255, 0);
  lvtest::render();

  // The content size follows the scale: 4 * 512 / 256 = 8.
  EXPECT_EQ(lv_obj_get_width(scaled), 8);
  EXPECT_EQ(lv_obj_get_height(scaled), 8);
  for (int y = 10; y < 18; ++y)
    for (int x = 10; x < 18; ++x)
      EXPECT_EQ(lvqv::pixel(x, y), x < 14 ? rgb565(0x00FF00) : rgb565(kDarkBackground)) << x << "," << y;
  // 4 x 4 contained in 20 x 12: 12 x 12 centred, so columns 104..109 are red and 110..115 background.
  int red = 0;
  for (int y = 10; y < 22; ++y)
    for (int x = 100; x < 120; ++x)
      if (lvqv::pixel(x, y) == rgb565(0xFF0000)) {
        ++red;
        EXPECT_TRUE(x >= 104 && x < 110) << x;
      }
  // Together with the column check in the loop, the exact count proves that the red block has no
  // holes.
  EXPECT_EQ(red, 6 * 12);
}

TEST_F(LayerTest, StylesLocalOverSharedAndStateOverDefault) {
  // Static, since the object refers to the style and does not copy it.
  static lv_style_t shared;
  lv_style_init(&shared);
  lv_style_set_bg_color(&shared, lv_color_hex(0x112233));
  lv_style_set_radius(&shared, 3);
  lv_obj_t* o = lv_obj_create(scr());
  lv_obj_add_style(o, &shared, 0);
  // lv_color_to_u32 puts 0xFF in the top byte, hence the prefix of the expected values.
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_bg_color(o, LV_PART_MAIN)), 0xFF112233u);
  lv_obj_set_style_bg_color(o, lv_color_hex(0x445566), 0);
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_bg_color(o, LV_PART_MAIN)), 0xFF445566u);
  // A value for the checked state has no effect until the object has that state, so the next check
  // still finds the old colour.
  lv_obj_set_style_bg_color(o, lv_color_hex(0xABCDEF), LV_STATE_CHECKED);
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_bg_color(o, LV_PART_MAIN)), 0xFF445566u);
  lv_obj_add_state(o, LV_STATE_CHECKED);
  EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_bg_color(o, LV_PART_MAIN)), 0xFFABCDEFu);
  // The local styles set no radius, so the one of the shared style still counts.
  EXPECT_EQ(lv_obj_get_style_radius(o, LV_PART_MAIN), 3);
  // Text properties are inherited from the parent.
  lv_obj_set_style_text_font(o, &lv_font_montserrat_40, 0);
  lv_obj_t* l = lv_label_create(o);
  EXPECT_EQ(lv_obj_get_style_text_font(l, LV_PART_MAIN), &lv_font_montserrat_40);
  // A part without its own value takes the object's main part first.
  lv_obj_t* kb = lv_keyboard_create(o);
  lv_obj_set_style_text_font(kb, &lv_font_montserrat_12, 0);
  EXPECT_EQ(lv_obj_get_style_text_font(kb, LV_PART_ITEMS), &lv_font_montserrat_12);
  // The objects go first; otherwise o would still refer to the style while it is reset.
  lv_obj_clean(scr());
  lv_style_reset(&shared);
}

TEST_F(LayerTest, AlignmentPaddingAndScrolling) {
  lv_obj_t* box = lv_obj_create(scr());
  lv_obj_set_pos(box, 7, 30);
  lv_obj_set_size(box, 306, 110);
  // Without padding and border, child positions count from the outer corner of the box.
  lv_obj_set_style_pad_all(box, 0, 0);
  lv_obj_set_style_border_width(box, 0, 0);
  lv_obj_remove_flag(box, LV_OBJ_FLAG_SCROLLABLE);
  lv_obj_t* child = lv_obj_create(box);
  lv_obj_set_pos(child, 848, 23);
  lv_obj_set_size(child, 45, 47);
  // The child ends at 893, so a scroll held to the content of the 306-wide box would stop at 587.
  // The check expects the full 600, and the cleared scrollable flag must not block a scroll made
  // by code.
  lv_obj_scroll_to_x(box, 600, LV_ANIM_OFF);
  lv_area_t a;
  lv_obj_get_coords(child, &a);
  EXPECT_EQ(a.x1, 7 + 848 - 600);
  EXPECT_EQ(a.y1, 30 + 23);

  lv_obj_t* right = lv_label_create(scr());
  lv_obj_set_size(right, 40, 25);
  // The offset of -17 moves the right edge from column 319 to 302.
  lv_obj_align(right, LV_ALIGN_TOP_RIGHT, 303 - 320, 50);
  lv_obj_get_coords(right, &a);
  EXPECT_EQ(a.x2, 302);
  EXPECT_EQ(a.y1, 50);

  lv_obj_t* centred = lv_label_create(scr());
  lv_obj_set_size(centred, 20, 10);
  lv_obj_align(centred, LV_ALIGN_CENTER, 48, 30);
  lv_obj_get_coords(centred, &a);
  // Centred without offset, the label would start at (320 - 20) / 2 = 150 and (170 - 10) / 2 = 80.
  EXPECT_EQ(a.x1, 150 + 48);
  EXPECT_EQ(a.y1, 80 + 30);
  EXPECT_FALSE(lv_obj_has_flag(box, LV_OBJ_FLAG_SCROLLABLE));
}

TEST_F(LayerTest, ChildrenAreClippedToTheirParent) {
  lv_obj_t* box = lv_obj_create(scr());
  lv_obj_set_pos(box, 10, 10);
  lv_obj_set_size(box, 20, 20);
  lv_obj_set_style_pad_all(box, 0, 0);
  lv_obj_set_style_border_width(box, 0, 0);
  // A transparent box lets the screen colour show wherever the child is cut off.
  lv_obj_set_style_bg_opa(box, 0, 0);
  lv_obj_t* big = lv_obj_create(box);
  // The child would cover 20 to 69 both ways but the box ends at 29, so (29, 29) is the last
  // visible pixel and its neighbours at 30 are cut.
  lv_obj_set_pos(big, 10, 10);
  lv_obj_set_size(big, 50, 50);
  lv_obj_set_style_radius(big, 0, 0);
  lv_obj_set_style_border_width(big, 0, 0);
  lv_obj_set_style_bg_color(big, lv_color_hex(0xFFFFFF), 0);
  lvtest::render();
  EXPECT_EQ(lvqv::pixel(29, 29), rgb565(0xFFFFFF));
  EXPECT_EQ(lvqv::pixel(30, 29), rgb565(kDarkBackground));
  EXPECT_EQ(lvqv::pixel(29, 30), rgb565(kDarkBackground));
}

TEST_F(LayerTest, MessageBoxLaysOutTextsAndFooterButtons) {
  lv_obj_t* mb = lv_msgbox_create(scr());
  lv_obj_set_size(mb, 240, 120);
  lv_obj_set_style_pad_top(mb, 15, 0);
  lv_obj_set_style_pad_bottom(mb, 15, 0);
  lv_obj_t* title = lv_msgbox_add_text(mb, "Discard changes?");
  lv_obj_set_style_text_font(title, &lv_font_montserrat_18, 0);
  lv_obj_set_style_text_align(title, LV_TEXT_ALIGN_CENTER, 0);
  lv_obj_t* text = lv_msgbox_add_text(mb, "second");
  lv_obj_set_style_text_font(text, &lv_font_montserrat_18, 0);
  lv_obj_t* buttons[3];
  const char* names[] = {"Back", "Ok", "Save"};
  for (int i = 0; i < 3; ++i) buttons[i] = lv_msgbox_add_footer_button(mb, names[i]);
  // Also brings the layout up to date before the coordinates are read.
  lvtest::render();

  lv_area_t box, t1, t2, b[3];
  lv_obj_get_coords(mb, &box);
  // The box is centred: (320 - 240) / 2 = 40 and (170 - 120) / 2 = 25; the far corner is
  // inclusive.
  EXPECT_EQ(box.x1, 40);
  EXPECT_EQ(box.y1, 25);
  EXPECT_EQ(box.x2, 279);
  EXPECT_EQ(box.y2, 144);
  lv_obj_get_coords(title, &t1);
  lv_obj_get_coords(text, &t2);
  EXPECT_EQ(t1.y1, box.y1 + 15 + 2);  // top pad and border
  EXPECT_GT(t2.y1, t1.y2);
  for (int i = 0; i < 3; ++i) {
    lv_obj_get_coords(buttons[i], &b[i]);
    // The footer sits on the bottom edge less the same pad and border: 144 - 15 - 2 = 127.
    EXPECT_EQ(b[i].y2, box.y2 - 15 - 2);
    // The buttons share the row in equal widths, whatever the length of their captions.
    EXPECT_EQ(b[i].x2 - b[i].x1, b[0].x2 - b[0].x1);
    if (i) {
      EXPECT_GT(b[i].x1, b[i - 1].x2);
    }
  }
  EXPECT_GT(b[0].y1, t2.y2);
  const auto labels = lvqv::rendered_of("label");
  // Two texts and three button captions, listed in the order in which they were added.
  ASSERT_EQ(labels.size(), 5u);
  EXPECT_EQ(labels[0].text, "Discard changes?");
  EXPECT_EQ(labels[2].text, "Back");
  EXPECT_EQ(labels[4].text, "Save");
}

TEST_F(LayerTest, KeyboardKeysFollowTheMapAndControlWidths) {
  // A "\n" ends a row and the empty string ends the map. Neither is a key, so 14 strings make 11
  // keys. The keyboard keeps the pointer, so the map is static.
  static const char* const map[] = {"123",        "a",  "b", "c", LV_SYMBOL_BACKSPACE, "\n", "ABC", "d",
                                    LV_SYMBOL_OK, "\n", "_", " ", LV_SYMBOL_CLOSE,     ""};
  // One entry per key, with none for the row breaks; the numbers are relative widths within a row.
  static const lv_buttonmatrix_ctrl_t ctrl[] = {8, 4, 4, 4, 6, 8, 4, 6, 4, 6, 6};
  lv_obj_t* kb = lv_keyboard_create(scr());
  lv_keyboard_set_map(kb, LV_KEYBOARD_MODE_USER_1, map, ctrl);
  lv_keyboard_set_mode(kb, LV_KEYBOARD_MODE_USER_1);
  static lv_style_t pressed;
  lv_style_init(&pressed);
  lv_style_set_bg_color(&pressed, lv_color_hex(0xFFFFFF));
  lv_style_set_bg_opa(&pressed, 255);
  lv_style_set_text_color(&pressed, lv_color_hex(0x000000));
  lv_obj_add_style(kb, &pressed, LV_PART_ITEMS | LV_STATE_CHECKED);
  lv_obj_set_pos(kb, 6, 73);
  lv_obj_set_size(kb, 308, 90);
  // A keyboard is aligned to the bottom middle when created; without this the position would be an
  // offset from there.
  lv_obj_set_style_align(kb, LV_ALIGN_DEFAULT, 0);
  // Button indices count keys only, so 2 is "b".
  lv_buttonmatrix_set_button_ctrl(kb, 2, LV_BUTTONMATRIX_CTRL_CHECKED);
  lvtest::render();

  const auto keys = lvqv::rendered_of("key");
  ASSERT_EQ(keys.size(), 11u);
  const char* texts[] = {"123", "a",          "b", "c", LV_SYMBOL_BACKSPACE, "ABC",
                         "d",   LV_SYMBOL_OK, "_", " ", LV_SYMBOL_CLOSE};
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i].text, texts[i]);
  // Both edges belong to the key, hence the + 1.
  const auto width = [&](size_t i) { return keys[i].rect.x2 - keys[i].rect.x1 + 1; };
  // Row 1: units 8, 4, 4, 4, 6 over the content width less the gaps.
  const int32_t gap = lv_obj_get_style_pad_column(kb, LV_PART_MAIN);
  const int32_t padl = lv_obj_get_style_pad_left(kb, LV_PART_MAIN);
  // Five keys have four gaps between them. The units add up to 26, so 260 free pixels would give
  // widths of 80, 40, 40, 40 and 60.
  const int32_t free_w = 308 - 2 * padl - 4 * gap;
  EXPECT_NEAR(width(0), free_w * 8 / 26, 1);
  EXPECT_NEAR(width(1), free_w * 4 / 26, 1);
  EXPECT_NEAR(width(4), free_w * 6 / 26, 1);
  EXPECT_EQ(keys[0].rect.x1, 6 + padl);
  EXPECT_EQ(keys[4].rect.x2, 6 + 308 - 1 - padl);
  // Three rows of equal height inside the keyboard.
  EXPECT_EQ(keys[0].rect.y1, 73 + lv_obj_get_style_pad_top(kb, LV_PART_MAIN));
  // Keys 5 and 8 are the first of the second and third rows.
  EXPECT_GT(keys[5].rect.y1, keys[0].rect.y2);
  EXPECT_GT(keys[8].rect.y1, keys[5].rect.y2);
  EXPECT_LE(keys[10].rect.y2, 73 + 90 - 1);
  // Only the checked key takes the checked style.
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].checked, i == 2);
    if (i == 2) {
      EXPECT_EQ(lv_color_to_u32(keys[i].bg_color), 0xFFFFFFFFu);
      EXPECT_EQ(lv_color_to_u32(keys[i].text_color), 0xFF000000u);
    }
  }
  const int cx = (keys[2].rect.x1 + keys[2].rect.x2) / 2;
  // One row below the top edge and in the middle of the key, clear of both the letter and the
  // rounded corners.
  EXPECT_EQ(lvqv::pixel(cx, keys[2].rect.y1 + 1), rgb565(0xFFFFFF));
  // Empties the screen first, because the keyboard still refers to the style.
  lv_obj_clean(scr());
  lv_style_reset(&pressed);
}

TEST_F(LayerTest, ScaleTicksAndLabels) {
  lv_obj_t* s = lv_scale_create(scr());
  lv_obj_set_pos(s, 18, 73);
  lv_obj_set_size(s, 284, 40);
  lv_scale_set_mode(s, LV_SCALE_MODE_HORIZONTAL_BOTTOM);
  lv_scale_set_range(s, -50, 50);
  // 21 ticks leave 20 steps of 5 units; each fifth tick is major, so labels come every 25 units,
  // five in all.
  lv_scale_set_total_tick_count(s, 21);
  lv_scale_set_major_tick_every(s, 5);
  lv_scale_set_label_show(s, true);
  // LV_PART_ITEMS styles the minor ticks and LV_PART_INDICATOR the major ones.
  lv_obj_set_style_length(s, 5, LV_PART_ITEMS);
  lv_obj_set_style_length(s, 10, LV_PART_INDICATOR);
  lvtest::render();
  const auto scales = lvqv::rendered_of("scale");
  ASSERT_EQ(scales.size(), 1u);
  EXPECT_EQ(scales[0].text, "-50,-25,0,25,50");
  const uint32_t fg = rgb565(0xFFFFFF), bg = rgb565(kDarkBackground);
  // Tick 1 (minor) at x 18 + 283 / 20 = 32: 5 long; tick 5 (major) at 18 + 5 * 283 / 20 = 88: 10 long.
  EXPECT_EQ(lvqv::pixel(32, 73 + 4), fg);
  // A length of 5 covers rows 73 to 77, so row 78 must already be background.
  EXPECT_EQ(lvqv::pixel(32, 73 + 5), bg);
  EXPECT_EQ(lvqv::pixel(88, 73 + 9), fg);
  EXPECT_EQ(lvqv::pixel(88, 73 + 10), bg);
}

TEST_F(LayerTest, CanvasShowsItsBuffer) {
  // The canvas draws from this memory and does not copy it, so it has to outlive the object.
  static uint16_t buf[8 * 4];
  lv_obj_t* c = lv_canvas_create(scr());
  lv_obj_set_pos(c, 30, 43);
  lv_canvas_set_buffer(c, buf, 8, 4, LV_COLOR_FORMAT_RGB565);
  lv_canvas_fill_bg(c, lv_color_hex(0x000000), 255);
  // Darkening by 127 of 255 leaves 128 of the red, which is the 0x80 expected below.
  const uint16_t fill = lv_color_to_u16(lv_color_darken(lv_color_hex(0xFF0000), 127));
  // Writes past the canvas calls, straight into rows 2 and 3 of column 5, which is (35, 45) and
  // (35, 46) on the screen. The full redraw in render picks the change up.
  for (int y = 2; y < 4; ++y) buf[y * 8 + 5] = fill;
  lvtest::render();
  EXPECT_EQ(lv_obj_get_width(c), 8);
  EXPECT_EQ(lvqv::pixel(30, 43), 0u);
  EXPECT_EQ(lvqv::pixel(35, 45), rgb565(0x800000));
  // Row 1 of the same column keeps the fill, so the pixels did not land a row too high.
  EXPECT_EQ(lvqv::pixel(35, 44), 0u);
}

TEST_F(LayerTest, RendersOnlyWhenSomethingChanged) {
  lvtest::render();
  const uint64_t n = lvqv::render_count();
  // Calls the handler directly; lvtest::render would mark the screen as changed and force a frame.
  lv_timer_handler();
  EXPECT_EQ(lvqv::render_count(), n);
  lv_label_set_text(lv_label_create(scr()), "x");
  lv_timer_handler();
  // Creating the label and setting its text together cost a single frame.
  EXPECT_EQ(lvqv::render_count(), n + 1);
}

// Pages rebuild the whole screen on every redraw; nothing may stay behind when it is emptied.
TEST_F(LayerTest, CreatingAndCleaningInALoopKeepsNothing) {
  static const lv_point_precise_t pts[] = {{0, 0}, {10, 0}};
  static const char* const map[] = {"a", "b", "\n", "c", ""};
  static lv_style_t per_redraw;
  // The screen itself may count as live, so the end is compared with this starting point and not
  // with zero.
  const std::size_t objects = lvqv::live_objects();
  const std::size_t localStyles = lvqv::live_local_styles();
  for (int i = 0; i < 200; ++i) {
    // The objects that used the style in the previous pass are gone by now, removed by the clean
    // at the end of the loop.
    lv_style_init(&per_redraw);  // as a page that sets its style up on every redraw
    lv_style_set_text_color(&per_redraw, lv_color_hex(0x00FF00));
    lv_obj_t* o = lv_obj_create(scr());
    lv_obj_add_style(o, &per_redraw, 0);
    lv_obj_set_style_bg_color(o, lv_color_hex(0x123456), LV_PART_MAIN | LV_STATE_CHECKED);
    lv_label_set_text_fmt(lv_label_create(o), "row %d", i);
    lv_bar_set_value(lv_bar_create(scr()), i % 100, LV_ANIM_OFF);
    lv_line_set_points(lv_line_create(scr()), pts, 2);
    lv_obj_t* kb = lv_keyboard_create(scr());
    lv_keyboard_set_map(kb, LV_KEYBOARD_MODE_USER_1, map, nullptr);
    lv_keyboard_set_mode(kb, LV_KEYBOARD_MODE_USER_1);
    lv_msgbox_add_footer_button(lv_msgbox_create(scr()), "Ok");
    lv_slider_create(scr());
    lv_scale_create(scr());
    // Covers deleting a single object, next to the cleaning of the whole screen.
    lv_obj_delete(lv_button_create(scr()));
    // Draws in passes 0, 50, 100 and 150 only, so trees that were drawn and trees that never were
    // are both cleaned up.
    if (i % 50 == 0) lvtest::render();
    lv_obj_clean(scr());
  }
  EXPECT_EQ(lv_obj_get_child_count(scr()), 0u);
  EXPECT_EQ(lvqv::live_objects(), objects);
  EXPECT_EQ(lvqv::live_local_styles(), localStyles);
  lv_style_reset(&per_redraw);
}

TEST_F(LayerTest, GoldenGlyphAndBar) {
  lv_obj_t* l = lv_label_create(scr());
  lv_obj_set_pos(l, 10, 10);
  lv_obj_set_style_text_font(l, &lv_font_montserrat_48, 0);
  lv_obj_set_style_text_color(l, lv_color_hex(0xFFFFFF), 0);
  lv_label_set_text(l, "Q");
  lv_obj_t* b = lv_bar_create(scr());
  lv_obj_set_pos(b, 17, 100);
  lv_obj_set_size(b, 286, 30);
  lv_bar_set_mode(b, LV_BAR_MODE_RANGE);
  lv_bar_set_value(b, 57, LV_ANIM_OFF);
  lv_bar_set_start_value(b, 49, LV_ANIM_OFF);
  lv_obj_set_style_bg_color(b, lv_color_hex(0x00FF00), LV_PART_INDICATOR);
  lv_obj_set_style_bg_opa(b, 255, LV_PART_INDICATOR);
  lv_obj_set_style_radius(b, 0, LV_PART_INDICATOR);
  lv_obj_set_style_radius(b, 3, LV_PART_MAIN);
  // Draws the border after the content instead of before it.
  lv_obj_set_style_border_post(b, true, LV_PART_MAIN);
  lv_obj_set_style_border_width(b, 1, LV_PART_MAIN);
  lv_obj_set_style_border_color(b, lv_color_hex(0xFFFFFF), LV_PART_MAIN);
  lv_obj_set_style_bg_opa(b, 0, LV_PART_MAIN);
  lvtest::render();
  // The comparison is exact, so an intended change of glyphs or blending needs the PNG written
  // anew with QV_UPDATE_GOLDEN=1.
  EXPECT_TRUE(lvtest::frame_matches("tests/platform/lvgl/golden/glyph_and_bar.png"));
}

}  // namespace

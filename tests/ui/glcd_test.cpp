// The monochrome drawing library, its quirks included, and the line chart.
#include "ui/glcd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/TestSupport.h"
#include "ui/GlcdChart.h"

namespace {

// Checks the drawing library through its one global buffer of 1024 bytes: the fixtures clear it
// with glcd_initialize, a test draws, then reads back pixels, raw bytes or the whole picture.
// Where two ways of drawing must agree, the first result is copied out and the buffer cleared
// before the second, since both use the same memory. The chart draws into that buffer too, so its
// tests read it back in the same way. The golden tests turn it into 64 lines of 128 characters and
// compare them with a stored file.
std::string dump() {
  std::string s;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 128; ++x) s += glcd_getPixel(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) ? '#' : '.';
    s += '\n';
  }
  return s;
}

// Compares the buffer with a checked-in picture ('#' set); QV_UPDATE_GOLDEN=1 rewrites the picture.
::testing::AssertionResult buffer_matches(const std::string& relative) {
  const std::string path = qvtest::source_dir() + "/" + relative;
  // Only the exact value 1 rewrites the picture, and the test then succeeds without comparing
  // anything. The unnamed stream closes at the end of its statement, so the file is complete
  // before the return.
  if (const char* u = std::getenv("QV_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    std::ofstream(path) << dump();
    return ::testing::AssertionSuccess();
  }
  // A picture that cannot be opened leaves the text empty. The dump has 64 * 129 = 8256
  // characters, so that case fails and prints the buffer. The comparison is byte for byte, the
  // final newline included.
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  if (ss.str() == dump()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "buffer differs from " << relative << ":\n" << dump();
}

class GlcdTest : public ::testing::Test {
 protected:
  void SetUp() override { glcd_initialize(); }
};

// A byte holds eight pixels of one column, bit 0 on top, and the columns are stored from the
// right: byte (127 - x) * 8 + y / 8, bit y % 8. So (1, 9) is byte 126 * 8 + 1, bit 1. Coordinates
// wrap at 128 and 64: x 130 lands on column 2 and y 70 on row 6.
TEST_F(GlcdTest, PixelAddressing) {
  struct {
    int x, y;
    int byte, bit;
  } cases[] = {{0, 0, 127 * 8, 0}, {127, 63, 7, 7}, {1, 9, 126 * 8 + 1, 1}, {130, 0, 125 * 8, 0}, {5, 70, 122 * 8, 6}};
  for (const auto& c : cases) {
    glcd_initialize();
    glcd_drawPixel(static_cast<uint8_t>(c.x), static_cast<uint8_t>(c.y), 1);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(glcd_buffer[i], i == c.byte ? (1 << c.bit) : 0) << c.x << "," << c.y;
  }
}

// Mode 1 sets, 2 inverts and 0 clears: the pixel goes on, off, on again and off. The second
// inversion is there so that mode 0 has a lit pixel to clear.
TEST_F(GlcdTest, DrawModes) {
  glcd_drawPixel(3, 3, 1);
  EXPECT_TRUE(glcd_getPixel(3, 3));
  glcd_drawPixel(3, 3, 2);
  EXPECT_FALSE(glcd_getPixel(3, 3));
  glcd_drawPixel(3, 3, 2);
  glcd_drawPixel(3, 3, 0);
  EXPECT_FALSE(glcd_getPixel(3, 3));
  // Mode 3 inverts the seven pixels below the one drawn, not the pixel itself.
  glcd_drawPixel(5, 10, 3);
  for (int y = 0; y < 64; ++y) EXPECT_EQ(glcd_getPixel(5, static_cast<uint8_t>(y)), y >= 11 && y <= 17) << y;
}

TEST_F(GlcdTest, ShapesSpillIntoTheNextBandAndWrapToTheTop) {
  // The eight bits start at row 60: four fill rows 60 to 63, the other four come out at rows 0 to
  // 3.
  glcd_writeByteBufferedAt(7, 60, 0xFF, 1);
  for (int y = 0; y < 64; ++y) EXPECT_EQ(glcd_getPixel(7, static_cast<uint8_t>(y)), y >= 60 || y <= 3) << y;
}

TEST_F(GlcdTest, FillRectStopsBeforeTheLargerY) {
  // The corners are given larger first, in either direction. The larger x is filled and the larger
  // y is not: columns 2 to 4, rows 3 to 6.
  glcd_fillRect(4, 7, 2, 3, 1);
  for (int x = 0; x < 8; ++x)
    for (int y = 0; y < 10; ++y)
      EXPECT_EQ(glcd_getPixel(static_cast<uint8_t>(x), static_cast<uint8_t>(y)), x >= 2 && x <= 4 && y >= 3 && y < 7)
          << x << "," << y;
}

TEST_F(GlcdTest, LinesIncludeBothEnds) {
  glcd_drawLine(10, 20, 15, 22, 1);
  EXPECT_TRUE(glcd_getPixel(10, 20));
  EXPECT_TRUE(glcd_getPixel(15, 22));
  int n = 0;
  for (int x = 0; x < 128; ++x)
    for (int y = 0; y < 64; ++y) n += glcd_getPixel(static_cast<uint8_t>(x), static_cast<uint8_t>(y));
  // The line is wider than it is high, so it has one pixel in each of the columns 10 to 15.
  EXPECT_EQ(n, 6);
}

TEST_F(GlcdTest, CentredTextStartsAtTwiceTheFieldLessTheLength) {
  glcd_drawStringCentered(10, 0, 5, "AB", 1);
  uint8_t centred[1024];
  std::memcpy(centred, glcd_buffer, sizeof centred);
  glcd_initialize();
  // The start is x + 2 * (field - length), here 10 + 2 * (5 - 2) = 16. The variant with a font
  // follows the same rule below: 10 + 2 * (4 - 2) = 14.
  glcd_drawString(10 + 2 * (5 - 2), 0, "AB", 1);
  EXPECT_EQ(std::memcmp(centred, glcd_buffer, sizeof centred), 0);
  glcd_initialize();
  glcd_drawStringFontCentered(10, 20, 4, "AB", glcd_font_prop10, 1);
  std::memcpy(centred, glcd_buffer, sizeof centred);
  glcd_initialize();
  glcd_drawStringFont(14, 20, "AB", glcd_font_prop10, 1);
  EXPECT_EQ(std::memcmp(centred, glcd_buffer, sizeof centred), 0);
}

TEST_F(GlcdTest, TextAdvancesAndMeasures) {
  // Built-in fixed font: 3 wide, one column between glyphs.
  EXPECT_EQ(glcd_drawStringFont(0, 0, "ABC", glcd_font_small, 1), 12);
  // Proportional font: "." is one column wide, "A" three.
  glcd_initialize();
  EXPECT_EQ(glcd_drawStringFont(10, 0, "A.A", glcd_font_prop10, 1), 10 + 4 + 2 + 4);
  // Right-aligned: measured width returned, the advance ends at x.
  glcd_initialize();
  EXPECT_EQ(glcd_drawStringFontRightAligned(50, 0, "A.A", glcd_font_prop10, 1), 10);
  // The text is 4 + 2 + 4 = 10 wide, so it starts at 50 - 10 = 40 and its first glyph takes
  // columns 40 to 42.
  EXPECT_TRUE(glcd_getPixel(40, 4) || glcd_getPixel(41, 4) || glcd_getPixel(42, 4));
  for (int x = 50; x < 128; ++x)
    for (int y = 0; y < 12; ++y) EXPECT_FALSE(glcd_getPixel(static_cast<uint8_t>(x), static_cast<uint8_t>(y)));
  // Outside the font's range: nothing, no advance. Degree sign: a circle advancing 2r + 1 (r = 10 / 8).
  glcd_initialize();
  EXPECT_EQ(glcd_drawChar2(20, 0, 200, glcd_font_prop10, 1), 20);
  EXPECT_EQ(glcd_drawChar2(20, 0, 176, glcd_font_prop10, 1), 23);
  // Measuring (type 255) draws nothing.
  glcd_initialize();
  EXPECT_EQ(glcd_drawChar2(0, 0, 'A', glcd_font_prop10, 255), 3);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(glcd_buffer[i], 0);
}

// Seven characters in a window of three have 7 - 3 + 1 = 5 positions, and the window starts at the
// counter modulo 5. Counter 4 shows the end of the text, 5 is back at ABC, and 7 starts at
// character 2, which gives CDE.
TEST_F(GlcdTest, TrimShowsAMarqueeWindow) {
  uint8_t expected[1024];
  struct {
    uint32_t counter;
    const char* window;
  } cases[] = {{0, "ABC"}, {2, "CDE"}, {4, "EFG"}, {5, "ABC"}, {7, "CDE"}};
  for (const auto& c : cases) {
    glcd_initialize();
    glcd_drawStringFont(0, 0, c.window, glcd_font_prop10, 1);
    std::memcpy(expected, glcd_buffer, sizeof expected);
    glcd_initialize();
    glcd_drawStringFontTrim(0, 0, 3, c.counter, "ABCDEFG", glcd_font_prop10, 1);
    EXPECT_EQ(std::memcmp(expected, glcd_buffer, sizeof expected), 0) << c.counter;
  }
  glcd_initialize();
  glcd_drawStringFont(0, 0, "AB", glcd_font_prop10, 1);
  std::memcpy(expected, glcd_buffer, sizeof expected);
  glcd_initialize();
  // Two characters fit the window of three, so the text does not move: counter 9 still draws it
  // from its beginning.
  glcd_drawStringFontTrim(0, 0, 3, 9, "AB", glcd_font_prop10, 1);
  EXPECT_EQ(std::memcmp(expected, glcd_buffer, sizeof expected), 0);
}

TEST_F(GlcdTest, LimitedTextIsClipped) {
  // The 20 is a column, not a width: lit pixels may reach x 20 but not pass it.
  glcd_drawStringFontLimited(10, 0, 20, 3, "ABCDEFGH", glcd_font_prop10, 1);
  for (int x = 0; x < 128; ++x)
    for (int y = 0; y < 12; ++y)
      if (glcd_getPixel(static_cast<uint8_t>(x), static_cast<uint8_t>(y))) {
        EXPECT_GE(x, 10);
        EXPECT_LE(x, 20);
      }
}

// The addresses are byte offsets, the glyph's index times 3 in the small table and times 5 in the
// big one. Ten digits come first, so A is at 10 * 3 = 30, and a small letter shares the capital's
// glyph. The character @ gets offset 0, the same as the digit 0.
TEST_F(GlcdTest, GlyphTablesShareOneOrder) {
  EXPECT_EQ(getFontAddress('0'), 0);
  EXPECT_EQ(getFontAddress('A'), 30);
  EXPECT_EQ(getFontAddress('a'), 30);
  EXPECT_EQ(getFontAddress('+'), 41 * 3);
  EXPECT_EQ(getFontAddress('@'), 0);
  EXPECT_EQ(getBigFontAddress(' '), 36 * 5);
  EXPECT_TRUE(isValue('7'));
  EXPECT_FALSE(isBigValue('A'));
  // 3-byte glyphs keep their five rows in bits 3 to 7.
  for (int i = 0; i < 42 * 3; ++i) EXPECT_EQ(glcd_glyphs3[i] & 0x07, 0);
}

TEST_F(GlcdTest, PrimitivesGolden) {
  glcd_drawRect(0, 0, 127, 63, 1);
  glcd_drawLine(2, 2, 40, 20, 1);
  glcd_fillRect(44, 2, 60, 12, 1);
  glcd_drawCircle(75, 12, 8, 1);
  glcd_fillCircle(100, 12, 8, 1);
  glcd_drawString(2, 26, "GLCD 12:5", 1);
  glcd_drawStringFont(2, 34, "Menu", glcd_font_prop10, 1);
  glcd_drawChar(60, 30, 'K', 1);
  glcd_drawBigChar(68, 28, '7', 1);
  glcd_drawHex(80, 28, 0x1F2E, 1);
  glcd_drawPot(12, 54, 7, false, 0, 10, 2.5f);
  glcd_drawPot(32, 54, 7, true, 0, 10, 10);
  glcd_drawBar1(46, 50, 80, 54, 3, true, 1, 0, 1, 0.5f);
  glcd_drawVu(84, 40, 90, 60, 1, 0.1f, 0, -60);
  glcd_drawSmallArrow(96, 50, true, 1);
  glcd_drawArrow(106, 46, 1, 1);
  glcd_drawScrollBar(60, 40, 20, 4, 1);
  // Inverts rows 31 to 37 of column 120, which puts the quirk of mode 3 into the picture as well.
  glcd_drawPixel(120, 30, 3);
  EXPECT_TRUE(buffer_matches("tests/ui/golden/glcd_primitives.txt"));
}

class ChartTest : public ::testing::Test {
 protected:
  void SetUp() override { glcd_initialize(); }
};

TEST_F(ChartTest, SineWithLabelsGolden) {
  float data[32];
  // The last angle is 31 * 0.4 = 12.4, nearly two full periods, so the curve has samples close to
  // both 1 and -1.
  for (int i = 0; i < 32; ++i) data[i] = std::sin(static_cast<float>(i) * 0.4f);
  GlcdChart chart;
  chart.setData(data, 32);
  chart.setSize(10, 10, 110, 50);
  chart.setOptions(4 | 8 | 16);
  chart.draw(0, 31, 12);
  // With no range or limits set, the scale ends exactly at the largest and smallest sample and is
  // not rounded outwards for the labels.
  EXPECT_FLOAT_EQ(chart.getMax(), *std::max_element(data, data + 32));
  EXPECT_FLOAT_EQ(chart.getMin(), *std::min_element(data, data + 32));
  EXPECT_TRUE(buffer_matches("tests/ui/golden/chart_sine.txt"));
}

TEST_F(ChartTest, RangeAndLimitsShapeTheScale) {
  float data[4] = {1, 2, 3, 4};
  GlcdChart chart;
  chart.setData(data, 4);
  chart.setSize(0, 0, 30, 20);
  // The range widens the scale beyond the data: samples from 1 to 4 are drawn on a scale from 0 to
  // 10.
  chart.setYRange(0, 10, true, true);
  chart.draw(0, 3);
  EXPECT_FLOAT_EQ(chart.getMin(), 0);
  EXPECT_FLOAT_EQ(chart.getMax(), 10);
  // The range is still set here, and the limits win over it and over the data: the scale shrinks
  // to 2 to 3.
  chart.setYLimits(2, 3, true, true);
  chart.draw(0, 3);
  EXPECT_FLOAT_EQ(chart.getMin(), 2);
  EXPECT_FLOAT_EQ(chart.getMax(), 3);
}

// Constant data lies on the bottom line (no division by zero); a logarithmic x from 0 places index 0 at the left
// edge and scales the rest as if from 1. Run under UBSan in the sanitizer build.
TEST_F(ChartTest, ConstantDataAndLogarithmicFromZero) {
  float flat[5] = {2, 2, 2, 2, 2};
  GlcdChart chart;
  chart.setData(flat, 5);
  chart.setSize(0, 0, 40, 20);
  chart.draw(0, 4);
  EXPECT_EQ(chart.getMax(), chart.getMin());
  for (int x = 0; x <= 40; ++x) EXPECT_TRUE(glcd_getPixel(static_cast<uint8_t>(x), 20)) << x;
  for (int y = 1; y < 20; ++y) EXPECT_FALSE(glcd_getPixel(20, static_cast<uint8_t>(y))) << y;

  // The flat line has already lit row 20, so without clearing, the check at (0, 20) would pass
  // whatever the second chart draws.
  glcd_initialize();
  float rising[10];
  for (int i = 0; i < 10; ++i) rising[i] = static_cast<float>(i);
  chart.setData(rising, 10);
  chart.setOptions(1);
  chart.draw(0, 9);
  EXPECT_TRUE(glcd_getPixel(0, 20));  // index 0 (value 0, the minimum) at x 0
  EXPECT_TRUE(glcd_getPixel(40, 0));  // index 9 (the maximum) at the right edge
}

// A count of 0 with a valid pointer, or a null pointer with a count of 3, is each enough to leave
// the buffer blank, although draw is asked for indexes 0 to 4.
TEST_F(ChartTest, NoDataDrawsNothing) {
  GlcdChart chart;
  float one = 1;
  chart.setData(&one, 0);
  chart.setSize(0, 0, 40, 20);
  chart.draw(0, 4);
  chart.setData(nullptr, 3);
  chart.draw(0, 4);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(glcd_buffer[i], 0);
}

}  // namespace

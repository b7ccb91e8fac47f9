/*
 * Draws text, lines, shapes, meters and images into a 128 x 64 one-bit picture held in
 * glcd_buffer. Most drawing ends in glcd_writeByteBufferedAt, which finds the bytes through
 * byte_at and changes them through apply according to the type argument; full-screen images are
 * merged into the bytes directly. The fonts and glyph tables are built at compile time from one
 * set of 3 x 5 shapes. Coordinates are eight-bit and wrap round the picture instead of being cut
 * at its edges. The buffer is shared by all calls without a lock.
 */
#include "ui/glcd.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

// 128 columns of 8 bytes. Each byte holds 8 rows of one column, called a band here, with bit 0 at
// the top.
uint8_t glcd_buffer[1024];
int glcd_x_offset = 0;

namespace {

uint16_t page_counter = 8;

// 3 x 5 glyphs, five rows of three pixels, '#' set.
struct Glyph35 {
  char c;
  // Pixel (row, col) is character row * 3 + col.
  const char* rows;
};
constexpr Glyph35 kGlyphs[] = {
    {'0', "####.##.##.####"}, {'1', ".#.##..#..#.###"}, {'2', "###..#####..###"},  {'3', "###..####..####"},
    {'4', "#.##.####..#..#"}, {'5', "####..###..####"}, {'6', "####..####.####"},  {'7', "###..#..#..#..#"},
    {'8', "####.#####.####"}, {'9', "####.####..####"}, {'A', ".#.#.#####.##.#"},  {'B', "##.#.###.#.###."},
    {'C', "####..#..#..###"}, {'D', "##.#.##.##.###."}, {'E', "####..####..###"},  {'F', "####..####..#.."},
    {'G', "####..#.##.####"}, {'H', "#.##.#####.##.#"}, {'I', "###.#..#..#.###"},  {'J', "..#..#..##.####"},
    {'K', "#.##.###.#.##.#"}, {'L', "#..#..#..#..###"}, {'M', "#.#####.##.##.#"},  {'N', "##.#.##.##.##.#"},
    {'O', "####.##.##.####"}, {'P', "####.#####..#.."}, {'Q', "####.##.###..##"},  {'R', "####.###.#.##.#"},
    {'S', "####..###..####"}, {'T', "###.#..#..#..#."}, {'U', "#.##.##.##.####"},  {'V', "#.##.##.##.#.#."},
    {'W', "#.##.##.#####.#"}, {'X', "#.##.#.#.#.##.#"}, {'Y', "#.##.#.#..#..#."},  {'Z', "###..#.#.#..###"},
    {' ', "..............."}, {'_', "............###"}, {'-', "......###......"},  {':', "....#.....#...."},
    {'.', "............#.."}, {'+', "....#.###.#...."}, {'%', "#.#..#.#..#.#.#"},  {'/', "..#..#.#.#..#.."},
    {'(', ".#.#..#..#...#."}, {')', ".#...#..#..#.#."}, {'#', "#.####.####.#.#"},  {'=', "...###...###..."},
    {'<', "..#.#.#...#...#"}, {'>', "#...#...#.#.#.."}, {'!', ".#..#..#.....#."},  {'?', "###..#.#.....#."},
    {'*', "#.#.#.#.#......"}, {',', ".........#.#..."}, {'\'', ".#..#.........."}, {'"', "#.##.#........."},
};

// Runs in the compiler. A string of another length would shift the rows that follow or be read
// past its end in column_of.
constexpr bool glyphs_complete() {
  for (const auto& g : kGlyphs) {
    int n = 0;
    while (g.rows[n]) ++n;
    if (n != 15) return false;
  }
  return true;
}
static_assert(glyphs_complete(), "every 3 x 5 glyph has five rows of three pixels");

// Column byte (bit 0 = top row) of column col of a 3 x 5 glyph.
constexpr uint8_t column_of(char c, int col) {
  // The shapes exist in capitals only, so lower case is folded first.
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const auto& g : kGlyphs) {
    if (g.c != c) continue;
    // For 'L', column 0 is set in all five rows and gives 0x1F; column 1 is set only in the bottom
    // row and gives 0x10.
    uint8_t v = 0;
    for (int r = 0; r < 5; ++r)
      if (g.rows[r * 3 + col] == '#') v = static_cast<uint8_t>(v | (1u << r));
    return v;
  }
  // A character without a shape comes out blank.
  return 0;
}

// Order of the glyphs in both tables below. table_index searches it, so the tables and the lookup
// stay in step as long as both use this array.
constexpr char kTableOrder[42] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D',
                                  'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R',
                                  'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', ' ', '_', '-', ':', '.', '+'};

// A six-byte header, then three column bytes for each of 96 characters.
struct SmallFont {
  uint8_t bytes[6 + 96 * 3];
};
// The header is what info reads: two zeros for fixed width, then width 3, height 5, first
// character 32 and count 96. Five rows fit in one band, so a column takes one byte; 'A' (65)
// starts at 6 + 33 * 3 = 105.
constexpr SmallFont make_small() {
  SmallFont f{};
  f.bytes[0] = 0;
  f.bytes[1] = 0;
  f.bytes[2] = 3;
  f.bytes[3] = 5;
  f.bytes[4] = 32;
  f.bytes[5] = 96;
  for (int i = 0; i < 96; ++i)
    for (int c = 0; c < 3; ++c) f.bytes[6 + i * 3 + c] = column_of(static_cast<char>(32 + i), c);
  return f;
}
constexpr SmallFont kSmall = make_small();

// The proportional 10-pixel font: the 3 x 5 shapes at double height; the width is 3, 1 for narrow marks and
// 2 for the blank.
struct PropFont {
  // Header, 96 widths, then room for the widest case of three columns in two bands per glyph.
  // Narrower glyphs are packed, so the end stays zero.
  uint8_t bytes[6 + 96 + 96 * 3 * 2];
};
constexpr int prop_width(char c) {
  return (c == '.' || c == ':' || c == '!' || c == '\'' || c == ',') ? 1 : c == ' ' ? 2 : 3;
}
constexpr PropFont make_prop() {
  PropFont f{};
  // A first byte other than 0 makes info treat the font as proportional and expect the width
  // table; the fixed width in byte 2 is then not used.
  f.bytes[0] = 0x10;
  f.bytes[1] = 0x00;
  f.bytes[2] = 0;
  f.bytes[3] = 10;
  f.bytes[4] = 32;
  f.bytes[5] = 96;
  int at = 6 + 96;
  for (int i = 0; i < 96; ++i) {
    const char ch = static_cast<char>(32 + i);
    const int w = prop_width(ch);
    f.bytes[6 + i] = static_cast<uint8_t>(w);
    // Narrow glyphs keep their middle column.
    int cols[3] = {0, 1, 2};
    if (w == 1) cols[0] = 1;
    // Each source row r becomes rows 2r and 2r + 1. A full column 0x1F grows to 0x3FF, stored as
    // 0xFF for the upper band and 0xC0 for the last one.
    uint16_t tall[3] = {};
    for (int k = 0; k < w; ++k) {
      const uint8_t v = column_of(ch, cols[k]);
      for (int r = 0; r < 5; ++r)
        if (v & (1u << r)) tall[k] = static_cast<uint16_t>(tall[k] | (3u << (2 * r)));
    }
    for (int k = 0; k < w; ++k) f.bytes[at + k] = static_cast<uint8_t>(tall[k] & 0xFF);
    // The last band holds rows 8 and 9, stored shifted up by 6 (the font's height is not a multiple of 8).
    for (int k = 0; k < w; ++k) f.bytes[at + w + k] = static_cast<uint8_t>((tall[k] >> 8) << 6);
    // Glyphs lie back to back at two bytes per column. glcd_drawCharLimited finds a glyph by
    // adding up the same widths, so this step and its sum must agree.
    at += 2 * w;
  }
  return f;
}
constexpr PropFont kProp = make_prop();

struct Table3 {
  uint8_t bytes[42 * 3];
};
// The shapes sit in bits 3 to 7, which is why glcd_drawChar writes them from y - 3.
constexpr Table3 make_table3() {
  Table3 t{};
  for (int i = 0; i < 42; ++i)
    for (int c = 0; c < 3; ++c) t.bytes[i * 3 + c] = static_cast<uint8_t>(column_of(kTableOrder[i], c) << 3);
  return t;
}
struct Table5 {
  uint8_t bytes[42 * 5];
};
// Stretches 3 x 5 to 5 x 7 by doubling the outer columns and rows 1 and 3. For 'L', 0x1F becomes
// 0x7F and 0x10 becomes 0x40, giving 7F 7F 40 40 40.
constexpr Table5 make_table5() {
  Table5 t{};
  constexpr int kCol[5] = {0, 0, 1, 2, 2};
  constexpr int kRow[7] = {0, 1, 1, 2, 3, 3, 4};
  for (int i = 0; i < 42; ++i)
    for (int c = 0; c < 5; ++c) {
      const uint8_t v = column_of(kTableOrder[i], kCol[c]);
      uint8_t out = 0;
      for (int r = 0; r < 7; ++r)
        if (v & (1u << kRow[r])) out = static_cast<uint8_t>(out | (1u << r));
      t.bytes[i * 5 + c] = out;
    }
  return t;
}
constexpr Table5 kTable5 = make_table5();
constexpr Table3 kTable3 = make_table3();

// A character outside the table gets index 0, the glyph of '0', unlike column_of, which gives a
// blank.
int table_index(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (int i = 0; i < 42; ++i)
    if (kTableOrder[i] == c) return i;
  return 0;
}

// Columns are stored from right to left: x = 0 uses bytes 1016 to 1023 and x = 127 uses bytes 0 to
// 7. The masks wrap x at 128 and the band at 8, so no argument can reach outside the buffer.
uint8_t& byte_at(int x, int band) {
  return glcd_buffer[(127 - (x & 127)) * 8 + (band & 7)];
}

// Type 0 clears the covered pixels, 2 inverts them, and 3 inverts the rest of the strip and leaves
// the covered ones alone; other values set them. With strip 0xFF and covered 0x0F, type 3 flips
// 0xF0.
void apply(uint8_t& b, uint8_t covered, uint8_t strip, uint8_t type) {
  switch (type) {
    case 0:
      b = static_cast<uint8_t>(b & ~covered);
      break;
    case 2:
      b = static_cast<uint8_t>(b ^ covered);
      break;
    case 3:
      b = static_cast<uint8_t>(b ^ (strip & ~covered));
      break;
    default:
      b = static_cast<uint8_t>(b | covered);
      break;
  }
}

// A view of a font's header; the pointers lead into the font's own bytes, so nothing is copied or
// owned.
struct FontInfo {
  bool fixed;
  int fixed_width, height, first, count;
  const uint8_t* widths;
  const uint8_t* data;
};
FontInfo info(const uint8_t* f) {
  FontInfo i{};
  i.fixed = f[0] == 0 && (f[1] == 0 || f[1] == 1);
  i.fixed_width = f[2];
  i.height = f[3];
  i.first = f[4];
  i.count = f[5];
  i.widths = f + 6;
  // Only a proportional font has a width table between the header and the glyph data.
  i.data = f + 6 + (i.fixed ? 0 : i.count);
  return i;
}
// Must agree with glcd_drawCharLimited on how far a character advances. Code 176 is drawn as a
// ring, so its width comes from the font height: 3 for height 10, 1 for height 5. A character the
// font lacks has width 0.
int glyph_width(const uint8_t* font, uint8_t c) {
  const FontInfo fi = info(font);
  if (c == 176) {
    const int r = fi.height >= 8 ? fi.height / 8 : fi.height / 6;
    return 2 * r + 1;
  }
  if (c < fi.first || c >= fi.first + fi.count) return 0;
  return fi.fixed ? fi.fixed_width : fi.widths[c - fi.first];
}
// Counts one blank column after each character, the last one included, as glcd_drawStringFont
// advances: "AB" in the small font is 8.
int text_width(const char* text, const uint8_t* font) {
  int w = 0;
  for (const char* p = text; *p; ++p) w += glyph_width(font, static_cast<uint8_t>(*p)) + 1;
  return w;
}

}  // namespace

const uint8_t* const glcd_font_small = kSmall.bytes;
const uint8_t* const glcd_font_prop10 = kProp.bytes;
const uint8_t* const glcd_glyphs3 = kTable3.bytes;
const uint8_t* const glcd_glyphs5 = kTable5.bytes;

void glcd_initialize() {
  std::memset(glcd_buffer, 0, sizeof glcd_buffer);
}
void glcd_clear(bool filled) {
  std::memset(glcd_buffer, filled ? 0xFF : 0x00, sizeof glcd_buffer);
}
void glcd_write() {}
void glcd_flushAll() {
  page_counter = 8;
}
void glcd_flushPage() {
  page_counter = static_cast<uint16_t>(page_counter + 1);
}
void glcd_set_x_offset(int offset) {
  glcd_x_offset = offset;
}

// Writes eight rows of one column starting at y, split over two bands when y is not a multiple of
// 8. For y = 13 and v = 0xFF the shift is 5, so band 1 gets 0xE0 and band 2 gets 0x1F. With shift
// 0 the second call has empty masks and changes nothing. Rows past the bottom continue at the top.
void glcd_writeByteBufferedAt(uint8_t x, uint8_t y, uint8_t v, uint8_t type) {
  const int band = (y & 63) / 8, shift = y % 8;
  const uint16_t covered = static_cast<uint16_t>(v << shift), strip = static_cast<uint16_t>(0xFF << shift);
  apply(byte_at(x, band), static_cast<uint8_t>(covered), static_cast<uint8_t>(strip), type);
  apply(byte_at(x, band + 1), static_cast<uint8_t>(covered >> 8), static_cast<uint8_t>(strip >> 8), type);
}

bool glcd_getPixel(uint8_t x, uint8_t y) {
  return (byte_at(x, (y & 63) / 8) >> (y % 8)) & 1;
}

// The strip is still eight rows high, so type 3 leaves this pixel and inverts the seven below it.
void glcd_drawPixel(uint8_t x, uint8_t y, uint8_t type) {
  glcd_writeByteBufferedAt(x, y, 1, type);
}

// Bresenham's algorithm for all directions, both ends included. From (0,0) to (3,1) it plots
// (0,0), (1,0), (2,1) and (3,1). Each pixel is plotted once, so drawing a line twice with type 2
// restores the picture.
void glcd_drawLine(uint8_t x0, uint8_t y0, uint8_t x1, uint8_t y1, uint8_t type) {
  int x = x0, y = y0;
  const int dx = std::abs(x1 - x), dy = -std::abs(y1 - y), sx = x < x1 ? 1 : -1, sy = y < y1 ? 1 : -1;
  int err = dx + dy;
  for (;;) {
    glcd_drawPixel(static_cast<uint8_t>(x), static_cast<uint8_t>(y), type);
    if (x == x1 && y == y1) break;
    // Taken before either update, so both tests judge the same error and a diagonal step can move
    // x and y together.
    const int e2 = 2 * err;
    if (e2 >= dy) err += dy, x += sx;
    if (e2 <= dx) err += dx, y += sy;
  }
}

// Each corner belongs to two lines, so type 2 flips it twice and leaves it as it was.
void glcd_drawRect(uint8_t x0, uint8_t y0, uint8_t x1, uint8_t y1, uint8_t type) {
  glcd_drawLine(x0, y0, x0, y1, type);
  glcd_drawLine(x0, y1, x1, y1, type);
  glcd_drawLine(x1, y1, x1, y0, type);
  glcd_drawLine(x1, y0, x0, y0, type);
}

// The corners may come in any order. Columns include both ends, but the larger y is left out, so
// equal y values draw nothing. Rows 2 to 13 are written as 8 rows at 2 and 3 rows at 10 with mask
// 0x07.
void glcd_fillRect(uint8_t x0, uint8_t y0, uint8_t x1, uint8_t y1, uint8_t type) {
  const int xa = std::min(x0, x1), xb = std::max(x0, x1), ya = std::min(y0, y1), yb = std::max(y0, y1);
  for (int x = xa; x <= xb; ++x)
    for (int y = ya; y < yb; y += 8) {
      const int n = std::min(8, yb - y);
      glcd_writeByteBufferedAt(static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>((1u << n) - 1),
                               type);
    }
}

namespace {
// Walks one eighth of the circle from x = 0 to the diagonal in whole numbers and leaves the centre
// and the mirroring to plot. Radius 3 yields (0,3), (1,3) and (2,2); radius 0 yields only (0,0).
template <typename Plot>
void circle(int xc, int yc, int r, Plot plot) {
  int x = 0, y = r, err = 1 - 2 * r;
  while (x <= y) {
    plot(x, y);
    ++x;
    if (err < 0) {
      err += 4 * x + 2;
    } else {
      --y;
      err += 4 * (x - y) + 2;
    }
  }
  (void)xc;
  (void)yc;
}
// Reduces modulo 256, so -1 becomes 255, which byte_at maps to column 127.
uint8_t u8(int v) {
  return static_cast<uint8_t>(v);
}
}  // namespace

// Points on the axes and diagonals are plotted more than once. That makes no difference when
// setting or clearing, but type 2 flips them again.
void glcd_drawCircle(uint8_t xc, uint8_t yc, uint8_t r, uint8_t type) {
  circle(xc, yc, r, [&](int x, int y) {
    glcd_drawPixel(u8(xc + x), u8(yc + y), type);
    glcd_drawPixel(u8(xc - x), u8(yc + y), type);
    glcd_drawPixel(u8(xc + x), u8(yc - y), type);
    glcd_drawPixel(u8(xc - x), u8(yc - y), type);
    glcd_drawPixel(u8(xc + y), u8(yc + x), type);
    glcd_drawPixel(u8(xc - y), u8(yc + x), type);
    glcd_drawPixel(u8(xc + y), u8(yc - x), type);
    glcd_drawPixel(u8(xc - y), u8(yc - x), type);
  });
}

void glcd_fillCircle(uint8_t xc, uint8_t yc, uint8_t r, uint8_t type) {
  circle(xc, yc, r, [&](int x, int y) {
    glcd_drawLine(u8(xc - x), u8(yc + y), u8(xc + x), u8(yc + y), type);
    glcd_drawLine(u8(xc - x), u8(yc - y), u8(xc + x), u8(yc - y), type);
    glcd_drawLine(u8(xc - y), u8(yc + x), u8(xc + y), u8(yc + x), type);
    glcd_drawLine(u8(xc - y), u8(yc - x), u8(xc + y), u8(yc - x), type);
  });
}

// Returns the x just after the glyph, without a gap. Type 255 draws nothing and only measures. The
// clip columns are both inclusive, and equal values switch clipping off. A character the font
// lacks leaves x as it is.
uint8_t glcd_drawCharLimited(uint8_t x, uint8_t y, uint8_t clip_left, uint8_t clip_right, uint8_t c,
                             const uint8_t* font, uint8_t type) {
  const FontInfo fi = info(font);
  if (c == 176) {
    const int r = fi.height >= 8 ? fi.height / 8 : fi.height / 6;
    if (type != 255) glcd_drawCircle(u8(x + r), u8(y + 2 * r), u8(r), type);
    return u8(x + 2 * r + 1);
  }
  if (c < fi.first || c >= fi.first + fi.count) return x;
  const int idx = c - fi.first;
  const int w = fi.fixed ? fi.fixed_width : fi.widths[idx];
  const int bands = (fi.height - 1) / 8 + 1;
  if (type == 255) return u8(x + w);
  const uint8_t* data = fi.data;
  if (fi.fixed) {
    data += idx * bands * w;
  } else {
    // Proportional glyphs have no fixed offset, so the sizes of all earlier ones are added up.
    for (int i = 0; i < idx; ++i) data += fi.widths[i] * bands;
  }
  const bool clip = clip_left != clip_right;
  // Undoes the upward shift of the last band: height 10 fills two bands of 16 rows, so its bytes
  // move down by 6. A font of up to 8 rows is stored unshifted.
  const int shift = fi.height > 8 && fi.height % 8 ? bands * 8 - fi.height : 0;
  for (int b = 0; b < bands; ++b)
    for (int i = 0; i < w; ++i) {
      const int cx = x + i;
      if (clip && (cx < clip_left || cx > clip_right)) continue;
      uint8_t v = data[b * w + i];
      if (b == bands - 1 && shift) v = static_cast<uint8_t>(v >> shift);
      glcd_writeByteBufferedAt(u8(cx), u8(y + b * 8), v, type);
    }
  return u8(x + w);
}

uint8_t glcd_drawChar2(uint8_t x, uint8_t y, uint8_t c, const uint8_t* font, uint8_t type) {
  return glcd_drawCharLimited(x, y, 0, 0, c, font, type);
}

uint8_t glcd_drawStringFont(uint8_t x, uint8_t y, const char* text, const uint8_t* font, uint8_t type) {
  for (const char* p = text; *p; ++p) x = u8(glcd_drawChar2(x, y, static_cast<uint8_t>(*p), font, type) + 1);
  return x;
}

// field counts character cells of 4 pixels, so half the spare cells make 2 pixels each: two
// characters in a field of 6 start at x + 8. Text longer than the field starts to the left of x.
uint8_t glcd_drawStringFontCentered(uint8_t x, uint8_t y, uint8_t field, const char* text, const uint8_t* font,
                                    uint8_t type) {
  return glcd_drawStringFont(u8(x + 2 * (field - static_cast<int>(std::strlen(text)))), y, text, font, type);
}

// x is the column after the text's trailing gap, so the last glyph ends at x - 2. Returns the
// width, not a position.
uint8_t glcd_drawStringFontRightAligned(uint8_t x, uint8_t y, const char* text, const uint8_t* font, uint8_t type) {
  const int w = text_width(text, font);
  glcd_drawStringFont(u8(x - w), y, text, font, type);
  return u8(w);
}

namespace {
// x is also the left clip edge, and scroll moves the text left beneath it. Glyphs wholly outside
// still advance the position; with cut the loop ends at the first one starting at or beyond
// clip_right, so the returned position then covers only the text up to there.
uint8_t limited(uint8_t x, uint8_t y, uint8_t clip_right, uint8_t scroll, const char* text, const uint8_t* font,
                uint8_t type, bool cut) {
  int cx = x - scroll;
  for (const char* p = text; *p; ++p) {
    if (cut && cx >= clip_right) break;
    const int w = glyph_width(font, static_cast<uint8_t>(*p));
    // Equal clip edges would mean no clipping to glcd_drawCharLimited, hence the x + 1 when they
    // coincide.
    if (cx + w >= x && cx <= clip_right)
      glcd_drawCharLimited(u8(cx), y, x, clip_right == x ? u8(x + 1) : clip_right, static_cast<uint8_t>(*p), font,
                           type);
    cx += w + 1;
  }
  return u8(cx);
}
// A rising counter slides the window one character at a time and then jumps back to the start.
// "HELLO" with length 3 has 3 positions, so counter 4 gives start 1 and "ELL".
std::string window(const char* text, uint8_t length, uint32_t counter) {
  const std::string s = text;
  if (s.size() <= length) return s;
  const size_t start = counter % (s.size() - length + 1);
  return s.substr(start, length);
}
}  // namespace

uint8_t glcd_drawStringFontLimited(uint8_t x, uint8_t y, uint8_t clip_right, uint8_t scroll, const char* text,
                                   const uint8_t* font, uint8_t type) {
  return limited(x, y, clip_right, scroll, text, font, type, false);
}
uint8_t glcd_drawStringFontLimitedCut(uint8_t x, uint8_t y, uint8_t clip_right, uint8_t scroll, const char* text,
                                      const uint8_t* font, uint8_t type) {
  return limited(x, y, clip_right, scroll, text, font, type, true);
}
uint8_t glcd_drawStringFontTrim(uint8_t x, uint8_t y, uint8_t length, uint32_t counter, const char* text,
                                const uint8_t* font, uint8_t type) {
  // The temporary string lives until the end of the statement, so the pointer stays valid
  // throughout the call.
  return glcd_drawStringFont(x, y, window(text, length, counter).c_str(), font, type);
}
uint8_t glcd_drawStringFontRightAlignedTrim(uint8_t x, uint8_t y, uint8_t length, uint32_t counter, const char* text,
                                            const uint8_t* font, uint8_t type) {
  return glcd_drawStringFontRightAligned(x, y, window(text, length, counter).c_str(), font, type);
}

void glcd_drawString(uint8_t x, uint8_t y, const char* text, uint8_t type) {
  // Steps 4 pixels whatever the glyph returned, so a character without a glyph still takes a full
  // cell.
  for (const char* p = text; *p; ++p, x = u8(x + 4)) glcd_drawChar2(x, y, static_cast<uint8_t>(*p), kSmall.bytes, type);
}
void glcd_drawStringCentered(uint8_t x, uint8_t y, uint8_t field, const char* text, uint8_t type) {
  glcd_drawString(u8(x + 2 * (field - static_cast<int>(std::strlen(text)))), y, text, type);
}
void glcd_drawInt(uint8_t x, uint8_t y, int value, uint8_t type) {
  char b[16];
  std::snprintf(b, sizeof b, "%d", value);
  glcd_drawString(x, y, b, type);
}
void glcd_drawFloat(uint8_t x, uint8_t y, uint8_t type, float value) {
  // Large enough for the longest finite float: sign, 39 digits, point and two decimals.
  char b[48];
  std::snprintf(b, sizeof b, "%3.2f", static_cast<double>(value));
  glcd_drawString(x, y, b, type);
}

int getFontAddress(char c) {
  return table_index(c) * 3;
}
int getBigFontAddress(char c) {
  return table_index(c) * 5;
}
bool isValue(char c) {
  return c >= '0' && c <= '9';
}
bool isBigValue(char c) {
  return c >= '0' && c <= '9';
}

void glcd_drawChar(uint8_t x, uint8_t y, char c, uint8_t type) {
  // Clears the cell with a one-pixel border in the opposite colour, so new text replaces old. x
  // and y need to be at least 1, because -1 would wrap to 255 and the rectangle would stretch from
  // there.
  glcd_fillRect(u8(x - 1), u8(y - 1), u8(x + 3), u8(y + 6), static_cast<uint8_t>(type ^ 1));
  const uint8_t* g = kTable3.bytes + getFontAddress(c);
  // For y below 3 the start wraps and still comes out right: y = 1 gives 254, which is row 62, and
  // bit 3 then lands on row 65, that is row 1.
  for (int i = 0; i < 3; ++i) glcd_writeByteBufferedAt(u8(x + i), u8(y - 3), g[i], type);
}
void glcd_drawBigChar(uint8_t x, uint8_t y, char c, uint8_t type) {
  glcd_fillRect(u8(x - 1), u8(y - 1), u8(x + 5), u8(y + 8), static_cast<uint8_t>(type ^ 1));
  const uint8_t* g = kTable5.bytes + getBigFontAddress(c);
  for (int i = 0; i < 5; ++i) glcd_writeByteBufferedAt(u8(x + i), y, g[i], type);
}
void glcd_drawHex(uint8_t x, uint8_t y, uint32_t value, uint8_t type) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Takes the highest four bits first, so 0x1A shows as 0000001A. Each cell's border falls in the
  // gap column and does not erase its neighbour.
  for (int i = 0; i < 8; ++i) glcd_drawChar(u8(x + 4 * i), y, kDigits[(value >> (28 - 4 * i)) & 0xF], type);
}
void glcd_drawCharInt(uint8_t x, uint8_t y, uint8_t value, uint8_t type) {
  char b[8];
  // Padding to three characters makes a shorter number wipe the old digits: 7 is drawn as two
  // blanks and a 7.
  std::snprintf(b, sizeof b, "%3u", static_cast<unsigned>(value));
  for (int i = 0; i < 3; ++i) glcd_drawChar(u8(x + 4 * i), y, b[i], type);
}
void glcd_drawBigString(uint8_t, uint8_t, const char*, uint8_t) {}
void glcd_drawBigStringCentered(uint8_t, uint8_t, uint8_t, const char*, uint8_t) {}

namespace {
// Needle end of the dial for positions 0..32, from lower left over the top to lower right.
constexpr int kDx[17] = {-4, -5, -6, -6, -7, -7, -7, -7, -7, -7, -6, -6, -4, -3, -2, -1, 0};
// Upward offsets; glcd_drawPot subtracts them because y grows downwards. Only the left half is
// stored, and the right half mirrors it: position 20 uses entry 12, giving dx 4 and dy 6.
constexpr int kDy[17] = {-6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 6, 7, 7, 7};
int dial_dx(int p) {
  return p <= 16 ? kDx[p] : -kDx[32 - p];
}
int dial_dy(int p) {
  return p <= 16 ? kDy[p] : kDy[32 - p];
}
}  // namespace

void glcd_drawPot(uint8_t x, uint8_t y, uint8_t kind, bool inverted, float min, float max, float value) {
  if (kind != 7) return;
  // The range maps to 32 steps: 2.5 in 0 to 10 is position 8, with the needle end at (x - 7, y -
  // 2). An empty range gives 0.
  int p = max != min ? static_cast<int>((value - min) * 32 / (max - min)) : 0;
  // Keeps the position inside the needle tables.
  p = std::clamp(p, 0, 32);
  const uint8_t ex = u8(x + dial_dx(p)), ey = u8(y - dial_dy(p));
  if (!inverted) {
    glcd_fillCircle(x, y, 8, 1);
    glcd_drawLine(x, y, ex, ey, 0);
  } else {
    glcd_fillCircle(x, y, 8, 0);
    // The ring follows the clearing, which covers the rim as well.
    glcd_drawCircle(x, y, 8, 1);
    glcd_drawLine(x, y, ex, ey, 1);
  }
}
// All three values must be above 0 to have a logarithm. For 20 to 20000, the value 200 lies a
// third of the way, at position 10.
void glcd_drawPotLog(uint8_t x, uint8_t y, uint8_t kind, bool inverted, float min, float max, float value) {
  glcd_drawPot(x, y, kind, inverted, std::log10(min), std::log10(max), std::log10(value));
}

void glcd_drawBar1(uint8_t x0, uint8_t y0, uint8_t x1, uint8_t y1, uint8_t knob_radius, bool filled_knob, uint8_t type,
                   float min, float max, float value) {
  glcd_fillRect(x0, y0, x1, y1, type);
  float f = max != min ? (value - min) / (max - min) : 0.0f;
  f = std::clamp(f, 0.0f, 1.0f);
  // The longer side decides the direction. A vertical knob rises from y1: between 10 and 50, a
  // fraction of 0.25 puts it at 40.
  const bool vertical = (y1 - y0) > (x1 - x0);
  const int kx = vertical ? (x0 + x1) / 2 : x0 + static_cast<int>(f * static_cast<float>(x1 - x0));
  const int ky = vertical ? y1 - static_cast<int>(f * static_cast<float>(y1 - y0)) : (y0 + y1) / 2;
  if (filled_knob) {
    glcd_fillCircle(u8(kx), u8(ky), knob_radius, type);
  } else {
    // A hollow knob first wipes the bar beneath it, then gets its outline.
    glcd_fillCircle(u8(kx), u8(ky), knob_radius, static_cast<uint8_t>(type ^ 1));
    glcd_drawCircle(u8(kx), u8(ky), knob_radius, type);
  }
}

void glcd_drawVu(uint8_t x0, uint8_t y0, uint8_t x1, uint8_t y1, uint8_t type, float level, float top_db,
                 float bottom_db) {
  glcd_drawRect(x0, y0, x1, y1, type);
  // Silence has no logarithm, so it counts as -160 dB. Level 1 is 0 dB: between -20 and 20 dB that
  // is half, and for rows 10 to 50 the column starts at 30.
  const float db = level > 0 ? 20.0f * std::log10(level) : -160.0f;
  float f = top_db != bottom_db ? (db - bottom_db) / (top_db - bottom_db) : 0.0f;
  f = std::clamp(f, 0.0f, 1.0f);
  const int top = y1 - static_cast<int>(f * static_cast<float>(y1 - y0));
  const int cx = (x0 + x1) / 2;
  glcd_fillRect(u8(cx - 1), u8(top), u8(cx + 1), y1, type);
}

void glcd_drawSmallArrow(uint8_t x, uint8_t y, bool right, uint8_t type) {
  glcd_drawLine(x, y, u8(x + 5), y, type);
  // The head's pixels trail back from the tip, so d points against the arrow.
  const int hx = right ? x + 5 : x;
  const int d = right ? -1 : 1;
  glcd_drawPixel(u8(hx + d), u8(y - 1), type);
  glcd_drawPixel(u8(hx + d), u8(y + 1), type);
  glcd_drawPixel(u8(hx + 2 * d), u8(y - 2), type);
  glcd_drawPixel(u8(hx + 2 * d), u8(y + 2), type);
}

void glcd_drawArrow(uint8_t x, uint8_t y, uint8_t direction, uint8_t type) {
  static const uint8_t kHead[5] = {0x7F, 0x3E, 0x1C, 0x08, 0x00};
  // A direction of 0 lays the same columns out from right to left, and the three dots below then
  // go on the other side.
  for (int i = 0; i < 5; ++i) glcd_writeByteBufferedAt(u8(direction ? x + i : x + 4 - i), y, kHead[i], type);
  for (int i = 0; i < 3; ++i) glcd_drawPixel(u8(direction ? x + 6 + 2 * i : x - 2 - 2 * i), u8(y + 3), type);
}

void glcd_drawFullImage(const uint8_t* image) {
  glcd_drawFullImageOffset(image, 0);
}
void glcd_drawFullImageOffset(const uint8_t* image, uint8_t x_offset) {
  // The image is stored band by band from left to right, unlike the buffer, so it cannot be copied
  // as a block. It needs 1024 bytes. Pixels are only added, so what was lit stays lit; columns
  // past 127 wrap, with 120 and offset 16 giving 8.
  for (int band = 0; band < 8; ++band)
    for (int x = 0; x < 128; ++x) byte_at((x + x_offset) & 127, band) |= image[band * 128 + x];
}

void glcd_drawImage(const uint8_t* bytes, uint8_t x, uint8_t y, uint8_t height, uint8_t width, uint8_t type) {
  // Rounds up to whole bands: height 12 reads 2 * width bytes, and all 16 rows are drawn.
  const int bands = (height + 7) / 8;
  for (int b = 0; b < bands; ++b)
    for (int i = 0; i < width; ++i) glcd_writeByteBufferedAt(u8(x + i), u8(y + 8 * b), bytes[b * width + i], type);
}

void glcd_drawIcon(uint8_t x, uint8_t y, const uint8_t* pixels, uint8_t size, uint8_t type) {
  for (int r = 0; r < size; ++r)
    for (int c = 0; c < size; ++c) {
      const uint8_t v = pixels[r * size + c];
      // One byte per pixel, used directly as the drawing type: 0 clears and 1 sets. With type 0
      // the icon is inverted.
      glcd_drawPixel(u8(x + c), u8(y + r), type == 0 ? static_cast<uint8_t>(v == 0) : v);
    }
}

void glcd_drawScrollBar(uint8_t x, uint8_t y, uint8_t width, uint8_t count, uint8_t index) {
  glcd_drawLine(x, y, x, u8(y + 4), 1);
  glcd_drawLine(u8(x + width - 1), y, u8(x + width - 1), u8(y + 4), 1);
  glcd_drawLine(u8(x + 1), u8(y + 2), u8(x + width - 2), u8(y + 2), 1);
  // An empty list shows only the track, and the division below is avoided.
  if (!count) return;
  // Four columns stay free at each end. Width 48 with 5 entries gives a thumb of 8, and index 2
  // covers x + 20 to x + 27. With more entries than columns the thumb is one pixel wide and stays
  // at x + 4.
  const int thumb = (width - 8) / count;
  const int tx = x + 4 + thumb * index;
  glcd_fillRect(u8(tx), u8(y + 1), u8(tx + std::max(thumb, 1) - 1), u8(y + 4), 1);
}

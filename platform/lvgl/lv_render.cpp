// Layout and software rendering of the object tree into the frame, and the inspector of the last render.
// Runs on the thread that owns the display, inside lv_timer_handler.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "lv_internal.h"
#include "lv_qv.h"

namespace lvqv::internal {
bool take_dirty();
lv_obj_t* screen();
}  // namespace lvqv::internal

using namespace lvqv::internal;

namespace {

// The single instance `fr` carries one render from drawing to conversion and keeps the result for
// the inspector functions. Drawing writes to `rgb`, conversion fills `next`, and then `next` and
// `out` swap, so the two 16-bit buffers trade places and keep their memory from one render to the
// next.
struct Frame {
  int w = 0, h = 0;
  std::vector<uint32_t> rgb;   // 0xRRGGBB while drawing
  std::vector<uint16_t> out;   // the RGB565 frame
  std::vector<uint16_t> next;  // the frame being converted, compared with out
  std::vector<lvqv::RenderedObject> objects;
  uint64_t renders = 0;
  // Called with the pointer to `out`, its width and its height when a render produced a frame that
  // differs from the last one. Later renders swap and overwrite that buffer, so a listener that
  // needs the pixels for longer has to copy them.
  std::function<void(const uint16_t*, int, int)> listener;
};
Frame fr;

int32_t pad(const lv_obj_t* o, lv_part_t part, LvProp p) {
  return style_num(o, part, p);
}

lv_area_t shrink(const lv_area_t& a, int32_t l, int32_t t, int32_t r, int32_t b) {
  return lv_area_t{a.x1 + l, a.y1 + t, a.x2 - r, a.y2 - b};
}
// Areas that do not meet give an inverted result (x2 < x1 or y2 < y1), which `empty` recognises.
// Loops running from x1 to x2 or from y1 to y2 over such a result do nothing, so many callers need
// no test of their own.
lv_area_t intersect(const lv_area_t& a, const lv_area_t& b) {
  return lv_area_t{std::max(a.x1, b.x1), std::max(a.y1, b.y1), std::min(a.x2, b.x2), std::min(a.y2, b.y2)};
}
// Both corners belong to an area, so x1 == x2 is one pixel wide and x2 == x1 - 1 is the first
// width that counts as empty.
bool empty(const lv_area_t& a) {
  return a.x2 < a.x1 || a.y2 < a.y1;
}
// The + 1 comes from the inclusive corners: x1 = 10 and x2 = 19 make 10 columns. The reverse shows
// all through this file as `x + w - 1` when an area is built from a size.
int32_t aw(const lv_area_t& a) {
  return a.x2 - a.x1 + 1;
}
int32_t ah(const lv_area_t& a) {
  return a.y2 - a.y1 + 1;
}

// Content area of an object: its box less border and padding.
lv_area_t content_area(const lv_obj_t* o, lv_part_t part = LV_PART_MAIN) {
  const int32_t bw = style_num(o, part, LvProp::border_width);
  return shrink(o->coords, pad(o, part, LvProp::pad_left) + bw, pad(o, part, LvProp::pad_top) + bw,
                pad(o, part, LvProp::pad_right) + bw, pad(o, part, LvProp::pad_bottom) + bw);
}

// Gives null for a null source, a wrong magic, missing data or a format other than the two that
// `draw_image_dsc` decodes, so callers need one null test. The header is read before anything is
// known about the source, so a non-null pointer has to lead to readable memory of a descriptor's
// size.
const lv_image_dsc_t* image_of(const void* src) {
  auto* d = static_cast<const lv_image_dsc_t*>(src);
  if (!d || d->header.magic != LV_IMAGE_HEADER_MAGIC || !d->data) return nullptr;
  if (d->header.cf != LV_COLOR_FORMAT_ARGB8888 && d->header.cf != LV_COLOR_FORMAT_RGB565) return nullptr;
  return d;
}

// ---- text -------------------------------------------------------------------------------------------------------

int32_t glyph_adv(const lv_font_t* f, uint32_t cp) {
  const lv_font_glyph_t* gl = find_glyph(f, cp);
  return gl ? gl->adv_w : 0;
}

// Letter space counts between characters, not after the last: three glyphs of 8 with ls = 2 add up
// to 30 in the loop and give 28. An empty string gives 0 rather than -ls.
int32_t width_of(const lv_font_t* f, const std::string& s, int32_t ls) {
  int32_t w = 0;
  int n = 0;
  for (const char* p = s.c_str(); *p;) {
    w += glyph_adv(f, next_code_point(p)) + ls;
    ++n;
  }
  return n ? w - ls : 0;
}

// Appends the pieces of one line to `out`, filling each greedily with words. A negative width
// turns wrapping off. At least one piece is appended, even for an empty line, so blank lines in a
// text keep their height.
void wrap_line(const lv_font_t* f, const std::string& line, int32_t width, int32_t ls, std::vector<std::string>& out) {
  if (width < 0 || width_of(f, line, ls) <= width) {
    out.push_back(line);
    return;
  }
  std::string cur;
  size_t i = 0;
  while (i < line.size()) {
    // Next word with its trailing blanks.
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    while (j < line.size() && line[j] == ' ') ++j;
    std::string word = line.substr(i, j - i);
    std::string trial = cur + word;
    // Trailing blanks are left out of the measurement, so a word that fits exactly is not pushed
    // to the next line by the blank after it. They stay in `cur`, because the next word needs them
    // in front of it.
    std::string trimmed = trial;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    if (width_of(f, trimmed, ls) <= width) {
      cur = trial;
    } else if (!cur.empty()) {
      while (!cur.empty() && cur.back() == ' ') cur.pop_back();
      out.push_back(cur);
      cur.clear();
      // `i` has not moved, so the same word is tried again with `cur` empty. That second try
      // either fits or goes to the branch that breaks the word, so the loop cannot stay here.
      continue;  // the word starts the next line
    } else {
      // A word wider than the line breaks between characters.
      std::string part;
      const char* p = word.c_str();
      while (*p) {
        const char* q = p;
        next_code_point(q);
        std::string ch(p, q);
        // The test for a non-empty `part` lets one character stand on a line even if it is wider
        // than the line. Without it a very small width would push empty pieces.
        if (!part.empty() && width_of(f, part + ch, ls) > width) {
          out.push_back(part);
          part.clear();
        }
        part += ch;
        p = q;
      }
      // The last piece of a broken word stays open as the current line, so the following words can
      // still join it.
      cur = part;
    }
    i = j;
  }
  while (!cur.empty() && cur.back() == ' ') cur.pop_back();
  out.push_back(cur);
}

// One frame pixel `d` blended towards `c` by `opa` (1..254 mixes, 255 and more replaces).
inline void blend_pixel(uint32_t& d, lv_color_t c, uint32_t opa) {
  if (opa >= 255) {
    d = (uint32_t{c.red} << 16) | (uint32_t{c.green} << 8) | c.blue;
    return;
  }
  // Adding 127 before the division rounds to the nearest value instead of down: s = 100 over b = 0
  // at opa 254 gives 25527 / 255 = 100, where plain truncation would give 99.
  const auto mix = [opa](uint32_t s, uint32_t b) { return (s * opa + b * (255 - opa) + 127) / 255; };
  d = (mix(c.red, (d >> 16) & 0xFF) << 16) | (mix(c.green, (d >> 8) & 0xFF) << 8) | mix(c.blue, d & 0xFF);
}

// The frame is tested separately from the clip, so a clip that reaches past the frame still cannot
// index outside `fr.rgb`.
inline void put_blend(int32_t x, int32_t y, lv_color_t c, uint32_t opa, const lv_area_t& clip) {
  if (opa == 0 || x < clip.x1 || x > clip.x2 || y < clip.y1 || y > clip.y2) return;
  if (x < 0 || y < 0 || x >= fr.w || y >= fr.h) return;
  blend_pixel(fr.rgb[static_cast<size_t>(y) * fr.w + x], c, opa);
}

// Sets n pixels to v, in blocks of eight that the compiler turns into wide stores.
void fill_pixels(uint32_t* p, size_t n, uint32_t v) {
  for (; n >= 8; n -= 8, p += 8)
    for (int k = 0; k < 8; ++k) p[k] = v;
  for (; n > 0; --n) *p++ = v;
}

// put_blend of one colour and opacity over the pixels x0..x1 of row y.
void blend_span(int32_t y, int32_t x0, int32_t x1, lv_color_t c, uint32_t opa, const lv_area_t& clip) {
  if (opa == 0 || y < clip.y1 || y > clip.y2 || y < 0 || y >= fr.h) return;
  // The ends are cut to the clip and the frame once, so the loops below write without testing each
  // pixel. A span that lies wholly outside ends up with x0 > x1 and is dropped.
  x0 = std::max({x0, clip.x1, int32_t{0}});
  x1 = std::min({x1, clip.x2, fr.w - 1});
  if (x0 > x1) return;
  uint32_t* row = fr.rgb.data() + static_cast<size_t>(y) * fr.w;
  if (opa >= 255) {
    fill_pixels(row + x0, static_cast<size_t>(x1 - x0 + 1),
                (uint32_t{c.red} << 16) | (uint32_t{c.green} << 8) | c.blue);
    return;
  }
  for (int32_t x = x0; x <= x1; ++x) blend_pixel(row[x], c, opa);
}

// Places the lines from the top of `area`, which sets position and alignment but does not cut the
// text; `clip` alone does that. Line height and base line come from `f` even when a glyph is taken
// from a fallback font, so mixed fonts share one base line.
void draw_text_lines(const std::vector<std::string>& lines, const lv_font_t* f, const lv_area_t& area, lv_color_t color,
                     uint32_t opa, int32_t ls, int32_t line_space, lv_text_align_t align, lv_text_decor_t decor,
                     const lv_area_t& clip) {
  // What put_blend would blend for each of the 16 levels of a glyph's pixel.
  uint32_t level_opa[16];
  // Glyph pixels hold 4 bits. Multiplying by 17 stretches 0..15 to 0..255 exactly (15 * 17 = 255),
  // and the result is then scaled by the text's opacity. Computing the 16 values once saves a
  // division for each pixel.
  for (uint32_t a4 = 0; a4 < 16; ++a4) level_opa[a4] = a4 * 17 * opa / 255;
  // Glyph pixels outside the clip and the frame are never visited.
  const lv_area_t vis = intersect(clip, lv_area_t{0, 0, fr.w - 1, fr.h - 1});
  int32_t y = area.y1;
  for (const std::string& line : lines) {
    const int32_t w = width_of(f, line, ls);
    int32_t x = area.x1;
    // A line wider than the area gives a negative shift here, so centred text sticks out on both
    // sides and right-aligned text sticks out on the left.
    if (align == LV_TEXT_ALIGN_CENTER) x += (aw(area) - w) / 2;
    if (align == LV_TEXT_ALIGN_RIGHT) x += aw(area) - w;
    const int32_t base = y + f->line_height - f->base_line;
    const int32_t x0 = x;
    for (const char* p = line.c_str(); *p;) {
      const uint32_t cp = next_code_point(p);
      const lv_font_t* ff = f;
      const lv_font_glyph_t* gl = nullptr;
      // The search goes down the fallback chain and leaves `ff` at the font that owns the glyph,
      // since the bitmap offset below refers to that font's own data. A code point found in none
      // of them is skipped and takes no room.
      for (; ff && !(gl = find_glyph(ff, cp)); ff = ff->fallback) {
      }
      if (!gl) continue;
      const uint8_t* bits = ff->bitmap + gl->bitmap_index;
      // `ofs_y` counts upwards from the base line to the glyph's top row, so a larger value moves
      // the glyph up.
      const int32_t left = x + gl->ofs_x, top = base - gl->ofs_y;
      // The visible columns and rows are worked out in the glyph's own coordinates, so the inner
      // loops need no bounds test. With vis.x1 = 10 and left = 7 the first column drawn is 3.
      const int32_t gx0 = std::max<int32_t>(0, vis.x1 - left), gx1 = std::min<int32_t>(gl->box_w - 1, vis.x2 - left);
      const int32_t gy0 = std::max<int32_t>(0, vis.y1 - top), gy1 = std::min<int32_t>(gl->box_h - 1, vis.y2 - top);
      if (opa && gx0 <= gx1) {
        for (int32_t gy = gy0; gy <= gy1; ++gy) {
          uint32_t* row = fr.rgb.data() + static_cast<size_t>(top + gy) * fr.w;
          for (int32_t gx = gx0; gx <= gx1; ++gx) {
            // Pixels are packed across rows without padding, two to a byte with the high half
            // first. With box_w = 5, the pixel gx = 2, gy = 1 is number 7: byte 3, low half.
            const uint32_t k = static_cast<uint32_t>(gy) * gl->box_w + gx;
            const uint32_t a4 = (k & 1) ? bits[k >> 1] & 0xF : bits[k >> 1] >> 4;
            if (level_opa[a4]) blend_pixel(row[left + gx], color, level_opa[a4]);
          }
        }
      }
      x += gl->adv_w + ls;
    }
    // The line under the base line, kept inside the text area: a label sized to the font's ascent (as list rows
    // are) still shows it.
    if (decor & LV_TEXT_DECOR_UNDERLINE) blend_span(std::min(base + 1, area.y2), x0, x0 + w - 1, color, opa, clip);
    if (decor & LV_TEXT_DECOR_STRIKETHROUGH) blend_span(base - f->line_height / 3, x0, x0 + w - 1, color, opa, clip);
    y += f->line_height + line_space;
  }
}

// ---- shapes -----------------------------------------------------------------------------------------------------

// Coverage 0..255 of the pixel (x, y) by a rounded rectangle.
uint32_t cover(const lv_area_t& a, int32_t r, int32_t x, int32_t y) {
  if (x < a.x1 || x > a.x2 || y < a.y1 || y > a.y2) return 0;
  if (r <= 0) return 255;
  float cx = -1, cy = -1;
  if (x < a.x1 + r) cx = a.x1 + r;
  if (x > a.x2 - r) cx = a.x2 + 1 - r;
  if (y < a.y1 + r) cy = a.y1 + r;
  if (y > a.y2 - r) cy = a.y2 + 1 - r;
  if (cx < 0 || cy < 0) return 255;
  // The distance is measured from the pixel's centre to the centre of the corner's circle, and
  // coverage falls from full to none over one pixel around the radius. For a box starting at 0,0
  // with r = 4, pixel (1,1) lies 3.54 away and gets 0.96, or 246; pixel (0,0) lies 4.95 away and
  // gets 0.
  const float dx = x + 0.5f - cx, dy = y + 0.5f - cy;
  const float d = std::sqrt(dx * dx + dy * dy);
  const float c = std::clamp(r + 0.5f - d, 0.0f, 1.0f);
  return static_cast<uint32_t>(c * 255.0f + 0.5f);
}

// The radius is held to half the shorter side, so an oversized value gives round ends instead of
// corners that overlap: a 100 by 40 box with radius 999 uses 20.
int32_t radius_of(const lv_obj_t* o, lv_part_t part, const lv_area_t& a) {
  int32_t r = style_num(o, part, LvProp::radius);
  return std::clamp<int32_t>(r, 0, std::min(aw(a), ah(a)) / 2);
}

// The columns of row y that a rounded rectangle covers fully (cover() is 255 there): all of them in the rows
// between the corners, those between the corners elsewhere; x0 > x1 when none.
void full_cover_span(const lv_area_t& a, int32_t r, int32_t y, int32_t* x0, int32_t* x1) {
  *x0 = a.x1;
  *x1 = a.x2;
  // For columns 0..19 with r = 4 the top row yields 4..15 and a row between the corners yields
  // 0..19. Corner pixels that happen to be fully covered are left out of the span; `cover`
  // computes them with the same result.
  if (y < a.y1 || y > a.y2) {
    *x0 = a.x2 + 1;
  } else if (r > 0 && (y < a.y1 + r || y > a.y2 - r)) {
    *x0 = a.x1 + r;
    *x1 = a.x2 - r;
  }
}

// full_cover_span within the clipped box d: [m0, m1], or m0 = d.x2 + 1 (and m1 = d.x2) when none of d is covered.
void full_cover_span_in(const lv_area_t& a, int32_t r, int32_t y, const lv_area_t& d, int32_t* m0, int32_t* m1) {
  full_cover_span(a, r, y, m0, m1);
  *m0 = std::max(*m0, d.x1);
  *m1 = std::min(*m1, d.x2);
  // When the corners meet, as in a circle 8 wide with r = 4 (columns 4..3), the span is empty.
  // Moving it just past the right edge makes the caller's left loop take the whole row and its
  // right loop none, so no pixel is blended twice.
  if (*m0 > *m1) {
    *m0 = d.x2 + 1;
    *m1 = d.x2;
  }
}

// Row y of fill_area, whose box clipped is d.
void fill_row(const lv_area_t& a, int32_t r, int32_t y, const lv_area_t& d, lv_color_t c, uint32_t opa,
              const lv_area_t& clip) {
  int32_t m0, m1;
  full_cover_span_in(a, r, y, d, &m0, &m1);
  for (int32_t x = d.x1; x < m0; ++x) put_blend(x, y, c, cover(a, r, x, y) * opa / 255, clip);
  blend_span(y, m0, m1, c, opa, clip);
  for (int32_t x = m1 + 1; x <= d.x2; ++x) put_blend(x, y, c, cover(a, r, x, y) * opa / 255, clip);
}

// Pixel for pixel as blending cover(a, r, x, y) * opa / 255 everywhere: the fully covered middle of each row goes
// as one span, only the corners are computed.
void fill_area(const lv_area_t& a, int32_t r, lv_color_t c, uint32_t opa, const lv_area_t& clip) {
  const lv_area_t d = intersect(a, clip);
  for (int32_t y = d.y1; y <= d.y2; ++y) fill_row(a, r, y, d, c, opa, clip);
}

// Scales the image to `dest` by picking the nearest source pixel. Recolouring is applied before
// opacity. The caller has to pass a descriptor that `image_of` accepts, because any format other
// than ARGB8888 is read here as RGB565.
void draw_image_dsc(const lv_image_dsc_t* img, const lv_area_t& dest, const lv_area_t& clip, uint32_t opa,
                    lv_color_t recolor, uint32_t recolor_opa) {
  const int32_t iw = img->header.w, ih = img->header.h;
  if (iw <= 0 || ih <= 0) return;
  const lv_area_t d = intersect(intersect(dest, clip), lv_area_t{0, 0, fr.w - 1, fr.h - 1});
  if (empty(d)) return;
  // The source column of each destination column, the same for every row.
  static std::vector<int32_t> src_x;
  // Source columns are computed from the uncut `dest`, not from the clipped area, so clipping
  // hides part of the picture without shifting the rest. An image 10 wide drawn 20 wide takes
  // source column 7 * 10 / 20 = 3 for column 7. The product is 64-bit to keep large sizes from
  // overflowing.
  src_x.resize(static_cast<size_t>(aw(d)));
  for (int32_t x = d.x1; x <= d.x2; ++x)
    src_x[x - d.x1] = static_cast<int32_t>(static_cast<int64_t>(x - dest.x1) * iw / aw(dest));
  const bool argb = img->header.cf == LV_COLOR_FORMAT_ARGB8888;
  const auto mix = [](uint32_t a, uint32_t b, uint32_t m) {
    return static_cast<uint8_t>((a * m + b * (255 - m) + 127) / 255);  // as lv_color_mix
  };
  const uint32_t rm = static_cast<uint8_t>(recolor_opa);
  // RGB565 channels expanded to 8 bits.
  static constexpr auto k5 = [] {
    std::array<uint8_t, 32> t{};
    // Expanding this way survives the conversion back in `render`: 16 becomes 16 * 255 / 31 = 131,
    // and 131 >> 3 is 16 again. An opaque RGB565 image drawn without recolouring therefore reaches
    // the output frame with its original values.
    for (uint32_t i = 0; i < 32; ++i) t[i] = static_cast<uint8_t>(i * 255 / 31);
    return t;
  }();
  static constexpr auto k6 = [] {
    std::array<uint8_t, 64> t{};
    for (uint32_t i = 0; i < 64; ++i) t[i] = static_cast<uint8_t>(i * 255 / 63);
    return t;
  }();
  for (int32_t y = d.y1; y <= d.y2; ++y) {
    const int32_t sy = static_cast<int32_t>(static_cast<int64_t>(y - dest.y1) * ih / ah(dest));
    const uint8_t* src = img->data + static_cast<size_t>(sy) * img->header.stride;
    uint32_t* row = fr.rgb.data() + static_cast<size_t>(y) * fr.w;
    if (!argb && !rm && opa >= 255) {
      // Opaque and not recoloured: the pixels replace the frame's.
      for (int32_t x = d.x1; x <= d.x2; ++x) {
        uint16_t v;
        // Copied with memcpy because image data is a plain byte pointer and may not be aligned for
        // a 16-bit read.
        std::memcpy(&v, src + src_x[x - d.x1] * 2, 2);
        row[x] = (uint32_t{k5[v >> 11]} << 16) | (uint32_t{k6[(v >> 5) & 0x3F]} << 8) | k5[v & 0x1F];
      }
      continue;
    }
    for (int32_t x = d.x1; x <= d.x2; ++x) {
      const int32_t sx = src_x[x - d.x1];
      lv_color_t c;
      uint32_t a = 255;
      if (argb) {
        const uint8_t* p = src + sx * 4;
        a = p[3];
        if (a * opa / 255 == 0) continue;  // nothing of a transparent pixel shows
        // The bytes lie in memory as blue, green, red, alpha, the same order in which lv_color_t
        // is filled here and in the RGB565 branch below.
        c = lv_color_t{p[0], p[1], p[2]};
      } else {
        uint16_t v;
        std::memcpy(&v, src + sx * 2, 2);
        c = lv_color_t{k5[v & 0x1F], k6[(v >> 5) & 0x3F], k5[v >> 11]};
      }
      if (rm)
        c = lv_color_t{mix(recolor.blue, c.blue, rm), mix(recolor.green, c.green, rm), mix(recolor.red, c.red, rm)};
      const uint32_t o = a * opa / 255;
      if (o) blend_pixel(row[x], c, o);
    }
  }
}

// Paints one part's box from the back to the front: shadow, background, background image. The
// border is left to `draw_border`, so that `draw_obj` can put it after the children.
void draw_box(const lv_obj_t* o, lv_part_t part, const lv_area_t& a, const lv_area_t& clip, uint32_t opa) {
  const int32_t r = radius_of(o, part, a);
  // Shadow.
  const int32_t sw = style_num(o, part, LvProp::shadow_width), spread = style_num(o, part, LvProp::shadow_spread);
  if (sw > 0 || spread > 0) {
    const lv_color_t sc = style_color(o, part, LvProp::shadow_color);
    const uint32_t so = style_num(o, part, LvProp::shadow_opa) * opa / 255;
    const int32_t ox = style_num(o, part, LvProp::shadow_offset_x), oy = style_num(o, part, LvProp::shadow_offset_y);
    const int32_t blur = sw / 2;
    // The soft edge comes from stacking blur + 1 rectangles, each one pixel smaller than the last
    // and each with an equal share of the opacity. A shadow width of 8 gives 5 layers; with so =
    // 100 each has 20, so the outermost ring receives one layer and the area under the box all
    // five.
    for (int32_t k = blur; k >= 0; --k) {
      const int32_t e = spread + k;
      const lv_area_t sa{a.x1 - e + ox, a.y1 - e + oy, a.x2 + e + ox, a.y2 + e + oy};
      fill_area(sa, r + e, sc, so / static_cast<uint32_t>(blur + 1), clip);
    }
  }
  // Background: colour, vertical or horizontal gradient between the stops.
  const uint32_t bo = style_num(o, part, LvProp::bg_opa) * opa / 255;
  if (bo) {
    const lv_color_t c1 = style_color(o, part, LvProp::bg_color);
    const lv_grad_dir_t dir = static_cast<lv_grad_dir_t>(style_num(o, part, LvProp::bg_grad_dir));
    if (dir == LV_GRAD_DIR_NONE) {
      fill_area(a, r, c1, bo, clip);
    } else {
      const lv_color_t c2 = style_color(o, part, LvProp::bg_grad_color);
      const int32_t ms = style_num(o, part, LvProp::bg_main_stop), gs = style_num(o, part, LvProp::bg_grad_stop);
      const bool ver = dir == LV_GRAD_DIR_VER;
      const int32_t len = ver ? ah(a) : aw(a);
      const auto colour_at = [&](int32_t pos) {
        // The position is scaled to 0..255 so it can be compared with the stops: pos 50 of len 101
        // gives 127. The mix is reached only with ms < f < gs, so gs - ms cannot be zero, and a
        // length of one pixel avoids the division by len - 1.
        const int32_t f = len > 1 ? pos * 255 / (len - 1) : 0;
        return f <= ms ? c1 : f >= gs ? c2 : lv_color_mix(c2, c1, static_cast<uint8_t>((f - ms) * 255 / (gs - ms)));
      };
      const lv_area_t d = intersect(a, clip);
      if (ver) {
        // One colour a row.
        for (int32_t y = d.y1; y <= d.y2; ++y) fill_row(a, r, y, d, colour_at(y - a.y1), bo, clip);
      } else if (!empty(d)) {
        // One colour a column: the fully covered middle of a row blends them without the corners' coverage.
        static std::vector<lv_color_t> cols;
        cols.resize(static_cast<size_t>(aw(d)));
        for (int32_t x = d.x1; x <= d.x2; ++x) cols[x - d.x1] = colour_at(x - a.x1);
        for (int32_t y = d.y1; y <= d.y2; ++y) {
          int32_t m0, m1;
          full_cover_span_in(a, r, y, d, &m0, &m1);
          for (int32_t x = d.x1; x < m0; ++x) put_blend(x, y, cols[x - d.x1], cover(a, r, x, y) * bo / 255, clip);
          // This path writes to the row directly instead of going through `put_blend`, and `d` is
          // cut by the clip alone, so the frame's limits have to be applied here.
          if (y >= 0 && y < fr.h) {
            uint32_t* row = fr.rgb.data() + static_cast<size_t>(y) * fr.w;
            for (int32_t x = std::max(m0, int32_t{0}); x <= std::min(m1, fr.w - 1); ++x)
              blend_pixel(row[x], cols[x - d.x1], bo);
          }
          for (int32_t x = m1 + 1; x <= d.x2; ++x) put_blend(x, y, cols[x - d.x1], cover(a, r, x, y) * bo / 255, clip);
        }
      }
    }
  }
  // Background image, centred or tiled, clipped to the box.
  if (const lv_image_dsc_t* img = image_of(style_ptr(o, part, LvProp::bg_image_src))) {
    const uint32_t io = style_num(o, part, LvProp::bg_image_opa) * opa / 255;
    const lv_color_t rc = style_color(o, part, LvProp::bg_image_recolor);
    const uint32_t ro = style_num(o, part, LvProp::bg_image_recolor_opa);
    const lv_area_t ic = intersect(a, clip);
    const int32_t iw = img->header.w, ih = img->header.h;
    // Tiles start at the box's top left corner. Those at the right and bottom edges run past the
    // box and are cut by `ic`, which is the plain rectangle and does not follow rounded corners.
    if (style_num(o, part, LvProp::bg_image_tiled)) {
      for (int32_t y = a.y1; y <= a.y2; y += ih)
        for (int32_t x = a.x1; x <= a.x2; x += iw)
          draw_image_dsc(img, lv_area_t{x, y, x + iw - 1, y + ih - 1}, ic, io, rc, ro);
    } else {
      const int32_t x = a.x1 + (aw(a) - iw) / 2, y = a.y1 + (ah(a) - ih) / 2;
      draw_image_dsc(img, lv_area_t{x, y, x + iw - 1, y + ih - 1}, ic, io, rc, ro);
    }
  }
}

// The border is the outer rounded shape minus an inner one, with the difference of their coverages
// as its opacity, which keeps both curves smooth. Most pixels are settled by whole spans, and
// `cover` is needed mainly at the corners.
void draw_border(const lv_obj_t* o, lv_part_t part, const lv_area_t& a, const lv_area_t& clip, uint32_t opa) {
  const int32_t bw = style_num(o, part, LvProp::border_width);
  const uint32_t bo = style_num(o, part, LvProp::border_opa) * opa / 255;
  if (bw <= 0 || bo == 0) return;
  const int32_t side = style_num(o, part, LvProp::border_side);
  const int32_t r = radius_of(o, part, a);
  const lv_area_t in = shrink(a, side & LV_BORDER_SIDE_LEFT ? bw : 0, side & LV_BORDER_SIDE_TOP ? bw : 0,
                              side & LV_BORDER_SIDE_RIGHT ? bw : 0, side & LV_BORDER_SIDE_BOTTOM ? bw : 0);
  // A side that is not drawn lets the inner shape reach past the box there.
  const lv_area_t in_ext{
      side & LV_BORDER_SIDE_LEFT ? in.x1 : in.x1 - r - 1, side & LV_BORDER_SIDE_TOP ? in.y1 : in.y1 - r - 1,
      side & LV_BORDER_SIDE_RIGHT ? in.x2 : in.x2 + r + 1, side & LV_BORDER_SIDE_BOTTOM ? in.y2 : in.y2 + r + 1};
  // Taking the border width off the radius keeps both curves on the same centre: r = 8 with a
  // border of 2 gives an inner radius of 6.
  const int32_t ir = std::max<int32_t>(0, r - bw);
  const lv_color_t c = style_color(o, part, LvProp::border_color);
  const lv_area_t d = intersect(a, clip);
  for (int32_t y = d.y1; y <= d.y2; ++y) {
    // Where the inner shape covers fully, nothing of the border shows: those pixels are skipped.
    int32_t s0 = d.x2 + 1, s1 = d.x2;
    if (!empty(in)) full_cover_span(in_ext, ir, y, &s0, &s1);
    // Where the outer shape covers fully and the inner one not at all (outside its columns i0..i1), the border
    // colour goes as one span.
    int32_t o0, o1;
    full_cover_span(a, r, y, &o0, &o1);
    // The pair 1, 0 means that no inner columns exist in this row. It makes the test `x < i0 || x
    // > i1` true for any x, so rows above and below the inner shape are drawn as full spans.
    int32_t i0 = 1, i1 = 0;
    if (!empty(in) && y >= in_ext.y1 && y <= in_ext.y2) i0 = in_ext.x1, i1 = in_ext.x2;
    for (int32_t x = d.x1; x <= d.x2; ++x) {
      if (x >= s0 && x <= s1) {
        // x is set to the last column dealt with, and the loop's own ++x then moves past it. The
        // same holds for `x = e` below.
        x = s1;
        continue;
      }
      if (x >= o0 && x <= o1 && (x < i0 || x > i1)) {
        int32_t e = std::min(o1, d.x2);
        // The span has to stop before the inner shape's first column, or it would paint the
        // border's colour over the inside of the box.
        if (i0 <= i1 && x < i0) e = std::min(e, i0 - 1);
        blend_span(y, x, e, c, bo, clip);
        x = e;
        continue;
      }
      const uint32_t outer = cover(a, r, x, y);
      const uint32_t inner = empty(in) ? 0 : cover(in_ext, ir, x, y);
      if (outer > inner) put_blend(x, y, c, (outer - inner) * bo / 255, clip);
    }
  }
}

void stamp(int32_t x, int32_t y, int32_t w, bool round, lv_color_t c, uint32_t opa, const lv_area_t& clip) {
  // The offsets give exactly w pixels for even and odd widths: w = 4 runs from -1 to 2, w = 5 from
  // -2 to 2. In the round form with w = 5 the limit is 25 / 4 = 6, so the corner (2,2) with 8 is
  // dropped and (2,1) with 5 stays.
  const int32_t lo = -(w - 1) / 2, hi = w / 2;
  for (int32_t dy = lo; dy <= hi; ++dy)
    for (int32_t dx = lo; dx <= hi; ++dx) {
      if (round && w > 2 && dx * dx + dy * dy > (w * w) / 4) continue;
      put_blend(x + dx, y + dy, c, opa, clip);
    }
}

// Walks each segment with Bresenham's integer method and paints a short bar across the line at
// each step. Points are relative to the object's corner, and the drawing is cut to the object's
// own box as well as the clip.
void draw_line_obj(const lv_obj_t* o, const lv_area_t& clip, uint32_t opa) {
  if (!o->points || o->point_count < 2) return;
  const int32_t w = style_num(o, LV_PART_MAIN, LvProp::line_width);
  if (w <= 0) return;
  const lv_color_t c = style_color(o, LV_PART_MAIN, LvProp::line_color);
  const uint32_t lo = style_num(o, LV_PART_MAIN, LvProp::line_opa) * opa / 255;
  const int32_t dash = style_num(o, LV_PART_MAIN, LvProp::line_dash_width);
  const int32_t gap = style_num(o, LV_PART_MAIN, LvProp::line_dash_gap);
  const bool rounded = style_num(o, LV_PART_MAIN, LvProp::line_rounded) != 0;
  const lv_area_t cl = intersect(clip, o->coords);
  const int32_t off = (w - 1) / 2;  // the pen is offset so that the points' stroke stays inside the object
  for (uint32_t i = 0; i + 1 < o->point_count; ++i) {
    int32_t x0 = o->coords.x1 + o->points[i].x + off, y0 = o->coords.y1 + o->points[i].y + off;
    const int32_t x1 = o->coords.x1 + o->points[i + 1].x + off, y1 = o->coords.y1 + o->points[i + 1].y + off;
    const int32_t dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int32_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    // `step` starts again for each segment, so the dash pattern restarts at each point of the
    // line.
    int32_t err = dx + dy, step = 0;
    const bool horizontal = dx >= -dy;
    for (;;) {
      // Without both a dash and a gap the line is solid. With dash 4 and gap 2, steps 0 to 3 are
      // drawn and steps 4 and 5 are not.
      const bool on = dash <= 0 || gap <= 0 || (step % (dash + gap)) < dash;
      // A span across the line's main direction, so that dashes keep their length whatever the width.
      if (on)
        for (int32_t k = -(w - 1) / 2; k <= w / 2; ++k)
          put_blend(horizontal ? x0 : x0 + k, horizontal ? y0 + k : y0, c, lo, cl);
      // Round stamps go on the first and last step of each segment, so they round the joints
      // between segments as well as the two ends.
      if (rounded && w > 2 && (step == 0 || (x0 == x1 && y0 == y1))) stamp(x0, y0, w, true, c, lo, cl);
      if (x0 == x1 && y0 == y1) break;
      // `dy` is held negative, so `err` balances both directions. Both tests use the value of `e2`
      // taken before either change, which lets one step move diagonally; reading `err` again in
      // the second test would change the path.
      const int32_t e2 = 2 * err;
      if (e2 >= dy) {
        err += dy;
        x0 += sx;
      }
      if (e2 <= dx) {
        err += dx;
        y0 += sy;
      }
      ++step;
    }
  }
}

// `any` is false when there is nothing to paint. `area` still marks the value's position then, and
// `draw_bar` relies on that to place a slider's knob.
struct Indicator {
  lv_area_t area;
  bool any;
  bool vertical;
};

// Turns the value range into a pixel area inside the padding. With 100 columns from 0, a minimum
// of 0, a maximum of 200 and a value of 50, the area is columns 0..24. A box higher than it is
// wide is vertical and fills from the bottom: in rows 0..99 the same value gives rows 75..99.
Indicator bar_indicator(const lv_obj_t* o) {
  const lv_area_t in = shrink(o->coords, pad(o, LV_PART_MAIN, LvProp::pad_left), pad(o, LV_PART_MAIN, LvProp::pad_top),
                              pad(o, LV_PART_MAIN, LvProp::pad_right), pad(o, LV_PART_MAIN, LvProp::pad_bottom));
  const bool vertical = ah(o->coords) > aw(o->coords);
  // At least 1, so that equal limits do not divide by zero below.
  const int32_t range = std::max<int32_t>(1, o->bar_max - o->bar_min);
  int32_t lo = o->bar_min, hi = o->bar_value;
  if (o->bar_mode == LV_BAR_MODE_RANGE) lo = o->bar_start;
  if (o->bar_mode == LV_BAR_MODE_SYMMETRICAL) {
    // The symmetrical mode grows from zero, or from the limit nearest to zero when the range does
    // not contain it: for 10..50 the bar starts at 10.
    const int32_t zero = std::clamp<int32_t>(0, o->bar_min, o->bar_max);
    lo = std::min(zero, o->bar_value);
    hi = std::max(zero, o->bar_value);
  }
  if (lo > hi) std::swap(lo, hi);
  Indicator r{in, hi > lo, vertical};
  if (vertical) {
    const int32_t len = ah(in);
    r.area.y2 = in.y2 - static_cast<int32_t>(static_cast<int64_t>(lo - o->bar_min) * len / range);
    r.area.y1 = in.y2 - static_cast<int32_t>(static_cast<int64_t>(hi - o->bar_min) * len / range) + 1;
  } else {
    const int32_t len = aw(in);
    r.area.x1 = in.x1 + static_cast<int32_t>(static_cast<int64_t>(lo - o->bar_min) * len / range);
    r.area.x2 = in.x1 + static_cast<int32_t>(static_cast<int64_t>(hi - o->bar_min) * len / range) - 1;
  }
  r.any = r.any && !empty(r.area);
  return r;
}

// Adds an entry for the inspector. Entries follow drawing order, with a parent before its
// children, and `draw_scale` depends on its object's entry still being the last one.
void record(const lv_obj_t* o, const char* type, const lv_area_t& a, int depth, const std::string& text, lv_part_t part,
            bool checked = false) {
  lvqv::RenderedObject r;
  r.obj = o;
  r.type = type;
  r.rect = a;
  r.depth = depth;
  r.text = text;
  r.bg_color = style_color(o, part, LvProp::bg_color);
  r.bg_opa = static_cast<lv_opa_t>(style_num(o, part, LvProp::bg_opa));
  r.text_color = style_color(o, part, LvProp::text_color);
  r.border_color = style_color(o, part, LvProp::border_color);
  r.border_width = style_num(o, part, LvProp::border_width);
  r.font = font_of(o, part);
  r.checked = checked;
  fr.objects.push_back(r);
}

// These strings are what `rendered_of` compares with, so changing one changes what callers of the
// inspector must ask for. The return after the switch covers a value outside the listed cases.
const char* type_name(LvType t) {
  switch (t) {
    case LvType::Screen:
      return "screen";
    case LvType::Obj:
      return "obj";
    case LvType::Label:
      return "label";
    case LvType::Button:
      return "button";
    case LvType::Bar:
      return "bar";
    case LvType::Slider:
      return "slider";
    case LvType::Line:
      return "line";
    case LvType::Image:
      return "image";
    case LvType::Canvas:
      return "canvas";
    case LvType::Msgbox:
      return "msgbox";
    case LvType::MsgboxContent:
      return "msgbox_content";
    case LvType::MsgboxFooter:
      return "msgbox_footer";
    case LvType::ButtonMatrix:
      return "buttonmatrix";
    case LvType::Keyboard:
      return "keyboard";
    case LvType::Scale:
      return "scale";
  }
  return "obj";
}

// ---- objects: each type's own drawing on top of its box (`inner` is the clip inside the object) ---------------

// The rows a font's glyphs reach above and below a line of it: its top and bottom, or further where a glyph of
// the font rises above the line or hangs below it.
std::pair<int32_t, int32_t> glyph_reach(const lv_font_t* f) {
  int32_t up = f->line_height - f->base_line, down = f->base_line;
  for (; f; f = f->fallback)
    for (uint32_t i = 0; i < f->glyph_count; ++i) {
      up = std::max<int32_t>(up, f->glyphs[i].ofs_y);
      down = std::max<int32_t>(down, int32_t{f->glyphs[i].box_h} - f->glyphs[i].ofs_y);
    }
  return {up, down};
}

// A label's text is clipped to its box across; down the box, the lines that start inside it are drawn whole: a
// glyph is not cut where the box is shorter than the line or a descender reaches below it (a list row's 20-pixel
// label holds a 20-pixel font whose descenders reach further). Lines that start below the box stay hidden.
void draw_label(const lv_obj_t* o, const std::vector<std::string>& lines, const lv_area_t& clip, const lv_area_t& inner,
                uint32_t opa) {
  const lv_area_t ca = content_area(o);
  const lv_font_t* f = font_of(o, LV_PART_MAIN);
  lv_area_t text_clip = inner;
  if (f && !lines.empty()) {
    const auto [up, down] = glyph_reach(f);
    const int32_t pitch = f->line_height + style_num(o, LV_PART_MAIN, LvProp::text_line_space);
    // Counts the lines whose top lies within the object's box. The first one counts regardless,
    // and with a pitch of zero or less it is the only one.
    int32_t n = 1;
    while (n < static_cast<int32_t>(lines.size()) && pitch > 0 && ca.y1 + n * pitch <= o->coords.y2) n++;
    const int32_t first_base = ca.y1 + f->line_height - f->base_line;
    const int32_t last_base = first_base + (n - 1) * pitch;
    // The text's clip opens upwards and downwards as far as the glyphs reach, but not past `clip`,
    // so a parent that cuts its children still cuts the text. Left and right stay at the label's
    // own box.
    text_clip.y1 = std::max(clip.y1, std::min(inner.y1, first_base - up));
    text_clip.y2 = std::min(clip.y2, std::max(inner.y2, last_base + down - 1));
  }
  draw_text_lines(lines, f, ca, style_color(o, LV_PART_MAIN, LvProp::text_color),
                  style_num(o, LV_PART_MAIN, LvProp::text_opa) * opa / 255,
                  style_num(o, LV_PART_MAIN, LvProp::text_letter_space),
                  style_num(o, LV_PART_MAIN, LvProp::text_line_space),
                  static_cast<lv_text_align_t>(style_num(o, LV_PART_MAIN, LvProp::text_align)),
                  static_cast<lv_text_decor_t>(style_num(o, LV_PART_MAIN, LvProp::text_decor)), text_clip);
}

// A bar's or slider's indicator, and a slider's knob centred on the indicator's end.
void draw_bar(const lv_obj_t* o, const lv_area_t& clip, const lv_area_t& inner, uint32_t opa) {
  const lv_area_t& a = o->coords;
  const Indicator ind = bar_indicator(o);
  if (ind.any) {
    // Without `clip_corner` the indicator may paint outside the bar's box, for instance with a
    // shadow of its own; with it, the box's rectangle cuts it.
    const lv_area_t ic = style_num(o, LV_PART_MAIN, LvProp::clip_corner) ? inner : clip;
    draw_box(o, LV_PART_INDICATOR, ind.area, ic, opa);
    draw_border(o, LV_PART_INDICATOR, ind.area, ic, opa);
  }
  if (o->type != LvType::Slider) return;
  const int32_t kp = pad(o, LV_PART_KNOB, LvProp::pad_left);
  // With no indicator to show, the start of the area stands for the value's position. In a
  // vertical slider that is the bottom edge, because the bar grows upwards.
  const int32_t cx = ind.vertical ? (a.x1 + a.x2) / 2 : (ind.any ? ind.area.x2 : ind.area.x1);
  const int32_t cy = ind.vertical ? (ind.any ? ind.area.y1 : ind.area.y2) : (a.y1 + a.y2) / 2;
  // The knob is a square as thick as the slider, widened on all four sides by the knob's left
  // padding: a slider 10 high with a padding of 5 gives half = 10 and a knob 21 pixels wide.
  const int32_t half = (ind.vertical ? aw(a) : ah(a)) / 2 + kp;
  const lv_area_t k{cx - half, cy - half, cx + half, cy + half};
  draw_box(o, LV_PART_KNOB, k, clip, opa);
  draw_border(o, LV_PART_KNOB, k, clip, opa);
}

// An image object's source, scaled and placed by its inner alignment.
void draw_image_obj(const lv_obj_t* o, const lv_area_t& inner, uint32_t opa) {
  const lv_image_dsc_t* img = image_of(o->image_src);
  if (!img) return;
  const lv_area_t& a = o->coords;
  // A scale of 256 means original size, so 128 turns 100 pixels into 50. The contain and stretch
  // alignments below replace this size: contain uses the smaller of the two ratios to keep the
  // proportions, stretch takes the box's size.
  int32_t w = static_cast<int32_t>(img->header.w * o->image_scale / 256);
  int32_t h = static_cast<int32_t>(img->header.h * o->image_scale / 256);
  if (o->image_align == LV_IMAGE_ALIGN_CONTAIN || o->image_align == LV_IMAGE_ALIGN_STRETCH) {
    const double s = std::min(static_cast<double>(aw(a)) / img->header.w, static_cast<double>(ah(a)) / img->header.h);
    w = o->image_align == LV_IMAGE_ALIGN_STRETCH ? aw(a) : static_cast<int32_t>(img->header.w * s);
    h = o->image_align == LV_IMAGE_ALIGN_STRETCH ? ah(a) : static_cast<int32_t>(img->header.h * s);
  }
  int32_t x = a.x1 + (aw(a) - w) / 2, y = a.y1 + (ah(a) - h) / 2;
  if (o->image_align == LV_IMAGE_ALIGN_TOP_LEFT) x = a.x1, y = a.y1;
  draw_image_dsc(
      img, lv_area_t{x, y, x + w - 1, y + h - 1}, inner, style_num(o, LV_PART_MAIN, LvProp::image_opa) * opa / 255,
      style_color(o, LV_PART_MAIN, LvProp::image_recolor), style_num(o, LV_PART_MAIN, LvProp::image_recolor_opa));
}

// A canvas's buffer, drawn as an image of its own size at the object's corner.
void draw_canvas(const lv_obj_t* o, const lv_area_t& inner, uint32_t opa) {
  if (!o->canvas_buf) return;
  const lv_area_t& a = o->coords;
  lv_image_dsc_t d{};
  d.header.magic = LV_IMAGE_HEADER_MAGIC;
  d.header.cf = o->canvas_cf;
  d.header.w = static_cast<uint32_t>(o->canvas_w);
  d.header.h = static_cast<uint32_t>(o->canvas_h);
  // The buffer is taken as rows without padding, 2 bytes a pixel for RGB565 and 4 otherwise.
  // `image_of` then refuses formats that cannot be drawn, just as it does for a real image.
  d.header.stride = static_cast<uint32_t>(o->canvas_w * (o->canvas_cf == LV_COLOR_FORMAT_RGB565 ? 2 : 4));
  d.data = static_cast<const uint8_t*>(o->canvas_buf);
  if (image_of(&d)) {
    draw_image_dsc(&d, lv_area_t{a.x1, a.y1, a.x1 + o->canvas_w - 1, a.y1 + o->canvas_h - 1}, inner, opa,
                   lv_color_black(), 0);
  }
}

// A button matrix's or keyboard's keys, each recorded for the inspector as a "key".
void draw_keys(const lv_obj_t* o, const lv_area_t& inner, int depth, uint32_t opa) {
  for (const Key& k : matrix_keys(o)) {
    const bool checked = (o->btnm_ctrl[k.id] & LV_BUTTONMATRIX_CTRL_CHECKED) != 0;
    const lv_state_t st = checked ? LV_STATE_CHECKED : LV_STATE_DEFAULT;
    const auto val = [&](LvProp p) { return style_value_in(o, LV_PART_ITEMS, st, p); };
    const int32_t r = std::clamp<int32_t>(val(LvProp::radius).num, 0, std::min(aw(k.rect), ah(k.rect)) / 2);
    fill_area(k.rect, r, val(LvProp::bg_color).color, val(LvProp::bg_opa).num * opa / 255, inner);
    const auto* f = static_cast<const lv_font_t*>(val(LvProp::text_font).ptr);
    // The font may be unset for the keys, and the object's main font then takes over. It is
    // settled before the line height is used to centre the text vertically.
    if (!f) f = font_of(o, LV_PART_MAIN);
    const int32_t ty = k.rect.y1 + (ah(k.rect) - f->line_height) / 2;
    draw_text_lines({k.text}, f, lv_area_t{k.rect.x1, ty, k.rect.x2, ty + f->line_height - 1},
                    val(LvProp::text_color).color, opa, 0, 0, LV_TEXT_ALIGN_CENTER, 0, inner);
    lvqv::RenderedObject rec;
    rec.obj = o;
    rec.type = "key";
    rec.rect = k.rect;
    rec.depth = depth + 1;
    rec.text = k.text;
    rec.bg_color = val(LvProp::bg_color).color;
    rec.bg_opa = static_cast<lv_opa_t>(val(LvProp::bg_opa).num);
    rec.text_color = val(LvProp::text_color).color;
    rec.font = f;
    rec.checked = checked;
    fr.objects.push_back(rec);
  }
}

// A horizontal scale: its base line, the ticks (major ones from the indicator part) and the major ticks' labels,
// which also become the text of the scale's record.
void draw_scale(const lv_obj_t* o, const lv_area_t& clip, uint32_t opa) {
  const lv_area_t& a = o->coords;
  const bool top = o->scale_mode == LV_SCALE_MODE_HORIZONTAL_TOP;
  const uint32_t n = o->scale_ticks;
  const lv_color_t lc = style_color(o, LV_PART_MAIN, LvProp::line_color);
  const int32_t base = top ? a.y2 : a.y1;
  for (int32_t x = a.x1; x <= a.x2; ++x) put_blend(x, base, lc, opa, clip);
  std::string labels;
  const lv_font_t* f = font_of(o, LV_PART_MAIN);
  // The test n > 1 protects the divisions by n - 1 below; a scale with fewer ticks gets its base
  // line alone.
  for (uint32_t i = 0; i < n && n > 1; ++i) {
    const bool major = o->scale_major_every && i % o->scale_major_every == 0;
    const lv_part_t part = major ? LV_PART_INDICATOR : LV_PART_ITEMS;
    const int32_t len = style_num(o, part, LvProp::length);
    // Ticks are spread so that the first and last fall on the outer columns: 11 ticks over 101
    // pixels land on 0, 10 and so on up to 100. Label values follow the same proportion, so tick 5
    // of a scale from 0 to 50 reads 25.
    const int32_t x = a.x1 + static_cast<int32_t>(static_cast<int64_t>(i) * (aw(a) - 1) / (n - 1));
    const lv_color_t tc = style_color(o, part, LvProp::line_color);
    for (int32_t k = 0; k < len; ++k) put_blend(x, top ? base - k : base + k, tc, opa, clip);
    if (major && o->scale_labels) {
      const int32_t v = o->scale_min + static_cast<int32_t>(static_cast<int64_t>(o->scale_max - o->scale_min) *
                                                            static_cast<int64_t>(i) / (n - 1));
      const std::string t = std::to_string(v);
      labels += (labels.empty() ? "" : ",") + t;
      const int32_t tw = width_of(f, t, 0);
      const int32_t ty = top ? base - len - 2 - f->line_height : base + len + 2;
      draw_text_lines({t}, f, lv_area_t{x - tw / 2, ty, x - tw / 2 + tw, ty + f->line_height},
                      style_color(o, LV_PART_MAIN, LvProp::text_color), opa, 0, 0, LV_TEXT_ALIGN_LEFT, 0, clip);
    }
  }
  // The last entry is this scale's own, because `draw_obj` records the object just before and its
  // children are drawn later. Recording anything in between would put the labels on the wrong
  // entry.
  fr.objects.back().text = labels;
}

// An object and its children: record, box, border (before or after the children), the type's own drawing.
void draw_obj(const lv_obj_t* o, const lv_area_t& clip, int depth, uint32_t parent_opa) {
  if (o->flags & LV_OBJ_FLAG_HIDDEN) return;
  const lv_area_t& a = o->coords;
  // Opacity multiplies down the tree: an object at 128 inside a parent at 128 is drawn with 128 *
  // 128 / 255 = 64.
  const uint32_t opa = style_num(o, LV_PART_MAIN, LvProp::opa) * parent_opa / 255;
  std::vector<std::string> lines;
  std::string shown;
  if (o->type == LvType::Label) {
    const lv_area_t ca = content_area(o);
    // The lines are computed once and used for both the drawing and the record, so the inspector
    // reports the text as wrapped or cut with dots, not the label's full text.
    lines = label_lines(o, aw(ca), ah(ca));
    for (const auto& l : lines) shown += (shown.empty() ? "" : "\n") + l;
  }
  record(o, type_name(o->type), a, depth, shown, LV_PART_MAIN);

  draw_box(o, LV_PART_MAIN, a, clip, opa);
  const bool post = style_num(o, LV_PART_MAIN, LvProp::border_post) != 0;
  if (!post) draw_border(o, LV_PART_MAIN, a, clip, opa);

  const lv_area_t inner = intersect(clip, a);
  switch (o->type) {
    case LvType::Label:
      draw_label(o, lines, clip, inner, opa);
      break;
    case LvType::Bar:
    case LvType::Slider:
      draw_bar(o, clip, inner, opa);
      break;
    case LvType::Line:
      draw_line_obj(o, clip, opa);
      break;
    case LvType::Image:
      draw_image_obj(o, inner, opa);
      break;
    case LvType::Canvas:
      draw_canvas(o, inner, opa);
      break;
    case LvType::ButtonMatrix:
    case LvType::Keyboard:
      draw_keys(o, inner, depth, opa);
      break;
    case LvType::Scale:
      draw_scale(o, clip, opa);
      break;
    default:
      break;
  }

  // Children are normally cut to this object's box. With the overflow flag they inherit the clip
  // this object received, so they may leave its box but not that of an ancestor that cuts.
  const lv_area_t child_clip = (o->flags & LV_OBJ_FLAG_OVERFLOW_VISIBLE) ? clip : inner;
  for (const lv_obj_t* c : o->children) draw_obj(c, child_clip, depth + 1, opa);
  if (post) draw_border(o, LV_PART_MAIN, a, clip, opa);
}

// ---- layout -----------------------------------------------------------------------------------------------------

int32_t content_w(const lv_obj_t* o);
int32_t content_h(const lv_obj_t* o, int32_t width);

int32_t pads_h(const lv_obj_t* o) {
  return pad(o, LV_PART_MAIN, LvProp::pad_left) + pad(o, LV_PART_MAIN, LvProp::pad_right) +
         2 * style_num(o, LV_PART_MAIN, LvProp::border_width);
}
int32_t pads_v(const lv_obj_t* o) {
  return pad(o, LV_PART_MAIN, LvProp::pad_top) + pad(o, LV_PART_MAIN, LvProp::pad_bottom) +
         2 * style_num(o, LV_PART_MAIN, LvProp::border_width);
}

// A content size is worked out from the children, which may ask for their own content size in
// turn, so this and `content_w` call each other down the tree. Nothing is stored; the sizes are
// computed afresh on each call.
int32_t width_of_obj(const lv_obj_t* o) {
  const int32_t w = style_num(o, LV_PART_MAIN, LvProp::width);
  return w == LV_SIZE_CONTENT ? content_w(o) : w;
}
// Needs the object's final width, because a label's height depends on where its text wraps at that
// width.
int32_t height_of_obj(const lv_obj_t* o, int32_t w) {
  const int32_t h = style_num(o, LV_PART_MAIN, LvProp::height);
  return h == LV_SIZE_CONTENT ? content_h(o, w) : h;
}

int32_t content_w(const lv_obj_t* o) {
  switch (o->type) {
    case LvType::Label: {
      const lv_font_t* f = font_of(o, LV_PART_MAIN);
      int32_t w = 0;
      size_t s = 0;
      const std::string& t = o->text;
      // `<=` lets an empty text, or one ending in a line break, contribute its last empty line.
      // The loop ends because s becomes t.size() + 1 after that line. `label_lines` splits the
      // text in the same way.
      while (s <= t.size()) {
        size_t e = t.find('\n', s);
        if (e == std::string::npos) e = t.size();
        w = std::max(w, width_of(f, t.substr(s, e - s), style_num(o, LV_PART_MAIN, LvProp::text_letter_space)));
        s = e + 1;
      }
      return w + pads_h(o);
    }
    case LvType::Image: {
      const lv_image_dsc_t* img = image_of(o->image_src);
      return img ? static_cast<int32_t>(img->header.w * o->image_scale / 256) : 0;
    }
    case LvType::Canvas:
      return o->canvas_w;
    case LvType::Line: {
      int32_t w = 0;
      for (uint32_t i = 0; i < o->point_count; ++i) w = std::max(w, o->points[i].x);
      return w + style_num(o, LV_PART_MAIN, LvProp::line_width);
    }
    default: {
      int32_t w = 0;
      for (const lv_obj_t* c : o->children) {
        const int32_t cw = width_of_obj(c);
        // Relies on the default and top left alignments being the lowest values of the enum. For
        // these the x offset moves the child away from the start and so needs room; for other
        // alignments the offset is left out of the size.
        const bool left = style_num(c, LV_PART_MAIN, LvProp::align) <= LV_ALIGN_TOP_LEFT;
        w = std::max(w, cw + (left ? style_num(c, LV_PART_MAIN, LvProp::x) : 0));
      }
      return w + pads_h(o);
    }
  }
}

int32_t content_h(const lv_obj_t* o, int32_t width) {
  switch (o->type) {
    case LvType::Label: {
      const lv_font_t* f = font_of(o, LV_PART_MAIN);
      // The height of -1 switches off cutting with dots, since the height is what is being worked
      // out here. Three lines of a 16-pixel font with a line space of 2 and paddings of 8 in total
      // give 48 + 4 + 8 = 60.
      const auto lines = label_lines(o, width - pads_h(o), -1);
      const int32_t n = static_cast<int32_t>(std::max<size_t>(1, lines.size()));
      return n * f->line_height + (n - 1) * style_num(o, LV_PART_MAIN, LvProp::text_line_space) + pads_v(o);
    }
    case LvType::Image: {
      const lv_image_dsc_t* img = image_of(o->image_src);
      return img ? static_cast<int32_t>(img->header.h * o->image_scale / 256) : 0;
    }
    case LvType::Canvas:
      return o->canvas_h;
    case LvType::Line: {
      int32_t h = 0;
      for (uint32_t i = 0; i < o->point_count; ++i) h = std::max(h, o->points[i].y);
      return h + style_num(o, LV_PART_MAIN, LvProp::line_width);
    }
    default: {
      int32_t h = 0;
      for (const lv_obj_t* c : o->children) {
        const bool top = style_num(c, LV_PART_MAIN, LvProp::align) <= LV_ALIGN_TOP_LEFT;
        h = std::max(h, height_of_obj(c, width_of_obj(c)) + (top ? style_num(c, LV_PART_MAIN, LvProp::y) : 0));
      }
      return h + pads_v(o);
    }
  }
}

// Finds the aligned corner within the parent's content area `pc`, then adds x and y. The offsets
// point right and down whatever the alignment, so a gap from a right or bottom edge takes a
// negative value. The + 1 in the right and bottom cases comes from inclusive corners: in 0..99 a
// width of 30 starts at 70.
void place(lv_obj_t* o, const lv_area_t& pc, int32_t w, int32_t h) {
  const int32_t x = style_num(o, LV_PART_MAIN, LvProp::x), y = style_num(o, LV_PART_MAIN, LvProp::y);
  int32_t ax = pc.x1, ay = pc.y1;
  switch (style_num(o, LV_PART_MAIN, LvProp::align)) {
    case LV_ALIGN_TOP_MID:
      ax = pc.x1 + (aw(pc) - w) / 2;
      break;
    case LV_ALIGN_TOP_RIGHT:
      ax = pc.x2 + 1 - w;
      break;
    case LV_ALIGN_BOTTOM_LEFT:
      ay = pc.y2 + 1 - h;
      break;
    case LV_ALIGN_BOTTOM_MID:
      ax = pc.x1 + (aw(pc) - w) / 2, ay = pc.y2 + 1 - h;
      break;
    case LV_ALIGN_BOTTOM_RIGHT:
      ax = pc.x2 + 1 - w, ay = pc.y2 + 1 - h;
      break;
    case LV_ALIGN_LEFT_MID:
      ay = pc.y1 + (ah(pc) - h) / 2;
      break;
    case LV_ALIGN_RIGHT_MID:
      ax = pc.x2 + 1 - w, ay = pc.y1 + (ah(pc) - h) / 2;
      break;
    case LV_ALIGN_CENTER:
      ax = pc.x1 + (aw(pc) - w) / 2, ay = pc.y1 + (ah(pc) - h) / 2;
      break;
    default:
      break;
  }
  o->coords = lv_area_t{ax + x, ay + y, ax + x + w - 1, ay + y + h - 1};
}

void layout(lv_obj_t* o);

// The message box stacks its texts at the top and spreads its footer buttons along the bottom.
void layout_msgbox(lv_obj_t* o) {
  const lv_area_t ca = content_area(o);
  const int32_t gap = pad(o, LV_PART_MAIN, LvProp::pad_row);
  int32_t footer_h = 0;
  if (lv_obj_t* f = o->msgbox_footer) {
    for (lv_obj_t* b : f->children) footer_h = std::max(footer_h, height_of_obj(b, width_of_obj(b)));
    f->coords = lv_area_t{ca.x1, ca.y2 + 1 - footer_h, ca.x2, ca.y2};
    const int32_t n = static_cast<int32_t>(f->children.size());
    // Buttons share the width equally whatever their own width says: 200 pixels with a gap of 10
    // and three buttons give 180 / 3 = 60 each. Pixels left over by the division stay free at the
    // right.
    const int32_t bw = n ? (aw(ca) - (n - 1) * gap) / n : 0;
    for (int32_t i = 0; i < n; ++i) {
      lv_obj_t* b = f->children[i];
      const int32_t x = ca.x1 + i * (bw + gap);
      b->coords = lv_area_t{x, f->coords.y1, x + bw - 1, f->coords.y1 + footer_h - 1};
      for (lv_obj_t* c : b->children) layout(c);
    }
  }
  if (lv_obj_t* c = o->msgbox_content) {
    int32_t y = ca.y1;
    for (lv_obj_t* l : c->children) {
      // Measured at the full content width, because the text is stretched to that width in the
      // next line and wraps accordingly.
      const int32_t lh = height_of_obj(l, aw(ca));
      l->coords = lv_area_t{ca.x1, y, ca.x2, y + lh - 1};
      y += lh + gap;
      for (lv_obj_t* k : l->children) layout(k);
    }
    // The last text added a gap that has nothing after it, so it is taken off again. With no texts
    // the result is an area of zero height rather than one that ends above its start by the gap.
    c->coords = lv_area_t{ca.x1, ca.y1, ca.x2, std::max(ca.y1, y - gap) - 1};
  }
}

// Works from the top down: a child is placed inside its parent's content area, so the parent's
// `coords` must already be set. The screen, having no parent, takes the display's full size.
void layout(lv_obj_t* o) {
  if (o->parent) {
    lv_area_t pc = content_area(o->parent);
    // Scrolling moves the area the children are placed in, not the parent: a scroll_y of 30 puts
    // them 30 pixels higher.
    pc.x1 -= o->parent->scroll_x;
    pc.x2 -= o->parent->scroll_x;
    pc.y1 -= o->parent->scroll_y;
    pc.y2 -= o->parent->scroll_y;
    const int32_t w = width_of_obj(o);
    place(o, pc, w, height_of_obj(o, w));
  } else {
    o->coords = lv_area_t{0, 0, hor_res() - 1, ver_res() - 1};
  }
  if (o->type == LvType::Msgbox) {
    layout_msgbox(o);
    return;
  }
  for (lv_obj_t* c : o->children) layout(c);
}

}  // namespace

namespace lvqv::internal {

// Reads one UTF-8 character and moves `s` past it. The caller has to stop at the terminating zero,
// since this would step over it. At least one byte is consumed, so loops over malformed text still
// end. The bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9.
uint32_t next_code_point(const char*& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  uint32_t cp = *p++;
  int extra = 0;
  if (cp >= 0xF0)
    cp &= 0x07, extra = 3;
  else if (cp >= 0xE0)
    cp &= 0x0F, extra = 2;
  else if (cp >= 0xC0)
    cp &= 0x1F, extra = 1;
  // Stops at the first byte that is not a continuation, the terminating zero included, so a
  // sequence cut short does not read beyond the string.
  for (; extra > 0 && (*p & 0xC0) == 0x80; --extra) cp = (cp << 6) | (*p++ & 0x3F);
  s = reinterpret_cast<const char*>(p);
  return cp;
}

const lv_font_glyph_t* find_glyph(const lv_font_t* f, uint32_t cp) {
  if (!f || !f->glyphs || f->glyph_count == 0) return nullptr;
  // The fonts hold a run of consecutive code points from their first one (the printable ASCII characters): there
  // the glyph sits at its offset, the first of its code point.
  const uint32_t i = cp - f->glyphs[0].code_point;
  // With a first code point of 32, 65 is tried directly at index 33. The comparison with the first
  // code point also rules out an index that wrapped below zero. Testing the glyph before it keeps
  // the answer equal to that of the search below when a code point occurs twice.
  if (cp >= f->glyphs[0].code_point && i < f->glyph_count && f->glyphs[i].code_point == cp &&
      (i == 0 || f->glyphs[i - 1].code_point != cp))
    return f->glyphs + i;
  const lv_font_glyph_t* end = f->glyphs + f->glyph_count;
  // A binary search, so the glyph table has to be sorted by code point.
  const lv_font_glyph_t* it =
      std::lower_bound(f->glyphs, end, cp, [](const lv_font_glyph_t& g, uint32_t c) { return g.code_point < c; });
  return it != end && it->code_point == cp ? it : nullptr;
}

// Splits the text at line breaks, wraps the pieces if the label's mode and width ask for it, and
// in dot mode cuts what does not fit the height. A negative height means no limit. `content_h`
// uses it to measure and `draw_obj` to draw, so both see the same line breaks.
std::vector<std::string> label_lines(const lv_obj_t* o, int32_t width, int32_t height) {
  const lv_font_t* f = font_of(o, LV_PART_MAIN);
  const int32_t ls = style_num(o, LV_PART_MAIN, LvProp::text_letter_space);
  const bool content_width = style_num(o, LV_PART_MAIN, LvProp::width) == LV_SIZE_CONTENT;
  const bool wraps = !content_width && (o->long_mode == LV_LABEL_LONG_WRAP || o->long_mode == LV_LABEL_LONG_DOT);
  std::vector<std::string> lines;
  size_t s = 0;
  const std::string& t = o->text;
  while (s <= t.size()) {
    size_t e = t.find('\n', s);
    if (e == std::string::npos) e = t.size();
    wrap_line(f, t.substr(s, e - s), wraps ? width : -1, ls, lines);
    s = e + 1;
  }
  if (o->long_mode == LV_LABEL_LONG_DOT && height >= 0 && !content_width) {
    const int32_t lh = f->line_height + style_num(o, LV_PART_MAIN, LvProp::text_line_space);
    // The line space is added to the height because the last line needs none below it: at 16 + 2 a
    // line, a height of 52 holds (52 + 2) / 18 = 3 lines. At least one line is kept however low
    // the box is.
    const size_t fit =
        static_cast<size_t>(std::max<int32_t>(1, (height + style_num(o, LV_PART_MAIN, LvProp::text_line_space)) / lh));
    if (lines.size() > fit) {
      lines.resize(fit);
      std::string& last = lines.back();
      // Characters give way from the end until the text and the dots fit.
      while (!last.empty() && width_of(f, last + "...", ls) > width) {
        // Steps back over continuation bytes so that a whole UTF-8 character is removed and no
        // half character is left. If even the dots are too wide, the line ends up as the dots
        // alone.
        size_t k = last.size() - 1;
        while (k > 0 && (static_cast<unsigned char>(last[k]) & 0xC0) == 0x80) --k;
        last.erase(k);
      }
      last += "...";
    }
  }
  return lines;
}

// Works out the key rectangles from the object's current `coords`, so the layout must have run. An
// empty string or a null ends the map, and an entry holding just a line break starts a new row.
std::vector<Key> matrix_keys(const lv_obj_t* o) {
  std::vector<Key> keys;
  if (!o->btnm_map) return keys;
  // Rows of (text, id).
  std::vector<std::vector<std::pair<const char*, uint32_t>>> rows(1);
  uint32_t id = 0;
  for (int i = 0; o->btnm_map[i] && o->btnm_map[i][0]; ++i) {
    if (std::strcmp(o->btnm_map[i], "\n") == 0) {
      rows.emplace_back();
      continue;
    }
    // Ids count keys and not row breaks, so they index `btnm_ctrl` directly.
    rows.back().emplace_back(o->btnm_map[i], id++);
  }
  const lv_area_t ca = shrink(o->coords, pad(o, LV_PART_MAIN, LvProp::pad_left), pad(o, LV_PART_MAIN, LvProp::pad_top),
                              pad(o, LV_PART_MAIN, LvProp::pad_right), pad(o, LV_PART_MAIN, LvProp::pad_bottom));
  const int32_t gap_r = pad(o, LV_PART_MAIN, LvProp::pad_row), gap_c = pad(o, LV_PART_MAIN, LvProp::pad_column);
  const int32_t nr = static_cast<int32_t>(rows.size());
  const int32_t free_h = ah(ca) - (nr - 1) * gap_r;
  for (int32_t r = 0; r < nr; ++r) {
    // Both edges come from running products rather than from a fixed row height, so the rounding
    // is spread out and the last row ends at the bottom: 100 pixels in three rows without gaps
    // give 0..32, 33..65 and 66..99. The columns below work the same way.
    const int32_t y1 = ca.y1 + free_h * r / nr + r * gap_r;
    const int32_t y2 = ca.y1 + free_h * (r + 1) / nr + r * gap_r - 1;
    const auto& row = rows[r];
    const int32_t n = static_cast<int32_t>(row.size());
    int32_t units = 0;
    const auto unit_of = [&](uint32_t k) {
      // The low bits of the control word hold the key's relative width, and 0 counts as 1. Keys
      // with units 1, 2 and 1 in 200 free pixels become 50, 100 and 50 wide.
      const int32_t u = static_cast<int32_t>(o->btnm_ctrl[k] & LV_BUTTONMATRIX_CTRL_WIDTH_MASK);
      return u ? u : 1;
    };
    for (const auto& k : row) units += unit_of(k.second);
    const int32_t free_w = aw(ca) - (n - 1) * gap_c;
    int32_t acc = 0;
    for (int32_t i = 0; i < n; ++i) {
      const int32_t u = unit_of(row[i].second);
      const int32_t x1 = ca.x1 + free_w * acc / units + i * gap_c;
      const int32_t x2 = ca.x1 + free_w * (acc + u) / units + i * gap_c - 1;
      acc += u;
      // Skipped after `acc` has grown and the id has been used, so a hidden key leaves a hole of
      // its own width and its neighbours do not move.
      if (o->btnm_ctrl[row[i].second] & LV_BUTTONMATRIX_CTRL_HIDDEN) continue;
      keys.push_back(Key{lv_area_t{x1, y1, x2, y2}, row[i].first, row[i].second});
    }
  }
  return keys;
}

void layout_all() {
  if (lv_obj_t* s = screen()) layout(s);
}

// Draws a complete frame from black each time. The layout has to run before the drawing, which
// reads nothing but finished `coords`, and the record is cleared first so that it describes this
// render alone.
void render() {
  fr.w = hor_res();
  fr.h = ver_res();
  fr.rgb.assign(static_cast<size_t>(fr.w) * fr.h, 0);
  fr.objects.clear();
  layout_all();
  if (lv_obj_t* s = screen()) draw_obj(s, lv_area_t{0, 0, fr.w - 1, fr.h - 1}, 0, 255);
  fr.next.resize(fr.rgb.size());
  const uint32_t* src = fr.rgb.data();
  uint16_t* dst = fr.next.data();
  // 0xRRGGBB to RGB565, as lv_color_to_u16(lv_color_hex(c)); in blocks of eight that the compiler vectorises.
  const auto to565 = [](uint32_t c) {
    // Keeps the upper 5, 6 and 5 bits of the channels: 0xFF8000 becomes 0xF800 | 0x0400 = 0xFC00.
    return static_cast<uint16_t>(((c >> 8) & 0xF800) | ((c >> 5) & 0x07E0) | ((c >> 3) & 0x1F));
  };
  size_t i = 0;
  const size_t n = fr.next.size();
  for (; i + 8 <= n; i += 8)
    for (size_t k = 0; k < 8; ++k) dst[i + k] = to565(src[i + k]);
  for (; i < n; ++i) dst[i] = to565(src[i]);
  // Compared before the swap, while `out` still holds the previous frame. The first render and a
  // change in the number of pixels count as changes too, since the vectors' sizes then differ.
  const bool changed = fr.next != fr.out;
  fr.out.swap(fr.next);
  // Counts renders, not visible changes, and goes up before the listener runs, so a listener that
  // reads `render_count` sees this frame included.
  ++fr.renders;
  if (changed && fr.listener) fr.listener(fr.out.data(), fr.w, fr.h);
}

}  // namespace lvqv::internal

uint32_t lv_timer_handler() {
  if (!lv_screen_active()) return 5;
  // `take_dirty` stands first so that it is called even when the first frame is still missing. An
  // empty `out` then forces a render whatever it answered.
  if (take_dirty() || fr.out.empty()) render();
  return 5;
}

namespace lvqv {

// Refers to the live record, which the next render clears and fills again. Copy what has to
// outlast it; `rendered_of` returns copies.
const std::vector<RenderedObject>& rendered() {
  return fr.objects;
}
std::vector<RenderedObject> rendered_of(const std::string& type) {
  std::vector<RenderedObject> v;
  for (const auto& r : fr.objects)
    if (r.type == type) v.push_back(r);
  return v;
}
const uint16_t* frame() {
  return fr.out.empty() ? nullptr : fr.out.data();
}
int frame_width() {
  return fr.w;
}
int frame_height() {
  return fr.h;
}
// Reads the finished RGB565 frame, so colours come back with that format's precision: 0xFF8000 was
// stored as 0xFC00 and returns as 0xFF8100. Positions outside the frame, or a call before the
// first render, give 0, which is also the value of black.
uint32_t pixel(int x, int y) {
  if (x < 0 || y < 0 || x >= fr.w || y >= fr.h || fr.out.empty()) return 0;
  const uint16_t v = fr.out[static_cast<size_t>(y) * fr.w + x];
  const uint32_t r = ((v >> 11) & 0x1F) * 255 / 31, g = ((v >> 5) & 0x3F) * 255 / 63, b = (v & 0x1F) * 255 / 31;
  return (r << 16) | (g << 8) | b;
}
uint64_t render_count() {
  return fr.renders;
}
void set_frame_listener(std::function<void(const uint16_t*, int, int)> l) {
  fr.listener = std::move(l);
}
// A null font stands for the built-in 14-pixel one and a null text for an empty one, whose width
// is 0.
int32_t text_width(const lv_font_t* font, const char* text, int32_t ls) {
  return width_of(font ? font : &lv_font_montserrat_14, text ? text : "", ls);
}

namespace {
// libpng's own handler prints "libpng error: ..." naming no file; the caller says what failed instead. The write
// error's cause is the errno of the write that failed, kept outside the frame that setjmp returns to.
thread_local int t_png_cause = 0;
// Does not return, as libpng requires of an error handler: it jumps to the setjmp in `save_png`.
// The first cause is kept, and EIO stands in when errno says nothing.
[[noreturn]] void png_failed(png_structp png, png_const_charp) {
  if (t_png_cause == 0) t_png_cause = errno != 0 ? errno : EIO;
  png_longjmp(png, 1);
}
void png_warned(png_structp, png_const_charp) {}
}  // namespace

namespace {
// The temporary file an image is written to, made new (O_EXCL, O_NOFOLLOW): a link standing at its name (one that
// leads nowhere included) is never written through, and is left as it is (EEXIST); a regular file there is what a
// save cut short left. The descriptor, or -1 with errno set.
int open_temporary(const std::string& temporary) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const int fd = ::open(temporary.c_str(), kFlags, 0666);
  struct stat st {};
  // Tried once more after the leftover is removed. If the entry is not a regular file, errno still
  // says EEXIST, since the lstat succeeded, and `save_png` turns that into its own message.
  if (fd < 0 && errno == EEXIST && ::lstat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::unlink(temporary.c_str()) == 0) {
    return ::open(temporary.c_str(), kFlags, 0666);
  }
  return fd;
}
}  // namespace

// Writes to a temporary name beside the target and renames it at the end, so `path` holds either
// the old image or a complete new one. On failure the temporary file is removed and `error`, if
// given, receives the reason.
bool save_png(const std::string& path, std::string* error) {
  if (error != nullptr) error->clear();
  if (fr.out.empty()) {
    if (error != nullptr) *error = "no frame rendered yet";
    return false;
  }
  auto failed = [&](int err) {
    if (error != nullptr) *error = std::strerror(err != 0 ? err : EIO);
    return false;
  };
  const int fd = open_temporary(path + ".tmp");
  if (fd < 0 && errno == EEXIST) {
    if (error != nullptr) *error = path + ".tmp is not a file of its own (a link, a folder): it is left as it is";
    return false;
  }
  FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (!f) {
    // Saved before the close and the unlink, either of which may change errno.
    const int cause = errno;
    if (fd >= 0) {
      ::close(fd);
      ::unlink((path + ".tmp").c_str());
    }
    return failed(cause);
  }
  // Cleared so that `png_failed` does not report an errno left over from something earlier.
  errno = 0;
  t_png_cause = 0;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info;
  if (!ok) t_png_cause = ENOMEM;
  // Created before the setjmp, because a jump back does not run the destructors of objects made
  // after it and the memory would be lost.
  std::vector<uint8_t> row(static_cast<size_t>(fr.w) * 3);
  // setjmp returns 0 on the first pass. An error in any libpng call below comes back here with 1
  // and goes to the else branch. `ok` is not changed between the two, so its value is still
  // reliable after the jump.
  if (ok && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(fr.w), static_cast<png_uint_32>(fr.h), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < fr.h; ++y) {
      for (int x = 0; x < fr.w; ++x) {
        const uint32_t c = pixel(x, y);
        row[x * 3] = static_cast<uint8_t>(c >> 16);
        row[x * 3 + 1] = static_cast<uint8_t>(c >> 8);
        row[x * 3 + 2] = static_cast<uint8_t>(c);
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
  } else {
    ok = false;
  }
  // Reached on success and failure alike; libpng accepts null pointers here, which covers a failed
  // creation. The file is closed after it in both cases, which also closes `fd`, since the stream
  // took it over.
  png_destroy_write_struct(&png, &info);
  // What stdio still held is written at the close, which fails as a write does.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    t_png_cause = errno;
  }
  // The rename comes after a successful close, because an error such as a full disk may show up
  // only when the last buffered bytes are written.
  if (ok && std::rename((path + ".tmp").c_str(), path.c_str()) != 0) {
    ok = false;
    t_png_cause = errno;
  }
  if (!ok) {
    const int cause = t_png_cause;
    ::unlink((path + ".tmp").c_str());
    return failed(cause);
  }
  return true;
}

// Uses libpng's simplified interface and asks for 8-bit RGB whatever the file holds. The results
// are 0xRRGGBB values as `pixel` returns them, so the two can be compared. On failure the output
// arguments keep their old contents, as they are set after the read has succeeded.
bool load_png(const std::string& path, std::vector<uint32_t>& pixels, int& width, int& height) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> buf(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr)) return false;
  width = static_cast<int>(img.width);
  height = static_cast<int>(img.height);
  pixels.resize(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = (uint32_t{buf[i * 3]} << 16) | (uint32_t{buf[i * 3 + 1]} << 8) | buf[i * 3 + 2];
  return true;
}

}  // namespace lvqv

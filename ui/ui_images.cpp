/*
 * Unpacks the checked-in text and palette data into 32-bit pixel buffers during static
 * initialisation and publishes LVGL descriptors that point into them. The order of definitions
 * matters: the pixel vectors come first, then the images built from them, since these objects are
 * initialised from top to bottom. The descriptors hold bare pointers, so the vectors must not be
 * resized or reassigned afterwards. Name lookup then picks among the finished icons and copies
 * nothing.
 */
#include "ui/ui_images.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

#include "ui/ui_images_data.inc"

// Pixel data expanded once, at start-up, from the compact checked-in form; lives for the process.
std::vector<uint8_t> expand_icon(const char* alpha) {
  // The zero fill leaves blue, green and red at 0, so only the alpha byte is written below.
  std::vector<uint8_t> px(50 * 50 * 4, 0);
  for (size_t i = 0; i < 50 * 50; ++i) {
    const char c = alpha[i];
    const int v = c <= '9' ? c - '0' : c - 'a' + 10;
    // Times 17 spreads a hex digit over the full byte: 0 gives 0, 8 gives 136 and f gives 255.
    px[i * 4 + 3] = static_cast<uint8_t>(v * 17);
  }
  return px;
}

std::vector<uint8_t> expand_palette(const uint8_t* palette, const char* pixels, size_t count) {
  std::vector<uint8_t> px(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const char c = pixels[i];
    // Digits stand for 0 to 9, capitals for 10 to 35 and small letters for 36 to 61; B is entry
    // 11, whose four bytes start at offset 44.
    const int k = c <= '9' ? c - '0' : c <= 'Z' ? c - 'A' + 10 : c - 'a' + 36;
    std::memcpy(&px[i * 4], palette + k * 4, 4);
  }
  return px;
}

// Red through orange, yellow, green, cyan and blue to magenta; alpha 229 on the top and bottom rows.
std::vector<uint8_t> hue_strip() {
  std::vector<uint8_t> px(90 * 10 * 4);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 90; ++x) {
      // Runs from 0 to 5 across the row: the whole part chooses the colour segment, the fraction
      // its blend. At x = 10, h is about 0.56, so red stays full and green becomes 143.
      const double h = x / 89.0 * 300.0 / 60.0;
      const double f = h - std::floor(h);
      double r = 0, g = 0, b = 0;
      switch (static_cast<int>(h) % 6) {
        case 0:
          r = 1, g = f;
          break;
        case 1:
          r = 1 - f, g = 1;
          break;
        case 2:
          g = 1, b = f;
          break;
        case 3:
          g = 1 - f, b = 1;
          break;
        case 4:
          r = f, b = 1;
          break;
        // Reached only at x = 89, where h is 5 and f is 0, which gives full magenta.
        default:
          r = 1, b = 1 - f;
          break;
      }
      int a = (y == 0 || y == 9) ? 229 : 255;
      // Lowers 255 to 153 and, in the corners, 229 to 137.
      if (x == 0 || x == 89) a = a * 3 / 5;  // softened ends
      uint8_t* p = &px[(y * 90 + x) * 4];
      p[0] = static_cast<uint8_t>(b * 255);
      p[1] = static_cast<uint8_t>(g * 255);
      p[2] = static_cast<uint8_t>(r * 255);
      p[3] = static_cast<uint8_t>(a);
    }
  return px;
}

lv_image_dsc_t describe(const std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
  lv_image_dsc_t d{};
  d.header.magic = LV_IMAGE_HEADER_MAGIC;
  d.header.cf = LV_COLOR_FORMAT_ARGB8888;
  d.header.flags = 0;
  d.header.w = w;
  d.header.h = h;
  d.header.stride = 4 * w;
  d.data_size = 4 * w * h;
  d.data = px.data();
  return d;
}

std::vector<uint8_t> px_icon[27];
std::vector<uint8_t> px_hue = hue_strip();
std::vector<uint8_t> px_lolo = expand_palette(lolo_palette, lolo_pixels, 88 * 84);

const lv_image_dsc_t& icon(int k, const char* alpha) {
  static lv_image_dsc_t d[27];
  // Each k must be used once and stay below 27: filling a slot again would replace the pixels an
  // earlier image still points at.
  px_icon[k] = expand_icon(alpha);
  d[k] = describe(px_icon[k], 50, 50);
  return d[k];
}

}  // namespace

#define QV_ICON(k, name) const lv_image_dsc_t img_##name = icon(k, icon_##name);
QV_ICON(0, amp)
QV_ICON(1, chorus)
QV_ICON(2, comp)
QV_ICON(3, delay)
QV_ICON(4, drive)
QV_ICON(5, empty)
QV_ICON(6, eq)
QV_ICON(7, expr)
QV_ICON(8, filter)
QV_ICON(9, flanger)
QV_ICON(10, fxloop)
QV_ICON(11, gate)
QV_ICON(12, ir)
QV_ICON(13, magicmatch)
QV_ICON(14, master)
QV_ICON(15, misc)
QV_ICON(16, mod)
QV_ICON(17, nam)
QV_ICON(18, pareq)
QV_ICON(19, phaser)
QV_ICON(20, pitch)
QV_ICON(21, reverb)
QV_ICON(22, ringmod)
QV_ICON(23, rotary)
QV_ICON(24, synth)
QV_ICON(25, tremolo)
QV_ICON(26, vibe)
#undef QV_ICON
const lv_image_dsc_t img_hue_10 = describe(px_hue, 90, 10);
const lv_image_dsc_t img_lolo = describe(px_lolo, 88, 84);

const lv_image_dsc_t* ui_get_img_by_name(const char* name) {
  static const struct {
    const char* name;
    const lv_image_dsc_t* img;
  } kIcons[] = {{"amp", &img_amp},         {"chorus", &img_chorus},
                {"comp", &img_comp},       {"delay", &img_delay},
                {"drive", &img_drive},     {"empty", &img_empty},
                {"eq", &img_eq},           {"expr", &img_expr},
                {"filter", &img_filter},   {"flanger", &img_flanger},
                {"fxloop", &img_fxloop},   {"gate", &img_gate},
                {"ir", &img_ir},           {"magicmatch", &img_magicmatch},
                {"master", &img_master},   {"misc", &img_misc},
                {"mod", &img_mod},         {"nam", &img_nam},
                {"pareq", &img_pareq},     {"phaser", &img_phaser},
                {"pitch", &img_pitch},     {"reverb", &img_reverb},
                {"ringmod", &img_ringmod}, {"rotary", &img_rotary},
                {"synth", &img_synth},     {"tremolo", &img_tremolo},
                {"vibe", &img_vibe}};
  // A null name skips the search, as strcmp must not receive it.
  if (name)
    for (const auto& i : kIcons)
      if (std::strcmp(i.name, name) == 0) return i.img;
  return &img_misc;
}

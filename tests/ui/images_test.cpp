// The pictures compiled into the program and the lookup of the block icons.
#include <gtest/gtest.h>

#include <string>

#include "ui/ui_images.h"

namespace {

// Reads the compiled pictures straight from their descriptors: first the lookup by name, then the
// header fields, then the pixels, four bytes each with the alpha last. The lookup distinguishes
// upper and lower case, and an unknown, empty or null name gives img_misc, not a null pointer. The
// pixel tests call expect_header first, since their indexes rely on the size it checks.
TEST(ImagesTest, LookupByName) {
  struct {
    const char* name;
    const lv_image_dsc_t* img;
  } cases[] = {{"pareq", &img_pareq},  {"amp", &img_amp},
               {"vibe", &img_vibe},    {"misc", &img_misc},
               {"PAREQ", &img_misc},   {"", &img_misc},
               {"unknown", &img_misc}, {nullptr, &img_misc},
               {"ir", &img_ir},        {"magicmatch", &img_magicmatch}};
  for (const auto& c : cases) EXPECT_EQ(ui_get_img_by_name(c.name), c.img) << (c.name ? c.name : "null");
}

void expect_header(const lv_image_dsc_t& d, uint32_t w, uint32_t h) {
  EXPECT_EQ(d.header.magic, 0x19u);
  EXPECT_EQ(d.header.cf, 0x10u);
  EXPECT_EQ(d.header.flags, 0u);
  EXPECT_EQ(d.header.w, w);
  EXPECT_EQ(d.header.h, h);
  // Rows have no padding: an icon of 50 by 50 has a stride of 200 and 10000 bytes of data.
  EXPECT_EQ(d.header.stride, 4 * w);
  EXPECT_EQ(d.data_size, 4 * w * h);
  ASSERT_NE(d.data, nullptr);
}

TEST(ImagesTest, IconsAreBlackAlphaMasksWithAPictogram) {
  const char* names[] = {"amp",     "chorus", "comp",  "delay",  "drive",      "empty",  "eq",    "expr",    "filter",
                         "flanger", "fxloop", "gate",  "ir",     "magicmatch", "master", "misc",  "mod",     "nam",
                         "pareq",   "phaser", "pitch", "reverb", "ringmod",    "rotary", "synth", "tremolo", "vibe"};
  std::vector<std::string> seen;
  for (const char* n : names) {
    const lv_image_dsc_t* d = ui_get_img_by_name(n);
    expect_header(*d, 50, 50);
    int opaque = 0;
    std::string alpha;
    for (uint32_t i = 0; i < 2500; ++i) {
      EXPECT_EQ(d->data[i * 4] | d->data[i * 4 + 1] | d->data[i * 4 + 2], 0) << n;
      alpha += static_cast<char>(d->data[i * 4 + 3]);
      if (d->data[i * 4 + 3] == 255) ++opaque;
    }
    // Between 41 and 1499 of the 2500 pixels must be fully opaque, which rules out a blank icon
    // and a solid square.
    EXPECT_GT(opaque, 40) << n;
    EXPECT_LT(opaque, 1500) << n;
    // A name the lookup does not know would return img_misc, which is in the list under its own
    // name, so a lost icon fails here as a duplicate.
    for (const auto& s : seen) EXPECT_NE(s, alpha) << n << " looks like another icon";
    seen.push_back(alpha);
  }
}

TEST(ImagesTest, HueStripAndLowPowerPicture) {
  expect_header(img_hue_10, 90, 10);
  const auto at = [](int x, int y) { return img_hue_10.data + (y * 90 + x) * 4; };
  // Columns 0 and 89 are left out because the ends are softened.
  for (int x = 1; x < 89; ++x) {
    EXPECT_EQ(at(x, 0)[3], 229);
    EXPECT_EQ(at(x, 9)[3], 229);
    EXPECT_EQ(at(x, 5)[3], 255);
  }
  EXPECT_LT(at(0, 5)[3], 255);  // softened ends
  // Red at the left, green in the first half, blue after it, magenta at the right (bytes blue, green, red).
  EXPECT_EQ(at(1, 5)[2], 255);
  EXPECT_LT(at(1, 5)[1], 30);
  EXPECT_EQ(at(36, 5)[1], 255);
  EXPECT_EQ(at(72, 5)[0], 255);
  EXPECT_GT(at(89, 5)[2], 200);
  EXPECT_GT(at(89, 5)[0], 200);
  expect_header(img_lolo, 88, 84);
  for (uint32_t i = 0; i < 88 * 84; ++i) ASSERT_EQ(img_lolo.data[i * 4 + 3], 255);
}

}  // namespace

// The block icons are drawn scaled into boxes smaller than themselves (the picker's 35-pixel rows, the chain's
// cells): a pictogram that reaches the icon's edges reads as cut off there.
#include <gtest/gtest.h>

#include "ui/ui_images.h"

namespace {

TEST(IconMargins, EveryPictogramKeepsClearOfTheIconsEdges) {
  const char* names[] = {"amp",     "chorus", "comp",  "delay",  "drive",      "empty",  "eq",    "expr",    "filter",
                         "flanger", "fxloop", "gate",  "ir",     "magicmatch", "master", "misc",  "mod",     "nam",
                         "pareq",   "phaser", "pitch", "reverb", "ringmod",    "rotary", "synth", "tremolo", "vibe"};
  constexpr int kMargin = 3;  // the clear rows and columns at each edge
  for (const char* n : names) {
    const lv_image_dsc_t* d = ui_get_img_by_name(n);
    ASSERT_EQ(d->header.w, 50u) << n;
    ASSERT_EQ(d->header.h, 50u) << n;
    int touching = 0;
    for (int y = 0; y < 50; y++)
      for (int x = 0; x < 50; x++) {
        const bool edge = x < kMargin || y < kMargin || x >= 50 - kMargin || y >= 50 - kMargin;
        const uint8_t alpha = d->data[(y * 50 + x) * 4 + 3];
        if (edge && alpha != 0) touching++;
      }
    EXPECT_EQ(touching, 0) << n << ": pixels of the pictogram on the icon's outer " << kMargin << " rows or columns";
  }
}

}  // namespace

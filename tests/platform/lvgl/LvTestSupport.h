// Helpers of the graphics-layer tests: a fresh dark-themed screen per test and golden-frame comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lv_qv.h"
#include "lvgl.h"
#include "tests/support/TestSupport.h"

namespace lvtest {

// Tests call fresh_screen first, build their objects, call render, and then read the frame or hand
// it to frame_matches. The display and its theme are shared by the tests of a process, so
// fresh_screen empties the screen and sets size and theme again.
inline void fresh_screen() {
  lv_init();
  lv_obj_clean(lv_screen_active());
  lv_display_set_resolution(lv_display_get_default(), 320, 170);
  lv_theme_t* th = lv_theme_default_init(lv_display_get_default(), lv_palette_main(LV_PALETTE_BLUE),
                                         lv_palette_main(LV_PALETTE_RED), true, &lv_font_montserrat_14);
  lv_display_set_theme(lv_display_get_default(), th);
}

inline void render() {
  // Marks the whole screen as changed, so the handler draws even when nothing else did.
  lv_obj_invalidate(lv_screen_active());
  lv_timer_handler();
}

// Compares the frame with a checked-in PNG; QV_UPDATE_GOLDEN=1 rewrites the PNG instead.
inline ::testing::AssertionResult frame_matches(const std::string& relative) {
  const std::string path = qvtest::source_dir() + "/" + relative;
  // Only the exact value 1 rewrites; then nothing is compared.
  if (const char* u = std::getenv("QV_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    if (!lvqv::save_png(path)) return ::testing::AssertionFailure() << "cannot write " << path;
    return ::testing::AssertionSuccess();
  }
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  if (!lvqv::load_png(path, px, w, h)) return ::testing::AssertionFailure() << "cannot read " << path;
  // Must precede the loops, which index both images with the size of the PNG.
  if (w != lvqv::frame_width() || h != lvqv::frame_height())
    return ::testing::AssertionFailure() << "size " << w << "x" << h;
  int diff = 0, first = -1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (px[static_cast<size_t>(y) * w + x] != lvqv::pixel(x, y)) {
        // Row-major index, split again for the message: 3205 at width 320 is (5, 10).
        if (first < 0) first = y * w + x;
        ++diff;
      }
  if (diff)
    return ::testing::AssertionFailure() << diff << " pixels differ from " << relative << ", first at (" << first % w
                                         << ", " << first / w << ")";
  return ::testing::AssertionSuccess();
}

}  // namespace lvtest

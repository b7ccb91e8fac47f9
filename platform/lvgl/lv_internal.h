// Internal structures of the graphics layer, shared by its source files only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lvgl.h"

enum class LvProp : uint8_t {
#define QV_LV_ENUM(name, type) name,
  QV_LV_STYLE_PROPS(QV_LV_ENUM)
#undef QV_LV_ENUM
      count
};
constexpr int kLvPropCount = static_cast<int>(LvProp::count);
static_assert(kLvPropCount <= 64);

union LvValue {
  int32_t num;
  lv_color_t color;
  const void* ptr;
};

struct lv_style_data {
  uint64_t set = 0;
  LvValue values[kLvPropCount]{};
  bool has(LvProp p) const { return (set >> static_cast<int>(p)) & 1u; }
  void put(LvProp p, LvValue v) {
    set |= uint64_t{1} << static_cast<int>(p);
    values[static_cast<int>(p)] = v;
  }
};

enum class LvType : uint8_t {
  Screen,
  Obj,
  Label,
  Button,
  Bar,
  Slider,
  Line,
  Image,
  Canvas,
  Msgbox,
  MsgboxContent,
  MsgboxFooter,
  ButtonMatrix,
  Keyboard,
  Scale
};

struct LvStyleEntry {
  lv_style_selector_t selector;
  const lv_style_data* style;  // shared or theme style; null for the local one
  lv_style_data* local;        // owned local style, or null
};

struct lv_obj_t {
  LvType type = LvType::Obj;
  lv_obj_t* parent = nullptr;
  std::vector<lv_obj_t*> children;
  std::vector<LvStyleEntry> styles;  // in order of adding; later entries win
  uint32_t flags = 0;
  lv_state_t state = 0;
  int32_t scroll_x = 0, scroll_y = 0;
  lv_area_t coords{};  // computed by the layout

  // Widget data (the fields a type does not use stay empty).
  std::string text;
  lv_label_long_mode_t long_mode = LV_LABEL_LONG_WRAP;
  int32_t bar_min = 0, bar_max = 100, bar_value = 0, bar_start = 0;
  lv_bar_mode_t bar_mode = LV_BAR_MODE_NORMAL;
  const lv_point_precise_t* points = nullptr;
  uint32_t point_count = 0;
  const void* image_src = nullptr;
  lv_image_align_t image_align = LV_IMAGE_ALIGN_DEFAULT;
  uint32_t image_scale = 256;
  void* canvas_buf = nullptr;
  int32_t canvas_w = 0, canvas_h = 0;
  lv_color_format_t canvas_cf = LV_COLOR_FORMAT_UNKNOWN;
  const char* const* btnm_map = nullptr;
  std::vector<lv_buttonmatrix_ctrl_t> btnm_ctrl;
  const char* const* kb_maps[8]{};
  const lv_buttonmatrix_ctrl_t* kb_ctrls[8]{};
  lv_keyboard_mode_t kb_mode = LV_KEYBOARD_MODE_TEXT_LOWER;
  lv_scale_mode_t scale_mode = LV_SCALE_MODE_HORIZONTAL_BOTTOM;
  int32_t scale_min = 0, scale_max = 100;
  uint32_t scale_ticks = 11, scale_major_every = 5;
  bool scale_labels = true;
  lv_obj_t* msgbox_content = nullptr;
  lv_obj_t* msgbox_footer = nullptr;
};

namespace lvqv::internal {

// Marks the frame as needing a render.
void invalidate();
// Resolved style value of an object's part in its current state (inherited text properties from the parents).
LvValue style_value(const lv_obj_t* obj, lv_part_t part, LvProp prop);
int32_t style_num(const lv_obj_t* obj, lv_part_t part, LvProp prop);
lv_color_t style_color(const lv_obj_t* obj, lv_part_t part, LvProp prop);
const void* style_ptr(const lv_obj_t* obj, lv_part_t part, LvProp prop);
// Same for a part in an explicit state (the keys of a button matrix).
LvValue style_value_in(const lv_obj_t* obj, lv_part_t part, lv_state_t state, LvProp prop);
const lv_font_t* font_of(const lv_obj_t* obj, lv_part_t part);

// Lays out the whole tree of the active screen.
void layout_all();
// The key rectangles of a button matrix (screen coordinates), its texts and flat button indices.
struct Key {
  lv_area_t rect;
  const char* text;
  uint32_t id;
};
std::vector<Key> matrix_keys(const lv_obj_t* obj);
// Text laid out into lines for a label of the given content width (no limit when width < 0).
std::vector<std::string> label_lines(const lv_obj_t* obj, int32_t width, int32_t height);
// Glyph of a code point (null when the font has none).
const lv_font_glyph_t* find_glyph(const lv_font_t* font, uint32_t cp);
uint32_t next_code_point(const char*& s);

// Rendering of the tree into the frame.
void render();
lv_display_t* display();
int32_t hor_res();
int32_t ver_res();

}  // namespace lvqv::internal

// What the graphics layer offers beyond the library's interface: the host frame, a PNG writer and an inspector
// of the last rendered frame for tests. Same single-thread rule as the rest of the layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lvgl.h"

namespace lvqv {

// One object as the last render drew it; children follow their parent (depth-first, drawing order).
struct RenderedObject {
  const lv_obj_t* obj = nullptr;
  std::string type;  // "screen", "obj", "label", "button", "bar", "slider", "line", "image", "canvas", "msgbox",
                     // "keyboard", "buttonmatrix", "scale", and "key" for each drawn key of a button matrix
  lv_area_t rect{};  // screen coordinates, inclusive
  int depth = 0;
  std::string text;  // label text as shown (after dots), key text, scale labels joined by ","
  lv_color_t bg_color{};
  lv_opa_t bg_opa = 0;
  lv_color_t text_color{};
  lv_color_t border_color{};
  int32_t border_width = 0;
  const lv_font_t* font = nullptr;
  bool checked = false;  // a key drawn in the checked state
};

// Objects of the last render, in drawing order (hidden objects and their children are not listed).
const std::vector<RenderedObject>& rendered();
// The records of one type, in drawing order.
std::vector<RenderedObject> rendered_of(const std::string& type);

// The frame of the last render, RGB565, row after row (width x height of the display).
const uint16_t* frame();
int frame_width();
int frame_height();
// One pixel of the frame, expanded to 8 bits per channel (0xRRGGBB).
uint32_t pixel(int x, int y);
// Objects alive now (screens included), and the local style data they own: what a leak test counts.
std::size_t live_objects();
std::size_t live_local_styles();
// Number of renders so far (a render happens in lv_timer_handler when something changed).
uint64_t render_count();

// Writes the frame as an RGB PNG (through a temporary file beside it, renamed over it); false when the file cannot
// be written, with the reason in *error when error is not null (libpng itself prints nothing).
bool save_png(const std::string& path, std::string* error = nullptr);
// Reads an RGB PNG written by save_png into 0xRRGGBB pixels; false when it cannot be read.
bool load_png(const std::string& path, std::vector<uint32_t>& pixels, int& width, int& height);

// Called after every render that changed the frame (the host display sink); null removes it.
void set_frame_listener(std::function<void(const uint16_t* frame, int width, int height)> listener);

// Host display: where lv_linux_fbdev_create's sink saves each changed frame as display.png, asked on every
// frame (the user's data folder may change); empty or unset: the frame is not saved.
void set_snapshot_folder(std::function<std::string()> folder);
// Host display: told after each save of display.png, with the file and "" when it was written, or the reason
// when it could not be (the display thread); null removes it.
void set_snapshot_listener(std::function<void(const std::string& file, const std::string& error)> listener);

// Width of a text in a font as the label would lay it out on one line.
int32_t text_width(const lv_font_t* font, const char* text, int32_t letter_space);

}  // namespace lvqv

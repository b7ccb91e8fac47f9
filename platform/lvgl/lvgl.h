// Our own retained-mode graphics layer with the programming interface of the unit's graphics library, reduced
// to what the pages call: a tree of objects on the active screen, local and shared styles, labels, bars, lines,
// buttons, images, canvases, sliders, message boxes, the keyboard with its button matrix and the horizontal
// scale. Everything is drawn in software into the 320 x 170 frame when lv_timer_handler() runs.
//
// Not thread-safe, like the library it stands in for: exactly one thread at a time uses it (the display
// bring-up on "eventTasks", then "systemTasks" after the hand-over).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- basic types ---------------------------------------------------------------------------------------------

using lv_opa_t = uint8_t;
using lv_coord_t = int32_t;
using lv_style_selector_t = uint32_t;
using lv_part_t = uint32_t;
using lv_state_t = uint16_t;
using lv_obj_flag_t = uint32_t;
using lv_align_t = uint8_t;
using lv_text_align_t = uint8_t;
using lv_text_decor_t = uint8_t;
using lv_border_side_t = uint8_t;
using lv_grad_dir_t = uint8_t;
using lv_anim_enable_t = bool;
using lv_label_long_mode_t = uint8_t;
using lv_bar_mode_t = uint8_t;
using lv_image_align_t = uint8_t;
using lv_keyboard_mode_t = uint8_t;
using lv_buttonmatrix_ctrl_t = uint32_t;
using lv_scale_mode_t = uint8_t;
using lv_color_format_t = uint8_t;
using lv_palette_t = uint8_t;

// The fields are ordered blue, green, red, so a positional initialiser reads backwards from the
// usual notation: {0x00, 0x80, 0xFF} is the orange that lv_color_hex(0xFF8000) describes. Going
// through lv_color_make or lv_color_hex avoids having to remember this order.
struct lv_color_t {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
};

// Coordinates are whole numbers here, so a line point cannot carry a fraction of a pixel.
struct lv_point_precise_t {
  int32_t x;
  int32_t y;
};

// Because both corners belong to the area, the width is x2 - x1 + 1 and the height y2 - y1 + 1.
// The full 320 x 170 frame is {0, 0, 319, 169}; leaving out the + 1 loses the last column and row.
struct lv_area_t {
  int32_t x1, y1, x2, y2;  // inclusive corners
};

// ---- constants ------------------------------------------------------------------------------------------------

enum : lv_opa_t {
  // Each step is the percentage of 255 rounded down: 30 % is 76.5 and becomes 76, 50 % is 127.5
  // and becomes 127. Opacities run from 0 to 255, so a bare 100 passed as an opacity is about 39
  // %, not full cover.
  LV_OPA_TRANSP = 0,
  LV_OPA_0 = 0,
  LV_OPA_10 = 25,
  LV_OPA_20 = 51,
  LV_OPA_30 = 76,
  LV_OPA_40 = 102,
  LV_OPA_50 = 127,
  LV_OPA_60 = 153,
  LV_OPA_70 = 178,
  LV_OPA_80 = 204,
  LV_OPA_90 = 229,
  LV_OPA_100 = 255,
  LV_OPA_COVER = 255
};

// The largest plain coordinate, 536870911. It stays below bit 29, which leaves that bit free to
// mark special sizes.
constexpr int32_t LV_COORD_MAX = (1 << 29) - 1;
// Bit 29 puts this value (536872913) above LV_COORD_MAX, so it cannot be mistaken for a pixel
// size. It is a marker: adding to it or halving it yields a number that is neither a size nor the
// marker.
constexpr int32_t LV_SIZE_CONTENT = 2001 | (1 << 29);  // a size that follows the content
// 32767 is far more than half the side of anything that fits the frame, so it does not clash with
// a corner radius in real use.
constexpr int32_t LV_RADIUS_CIRCLE = 0x7FFF;

// Parts occupy bits 16 to 19 and states bits 0 to 15, so one selector holds both:
// LV_PART_INDICATOR | LV_STATE_PRESSED is 0x020020, and a plain 0 means the main part in the
// default state. Parts are numbers, not flags: SCROLLBAR | INDICATOR gives 0x030000, which is
// KNOB.
inline constexpr lv_part_t LV_PART_MAIN = 0x000000;
inline constexpr lv_part_t LV_PART_SCROLLBAR = 0x010000;
inline constexpr lv_part_t LV_PART_INDICATOR = 0x020000;
inline constexpr lv_part_t LV_PART_KNOB = 0x030000;
inline constexpr lv_part_t LV_PART_SELECTED = 0x040000;
inline constexpr lv_part_t LV_PART_ITEMS = 0x050000;
inline constexpr lv_part_t LV_PART_CURSOR = 0x060000;
// All four part bits set; a wildcard for matching, not a part of its own.
inline constexpr lv_part_t LV_PART_ANY = 0x0F0000;

// The default state is the absence of every state bit, so it cannot be tested with a bitwise and.
// The other states are single bits and combine: checked and pressed together are 0x0021.
inline constexpr lv_state_t LV_STATE_DEFAULT = 0x0000;
inline constexpr lv_state_t LV_STATE_CHECKED = 0x0001;
inline constexpr lv_state_t LV_STATE_FOCUSED = 0x0002;
inline constexpr lv_state_t LV_STATE_FOCUS_KEY = 0x0004;
inline constexpr lv_state_t LV_STATE_EDITED = 0x0008;
inline constexpr lv_state_t LV_STATE_HOVERED = 0x0010;
inline constexpr lv_state_t LV_STATE_PRESSED = 0x0020;
inline constexpr lv_state_t LV_STATE_SCROLLED = 0x0040;
inline constexpr lv_state_t LV_STATE_DISABLED = 0x0080;
// Fills the whole 16-bit state type and ends just below the part bits, so it can share a selector
// with a part.
inline constexpr lv_state_t LV_STATE_ANY = 0xFFFF;

enum : lv_obj_flag_t {
  // Each flag is one bit, so several can be added or removed in one call. The enums here are
  // unnamed and the parameter types are plain integer aliases, which is why an or of two flags
  // passes in C++ without a cast.
  LV_OBJ_FLAG_HIDDEN = 1u << 0,
  LV_OBJ_FLAG_CLICKABLE = 1u << 1,
  LV_OBJ_FLAG_CLICK_FOCUSABLE = 1u << 2,
  LV_OBJ_FLAG_CHECKABLE = 1u << 3,
  LV_OBJ_FLAG_SCROLLABLE = 1u << 4,
  LV_OBJ_FLAG_SCROLL_ELASTIC = 1u << 5,
  LV_OBJ_FLAG_SCROLL_MOMENTUM = 1u << 6,
  LV_OBJ_FLAG_SCROLL_ONE = 1u << 7,
  LV_OBJ_FLAG_SCROLL_CHAIN_HOR = 1u << 8,
  LV_OBJ_FLAG_SCROLL_CHAIN_VER = 1u << 9,
  LV_OBJ_FLAG_SCROLL_ON_FOCUS = 1u << 10,
  LV_OBJ_FLAG_OVERFLOW_VISIBLE = 1u << 16
};

enum : lv_align_t {
  // Zero is kept apart from LV_ALIGN_TOP_LEFT, so an alignment that was not chosen can be told
  // from an explicit top left.
  LV_ALIGN_DEFAULT = 0,
  LV_ALIGN_TOP_LEFT,
  LV_ALIGN_TOP_MID,
  LV_ALIGN_TOP_RIGHT,
  LV_ALIGN_BOTTOM_LEFT,
  LV_ALIGN_BOTTOM_MID,
  LV_ALIGN_BOTTOM_RIGHT,
  LV_ALIGN_LEFT_MID,
  LV_ALIGN_RIGHT_MID,
  LV_ALIGN_CENTER
};

enum : lv_text_align_t { LV_TEXT_ALIGN_AUTO = 0, LV_TEXT_ALIGN_LEFT, LV_TEXT_ALIGN_CENTER, LV_TEXT_ALIGN_RIGHT };
enum : lv_text_decor_t { LV_TEXT_DECOR_NONE = 0, LV_TEXT_DECOR_UNDERLINE = 1, LV_TEXT_DECOR_STRIKETHROUGH = 2 };
enum : lv_border_side_t {
  // The four sides are bits and can be combined: top and bottom together are 3. FULL is the sum 1
  // + 2 + 4 + 8 and does not include INTERNAL.
  LV_BORDER_SIDE_NONE = 0,
  LV_BORDER_SIDE_BOTTOM = 1,
  LV_BORDER_SIDE_TOP = 2,
  LV_BORDER_SIDE_LEFT = 4,
  LV_BORDER_SIDE_RIGHT = 8,
  LV_BORDER_SIDE_FULL = 15,
  LV_BORDER_SIDE_INTERNAL = 16
};
enum : lv_grad_dir_t { LV_GRAD_DIR_NONE = 0, LV_GRAD_DIR_VER = 1, LV_GRAD_DIR_HOR = 2 };
// The underlying type is bool, so these constants and plain true or false are interchangeable as
// lv_anim_enable_t.
enum : bool { LV_ANIM_OFF = false, LV_ANIM_ON = true };

enum : lv_label_long_mode_t {
  LV_LABEL_LONG_WRAP = 0,
  LV_LABEL_LONG_DOT,
  LV_LABEL_LONG_SCROLL,
  LV_LABEL_LONG_SCROLL_CIRCULAR,
  LV_LABEL_LONG_CLIP,
  // Second spelling of the same five modes. The values are equal by definition, so comparisons
  // work across both spellings, but a switch that lists both for one mode does not compile because
  // of the duplicate case.
  LV_LABEL_LONG_MODE_WRAP = LV_LABEL_LONG_WRAP,
  LV_LABEL_LONG_MODE_DOTS = LV_LABEL_LONG_DOT,
  LV_LABEL_LONG_MODE_SCROLL = LV_LABEL_LONG_SCROLL,
  LV_LABEL_LONG_MODE_SCROLL_CIRCULAR = LV_LABEL_LONG_SCROLL_CIRCULAR,
  LV_LABEL_LONG_MODE_CLIP = LV_LABEL_LONG_CLIP
};

enum : lv_bar_mode_t { LV_BAR_MODE_NORMAL = 0, LV_BAR_MODE_SYMMETRICAL, LV_BAR_MODE_RANGE };

enum : lv_image_align_t {
  LV_IMAGE_ALIGN_DEFAULT = 0,
  LV_IMAGE_ALIGN_TOP_LEFT,
  LV_IMAGE_ALIGN_TOP_MID,
  LV_IMAGE_ALIGN_TOP_RIGHT,
  LV_IMAGE_ALIGN_BOTTOM_LEFT,
  LV_IMAGE_ALIGN_BOTTOM_MID,
  LV_IMAGE_ALIGN_BOTTOM_RIGHT,
  LV_IMAGE_ALIGN_LEFT_MID,
  LV_IMAGE_ALIGN_RIGHT_MID,
  LV_IMAGE_ALIGN_CENTER,
  // The numbering skips 10. Values up to 9 only place the image, while those from here on stretch,
  // repeat or fit it to the object's area.
  LV_IMAGE_ALIGN_STRETCH = 11,
  LV_IMAGE_ALIGN_TILE,
  LV_IMAGE_ALIGN_CONTAIN,
  LV_IMAGE_ALIGN_COVER
};

enum : lv_keyboard_mode_t {
  LV_KEYBOARD_MODE_TEXT_LOWER = 0,
  LV_KEYBOARD_MODE_TEXT_UPPER,
  LV_KEYBOARD_MODE_SPECIAL,
  LV_KEYBOARD_MODE_NUMBER,
  LV_KEYBOARD_MODE_USER_1,
  LV_KEYBOARD_MODE_USER_2,
  LV_KEYBOARD_MODE_USER_3,
  LV_KEYBOARD_MODE_USER_4
};

// Control bits of one button-matrix key; the low four bits are its relative width (1 when 0).
enum : lv_buttonmatrix_ctrl_t {
  // Widths are shares of a row, not pixels: three keys with widths 2, 1 and 1 take a half, a
  // quarter and a quarter of it, apart from the gaps. The width is combined with the flags by or,
  // so 0x0103 is a checked key three units wide.
  LV_BUTTONMATRIX_CTRL_WIDTH_MASK = 0x000F,
  LV_BUTTONMATRIX_CTRL_HIDDEN = 0x0010,
  LV_BUTTONMATRIX_CTRL_NO_REPEAT = 0x0020,
  LV_BUTTONMATRIX_CTRL_DISABLED = 0x0040,
  LV_BUTTONMATRIX_CTRL_CHECKABLE = 0x0080,
  LV_BUTTONMATRIX_CTRL_CHECKED = 0x0100,
  LV_BUTTONMATRIX_CTRL_CLICK_TRIG = 0x0200,
  LV_BUTTONMATRIX_CTRL_POPOVER = 0x0400
};

enum : lv_scale_mode_t {
  LV_SCALE_MODE_HORIZONTAL_TOP = 0,
  LV_SCALE_MODE_HORIZONTAL_BOTTOM,
  LV_SCALE_MODE_VERTICAL_LEFT,
  LV_SCALE_MODE_VERTICAL_RIGHT
};

enum : lv_color_format_t {
  LV_COLOR_FORMAT_UNKNOWN = 0,
  // Format numbers are tags, not bit masks, and do not give the pixel size: RGB565 takes 2 bytes,
  // RGB888 takes 3 and both 8888 formats take 4. They have to fit the 8-bit cf field of the image
  // header.
  LV_COLOR_FORMAT_RGB565 = 0x12,
  LV_COLOR_FORMAT_RGB888 = 0x0F,
  LV_COLOR_FORMAT_ARGB8888 = 0x10,
  LV_COLOR_FORMAT_XRGB8888 = 0x11
};
// Goes into the magic field of an image header. It lies below the printable characters, so a
// source that begins with this byte is not mistaken for a text.
constexpr uint8_t LV_IMAGE_HEADER_MAGIC = 0x19;

enum : lv_palette_t {
  LV_PALETTE_RED = 0,
  LV_PALETTE_PINK,
  LV_PALETTE_PURPLE,
  LV_PALETTE_DEEP_PURPLE,
  LV_PALETTE_INDIGO,
  LV_PALETTE_BLUE,
  LV_PALETTE_LIGHT_BLUE,
  LV_PALETTE_CYAN,
  LV_PALETTE_TEAL,
  LV_PALETTE_GREEN,
  LV_PALETTE_LIGHT_GREEN,
  LV_PALETTE_LIME,
  LV_PALETTE_YELLOW,
  LV_PALETTE_AMBER,
  LV_PALETTE_ORANGE,
  LV_PALETTE_DEEP_ORANGE,
  LV_PALETTE_BROWN,
  LV_PALETTE_BLUE_GREY,
  LV_PALETTE_GREY,
  // Not a colour but the number of palette entries, 19; new colours belong before it.
  LV_PALETTE_LAST
};

// Symbols: code points of the symbol font, as UTF-8 texts.
#define LV_SYMBOL_OK "\xEF\x80\x8C"        /* U+F00C */
// Each symbol is three UTF-8 bytes: U+F00D splits into the bit groups 1111, 000000 and 001101,
// giving EF 80 8D. As string literals they join with neighbouring text, as in LV_SYMBOL_CLOSE "
// Cancel". The label's font or one of its fallbacks needs the glyph.
#define LV_SYMBOL_CLOSE "\xEF\x80\x8D"     /* U+F00D */
#define LV_SYMBOL_PLUS "\xEF\x81\xA7"      /* U+F067 */
#define LV_SYMBOL_MINUS "\xEF\x81\xA8"     /* U+F068 */
#define LV_SYMBOL_RIGHT "\xEF\x81\x94"     /* U+F054 */
#define LV_SYMBOL_LEFT "\xEF\x81\x93"      /* U+F053 */
#define LV_SYMBOL_WARNING "\xEF\x81\xB1"   /* U+F071 */
#define LV_SYMBOL_TRASH "\xEF\x8B\xAD"     /* U+F2ED */
#define LV_SYMBOL_BACKSPACE "\xEF\x95\x9A" /* U+F55A */

// ---- fonts and images -----------------------------------------------------------------------------------------

// One glyph of a bitmap font: 4 bits per pixel, rows packed without padding, high nibble first.
struct lv_font_glyph_t {
  uint32_t code_point;
  uint16_t adv_w;  // advance in pixels
  // With no padding between rows, pixel (x, y) is nibble y * box_w + x. In a box 5 wide, the first
  // pixel of the second row is nibble 5, the low half of byte 2, so a row can begin in the middle
  // of a byte.
  uint16_t box_w, box_h;
  int16_t ofs_x;  // left edge relative to the pen
  // Positive values go up: the first row is drawn at the base line's y minus ofs_y. A glyph with
  // box_h 12 and ofs_y 9 therefore reaches 3 rows below the base line.
  int16_t ofs_y;  // top edge above the base line
  // Start of the glyph's pixels within lv_font_t::bitmap; glyph table and bitmap only work as a
  // matching pair.
  uint32_t bitmap_index;
};

struct lv_font_t {
  int32_t line_height;
  // Measured from the bottom, so the base line lies line_height - base_line below the top of a
  // line: 16 pixels for a height of 20 and a base line of 4.
  int32_t base_line;              // distance of the base line above the bottom of a line
  // The order allows a binary search; an entry out of order can be missed even though it is in the
  // table.
  const lv_font_glyph_t* glyphs;  // sorted by code point
  uint32_t glyph_count;
  const uint8_t* bitmap;
  // Next font to look in for a missing glyph. The chain has to end in a null pointer and must not
  // lead back to itself.
  const lv_font_t* fallback;
};

// extern is required because a const object at namespace scope would otherwise be private to each
// source file. Only the sizes listed here can be named by a page.
extern const lv_font_t lv_font_montserrat_12, lv_font_montserrat_14, lv_font_montserrat_16, lv_font_montserrat_18,
    lv_font_montserrat_20, lv_font_montserrat_24, lv_font_montserrat_26, lv_font_montserrat_28, lv_font_montserrat_36,
    lv_font_montserrat_40, lv_font_montserrat_48;

struct lv_image_header_t {
  // The bit fields fill three 32-bit words. Their order matters to positional initialisers, so
  // moving one silently changes existing image tables.
  uint32_t magic : 8;
  uint32_t cf : 8;
  uint32_t flags : 16;
  uint32_t w : 16;
  uint32_t h : 16;
  // Bytes from one row to the next, not pixels: an RGB565 image 100 wide needs at least 200. With
  // 16 bits, a four-byte format reaches its limit at a width of 16383.
  uint32_t stride : 16;
  uint32_t reserved_2 : 16;
};

struct lv_image_dsc_t {
  lv_image_header_t header;
  // Size in bytes; for plain uncompressed pixels it is stride times height, so 20 rows with a
  // stride of 200 make 4000.
  uint32_t data_size;
  const uint8_t* data;
};

// ---- objects, displays, themes, styles ------------------------------------------------------------------------

struct lv_obj_t;
// Only declared here, so pages handle objects, displays and themes through pointers and cannot
// depend on their layout.
struct lv_display_t;
struct lv_theme_t;
struct lv_style_data;

// A shared style: the properties it sets; lives as long as an object uses it.
struct lv_style_t {
  // Copying an lv_style_t copies just this pointer, so both copies refer to the same properties.
  // Pass styles by address and keep one owner for each.
  lv_style_data* data = nullptr;
};

// Has to come before any other call of the layer; the display is created next, and objects after
// that, since they hang below its screen.
void lv_init();
void lv_deinit();
// Setters called between two runs appear together in the next frame, so a page can be rebuilt in
// several steps without its intermediate states being drawn.
uint32_t lv_timer_handler();

// Frame-buffer display of the unit; in the host simulation the frame stays in memory (see lv_qv.h).
lv_display_t* lv_linux_fbdev_create();
void lv_linux_fbdev_set_file(lv_display_t* display, const char* file);
lv_display_t* lv_display_get_default();
void lv_display_set_offset(lv_display_t* display, int32_t x, int32_t y);
void lv_display_set_resolution(lv_display_t* display, int32_t hor, int32_t ver);
int32_t lv_display_get_horizontal_resolution(const lv_display_t* display);
int32_t lv_display_get_vertical_resolution(const lv_display_t* display);
void lv_display_set_theme(lv_display_t* display, lv_theme_t* theme);
lv_theme_t* lv_display_get_theme(lv_display_t* display);
lv_obj_t* lv_screen_active();
lv_obj_t* lv_display_get_screen_active(lv_display_t* display);

// Creating a theme and using it are separate steps: the result is handed to lv_display_set_theme.
lv_theme_t* lv_theme_default_init(lv_display_t* display, lv_color_t primary, lv_color_t secondary, bool dark,
                                  const lv_font_t* font);
lv_theme_t* lv_theme_default_get();

// Colours.
lv_color_t lv_color_hex(uint32_t c);
// Takes one hex digit per channel and doubles it: 0xF80 becomes 0xFF8800.
lv_color_t lv_color_hex3(uint32_t c);
// The arguments run red, green, blue, the reverse of the field order in lv_color_t.
lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b);
lv_color_t lv_color_white();
lv_color_t lv_color_black();
lv_color_t lv_palette_main(lv_palette_t p);
lv_color_t lv_color_darken(lv_color_t c, lv_opa_t level);
lv_color_t lv_color_lighten(lv_color_t c, lv_opa_t level);
// mix is the weight of c1: 255 gives c1 and 0 gives c2. For a channel with 200 in c1 and 100 in
// c2, a mix of 51 gives about 120.
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix);
// Packs 5 bits of red, 6 of green and 5 of blue, dropping the low bits: 0xFF8000 becomes 0xFC00.
uint16_t lv_color_to_u16(lv_color_t c);
uint32_t lv_color_to_u32(lv_color_t c);

// Objects.
lv_obj_t* lv_obj_create(lv_obj_t* parent);
// Takes the children along, so pointers kept to the object or to anything below it are dangling
// afterwards.
void lv_obj_delete(lv_obj_t* obj);
// Deletes the children only; the object itself stays usable.
void lv_obj_clean(lv_obj_t* obj);
lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj);
// The index is signed because, in the library's interface, negative values count from the end, -1
// being the last child.
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t index);
uint32_t lv_obj_get_child_count(const lv_obj_t* obj);
void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y);
void lv_obj_set_x(lv_obj_t* obj, int32_t x);
void lv_obj_set_y(lv_obj_t* obj, int32_t y);
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h);
void lv_obj_set_width(lv_obj_t* obj, int32_t w);
void lv_obj_set_height(lv_obj_t* obj, int32_t h);
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align);
// Sets alignment and offsets in one call. The offsets keep their usual direction at every anchor,
// so moving inwards from LV_ALIGN_BOTTOM_RIGHT by 10 and 5 pixels takes -10 and -5.
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs);
void lv_obj_center(lv_obj_t* obj);
// Sizes and positions are worked out late, as in the library. Call this before reading a width or
// coordinate that depends on a text, style or size just changed, or the old value may come back.
void lv_obj_update_layout(const lv_obj_t* obj);
int32_t lv_obj_get_x(const lv_obj_t* obj);
int32_t lv_obj_get_y(const lv_obj_t* obj);
int32_t lv_obj_get_width(const lv_obj_t* obj);
int32_t lv_obj_get_height(const lv_obj_t* obj);
void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords);
void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f);
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_add_state(lv_obj_t* obj, lv_state_t s);
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t s);
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t s);
void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
void lv_obj_remove_style_all(lv_obj_t* obj);
void lv_obj_scroll_to_x(lv_obj_t* obj, int32_t x, lv_anim_enable_t anim);
void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim);
int32_t lv_obj_get_scroll_x(const lv_obj_t* obj);
// Needed when pixels or points change behind the layer's back, for example after writing straight
// into a canvas buffer.
void lv_obj_invalidate(const lv_obj_t* obj);

// Run this before the first setter on a style. lv_style_reset drops the properties again and
// belongs after the last object using the style is gone.
void lv_style_init(lv_style_t* style);
void lv_style_reset(lv_style_t* style);

// Style properties: a setter on a shared style and a local setter per object and selector (part | state).
#define QV_LV_STYLE_PROPS(X)        \
  X(width, int32_t)                 \
  X(height, int32_t)                \
  X(x, int32_t)                     \
  X(y, int32_t)                     \
  X(align, lv_align_t)              \
  X(length, int32_t)                \
  X(radius, int32_t)                \
  X(clip_corner, bool)              \
  X(opa, lv_opa_t)                  \
  X(pad_top, int32_t)               \
  X(pad_bottom, int32_t)            \
  X(pad_left, int32_t)              \
  X(pad_right, int32_t)             \
  X(pad_row, int32_t)               \
  X(pad_column, int32_t)            \
  X(bg_color, lv_color_t)           \
  X(bg_opa, lv_opa_t)               \
  X(bg_grad_color, lv_color_t)      \
  X(bg_grad_dir, lv_grad_dir_t)     \
  X(bg_main_stop, int32_t)          \
  X(bg_grad_stop, int32_t)          \
  X(bg_image_src, const void*)      \
  X(bg_image_opa, lv_opa_t)         \
  X(bg_image_recolor, lv_color_t)   \
  X(bg_image_recolor_opa, lv_opa_t) \
  X(bg_image_tiled, bool)           \
  X(border_color, lv_color_t)       \
  X(border_opa, lv_opa_t)           \
  X(border_width, int32_t)          \
  X(border_side, lv_border_side_t)  \
  X(border_post, bool)              \
  X(outline_width, int32_t)         \
  X(outline_color, lv_color_t)      \
  X(outline_opa, lv_opa_t)          \
  X(outline_pad, int32_t)           \
  X(shadow_width, int32_t)          \
  X(shadow_offset_x, int32_t)       \
  X(shadow_offset_y, int32_t)       \
  X(shadow_spread, int32_t)         \
  X(shadow_color, lv_color_t)       \
  X(shadow_opa, lv_opa_t)           \
  X(image_opa, lv_opa_t)            \
  X(image_recolor, lv_color_t)      \
  X(image_recolor_opa, lv_opa_t)    \
  X(line_width, int32_t)            \
  X(line_dash_width, int32_t)       \
  X(line_dash_gap, int32_t)         \
  X(line_rounded, bool)             \
  X(line_color, lv_color_t)         \
  X(line_opa, lv_opa_t)             \
  X(text_color, lv_color_t)         \
  X(text_opa, lv_opa_t)             \
  X(text_font, const lv_font_t*)    \
  X(text_letter_space, int32_t)     \
  X(text_line_space, int32_t)       \
  X(text_decor, lv_text_decor_t)    \
  X(text_align, lv_text_align_t)

// Turns one row of the list into three declarations: X(radius, int32_t) yields
// lv_style_set_radius, lv_obj_set_style_radius and lv_obj_get_style_radius. The getter takes a
// part instead of a full selector, as the state is that of the object.
#define QV_LV_DECLARE_PROP(name, type)                                                   \
  void lv_style_set_##name(lv_style_t* style, type value);                               \
  void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector); \
  type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part);
// A new property needs only a new row in the list here, plus definitions for its three functions.
// The list macro stays defined, so other code can expand the same rows in its own way.
QV_LV_STYLE_PROPS(QV_LV_DECLARE_PROP)
#undef QV_LV_DECLARE_PROP

void lv_style_set_pad_all(lv_style_t* style, int32_t value);
// The hor, ver, all and gap forms are shorthands for several listed properties: left and right,
// top and bottom, all four sides, and row and column spacing. A later call for a single side
// overrides just that side.
void lv_style_set_pad_hor(lv_style_t* style, int32_t value);
void lv_style_set_pad_ver(lv_style_t* style, int32_t value);
void lv_style_set_pad_gap(lv_style_t* style, int32_t value);
void lv_obj_set_style_pad_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_gap(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_size(lv_obj_t* obj, int32_t w, int32_t h, lv_style_selector_t selector);

// ---- widgets --------------------------------------------------------------------------------------------------

lv_obj_t* lv_label_create(lv_obj_t* parent);
void lv_label_set_text(lv_obj_t* obj, const char* text);
// The attribute lets the compiler check the arguments against the format, which is argument 2.
// Text that may contain a percent sign goes through "%s" or lv_label_set_text.
void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Keeps the pointer instead of a copy, as in the library, so the text must outlive its use by the
// label; a local buffer does not qualify.
void lv_label_set_text_static(lv_obj_t* obj, const char* text);
const char* lv_label_get_text(const lv_obj_t* obj);
void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t mode);
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj);

lv_obj_t* lv_button_create(lv_obj_t* parent);

lv_obj_t* lv_bar_create(lv_obj_t* parent);
// Set the range first: the library limits a value to the current range, so 150 set while 0 to 100
// applies ends up as 100.
void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim);
void lv_bar_set_start_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim);
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max);
void lv_bar_set_mode(lv_obj_t* obj, lv_bar_mode_t mode);
int32_t lv_bar_get_value(const lv_obj_t* obj);
int32_t lv_bar_get_start_value(const lv_obj_t* obj);
int32_t lv_bar_get_min_value(const lv_obj_t* obj);
int32_t lv_bar_get_max_value(const lv_obj_t* obj);
lv_bar_mode_t lv_bar_get_mode(const lv_obj_t* obj);

lv_obj_t* lv_slider_create(lv_obj_t* parent);
void lv_slider_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim);
void lv_slider_set_range(lv_obj_t* obj, int32_t min, int32_t max);
int32_t lv_slider_get_value(const lv_obj_t* obj);

lv_obj_t* lv_line_create(lv_obj_t* parent);
// The points are kept by pointer, as by the library: they must outlive the line.
void lv_line_set_points(lv_obj_t* obj, const lv_point_precise_t points[], uint32_t count);

lv_obj_t* lv_image_create(lv_obj_t* parent);
// The untyped pointer accepts an image descriptor or a text alike, so the compiler does not catch
// a wrong argument. A descriptor has to stay alive while the image shows it.
void lv_image_set_src(lv_obj_t* obj, const void* src);
void lv_image_set_inner_align(lv_obj_t* obj, lv_image_align_t align);
// The factor is scale / 256: 128 draws a 40 pixel wide image 20 wide, 512 draws it 80 wide.
void lv_image_set_scale(lv_obj_t* obj, uint32_t scale);  // 256 = natural size
const void* lv_image_get_src(const lv_obj_t* obj);

lv_obj_t* lv_canvas_create(lv_obj_t* parent);
// The buffer is kept by pointer: it must outlive the canvas.
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf);
void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa);
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa);

lv_obj_t* lv_msgbox_create(lv_obj_t* parent);
// The add functions return the piece they create, so the caller can style it or change its state.
lv_obj_t* lv_msgbox_add_title(lv_obj_t* obj, const char* title);
lv_obj_t* lv_msgbox_add_text(lv_obj_t* obj, const char* text);
lv_obj_t* lv_msgbox_add_footer_button(lv_obj_t* obj, const char* text);
lv_obj_t* lv_msgbox_get_content(lv_obj_t* obj);
lv_obj_t* lv_msgbox_get_footer(lv_obj_t* obj);

lv_obj_t* lv_buttonmatrix_create(lv_obj_t* parent);
// Map and control map are kept by pointer; the map ends with an empty text and "\n" starts a new row.
void lv_buttonmatrix_set_map(lv_obj_t* obj, const char* const map[]);
// Holds one entry per key and none for the row breaks. For the map "A", "B", "\n", "C", "" it
// needs three entries, and "C" has button id 2.
void lv_buttonmatrix_set_ctrl_map(lv_obj_t* obj, const lv_buttonmatrix_ctrl_t ctrl_map[]);
// Adds the given bits to one key and leaves the others set; lv_buttonmatrix_clear_button_ctrl
// takes bits away.
void lv_buttonmatrix_set_button_ctrl(lv_obj_t* obj, uint32_t button_id, lv_buttonmatrix_ctrl_t ctrl);
void lv_buttonmatrix_clear_button_ctrl(lv_obj_t* obj, uint32_t button_id, lv_buttonmatrix_ctrl_t ctrl);
bool lv_buttonmatrix_has_button_ctrl(const lv_obj_t* obj, uint32_t button_id, lv_buttonmatrix_ctrl_t ctrl);
const char* lv_buttonmatrix_get_button_text(const lv_obj_t* obj, uint32_t button_id);

lv_obj_t* lv_keyboard_create(lv_obj_t* parent);
// Assigns the layout for one mode, which shows while that mode is selected with
// lv_keyboard_set_mode. Both arrays must outlive the keyboard, as for the button matrix.
void lv_keyboard_set_map(lv_obj_t* kb, lv_keyboard_mode_t mode, const char* const map[],
                         const lv_buttonmatrix_ctrl_t ctrl_map[]);
void lv_keyboard_set_mode(lv_obj_t* kb, lv_keyboard_mode_t mode);
lv_keyboard_mode_t lv_keyboard_get_mode(const lv_obj_t* kb);

lv_obj_t* lv_scale_create(lv_obj_t* parent);
void lv_scale_set_mode(lv_obj_t* obj, lv_scale_mode_t mode);
void lv_scale_set_range(lv_obj_t* obj, int32_t min, int32_t max);
// Counts both end ticks. With 21 ticks, every fifth one major and a range of 0 to 100, the major
// ticks are numbers 0, 5, 10, 15 and 20, at the values 0, 25, 50, 75 and 100.
void lv_scale_set_total_tick_count(lv_obj_t* obj, uint32_t count);
void lv_scale_set_major_tick_every(lv_obj_t* obj, uint32_t every);
void lv_scale_set_label_show(lv_obj_t* obj, bool show);

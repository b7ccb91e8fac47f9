// Object tree, styles, theme and layout of the graphics layer. Runs on whichever single thread owns the display.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lv_internal.h"
#include "lv_qv.h"

// lv_deinit assigns a fresh display, so a resolution or offset set earlier does not survive a
// restart of the layer.
struct lv_display_t {
  int32_t hor = 320, ver = 170;
  int32_t offset_x = 0, offset_y = 0;
  std::string file;
  lv_theme_t* theme = nullptr;
};

// The default theme: shared styles per widget kind, refilled in place by every lv_theme_default_init so that
// objects created earlier follow it.
struct lv_theme_t {
  // These four are the inputs. fill_theme derives the styles below from them, so a change here
  // shows only after that call.
  lv_color_t primary{}, secondary{};
  bool dark = false;
  const lv_font_t* font = nullptr;
  lv_style_data scr, card, button, bar_main, bar_indicator, slider_knob, line, msgbox, matrix_main, matrix_items,
      matrix_checked, scale_main, scale_items, scale_indicator, transparent;
};

namespace {

// What is alive now, for the inspector (lvqv::live_objects): every object, and the local style data objects own.
std::size_t g_live_objects = 0;
// Counts the style data made by local_style; shared styles and theme styles are left out.
std::size_t g_live_local_styles = 0;

// Frees only what the object owns: shared and theme entries have a null local, for which delete
// does nothing. The entries stay in the list with dead pointers, so the caller must clear the list
// or delete the object straight after.
void delete_local_styles(lv_obj_t* obj) {
  for (auto& e : obj->styles) {
    if (e.local) g_live_local_styles--;
    delete e.local;
  }
}

// The single state behind the whole layer, without a lock. The dirty flag starts true so that the
// first take_dirty already asks for a drawing.
struct Globals {
  bool initialised = false;
  bool dirty = true;
  lv_display_t display;
  lv_theme_t theme;
  lv_obj_t* screen = nullptr;
};
Globals g;

// num, col and ptr each fill one member of the value. Whoever reads a property must use the member
// its writer used; to_value and from_value keep that pairing for the public setters and getters.
LvValue num(int32_t v) {
  LvValue x{};
  x.num = v;
  return x;
}
LvValue col(lv_color_t c) {
  LvValue x{};
  x.color = c;
  return x;
}
LvValue ptr(const void* p) {
  LvValue x{};
  x.ptr = p;
  return x;
}

// Rebuilds the theme's styles in place from its colours, dark flag and font. Objects hold pointers
// to these members, so the contents may change but the theme must not move.
void fill_theme(lv_theme_t& t) {
  const lv_color_t bg = t.dark ? lv_color_hex(0x15171A) : lv_color_hex(0xF4F4F4);
  const lv_color_t card = t.dark ? lv_color_hex(0x282B30) : lv_color_hex(0xFFFFFF);
  const lv_color_t text = t.dark ? lv_color_hex(0xFFFFFF) : lv_color_hex(0x212121);
  const lv_color_t grey = t.dark ? lv_color_hex(0x45484E) : lv_color_hex(0xC8C8C8);
  // Keeps the inputs and empties the styles, so that a property from an earlier fill cannot
  // linger. The values are positional: the inputs must stay first in lv_theme_t and in this order.
  t = lv_theme_t{t.primary, t.secondary, t.dark, t.font, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  t.scr.put(LvProp::bg_color, col(bg));
  t.scr.put(LvProp::bg_opa, num(LV_OPA_COVER));
  // Text colour and font reach labels by inheritance, since apply_theme gives a label no style of
  // its own. The line colour is not inherited, which is why the line and scale styles set it
  // again.
  t.scr.put(LvProp::text_color, col(text));
  t.scr.put(LvProp::text_font, ptr(t.font));
  t.scr.put(LvProp::line_color, col(text));

  t.card.put(LvProp::bg_color, col(card));
  t.card.put(LvProp::bg_opa, num(LV_OPA_COVER));
  t.card.put(LvProp::border_color, col(grey));
  t.card.put(LvProp::border_width, num(2));
  t.card.put(LvProp::radius, num(8));
  for (LvProp p : {LvProp::pad_top, LvProp::pad_bottom, LvProp::pad_left, LvProp::pad_right}) t.card.put(p, num(16));
  t.card.put(LvProp::text_color, col(text));

  t.button.put(LvProp::bg_color, col(t.primary));
  t.button.put(LvProp::bg_opa, num(LV_OPA_COVER));
  t.button.put(LvProp::radius, num(8));
  // A label inside a button inherits from the button before the screen, so this wins over the
  // screen's text colour there.
  t.button.put(LvProp::text_color, col(lv_color_white()));
  t.button.put(LvProp::pad_left, num(12));
  t.button.put(LvProp::pad_right, num(12));
  t.button.put(LvProp::pad_top, num(6));
  t.button.put(LvProp::pad_bottom, num(6));
  t.button.put(LvProp::shadow_width, num(3));
  t.button.put(LvProp::shadow_color, col(lv_color_hex(0x000000)));
  t.button.put(LvProp::shadow_opa, num(LV_OPA_50));

  t.bar_main.put(LvProp::bg_color, col(t.primary));
  t.bar_main.put(LvProp::bg_opa, num(LV_OPA_20));
  t.bar_main.put(LvProp::radius, num(LV_RADIUS_CIRCLE));
  t.bar_indicator.put(LvProp::bg_color, col(t.primary));
  t.bar_indicator.put(LvProp::bg_opa, num(LV_OPA_COVER));
  t.bar_indicator.put(LvProp::radius, num(LV_RADIUS_CIRCLE));
  t.slider_knob.put(LvProp::bg_color, col(t.primary));
  t.slider_knob.put(LvProp::bg_opa, num(LV_OPA_COVER));
  t.slider_knob.put(LvProp::radius, num(LV_RADIUS_CIRCLE));
  for (LvProp p : {LvProp::pad_top, LvProp::pad_bottom, LvProp::pad_left, LvProp::pad_right})
    t.slider_knob.put(p, num(4));

  t.line.put(LvProp::line_width, num(1));
  t.line.put(LvProp::line_color, col(text));

  // Copies the card as it stands here, so a card property added further down would not reach
  // message boxes.
  t.msgbox = t.card;
  t.msgbox.put(LvProp::pad_row, num(8));

  t.matrix_main.put(LvProp::bg_color, col(card));
  t.matrix_main.put(LvProp::bg_opa, num(LV_OPA_COVER));
  for (LvProp p :
       {LvProp::pad_top, LvProp::pad_bottom, LvProp::pad_left, LvProp::pad_right, LvProp::pad_row, LvProp::pad_column})
    t.matrix_main.put(p, num(3));
  t.matrix_items.put(LvProp::bg_color, col(grey));
  t.matrix_items.put(LvProp::bg_opa, num(LV_OPA_COVER));
  t.matrix_items.put(LvProp::radius, num(4));
  t.matrix_items.put(LvProp::text_color, col(text));
  // Holds only what differs when a button is checked. Lookup goes property by property, so the
  // radius and opacity still come from matrix_items.
  t.matrix_checked.put(LvProp::bg_color, col(t.primary));
  t.matrix_checked.put(LvProp::text_color, col(lv_color_white()));

  t.scale_main.put(LvProp::line_width, num(1));
  t.scale_main.put(LvProp::line_color, col(text));
  t.scale_items.put(LvProp::line_width, num(1));
  t.scale_items.put(LvProp::line_color, col(text));
  t.scale_items.put(LvProp::length, num(5));
  t.scale_indicator.put(LvProp::line_width, num(1));
  t.scale_indicator.put(LvProp::line_color, col(text));
  t.scale_indicator.put(LvProp::length, num(10));
}

// The style is borrowed: with a null local in the entry, deleting the object leaves it alone.
void add_theme_style(lv_obj_t* obj, const lv_style_data* s, lv_style_selector_t sel) {
  obj->styles.push_back(LvStyleEntry{sel, s, nullptr});
}

// Called once for each object, from make, so the theme's entries come first in the list and styles
// added later can outrank them. A new theme needs no second run, because the entries point into
// g.theme.
void apply_theme(lv_obj_t* obj) {
  lv_theme_t& t = g.theme;
  switch (obj->type) {
    case LvType::Screen:
      add_theme_style(obj, &t.scr, LV_PART_MAIN);
      break;
    case LvType::Obj:
      add_theme_style(obj, &t.card, LV_PART_MAIN);
      break;
    case LvType::Button:
      add_theme_style(obj, &t.button, LV_PART_MAIN);
      break;
    case LvType::Bar:
    case LvType::Slider:
      add_theme_style(obj, &t.bar_main, LV_PART_MAIN);
      add_theme_style(obj, &t.bar_indicator, LV_PART_INDICATOR);
      if (obj->type == LvType::Slider) add_theme_style(obj, &t.slider_knob, LV_PART_KNOB);
      break;
    case LvType::Line:
      add_theme_style(obj, &t.line, LV_PART_MAIN);
      break;
    case LvType::Msgbox:
      add_theme_style(obj, &t.msgbox, LV_PART_MAIN);
      break;
    case LvType::ButtonMatrix:
    case LvType::Keyboard:
      add_theme_style(obj, &t.matrix_main, LV_PART_MAIN);
      add_theme_style(obj, &t.matrix_items, LV_PART_ITEMS);
      // The state bit limits this entry to lookups whose state includes checked, while
      // matrix_items applies in any state.
      add_theme_style(obj, &t.matrix_checked, LV_PART_ITEMS | LV_STATE_CHECKED);
      break;
    case LvType::Scale:
      add_theme_style(obj, &t.scale_main, LV_PART_MAIN);
      add_theme_style(obj, &t.scale_items, LV_PART_ITEMS);
      add_theme_style(obj, &t.scale_indicator, LV_PART_INDICATOR);
      break;
    // Labels, images, canvases and a message box's content and footer get no entry and rest on
    // inheritance and default_value.
    default:
      break;
  }
}

// Returns the object's own style for exactly this selector, making it on first use. With one local
// entry per selector, a repeated setter overwrites its property instead of lengthening the list. A
// new entry goes to the end and takes its rank from that place.
lv_style_data* local_style(lv_obj_t* obj, lv_style_selector_t sel) {
  for (auto& e : obj->styles)
    if (e.local && e.selector == sel) return e.local;
  obj->styles.push_back(LvStyleEntry{sel, nullptr, new lv_style_data});
  g_live_local_styles++;
  return obj->styles.back().local;
}

// The object setters for styles, position and size end here. A null object is ignored, and a
// redraw is requested even when the value is the same as before.
void set_local(lv_obj_t* obj, LvProp p, LvValue v, lv_style_selector_t sel) {
  if (!obj) return;
  local_style(obj, sel)->put(p, v);
  lvqv::internal::invalidate();
}

// Creates the storage on first use, so a style whose data is still null accepts properties without
// lv_style_init. Objects using the style see the change at once, because their entries point at
// the same data.
void set_shared(lv_style_t* s, LvProp p, LvValue v) {
  if (!s) return;
  if (!s->data) s->data = new lv_style_data;
  s->data->put(p, v);
  lvqv::internal::invalidate();
}

// Only text properties pass from parent to child. A missing background, padding or size goes
// straight to default_value, so a child does not repeat its parent's box.
bool inherits(LvProp p) {
  switch (p) {
    case LvProp::text_color:
    case LvProp::text_opa:
    case LvProp::text_font:
    case LvProp::text_letter_space:
    case LvProp::text_line_space:
    case LvProp::text_align:
    case LvProp::text_decor:
      return true;
    default:
      return false;
  }
}

// Supplies a property that no style sets. Sizes depend on the widget type and the present
// resolution: on a display of 320 by 170, an unstyled keyboard becomes 320 wide and 170 / 2 = 85
// high.
LvValue default_value(const lv_obj_t* obj, LvProp p) {
  switch (p) {
    case LvProp::width:
    case LvProp::height:
      switch (obj->type) {
        case LvType::Screen:
          return num(p == LvProp::width ? g.display.hor : g.display.ver);
        case LvType::Obj:
          return num(100);
        case LvType::Bar:
        case LvType::Slider:
          return num(p == LvProp::width ? 200 : 10);
        case LvType::Keyboard:
          return num(p == LvProp::width ? g.display.hor : g.display.ver / 2);
        case LvType::ButtonMatrix:
          return num(p == LvProp::width ? 200 : 100);
        case LvType::Msgbox:
          return num(p == LvProp::width ? 200 : LV_SIZE_CONTENT);
        case LvType::Scale:
          return num(p == LvProp::width ? 200 : 40);
        default:
          return num(LV_SIZE_CONTENT);
      }
    case LvProp::opa:
    case LvProp::bg_image_opa:
    case LvProp::border_opa:
    case LvProp::outline_opa:
    case LvProp::shadow_opa:
    case LvProp::image_opa:
    case LvProp::line_opa:
    case LvProp::text_opa:
      return num(LV_OPA_COVER);
    case LvProp::bg_grad_stop:
      return num(255);
    case LvProp::border_side:
      return num(LV_BORDER_SIDE_FULL);
    case LvProp::bg_color:
      return col(lv_color_white());
    case LvProp::text_font:
      return ptr(g.theme.font ? g.theme.font : &lv_font_montserrat_14);
    case LvProp::align:
      return num(obj->type == LvType::Keyboard ? LV_ALIGN_BOTTOM_MID : LV_ALIGN_DEFAULT);
    // Properties not listed, bg_opa among them, get an empty value, so only what a style asks for
    // is visible.
    default:
      return LvValue{};
  }
}

// A selector holds the part in bits 16 to 23 and the states in the low 16 bits. The entry's states
// must all be present in the object: a checked entry matches an object that is checked and
// pressed, but one for checked and pressed does not match an object that is only checked.
bool matches(const LvStyleEntry& e, lv_part_t part, lv_state_t state) {
  const lv_part_t p = e.selector & 0xFF0000u;
  const lv_state_t s = static_cast<lv_state_t>(e.selector & 0xFFFFu);
  return (p == part || p == LV_PART_ANY) && (s & ~state) == 0;
}

// Frees a whole subtree, children first. It does not take obj out of its parent's list, so the
// caller has to unlink it or clear that list; this also keeps the list unchanged while the loop
// walks over it.
void delete_obj(lv_obj_t* obj) {
  for (lv_obj_t* c : obj->children) delete_obj(c);
  delete_local_styles(obj);
  delete obj;
  g_live_objects--;
}

// The way every object comes into being, starting the layer if needed. With a null parent the
// object belongs to no tree, and the caller has to delete it.
lv_obj_t* make(LvType type, lv_obj_t* parent) {
  if (!g.initialised) lv_init();
  auto* obj = new lv_obj_t;
  g_live_objects++;
  obj->type = type;
  obj->parent = parent;
  if (type == LvType::Obj || type == LvType::Screen) obj->flags |= LV_OBJ_FLAG_SCROLLABLE;
  // From here the parent owns the object. The list is in order of creation, which is the order
  // lv_obj_get_child counts in.
  if (parent) parent->children.push_back(obj);
  apply_theme(obj);
  lvqv::internal::invalidate();
  return obj;
}

}  // namespace

namespace lvqv::internal {

void invalidate() {
  // Only raises a flag; nothing is laid out or drawn until whoever calls take_dirty acts on it.
  g.dirty = true;
}

// Resolves one property for one part: the object's best entry first, then, for inherited
// properties, the way up the tree, and at last default_value. Nothing is cached, so a changed
// style or state takes effect at the next lookup.
LvValue style_value_in(const lv_obj_t* obj, lv_part_t part, lv_state_t state, LvProp prop) {
  // An inherited property missing in a part is looked up in the object's main part, then in its parents'.
  lv_part_t want = part;
  for (const lv_obj_t* o = obj; o;) {
    // The state passed in applies to the object alone, which lets a caller ask for a look the
    // object is not in. Ancestors are judged by the state they really have.
    const lv_state_t st = o == obj ? state : o->state;
    // Entries with a state of their own outrank the default-state ones; later entries outrank earlier ones.
    const LvStyleEntry* best = nullptr;
    bool best_stateful = false;
    for (const auto& e : o->styles) {
      if (!matches(e, want, st)) continue;
      const lv_style_data* d = e.local ? e.local : e.style;
      if (!d || !d->has(prop)) continue;
      const bool stateful = (e.selector & 0xFFFFu) != 0;
      // Take the entries plain red, checked blue, plain green. On a checked object red is taken,
      // blue replaces it and green is passed over, because the best is now stateful. On an
      // unchecked object blue does not match, and green replaces red as the later one.
      if (!best || stateful || !best_stateful) {
        best = &e;
        best_stateful = best_stateful || stateful;
      }
    }
    if (best) return (best->local ? best->local : best->style)->values[static_cast<int>(prop)];
    if (!inherits(prop)) break;
    // The same object gets a second pass with its main part before the climb. The font of a button
    // matrix's items, which the theme leaves unset, is sought in the items, then in the matrix's
    // main part, then in its parent's.
    if (want != LV_PART_MAIN) {
      want = LV_PART_MAIN;
      continue;
    }
    o = o->parent;
  }
  // Asks for the object the search began with, not the ancestor where it ended, so that defaults
  // that depend on the type are the right ones.
  return default_value(obj, prop);
}

LvValue style_value(const lv_obj_t* obj, lv_part_t part, LvProp prop) {
  return style_value_in(obj, part, obj->state, prop);
}
int32_t style_num(const lv_obj_t* obj, lv_part_t part, LvProp prop) {
  return style_value(obj, part, prop).num;
}
lv_color_t style_color(const lv_obj_t* obj, lv_part_t part, LvProp prop) {
  return style_value(obj, part, prop).color;
}
const void* style_ptr(const lv_obj_t* obj, lv_part_t part, LvProp prop) {
  return style_value(obj, part, prop).ptr;
}
// Does not return null: a style may hold a null font, and the built-in one then stands in.
const lv_font_t* font_of(const lv_obj_t* obj, lv_part_t part) {
  auto* f = static_cast<const lv_font_t*>(style_ptr(obj, part, LvProp::text_font));
  return f ? f : &lv_font_montserrat_14;
}

lv_display_t* display() {
  return &g.display;
}
int32_t hor_res() {
  return g.display.hor;
}
int32_t ver_res() {
  return g.display.ver;
}

// Reads and clears the flag in one step, so a change is reported once. A caller that gets true has
// to draw, or the change stays unseen until something else raises the flag.
bool take_dirty() {
  const bool d = g.dirty;
  g.dirty = false;
  return d;
}
lv_obj_t* screen() {
  return g.screen;
}

}  // namespace lvqv::internal

// ---- init, display, theme -------------------------------------------------------------------------------------

void lv_init() {
  // A repeated call leaves the theme and the object tree as they are.
  if (g.initialised) return;
  // Must be set before the screen is made: make calls lv_init while this is false, and the two
  // would call each other without end.
  g.initialised = true;
  g.theme.primary = lv_palette_main(LV_PALETTE_BLUE);
  g.theme.secondary = lv_palette_main(LV_PALETTE_RED);
  g.theme.dark = false;
  g.theme.font = &lv_font_montserrat_14;
  fill_theme(g.theme);
  g.display.theme = &g.theme;
  g.screen = make(LvType::Screen, nullptr);
  g.dirty = true;
}

void lv_deinit() {
  if (!g.initialised) return;
  // Frees the whole tree below the screen, so object pointers kept by callers are dead afterwards.
  // The theme is left as it is, since the next lv_init sets its inputs and refills it.
  delete_obj(g.screen);
  g.screen = nullptr;
  g.display = lv_display_t{};
  g.initialised = false;
}

lv_display_t* lv_display_get_default() {
  if (!g.initialised) lv_init();
  return &g.display;
}
void lv_display_set_offset(lv_display_t* d, int32_t x, int32_t y) {
  if (!d) return;
  d->offset_x = x;
  d->offset_y = y;
  g.dirty = true;
}
void lv_display_set_resolution(lv_display_t* d, int32_t hor, int32_t ver) {
  // A width or height of zero or less is ignored as a pair, keeping the previous resolution.
  if (!d || hor <= 0 || ver <= 0) return;
  // Default sizes read these at lookup, so a screen or keyboard without a width of its own follows
  // the new resolution at the next layout.
  d->hor = hor;
  d->ver = ver;
  g.dirty = true;
}
int32_t lv_display_get_horizontal_resolution(const lv_display_t* d) {
  return d ? d->hor : g.display.hor;
}
int32_t lv_display_get_vertical_resolution(const lv_display_t* d) {
  return d ? d->ver : g.display.ver;
}
void lv_display_set_theme(lv_display_t* d, lv_theme_t* theme) {
  if (d) d->theme = theme;
  g.dirty = true;
}
lv_theme_t* lv_display_get_theme(lv_display_t* d) {
  return d ? d->theme : nullptr;
}
lv_obj_t* lv_screen_active() {
  if (!g.initialised) lv_init();
  return g.screen;
}
lv_obj_t* lv_display_get_screen_active(lv_display_t*) {
  return lv_screen_active();
}

lv_theme_t* lv_theme_default_init(lv_display_t*, lv_color_t primary, lv_color_t secondary, bool dark,
                                  const lv_font_t* font) {
  // Has to come first: a later lv_init would put its own blue and red over the colours given here.
  if (!g.initialised) lv_init();
  g.theme.primary = primary;
  g.theme.secondary = secondary;
  g.theme.dark = dark;
  g.theme.font = font ? font : &lv_font_montserrat_14;
  fill_theme(g.theme);
  g.dirty = true;
  return &g.theme;
}
lv_theme_t* lv_theme_default_get() {
  return &g.theme;
}

// The display's offset and device file belong to the frame-buffer driver (lv_fbdev.cpp).
namespace lvqv::internal {
int32_t offset_x() {
  return g.display.offset_x;
}
int32_t offset_y() {
  return g.display.offset_y;
}
std::string& device_file() {
  return g.display.file;
}
}  // namespace lvqv::internal

// ---- colours --------------------------------------------------------------------------------------------------

lv_color_t lv_color_make(uint8_t r, uint8_t g2, uint8_t b) {
  // The fields run blue, green, red, so the arguments go in reversed.
  return lv_color_t{b, g2, r};
}
lv_color_t lv_color_hex(uint32_t c) {
  // Takes 0xRRGGBB; the casts cut off everything above each byte. 0x2196F3 gives red 0x21, green
  // 0x96 and blue 0xF3.
  return lv_color_make(static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c));
}
lv_color_t lv_color_hex3(uint32_t c) {
  // Multiplying by 17 repeats a hex digit: 0xA becomes 0xAA and 0xF becomes 255, so the full range
  // is reached.
  const auto e = [](uint32_t v) { return static_cast<uint8_t>((v & 0xF) * 17); };
  return lv_color_make(e(c >> 8), e(c >> 4), e(c));
}
lv_color_t lv_color_white() {
  return lv_color_make(255, 255, 255);
}
lv_color_t lv_color_black() {
  return lv_color_make(0, 0, 0);
}
lv_color_t lv_palette_main(lv_palette_t p) {
  // The main shades of the material palette.
  static const uint32_t kMain[] = {0xF44336, 0xE91E63, 0x9C27B0, 0x673AB7, 0x3F51B5, 0x2196F3, 0x03A9F4,
                                   0x00BCD4, 0x009688, 0x4CAF50, 0x8BC34A, 0xCDDC39, 0xFFEB3B, 0xFFC107,
                                   0xFF9800, 0xFF5722, 0x795548, 0x607D8B, 0x9E9E9E};
  // The table is indexed by the palette number and must keep the order of the enumeration. Numbers
  // from LV_PALETTE_LAST on give black.
  return p < LV_PALETTE_LAST ? lv_color_hex(kMain[p]) : lv_color_black();
}
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix) {
  // mix is the weight of the first colour out of 255, and the 127 rounds to nearest. White over
  // black at 128 gives (255 * 128 + 127) / 255 = 128.
  const auto m = [mix](uint8_t a, uint8_t b) { return static_cast<uint8_t>((a * mix + b * (255 - mix) + 127) / 255); };
  return lv_color_t{m(c1.blue, c2.blue), m(c1.green, c2.green), m(c1.red, c2.red)};
}
// level is the share of black: 0 leaves the colour as it is and 255 gives black.
lv_color_t lv_color_darken(lv_color_t c, lv_opa_t level) {
  return lv_color_mix(lv_color_black(), c, level);
}
lv_color_t lv_color_lighten(lv_color_t c, lv_opa_t level) {
  return lv_color_mix(lv_color_white(), c, level);
}
uint16_t lv_color_to_u16(lv_color_t c) {
  // Packs 5 bits of red, 6 of green and 5 of blue, cutting the low bits without rounding: 0x2196F3
  // becomes 0x24BE.
  return static_cast<uint16_t>(((c.red & 0xF8) << 8) | ((c.green & 0xFC) << 3) | (c.blue >> 3));
}
uint32_t lv_color_to_u32(lv_color_t c) {
  return 0xFF000000u | (uint32_t{c.red} << 16) | (uint32_t{c.green} << 8) | c.blue;
}

// ---- objects --------------------------------------------------------------------------------------------------

lv_obj_t* lv_obj_create(lv_obj_t* parent) {
  // Without a parent this makes another screen, which does not become the active one.
  return make(parent ? LvType::Obj : LvType::Screen, parent);
}

void lv_obj_delete(lv_obj_t* obj) {
  if (!obj) return;
  // The active screen is only emptied, because g.screen has to stay valid until lv_deinit. Its own
  // styles and flags remain.
  if (obj == g.screen) {
    lv_obj_clean(obj);
    return;
  }
  if (lv_obj_t* p = obj->parent) {
    auto& v = p->children;
    // Unlinks before freeing, so the parent keeps no pointer to a dead child. The message box
    // shortcuts point at children too and are cleared for the same reason; a lost footer is made
    // anew by the next lv_msgbox_add_footer_button.
    v.erase(std::remove(v.begin(), v.end(), obj), v.end());
    if (p->msgbox_content == obj) p->msgbox_content = nullptr;
    if (p->msgbox_footer == obj) p->msgbox_footer = nullptr;
  }
  delete_obj(obj);
  g.dirty = true;
}

void lv_obj_clean(lv_obj_t* obj) {
  if (!obj) return;
  for (lv_obj_t* c : obj->children) delete_obj(c);
  // delete_obj leaves this list alone, so it is emptied here once the children are gone.
  obj->children.clear();
  obj->msgbox_content = obj->msgbox_footer = nullptr;
  obj->scroll_x = obj->scroll_y = 0;
  g.dirty = true;
}

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj) {
  return obj ? obj->parent : nullptr;
}
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t index) {
  if (!obj) return nullptr;
  const int32_t n = static_cast<int32_t>(obj->children.size());
  // A negative index counts from the end: with three children, -1 becomes 2, the last, while -4
  // becomes -1 and gives null.
  if (index < 0) index += n;
  return index >= 0 && index < n ? obj->children[index] : nullptr;
}
uint32_t lv_obj_get_child_count(const lv_obj_t* obj) {
  return obj ? static_cast<uint32_t>(obj->children.size()) : 0;
}

void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y) {
  lv_obj_set_x(obj, x);
  lv_obj_set_y(obj, y);
}
// Position, size and alignment are local style properties of the main part, so they follow the
// same ranking as colours and vanish with lv_obj_remove_style_all.
void lv_obj_set_x(lv_obj_t* obj, int32_t x) {
  set_local(obj, LvProp::x, num(x), LV_PART_MAIN);
}
void lv_obj_set_y(lv_obj_t* obj, int32_t y) {
  set_local(obj, LvProp::y, num(y), LV_PART_MAIN);
}
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h) {
  lv_obj_set_width(obj, w);
  lv_obj_set_height(obj, h);
}
void lv_obj_set_width(lv_obj_t* obj, int32_t w) {
  set_local(obj, LvProp::width, num(w), LV_PART_MAIN);
}
void lv_obj_set_height(lv_obj_t* obj, int32_t h) {
  set_local(obj, LvProp::height, num(h), LV_PART_MAIN);
}
void lv_obj_set_align(lv_obj_t* obj, lv_align_t a) {
  set_local(obj, LvProp::align, num(a), LV_PART_MAIN);
}
void lv_obj_align(lv_obj_t* obj, lv_align_t a, int32_t x, int32_t y) {
  lv_obj_set_align(obj, a);
  lv_obj_set_pos(obj, x, y);
}
void lv_obj_center(lv_obj_t* obj) {
  lv_obj_align(obj, LV_ALIGN_CENTER, 0, 0);
}

// Lays out everything, whichever object is passed.
void lv_obj_update_layout(const lv_obj_t*) {
  lvqv::internal::layout_all();
}
void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* a) {
  // Setters only mark the layer dirty, so the layout must run before coordinates are read;
  // otherwise a position set just before would not show. The other coordinate getters do the same.
  lvqv::internal::layout_all();
  if (obj && a) *a = obj->coords;
}
int32_t lv_obj_get_x(const lv_obj_t* obj) {
  lvqv::internal::layout_all();
  if (!obj) return 0;
  // Measured from the parent's outer left edge, its padding included: an object at 36 in a parent
  // at 20 reports 16.
  return obj->parent ? obj->coords.x1 - obj->parent->coords.x1 : obj->coords.x1;
}
int32_t lv_obj_get_y(const lv_obj_t* obj) {
  lvqv::internal::layout_all();
  if (!obj) return 0;
  return obj->parent ? obj->coords.y1 - obj->parent->coords.y1 : obj->coords.y1;
}
int32_t lv_obj_get_width(const lv_obj_t* obj) {
  lvqv::internal::layout_all();
  // Areas include both edges, hence the 1: from 10 to 109 is 100 pixels.
  return obj ? obj->coords.x2 - obj->coords.x1 + 1 : 0;
}
int32_t lv_obj_get_height(const lv_obj_t* obj) {
  lvqv::internal::layout_all();
  return obj ? obj->coords.y2 - obj->coords.y1 + 1 : 0;
}

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f) {
  if (!obj) return;
  obj->flags |= f;
  g.dirty = true;
}
void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f) {
  if (!obj) return;
  obj->flags &= ~f;
  g.dirty = true;
}
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f) {
  // With several flags in f, all of them must be set. lv_obj_has_state tests in the same way.
  return obj && (obj->flags & f) == f;
}
void lv_obj_add_state(lv_obj_t* obj, lv_state_t s) {
  if (!obj) return;
  // Style entries are matched against the state at lookup, so this alone switches the look, with
  // no styles added or removed.
  obj->state |= s;
  g.dirty = true;
}
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t s) {
  if (!obj) return;
  obj->state &= static_cast<lv_state_t>(~s);
  g.dirty = true;
}
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t s) {
  return obj && (obj->state & s) == s;
}

void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t sel) {
  if (!obj || !style) return;
  // A style without storage gets it now, so that the entry and later setters share one block. With
  // a null pointer in the entry, properties set afterwards would never reach the object.
  if (!style->data) const_cast<lv_style_t*>(style)->data = new lv_style_data;
  // The entry keeps a pointer to the style's data, not a copy, so the data must outlive its use by
  // the object.
  obj->styles.push_back(LvStyleEntry{sel, style->data, nullptr});
  g.dirty = true;
}
// Removes the theme's entries as well as the local ones. Position, size and colours all fall back
// to inheritance and default_value, so setters meant to last have to come after this call.
void lv_obj_remove_style_all(lv_obj_t* obj) {
  if (!obj) return;
  delete_local_styles(obj);
  obj->styles.clear();
  g.dirty = true;
}

void lv_obj_scroll_to_x(lv_obj_t* obj, int32_t x, lv_anim_enable_t) {
  if (!obj) return;
  // Jumps at once, as the animation argument is not used. Negative positions become 0; the far end
  // is not limited here.
  obj->scroll_x = std::max<int32_t>(0, x);
  g.dirty = true;
}
void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t) {
  if (!obj) return;
  obj->scroll_y = std::max<int32_t>(0, y);
  g.dirty = true;
}
int32_t lv_obj_get_scroll_x(const lv_obj_t* obj) {
  return obj ? obj->scroll_x : 0;
}
void lv_obj_invalidate(const lv_obj_t*) {
  g.dirty = true;
}

// ---- styles ---------------------------------------------------------------------------------------------------

// A style initialised again (a page that sets up its style on every redraw) keeps its storage and starts empty,
// so that repeated set-up neither leaks nor leaves objects pointing at freed properties.
void lv_style_init(lv_style_t* style) {
  if (!style) return;
  if (style->data) {
    *style->data = lv_style_data{};
  } else {
    style->data = new lv_style_data;
  }
}
void lv_style_reset(lv_style_t* style) {
  if (!style) return;
  // Gives the storage back, where lv_style_init keeps it. The null lets the next setter allocate
  // again.
  delete style->data;
  style->data = nullptr;
}

namespace {
// Chooses the value's member from the property's type at compile time. from_value has to branch in
// the same way, or a getter would read a member that its setter did not write. Enumerations and
// small integers travel as int32_t.
template <typename T>
LvValue to_value(T v) {
  if constexpr (std::is_same_v<T, lv_color_t>) {
    return col(v);
  } else if constexpr (std::is_pointer_v<T>) {
    return ptr(v);
  } else {
    return num(static_cast<int32_t>(v));
  }
}
template <typename T>
T from_value(LvValue v) {
  if constexpr (std::is_same_v<T, lv_color_t>) {
    return v.color;
  } else if constexpr (std::is_pointer_v<T>) {
    return static_cast<T>(v.ptr);
  } else {
    return static_cast<T>(v.num);
  }
}
}  // namespace

// Each property gets a setter for shared styles, a setter for one object and a getter. The getter
// returns the resolved value in the object's present state, which may come from a theme, a parent
// or a default. The name serves for both the functions and LvProp, so the two must match.
#define QV_LV_DEFINE_PROP(name, type)                                                     \
  void lv_style_set_##name(lv_style_t* style, type value) {                               \
    set_shared(style, LvProp::name, to_value<type>(value));                               \
  }                                                                                       \
  void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector) { \
    set_local(obj, LvProp::name, to_value<type>(value), selector);                        \
  }                                                                                       \
  type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part) {                     \
    return from_value<type>(lvqv::internal::style_value(obj, part, LvProp::name));        \
  }
QV_LV_STYLE_PROPS(QV_LV_DEFINE_PROP)
#undef QV_LV_DEFINE_PROP

void lv_style_set_pad_all(lv_style_t* s, int32_t v) {
  lv_style_set_pad_hor(s, v);
  lv_style_set_pad_ver(s, v);
}
void lv_style_set_pad_hor(lv_style_t* s, int32_t v) {
  lv_style_set_pad_left(s, v);
  lv_style_set_pad_right(s, v);
}
void lv_style_set_pad_ver(lv_style_t* s, int32_t v) {
  lv_style_set_pad_top(s, v);
  lv_style_set_pad_bottom(s, v);
}
void lv_style_set_pad_gap(lv_style_t* s, int32_t v) {
  lv_style_set_pad_row(s, v);
  lv_style_set_pad_column(s, v);
}
void lv_obj_set_style_pad_all(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
  lv_obj_set_style_pad_hor(o, v, sel);
  lv_obj_set_style_pad_ver(o, v, sel);
}
void lv_obj_set_style_pad_hor(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
  lv_obj_set_style_pad_left(o, v, sel);
  lv_obj_set_style_pad_right(o, v, sel);
}
void lv_obj_set_style_pad_ver(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
  lv_obj_set_style_pad_top(o, v, sel);
  lv_obj_set_style_pad_bottom(o, v, sel);
}
void lv_obj_set_style_pad_gap(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
  lv_obj_set_style_pad_row(o, v, sel);
  lv_obj_set_style_pad_column(o, v, sel);
}
void lv_obj_set_style_size(lv_obj_t* o, int32_t w, int32_t h, lv_style_selector_t sel) {
  lv_obj_set_style_width(o, w, sel);
  lv_obj_set_style_height(o, h, sel);
}

// ---- widgets --------------------------------------------------------------------------------------------------

lv_obj_t* lv_label_create(lv_obj_t* parent) {
  lv_obj_t* o = make(LvType::Label, parent);
  o->text = "Text";
  return o;
}
void lv_label_set_text(lv_obj_t* o, const char* text) {
  if (!o) return;
  // The text is copied, so the caller may reuse its buffer, and null counts as empty text.
  o->text = text ? text : "";
  g.dirty = true;
}
// Copies the text as well, so the caller's string need not stay alive.
void lv_label_set_text_static(lv_obj_t* o, const char* text) {
  lv_label_set_text(o, text);
}
void lv_label_set_text_fmt(lv_obj_t* o, const char* fmt, ...) {
  if (!o || !fmt) return;
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The text is formatted twice, once to measure and once to write. vsnprintf uses up its argument
  // list, so the second pass needs a copy taken before the first.
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte is the string's own terminator: for "42%" n is 3 and four bytes are written. A
  // failed or empty format skips this and sets an empty text.
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, ap2);
  va_end(ap2);
  lv_label_set_text(o, s.c_str());
}
// The pointer holds only until the text changes or the label is deleted.
const char* lv_label_get_text(const lv_obj_t* o) {
  return o ? o->text.c_str() : nullptr;
}
void lv_label_set_long_mode(lv_obj_t* o, lv_label_long_mode_t m) {
  if (!o) return;
  o->long_mode = m;
  g.dirty = true;
}
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* o) {
  return o ? o->long_mode : static_cast<lv_label_long_mode_t>(LV_LABEL_LONG_WRAP);
}

lv_obj_t* lv_button_create(lv_obj_t* parent) {
  return make(LvType::Button, parent);
}

lv_obj_t* lv_bar_create(lv_obj_t* parent) {
  return make(LvType::Bar, parent);
}
namespace {
// std::clamp requires the minimum not to exceed the maximum, which lv_bar_set_range ensures by
// swapping them.
int32_t clamp_bar(const lv_obj_t* o, int32_t v) {
  return std::clamp(v, o->bar_min, o->bar_max);
}
}  // namespace
void lv_bar_set_value(lv_obj_t* o, int32_t v, lv_anim_enable_t) {
  if (!o) return;
  o->bar_value = clamp_bar(o, v);
  g.dirty = true;
}
void lv_bar_set_start_value(lv_obj_t* o, int32_t v, lv_anim_enable_t) {
  if (!o) return;
  o->bar_start = clamp_bar(o, v);
  g.dirty = true;
}
void lv_bar_set_range(lv_obj_t* o, int32_t min, int32_t max) {
  if (!o) return;
  if (min > max) std::swap(min, max);
  o->bar_min = min;
  o->bar_max = max;
  // The new limits must be stored before this, as clamp_bar reads them. A value of 80 becomes 50
  // when the range shrinks to 0 to 50.
  o->bar_value = clamp_bar(o, o->bar_value);
  o->bar_start = clamp_bar(o, o->bar_start);
  g.dirty = true;
}
void lv_bar_set_mode(lv_obj_t* o, lv_bar_mode_t m) {
  if (!o) return;
  o->bar_mode = m;
  g.dirty = true;
}
int32_t lv_bar_get_value(const lv_obj_t* o) {
  return o ? o->bar_value : 0;
}
int32_t lv_bar_get_start_value(const lv_obj_t* o) {
  if (!o) return 0;
  // Only range mode has a start of its own; in other modes the minimum is reported, whatever start
  // value is stored.
  return o->bar_mode == LV_BAR_MODE_RANGE ? o->bar_start : o->bar_min;
}
int32_t lv_bar_get_min_value(const lv_obj_t* o) {
  return o ? o->bar_min : 0;
}
int32_t lv_bar_get_max_value(const lv_obj_t* o) {
  return o ? o->bar_max : 0;
}
lv_bar_mode_t lv_bar_get_mode(const lv_obj_t* o) {
  return o ? o->bar_mode : static_cast<lv_bar_mode_t>(LV_BAR_MODE_NORMAL);
}

lv_obj_t* lv_slider_create(lv_obj_t* parent) {
  return make(LvType::Slider, parent);
}
// A slider uses the bar's fields, so values are clamped to the range here too.
void lv_slider_set_value(lv_obj_t* o, int32_t v, lv_anim_enable_t a) {
  lv_bar_set_value(o, v, a);
}
void lv_slider_set_range(lv_obj_t* o, int32_t min, int32_t max) {
  lv_bar_set_range(o, min, max);
}
int32_t lv_slider_get_value(const lv_obj_t* o) {
  return lv_bar_get_value(o);
}

lv_obj_t* lv_line_create(lv_obj_t* parent) {
  return make(LvType::Line, parent);
}
void lv_line_set_points(lv_obj_t* o, const lv_point_precise_t points[], uint32_t count) {
  if (!o) return;
  // The points are borrowed, so the array has to stay alive while the line uses it. A null array
  // counts as no points.
  o->points = points;
  o->point_count = points ? count : 0;
  g.dirty = true;
}

lv_obj_t* lv_image_create(lv_obj_t* parent) {
  return make(LvType::Image, parent);
}
void lv_image_set_src(lv_obj_t* o, const void* src) {
  if (!o) return;
  o->image_src = src;
  g.dirty = true;
}
void lv_image_set_inner_align(lv_obj_t* o, lv_image_align_t a) {
  if (!o) return;
  o->image_align = a;
  g.dirty = true;
}
void lv_image_set_scale(lv_obj_t* o, uint32_t scale) {
  if (!o) return;
  // Keeps the stored scale above zero.
  o->image_scale = scale ? scale : 1;
  g.dirty = true;
}
const void* lv_image_get_src(const lv_obj_t* o) {
  return o ? o->image_src : nullptr;
}

lv_obj_t* lv_canvas_create(lv_obj_t* parent) {
  return make(LvType::Canvas, parent);
}
void lv_canvas_set_buffer(lv_obj_t* o, void* buf, int32_t w, int32_t h, lv_color_format_t cf) {
  if (!o) return;
  // The buffer stays the caller's and must hold w * h pixels of the given format. A null buffer
  // sets the size to zero, which turns pixel writes and fills into no-ops.
  o->canvas_buf = buf;
  o->canvas_w = buf ? w : 0;
  o->canvas_h = buf ? h : 0;
  o->canvas_cf = cf;
  g.dirty = true;
}
void lv_canvas_set_px(lv_obj_t* o, int32_t x, int32_t y, lv_color_t c, lv_opa_t opa) {
  if (!o || !o->canvas_buf || x < 0 || y < 0 || x >= o->canvas_w || y >= o->canvas_h) return;
  if (o->canvas_cf == LV_COLOR_FORMAT_RGB565) {
    // Rows follow each other without padding: in a canvas 100 wide, pixel (3, 2) is element 2 *
    // 100 + 3 = 203. This format has no room for opacity, so opa is dropped.
    static_cast<uint16_t*>(o->canvas_buf)[y * o->canvas_w + x] = lv_color_to_u16(c);
  } else if (o->canvas_cf == LV_COLOR_FORMAT_ARGB8888) {
    // Replaces the opaque alpha from lv_color_to_u32 with opa. The pixel is overwritten, not
    // blended with what was there.
    static_cast<uint32_t*>(o->canvas_buf)[y * o->canvas_w + x] =
        (lv_color_to_u32(c) & 0xFFFFFFu) | (uint32_t{opa} << 24);
  }
  g.dirty = true;
}
void lv_canvas_fill_bg(lv_obj_t* o, lv_color_t c, lv_opa_t opa) {
  if (!o) return;
  for (int32_t y = 0; y < o->canvas_h; ++y)
    for (int32_t x = 0; x < o->canvas_w; ++x) lv_canvas_set_px(o, x, y, c, opa);
}

lv_obj_t* lv_msgbox_create(lv_obj_t* parent) {
  // Without a parent the box goes onto the active screen, so it belongs to a tree in any case.
  lv_obj_t* o = make(LvType::Msgbox, parent ? parent : lv_screen_active());
  lv_obj_set_align(o, LV_ALIGN_CENTER);
  // The content exists from the start, while the footer is made with its first button.
  o->msgbox_content = make(LvType::MsgboxContent, o);
  return o;
}
lv_obj_t* lv_msgbox_add_title(lv_obj_t* o, const char* title) {
  // Null comes back when the content has been deleted, as lv_obj_delete clears the pointer. Titles
  // and texts are both plain labels, in the order of the calls.
  if (!o || !o->msgbox_content) return nullptr;
  lv_obj_t* l = lv_label_create(o->msgbox_content);
  lv_label_set_text(l, title);
  return l;
}
lv_obj_t* lv_msgbox_add_text(lv_obj_t* o, const char* text) {
  return lv_msgbox_add_title(o, text);
}
lv_obj_t* lv_msgbox_add_footer_button(lv_obj_t* o, const char* text) {
  if (!o) return nullptr;
  if (!o->msgbox_footer) o->msgbox_footer = make(LvType::MsgboxFooter, o);
  lv_obj_t* b = lv_button_create(o->msgbox_footer);
  lv_obj_t* l = lv_label_create(b);
  lv_label_set_text(l, text);
  lv_obj_set_align(l, LV_ALIGN_CENTER);
  // The caller gets the button; its text sits in a child label.
  return b;
}
lv_obj_t* lv_msgbox_get_content(lv_obj_t* o) {
  return o ? o->msgbox_content : nullptr;
}
lv_obj_t* lv_msgbox_get_footer(lv_obj_t* o) {
  return o ? o->msgbox_footer : nullptr;
}

namespace {
const char* const kDefaultMap[] = {"1", "2", "3", ""};
// Counts the buttons of a map, which ends at an empty string or a null. A "\n" only starts a new
// row: {"1", "2", "\n", "3", ""} has three buttons.
uint32_t key_count(const char* const* map) {
  uint32_t n = 0;
  for (int i = 0; map && map[i] && map[i][0]; ++i)
    if (std::strcmp(map[i], "\n") != 0) ++n;
  return n;
}
// Keeps the map by pointer, so it must outlive its use, but copies the control flags. ctrl needs
// one entry per button, with none for row breaks. Without ctrl all flags return to 0, so a new map
// does not inherit those of the old one.
void load_matrix(lv_obj_t* o, const char* const* map, const lv_buttonmatrix_ctrl_t* ctrl) {
  o->btnm_map = map;
  o->btnm_ctrl.assign(key_count(map), 0);
  if (ctrl)
    for (size_t i = 0; i < o->btnm_ctrl.size(); ++i) o->btnm_ctrl[i] = ctrl[i];
  g.dirty = true;
}
}  // namespace

lv_obj_t* lv_buttonmatrix_create(lv_obj_t* parent) {
  lv_obj_t* o = make(LvType::ButtonMatrix, parent);
  load_matrix(o, kDefaultMap, nullptr);
  return o;
}
void lv_buttonmatrix_set_map(lv_obj_t* o, const char* const map[]) {
  if (o && map) load_matrix(o, map, nullptr);
}
void lv_buttonmatrix_set_ctrl_map(lv_obj_t* o, const lv_buttonmatrix_ctrl_t ctrl[]) {
  // Reloads the present map to replace the flags of all buttons at once; single buttons are
  // changed by the two functions below.
  if (o && ctrl) load_matrix(o, o->btnm_map, ctrl);
}
void lv_buttonmatrix_set_button_ctrl(lv_obj_t* o, uint32_t id, lv_buttonmatrix_ctrl_t ctrl) {
  // The id counts buttons, not map entries; one past the last button is ignored.
  if (!o || id >= o->btnm_ctrl.size()) return;
  o->btnm_ctrl[id] |= ctrl;
  g.dirty = true;
}
void lv_buttonmatrix_clear_button_ctrl(lv_obj_t* o, uint32_t id, lv_buttonmatrix_ctrl_t ctrl) {
  if (!o || id >= o->btnm_ctrl.size()) return;
  o->btnm_ctrl[id] &= ~ctrl;
  g.dirty = true;
}
bool lv_buttonmatrix_has_button_ctrl(const lv_obj_t* o, uint32_t id, lv_buttonmatrix_ctrl_t ctrl) {
  return o && id < o->btnm_ctrl.size() && (o->btnm_ctrl[id] & ctrl) == ctrl;
}
const char* lv_buttonmatrix_get_button_text(const lv_obj_t* o, uint32_t id) {
  if (!o || !o->btnm_map) return nullptr;
  uint32_t k = 0;
  for (int i = 0; o->btnm_map[i] && o->btnm_map[i][0]; ++i) {
    if (std::strcmp(o->btnm_map[i], "\n") == 0) continue;
    // Row breaks make the map index run ahead of the button number: in {"1", "2", "\n", "3", ""}
    // id 2 is "3", at index 3.
    if (k++ == id) return o->btnm_map[i];
  }
  return nullptr;
}

lv_obj_t* lv_keyboard_create(lv_obj_t* parent) {
  lv_obj_t* o = make(LvType::Keyboard, parent);
  // Static because load_matrix keeps only the pointer.
  static const char* const kLower[] = {"q", "w", "e", "r", "t", "y",  "u", "i", "o", "p", "\n", "a", "s", "d", "f",
                                       "g", "h", "j", "k", "l", "\n", "z", "x", "c", "v", "b",  "n", "m", ""};
  load_matrix(o, kLower, nullptr);
  return o;
}
void lv_keyboard_set_map(lv_obj_t* kb, lv_keyboard_mode_t mode, const char* const map[],
                         const lv_buttonmatrix_ctrl_t ctrl[]) {
  // The mode indexes the tables of maps and flags, so values from 8 on are refused.
  if (!kb || mode >= 8) return;
  kb->kb_maps[mode] = map;
  kb->kb_ctrls[mode] = ctrl;
  // A map for the mode in use shows at once; for another mode it waits for lv_keyboard_set_mode.
  // Map and flags are both kept by pointer until then.
  if (mode == kb->kb_mode && map) load_matrix(kb, map, ctrl);
}
void lv_keyboard_set_mode(lv_obj_t* kb, lv_keyboard_mode_t mode) {
  if (!kb || mode >= 8) return;
  kb->kb_mode = mode;
  // A mode without a map changes only the number, and the present keys stay.
  if (kb->kb_maps[mode]) load_matrix(kb, kb->kb_maps[mode], kb->kb_ctrls[mode]);
}
lv_keyboard_mode_t lv_keyboard_get_mode(const lv_obj_t* kb) {
  return kb ? kb->kb_mode : 0;
}

lv_obj_t* lv_scale_create(lv_obj_t* parent) {
  return make(LvType::Scale, parent);
}
void lv_scale_set_mode(lv_obj_t* o, lv_scale_mode_t m) {
  if (!o) return;
  o->scale_mode = m;
  g.dirty = true;
}
void lv_scale_set_range(lv_obj_t* o, int32_t min, int32_t max) {
  if (!o) return;
  // Unlike a bar's range, the limits are kept as given, even when the minimum is the larger.
  o->scale_min = min;
  o->scale_max = max;
  g.dirty = true;
}
void lv_scale_set_total_tick_count(lv_obj_t* o, uint32_t n) {
  if (!o) return;
  o->scale_ticks = n;
  g.dirty = true;
}
void lv_scale_set_major_tick_every(lv_obj_t* o, uint32_t n) {
  if (!o) return;
  o->scale_major_every = n;
  g.dirty = true;
}
void lv_scale_set_label_show(lv_obj_t* o, bool show) {
  if (!o) return;
  o->scale_labels = show;
  g.dirty = true;
}

namespace lvqv {

// The active screen counts too, so a freshly started layer reports 1.
std::size_t live_objects() {
  return g_live_objects;
}
std::size_t live_local_styles() {
  return g_live_local_styles;
}

}  // namespace lvqv

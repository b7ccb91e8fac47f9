/*
 * Draws one parameter slot: a name label above a bar in the colour the caller passes, which
 * get_param_color can supply from the parameter's folder. A float fills the bar to its slider
 * position, an enum or plist puts its text over an empty bar, and other types get the name alone.
 * Without a node, the caller's name and text are shown instead.
 */
#include "ui/kit/ParamWidgets.h"

#include <cstring>
#include <string>

#include "zuro/Node.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

// Clears the top bit of each colour channel, so 0xFFFFFF becomes 0x7F7F7F. Applying it twice
// changes nothing more, so a colour already dimmed by get_param_color can pass through
// create_param_slider.
constexpr int kDimMask = 0x7F7F7F;

// Whether the folder's first child is an "on_off" enum at "OFF".
bool switchedOff(Node* folder) {
  if (folder == nullptr) return false;
  Node* first = folder->childrenAt(0);
  if (first == nullptr || std::strcmp(first->getName(), "on_off") != 0) return false;
  if (std::strcmp(first->getType(), "enum") != 0) return false;
  auto* onOff = dynamic_cast<NodeEnum*>(first);
  return onOff != nullptr && onOff->isValue("OFF");
}

}  // namespace

void style_param_bar(lv_obj_t* bar, int colour, bool frame) {
  lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
  lv_obj_set_style_bg_color(bar, lv_color_hex(static_cast<uint32_t>(colour)), LV_PART_INDICATOR);
  lv_obj_set_style_radius(bar, 0, LV_PART_INDICATOR);
  lv_obj_set_style_border_color(bar, lv_color_white(), LV_PART_MAIN);
  lv_obj_set_style_border_width(bar, 1, LV_PART_MAIN);
  lv_obj_set_style_bg_opa(bar, LV_OPA_TRANSP, LV_PART_MAIN);
  lv_obj_set_style_radius(bar, 5, LV_PART_MAIN);
  // Draws the border after the indicator, which would otherwise paint over it.
  lv_obj_set_style_border_post(bar, true, LV_PART_MAIN);
  if (!frame) lv_obj_set_style_border_side(bar, LV_BORDER_SIDE_TOP, LV_PART_MAIN);
}

namespace {

lv_obj_t* slotBar(lv_obj_t* parent, int x, int colour, bool frame) {
  lv_obj_t* bar = lv_bar_create(parent);
  lv_obj_set_pos(bar, x + 7, 146);
  lv_obj_set_size(bar, 72, 17);
  style_param_bar(bar, colour, frame);
  return bar;
}

void slotLabel(lv_obj_t* parent, int x, int y, int width, const char* text) {
  lv_obj_t* label = lv_label_create(parent);
  lv_obj_set_pos(label, x, y);
  lv_obj_set_size(label, width, 16);
  lv_label_set_long_mode(label, LV_LABEL_LONG_MODE_DOTS);
  lv_obj_set_style_text_align(label, LV_TEXT_ALIGN_CENTER, LV_PART_MAIN);
  lv_label_set_text(label, text);
}

}  // namespace

int get_param_color(Node* node) {
  Node* block = node->getParent();
  int colour = block != nullptr ? block->getStyleColor() : 0;
  // 0 counts as no colour set, so a black style also comes out white.
  if (colour == 0) colour = 0xFFFFFF;
  if (switchedOff(block)) colour &= kDimMask;
  return colour;
}

void create_param_slider(lv_obj_t* parent, int x, Node* node, int colour, const char* name, const char* text) {
  if (node == nullptr) {
    if (name == nullptr || text == nullptr) return;
    lv_obj_t* bar = slotBar(parent, x, colour, false);
    lv_bar_set_value(bar, 0, LV_ANIM_OFF);
    slotLabel(parent, x + 6, 148, 74, text);
    slotLabel(parent, x + 7, 129, 72, name);
    return;
  }
  Node* folder = node->getParent();
  // An on_off switch dims the slot from the parameter's own folder or from the folder one level
  // up.
  if (switchedOff(folder) || (folder != nullptr && switchedOff(folder->getParent()))) colour &= kDimMask;

  const std::string type = node->getType();
  const bool isFloat = type == "float";
  const bool isChoice = type == "enum" || type == "plist";
  if (isFloat || isChoice) {
    lv_obj_t* bar = slotBar(parent, x, colour, isFloat);
    int value = 0;
    if (auto* f = isFloat ? dynamic_cast<NodeFloat*>(node) : nullptr) {
      float position = f->toSlider();
      // The bar keeps LVGL's default range of 0 to 100: position 0.25 gives 25, or 75 when
      // inverted.
      value = static_cast<int>((f->isInverted() ? 1.0f - position : position) * 100.0f);
    }
    lv_bar_set_value(bar, value, LV_ANIM_OFF);
  }
  if (isChoice) slotLabel(parent, x + 6, 148, 74, node->toString().c_str());
  slotLabel(parent, x + 7, 129, 72, name != nullptr ? name : node->getDisplayName());
}

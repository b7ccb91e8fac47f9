#include "ui/pages/PageParts.h"

#include <cstdio>
#include <cstring>

#include "ui/kit/MenuFrame.h"
#include "ui/kit/ParamWidgets.h"
#include "ui/menus/DrawerKeyboard.h"
#include "ui/menus/DrawerPopup.h"
#include "ui/menus/ListRefusal.h"
#include "ui/ui_images.h"
#include "zuro/Node.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/SystemLoops.h"

namespace pages {

lv_obj_t* label(lv_obj_t* parent, int x, int y, int w, int h, const lv_font_t* font, const char* text) {
  lv_obj_t* l = lv_label_create(parent);
  lv_obj_set_pos(l, x, y);
  lv_obj_set_size(l, w, h);
  if (font != nullptr) lv_obj_set_style_text_font(l, font, 0);
  lv_label_set_text(l, text);
  return l;
}

lv_obj_t* dotsLabel(lv_obj_t* parent, int x, int y, int w, int h, const lv_font_t* font, lv_text_align_t align,
                    const char* text) {
  lv_obj_t* l = label(parent, x, y, w, h, font, text);
  lv_label_set_long_mode(l, LV_LABEL_LONG_MODE_DOTS);
  lv_obj_set_style_text_align(l, align, 0);
  return l;
}

lv_obj_t* box(lv_obj_t* parent, int x, int y, int w, int h, uint32_t colour) {
  lv_obj_t* o = lv_obj_create(parent);
  lv_obj_set_pos(o, x, y);
  lv_obj_set_size(o, w, h);
  lv_obj_set_style_pad_all(o, 0, 0);
  lv_obj_set_style_border_width(o, 0, 0);
  lv_obj_set_style_radius(o, 0, 0);
  lv_obj_set_style_bg_color(o, lv_color_hex(colour), 0);
  lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
  lv_obj_remove_flag(o, LV_OBJ_FLAG_SCROLLABLE);
  return o;
}

void drawLowPower() {
  lv_obj_t* screen = lv_screen_active();
  box(screen, 0, 0, 320, 170, 0x000000);
  lv_obj_t* picture = lv_obj_create(screen);
  lv_obj_set_pos(picture, 208, 36);
  lv_obj_set_size(picture, 101, 105);
  lv_obj_set_style_pad_all(picture, 0, 0);
  lv_obj_set_style_bg_opa(picture, LV_OPA_TRANSP, 0);
  lv_obj_set_style_border_width(picture, 0, 0);
  lv_obj_set_style_radius(picture, 0, 0);
  lv_obj_set_style_bg_image_src(picture, &img_lolo, 0);
  lv_obj_set_style_bg_image_opa(picture, LV_OPA_COVER, 0);
  dotsLabel(screen, 29, 74, 205, 62, &lv_font_montserrat_14, LV_TEXT_ALIGN_LEFT,
            "Please ensure your power supply provides enough current.");
  dotsLabel(screen, 9, 34, 236, 51, &lv_font_montserrat_36, LV_TEXT_ALIGN_CENTER, "Low Power");
}

int meterBarValue(float dB) {
  return static_cast<int>((dB + 110.0f) * 0.9090909f);
}

std::string positionText(int position) {
  if (position < 0) return "---";
  char text[16];
  std::snprintf(text, sizeof text, "%02d%c", position / 3 + 1, 'A' + position % 3);
  return text;
}

Node* statusNode(Node* block) {
  if (block == nullptr || block->childrenCount() == 0) return nullptr;
  Node* first = block->childrenAt(0);
  if (first == nullptr || std::strcmp(first->getName(), "on_off") != 0 || std::strcmp(first->getType(), "enum") != 0)
    return nullptr;
  return first;
}

bool isEnabled(Node* node) {
  auto* s = dynamic_cast<NodeEnum*>(statusNode(node));
  return s != nullptr && s->isValue("ON");
}

bool isSwitchedOff(Node* node) {
  auto* s = dynamic_cast<NodeEnum*>(statusNode(node));
  return s != nullptr && s->isValue("OFF");
}

std::vector<Node*> fastNodes(Node* block) {
  std::vector<Node*> out;
  if (block == nullptr) return out;
  const std::vector<Node*> children = block->getChildren();
  for (size_t i = 0; i < children.size(); i++) {
    Node* c = children[i];
    if (i == 0 && std::strcmp(c->getName(), "on_off") == 0) continue;
    if (std::strcmp(c->getType(), "item") != 0) {
      if (c->getStyleVisible()) out.push_back(c);
      continue;
    }
    if (c->toString() == "partempo") continue;
    const std::vector<Node*> inner = c->getChildren();
    for (size_t j = 0; j < inner.size(); j++) {
      Node* g = inner[j];
      if (j == 0 && std::strcmp(g->getName(), "on_off") == 0) continue;
      if (std::strcmp(g->getType(), "item") == 0) continue;
      if (c->getStyleVisible()) out.push_back(g);
    }
  }
  return out;
}

void createBlockCell(lv_obj_t* parent, int x, int y, NodeBlock* block, bool selected, const char* text) {
  // The connector runs through every cell, so that a row of cells reads as one chain.
  static const lv_point_precise_t kConnector[2] = {{0, 0}, {65, 0}};
  lv_obj_t* connector = lv_line_create(parent);
  lv_obj_set_pos(connector, x - 10, y + 30);
  lv_obj_set_size(connector, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
  lv_line_set_points(connector, kConnector, 2);

  lv_obj_t* button = nullptr;
  lv_color_t textColour = lv_color_white();
  if (block != nullptr) {
    const int status = block->getStatusColor();
    const bool bright = (status & 0xE0E0E0) != 0;
    button = lv_button_create(parent);
    lv_obj_set_pos(button, x, y + 8);
    lv_obj_set_size(button, 45, 47);
    lv_obj_set_style_border_color(button, lv_color_white(), 0);
    lv_obj_set_style_border_width(button, 1, 0);
    lv_obj_set_style_radius(button, 4, 0);
    lv_obj_set_style_bg_image_src(button, ui_get_img_by_name(block->getImage().c_str()), 0);
    lv_obj_set_style_bg_image_recolor_opa(button, 255, 0);
    lv_obj_set_style_bg_image_recolor(button, bright ? lv_color_black() : lv_color_hex(0x777777), 0);
    textColour = bright ? lv_color_black() : lv_color_white();
    if (selected) {
      lv_obj_set_style_shadow_width(button, 1, 0);
      lv_obj_set_style_shadow_color(button, lv_color_white(), 0);
      lv_obj_set_style_shadow_spread(button, 3, 0);
    }
    lv_obj_set_style_bg_color(button, lv_color_hex(static_cast<uint32_t>(status)), 0);
  } else {
    static const lv_point_precise_t kOutline[5] = {{0, 0}, {44, 0}, {44, 46}, {0, 46}, {0, 0}};
    lv_obj_t* outline = lv_line_create(parent);
    lv_obj_set_pos(outline, x, y + 8);
    lv_obj_set_size(outline, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_line_set_points(outline, kOutline, 5);
    lv_obj_set_style_line_width(outline, selected ? 2 : 1, 0);
    lv_obj_set_style_line_dash_width(outline, 3, 0);
    lv_obj_set_style_line_dash_gap(outline, 3, 0);
    textColour = selected ? lv_color_white() : lv_color_hex(0x777777);
    lv_obj_set_style_line_color(outline, textColour, 0);
    if (text == nullptr || text[0] == '\0') return;
    button = lv_button_create(parent);
    lv_obj_set_pos(button, x, y + 8);
    lv_obj_set_size(button, 45, 47);
    lv_obj_set_style_bg_opa(button, LV_OPA_TRANSP, 0);
    lv_obj_set_style_border_width(button, 0, 0);
    lv_obj_set_style_shadow_width(button, 0, 0);
  }
  lv_obj_t* l = lv_label_create(button);
  lv_obj_set_pos(l, 13, 14);
  lv_obj_set_size(l, 15, 15);
  lv_obj_set_style_align(l, LV_ALIGN_CENTER, 0);
  lv_obj_set_style_text_align(l, LV_TEXT_ALIGN_RIGHT, 0);
  lv_obj_set_style_text_color(l, textColour, 0);
  lv_label_set_text(l, text != nullptr ? text : "");
}

void createParallelLink(lv_obj_t* parent, int x, int y) {
  box(parent, x - 15, y + 19, 15, 23, 0x000000);
  lv_obj_t* a = box(parent, x - 11, y + 20, 2, 21, 0xFFFFFF);
  lv_obj_set_style_radius(a, 1, 0);
  lv_obj_t* b = box(parent, x - 5, y + 20, 2, 21, 0xFFFFFF);
  lv_obj_set_style_radius(b, 1, 0);
}

int chainScroll(int cursor, int columns) {
  // A single column has nothing to scroll (and no span to divide by).
  if (cursor < 0 || columns <= 1) return 0;
  const int k = (columns < 5 ? columns : 5) - 1;
  return 60 * cursor - cursor * k * 60 / (columns - 1);
}

namespace {

// A save question about a sound that a recall dropped while the keyboard before it was open could only refuse on
// Ok: it says so at once instead (kRecalledMeanwhile, logged as the Ok's refusal is), and true.
bool said_recalled_meanwhile(NodePreset* preset, const NodePreset::HeldSave& sound, const std::string& name) {
  return menu::showRefusal(menu::changeRefusal([&] { preset->recalledSinceHeld(sound, name); }), menu::kNotSaved);
}

// "Overwrite changes?" on the record and the sound held: the Ok stores into the record the question is about,
// wherever a client moves it meanwhile, and not at all once a client saved over it, gave it up or renamed it, or a
// preset was recalled (said before it asks when that came while the keyboard was open).
void overwrite_held(NodePreset* preset, const NodePreset::HeldSave& current) {
  if (said_recalled_meanwhile(preset, current, current.record.name)) return;
  int result = 0;
  new DrawerPopup("Overwrite changes?", "", 1, &result);
  waitModal();
  if (result == 1) menu::saveHeld(preset, current);
}

}  // namespace

void overwrite_preset_prompt(NodePreset* preset) {
  // A save under no name stores nothing (a fresh unit, or a recall that found no preset): asking, and then doing
  // nothing on Ok, would leave the player believing the sound was kept.
  if (preset->getValue().empty()) {
    new DrawerPopup(kNoPresetSelected, kNothingSaved, DrawerPopup::kOk, nullptr);
    waitModal();
    return;
  }
  overwrite_held(preset, preset->holdSelected());
}

NodeList::HeldRecord hold_step_target(NodePreset* preset, bool next) {
  NodeList* list = preset->getReferenceList();
  if (list == nullptr) return {};
  const std::string name = preset->getIndex() >= 0 ? preset->getValue() : "";
  return list->holdNamed(next ? list->next(name) : list->before(name));
}

void step_from_edited_preset(NodePreset* preset, bool next) {
  const NodePreset::HeldSave current = preset->holdSelected();
  const NodeList::HeldRecord target = hold_step_target(preset, next);
  int result = 0;
  new DrawerPopup("Discard changes?", "", 2, &result);
  waitModal();
  if (result == 1) {
    if (target.slot >= 0) menu::recallHeldOver(preset, current, target);
  } else if (result == 2) {
    menu::saveHeld(preset, current);
  }
}

void save_preset_as_prompt(NodePreset* preset) {
  const std::string current = preset->getValue();
  // Its Ok stores the sound as it stands then (a client's values written while the keyboard was open included), and
  // nothing once a preset was recalled since the keyboard opened: that recall dropped the edits.
  const NodePreset::HeldSave sound = preset->holdSelected();
  std::string name = current;
  new DrawerKeyboard("Save as...", &name, "");
  waitModal();
  // An erased name or a cancel (which leaves "" behind) saves nothing, also with no preset selected, whose name is
  // "" too.
  if (name.empty()) return;
  if (name == current) {
    overwrite_held(preset, sound);
    return;
  }
  NodeList* list = preset->getReferenceList();
  if (list == nullptr) return;
  if (const NodeList::HeldRecord other = list->holdNamed(name); other.slot >= 0) {
    // Saving under the name of another preset stores over it: the player confirms, as for the current one, and the
    // Ok stores into the record that was asked about; after a recall while the keyboard was open it could only
    // refuse, and that is said at once.
    if (said_recalled_meanwhile(preset, sound, name)) return;
    int result = 0;
    new DrawerPopup(kReplacePreset, name, DrawerPopup::kBackOk, &result);
    waitModal();
    if (result == 1) menu::saveHeld(preset, {other, sound.recalls});
    return;
  }
  // A refused save (a full list, a record that could not be read, a name refused) stores nothing, and selecting the
  // name would then leave no preset selected: the edits would go at the next preset step without a question. The
  // player learns why, and the selection and the edits stay.
  if (!menu::saveHeld(preset, {list->holdNamed(name), sound.recalls}) || list->indexOf(name) < 0) return;
  preset->setValue(name);
}

void drawPresetBar(lv_obj_t* parent, NodePreset* preset, bool dimmed) {
  menu::drawBackground();
  static const lv_point_precise_t kLine[2] = {{0, 0}, {306, 0}};
  lv_obj_t* line = lv_line_create(parent);
  lv_obj_set_pos(line, 7, 129);
  lv_obj_set_size(line, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
  lv_line_set_points(line, kLine, 2);
  const bool edited = preset != nullptr && preset->isEdited();
  if (edited) {
    lv_obj_t* w = label(parent, 290, 138, 23, 29, &lv_font_montserrat_18, LV_SYMBOL_WARNING);
    lv_obj_set_style_text_color(w, lv_color_hex(0xFF8800), 0);
  }
  const std::string name = preset != nullptr ? preset->getValue() : "";
  lv_obj_t* l =
      dotsLabel(parent, 7, 135, edited ? 276 : 304, 29, &lv_font_montserrat_24, LV_TEXT_ALIGN_LEFT, name.c_str());
  lv_obj_set_style_text_color(l, dimmed ? lv_color_hex(0x777777) : lv_color_white(), 0);
}

lv_obj_t* topSlotBar(lv_obj_t* parent, int x, int value, int colour, bool frame) {
  lv_obj_t* bar = lv_bar_create(parent);
  lv_obj_set_pos(bar, x + 7, 7);
  lv_obj_set_size(bar, 98, 17);
  lv_bar_set_value(bar, value, LV_ANIM_OFF);
  style_param_bar(bar, colour, frame);
  return bar;
}

}  // namespace pages

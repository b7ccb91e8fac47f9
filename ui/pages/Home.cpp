/*
 * Maps footswitches, encoders and ticks onto the preset, tempo, tuner and parameter nodes, and
 * draws the resulting state. onEvent() keeps a few small counters that draw() does not change: the
 * value popup, the assigned block and the pending bank each pair a pointer or index with a count
 * that EVENT_TICK runs down. Presets lie in banks of three, index = bank * 3 + slot, with -1 for
 * no selection. A footswitch normally acts on its press, but on its release while a bank is
 * pending.
 */
#include "ui/pages/Home.h"

#include <cstdio>
#include <cstring>

#include "app/Effects/Tempo.h"
#include "app/Effects/Tuner.h"
#include "audio/AudioProcessor.h"
#include "audio/AudioRouter.h"
#include "porting/esp_port.h"
#include "ui/kit/MenuFrame.h"
#include "ui/kit/ParamWidgets.h"
#include "ui/menus/DrawerKeyboard.h"
#include "ui/menus/DrawerPopup.h"
#include "ui/menus/ListRefusal.h"
#include "ui/pages/Chain.h"
#include "ui/pages/PageParts.h"
#include "ui/pages/PowerMonitor.h"
#include "ui/ui_fonts.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/SystemLoops.h"
#include "zuro/driver/IOArray.h"

Home::Home(Node* root, Node* extraNode, NodePreset* preset, Tuner*, Tempo* tempo, std::vector<NodeItem*> assignItems,
           AudioRouter* router)
    : router(router),
      root(root),
      extraNode(extraNode),
      preset(preset),
      tempo(tempo),
      assignItems(std::move(assignItems)) {}

void Home::setNodes(Node* root, Node* extraNode, NodePreset* preset) {
  this->root = root;
  this->extraNode = extraNode;
  this->preset = preset;
}

void Home::setControls(NodeFloat* k1, NodeFloat* k2, NodeFloat* k3, NodeFloat* k4) {
  knobNodes[0] = k1;
  knobNodes[1] = k2;
  knobNodes[2] = k3;
  knobNodes[3] = k4;
}

bool Home::tapRunning() const {
  return tempo != nullptr && tempo->manualStatus();
}

// A null node is stored too, which hides a popup still showing, since drawing it needs both a node
// and ticks left. A colour of 0 leaves the choice to get_param_color() at drawing time.
void Home::editParam(NodeFloat* node, bool up, int colour) {
  popupNode = node;
  if (node == nullptr) return;
  node->edit(up);
  popupTicks = kPopupTicks;
  popupColour = colour;
}

// Opens the overlay for knob k or, with -1, closes it. The block is found through the position
// text in the knob's assign item, and its nodes are listed once here, so the knobs keep their
// meaning until the overlay is closed or opened again. If no block is found, the home parameters
// stay on the knobs.
void Home::showAssign(int k) {
  if (k == -1) {
    assignBlock = nullptr;
    assignNodes.clear();
    return;
  }
  if (k < 0 || k >= static_cast<int>(assignItems.size())) return;
  const std::string position = assignItems[k]->getValue();
  assignBlock = router != nullptr ? router->getBlockAtPosition(position) : nullptr;
  assignNodes = pages::fastNodes(assignBlock);
  assignTicks = kAssignTicks;
}

// A knob past the end of the list does nothing and does not prolong the overlay. Only float nodes
// raise the value popup, because it holds a NodeFloat; the type name is what justifies the cast.
void Home::editAssign(int k, bool up) {
  if (k < 0 || k >= static_cast<int>(assignNodes.size())) return;
  Node* node = assignNodes[k];
  if (node != nullptr) {
    if (std::strcmp(node->getType(), "float") == 0) {
      popupNode = static_cast<NodeFloat*>(node);
      node->edit(up);
      popupTicks = kPopupTicks;
      popupColour = 0;
    } else {
      node->edit(up);
    }
  }
  assignTicks = kAssignTicks;
}

// While a block is shown its nodes own the knobs, and a knob without a node there does not fall
// back to its home parameter. k must be 0 to 3, the bounds of knobNodes.
void Home::knobTurn(int k, bool up) {
  if (assignBlock != nullptr) {
    editAssign(k, up);
  } else if (knobNodes[k] != nullptr) {
    editParam(knobNodes[k], up, 0xFFFFFF);
  }
}

// The slot already selected taps the tempo, another slot selects its preset in the same bank: at
// index 4, slot 1 taps and slot 2 selects index 5. While a bank is pending the press selects
// nothing and footswitchRelease() makes the choice.
void Home::footswitchPress(int slot) {
  // Only the press that has just moved away from a preset remembers it: a long press that follows any other
  // press (a tap, a press while a bank is pending) must not jump back to a position chosen long before.
  rememberedIndex = -1;
  rememberedTarget = -1;
  if (preset == nullptr || pendingBank >= 0) return;
  const int i = preset->getIndex();
  if (i >= 0 && i % 3 == slot) {
    if (tempo != nullptr) tempo->manualTap();
    return;
  }
  // Without a selection the first bank's slot is meant.
  const int bank = i >= 0 ? i / 3 : 0;
  if (preset->setByIndex(bank * 3 + slot)) {
    rememberedIndex = i;
    rememberedTarget = bank * 3 + slot;
  }
}

// Completes a bank move: with bank 2 pending, slot 0 selects index 6. If setByIndex() refuses, the
// bank stays pending and another slot can be tried until the time runs out.
void Home::footswitchRelease(int slot) {
  if (preset == nullptr || tapRunning() || pendingBank < 0) return;
  if (preset->setByIndex(pendingBank * 3 + slot)) pendingBank = -1;
}

void Home::overwritePrompt() {
  pages::overwrite_preset_prompt(preset);
}

void Home::saveAsPrompt() {
  pages::save_preset_as_prompt(preset);
}

void Home::stepPreset(bool next) {
  // Marks a turn made while the encoder is held, so that its release does not open the chain page.
  browseState = 2;
  if (preset == nullptr) return;
  if (preset->isEdited()) {
    // Cleared before the prompt waits in its own loop: if the encoder's release is taken there, a
    // state left at 2 would make later plain turns step presets instead of changing the volume.
    browseState = 0;
    pages::step_from_edited_preset(preset, next);
    return;
  }
  if (preset->canEdit(next)) preset->edit(next);
}

bool Home::onEvent(int code) {
  switch (code) {
    case EVENT_ENC1_NEXT:
    case EVENT_ENC1_PREV: {
      const bool up = code == EVENT_ENC1_NEXT;
      // browseState is 0 at rest, 1 once the encoder is pressed and 2 once it has been turned
      // while held. A turn at rest edits the volume, a turn while held steps the presets.
      if (browseState == 0) {
        if (volumeNode != nullptr) editParam(volumeNode, up, 0xFFFFFF);
      } else {
        stepPreset(up);
      }
      return true;
    }
    case EVENT_ENC1_PRESS:
      browseState = 1;
      return true;
    case EVENT_ENC1_RELEASE:
      if (root != nullptr && browseState <= 1) {
        new Chain(root, extraNode, preset, levelNode, volumeNode, assignItems, router);
      }
      browseState = 0;
      return true;
    case EVENT_ENC1_LONG_RELEASE:
      browseState = 0;
      return true;
    case EVENT_FS1_PRESS:
      footswitchPress(0);
      return true;
    case EVENT_FS2_PRESS:
      footswitchPress(1);
      return true;
    case EVENT_FS3_PRESS:
      footswitchPress(2);
      return true;
    case EVENT_FS1_RELEASE:
      footswitchRelease(0);
      return true;
    case EVENT_FS2_RELEASE:
      footswitchRelease(1);
      return true;
    case EVENT_FS3_RELEASE:
      footswitchRelease(2);
      return true;
    case EVENT_FS3_LONG:
      // The press that began this hold has already been acted on: from index 3 it selected index
      // 5, and 3 is restored here before the tuner goes on. Without a tuner the press's selection
      // stays.
      if (tuner != nullptr) {
        // Back to where the press came from, unless the preset has changed since the press (BROWSE, the
        // protocol); with nothing remembered the press's selection stays.
        if (preset != nullptr && rememberedIndex >= 0 && preset->getIndex() == rememberedTarget)
          preset->setByIndex(rememberedIndex);
        rememberedIndex = -1;
        rememberedTarget = -1;
        tuner->getOnOff()->setValue(NodeOnOff::ON);
      }
      return true;
    case EVENT_FS12:
      // The first move starts from the selected bank, later ones from the pending bank: index 7 is
      // bank 2, so the pair proposes 1, then 0, and stays there. No selection counts as bank 0,
      // because -1 / 3 is 0.
      if (preset != nullptr && !tapRunning()) {
        const int from = pendingBank < 0 ? preset->getIndex() / 3 : pendingBank;
        pendingBank = from - 1 < 0 ? 0 : from - 1;
        pendingTicks = kPendingTicks;
      }
      return true;
    case EVENT_FS23:
      if (preset != nullptr && !tapRunning()) {
        const int from = pendingBank < 0 ? preset->getIndex() / 3 : pendingBank;
        pendingBank = from + 1;
        NodeList* list = preset->getReferenceList();
        // The last bank may be only partly filled: a last index of 10 makes it bank 3, and the
        // move stops there. Without a list only bank 0 is left.
        const int lastBank = list != nullptr ? list->getLastIndex() / 3 : 0;
        if (lastBank <= pendingBank) pendingBank = lastBank < 0 ? 0 : lastBank;
        pendingTicks = kPendingTicks;
      }
      return true;
    case EVENT_TICK:
      if (assignTicks > 0 && --assignTicks == 0) showAssign(-1);
      if (popupTicks > 0) popupTicks--;
      // The bank is dropped on the tick after its count reaches 0, 41 ticks after the last move,
      // whereas the assign overlay closes on the very tick that takes its count to 0.
      if (pendingTicks > 0) {
        pendingTicks--;
      } else {
        pendingBank = -1;
      }
      return true;
    case EVENT_ENC2_NEXT:
    case EVENT_ENC2_PREV:
      knobTurn(0, code == EVENT_ENC2_NEXT);
      return true;
    case EVENT_ENC3_NEXT:
    case EVENT_ENC3_PREV:
      knobTurn(1, code == EVENT_ENC3_NEXT);
      return true;
    case EVENT_ENC4_NEXT:
    case EVENT_ENC4_PREV:
      knobTurn(2, code == EVENT_ENC4_NEXT);
      return true;
    case EVENT_ENC5_NEXT:
    case EVENT_ENC5_PREV:
      knobTurn(3, code == EVENT_ENC5_NEXT);
      return true;
    case EVENT_ENC2_RELEASE:
      showAssign(0);
      return true;
    case EVENT_ENC3_RELEASE:
      showAssign(1);
      return true;
    case EVENT_ENC4_RELEASE:
      showAssign(2);
      return true;
    case EVENT_ENC5_RELEASE:
      showAssign(3);
      return true;
    case EVENT_ENC2_LONG:
      if (preset != nullptr && preset->isEdited()) overwritePrompt();
      return true;
    case EVENT_ENC3_LONG:
      if (preset != nullptr) saveAsPrompt();
      return true;
    default:
      return false;
  }
}

bool Home::drawLoPo() {
  pages::drawLowPower();
  return true;
}

// A four-character text gets a leading zero so that the point falls at index 3; "120.5" is split
// as it stands into "120" and "5". A shorter text yields no fraction, as reading index 4 needs
// five characters.
void Home::tempoParts(const std::string& text, std::string& whole, std::string& fraction) {
  const std::string s = text.size() == 4 ? "0" + text : text;
  whole = s.substr(0, 3);
  fraction = s.size() >= 5 ? s.substr(4, 1) : "";
}

// Needs popupNode to be set, which draw() checks. The slider value is scaled to the bar's default
// range of 0 to 100 and truncated: 0.375 fills 37.
void Home::drawValueOverlay() {
  lv_obj_t* screen = lv_screen_active();
  lv_obj_t* bar = lv_bar_create(screen);
  lv_obj_set_pos(bar, 25, 76);
  lv_obj_set_size(bar, 270, 30);
  lv_bar_set_value(bar, static_cast<int>(popupNode->toSlider() * 100.0f), LV_ANIM_OFF);
  lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
  const int colour = popupColour != 0 ? popupColour : get_param_color(popupNode);
  lv_obj_set_style_bg_color(bar, lv_color_hex(static_cast<uint32_t>(colour)), LV_PART_INDICATOR);
  lv_obj_set_style_radius(bar, 0, LV_PART_INDICATOR);
  lv_obj_set_style_border_width(bar, 1, LV_PART_MAIN);
  lv_obj_set_style_border_color(bar, lv_color_white(), LV_PART_MAIN);
  lv_obj_set_style_bg_opa(bar, LV_OPA_TRANSP, LV_PART_MAIN);
  lv_obj_set_style_radius(bar, 5, LV_PART_MAIN);
  lv_obj_set_style_border_post(bar, true, LV_PART_MAIN);
  pages::dotsLabel(screen, 25, 51, 270, 29, &lv_font_montserrat_20, LV_TEXT_ALIGN_LEFT, popupNode->getDisplayName());
  const std::string value = popupNode->toString();
  pages::dotsLabel(screen, 25, 51, 270, 29, &lv_font_montserrat_20, LV_TEXT_ALIGN_RIGHT, value.c_str());
}

void Home::drawMeters() {
  lv_obj_t* screen = lv_screen_active();
  pages::dotsLabel(screen, 209, 77, 26, 16, &lv_font_montserrat_14, LV_TEXT_ALIGN_RIGHT, "in");
  pages::dotsLabel(screen, 209, 102, 26, 16, &lv_font_montserrat_14, LV_TEXT_ALIGN_RIGHT, "out");
  pages::dotsLabel(screen, 204, 49, 31, 16, &lv_font_montserrat_14, LV_TEXT_ALIGN_RIGHT, "Vol");

  lv_obj_t* vol = lv_bar_create(screen);
  lv_obj_set_pos(vol, 241, 48);
  lv_obj_set_size(vol, 72, 17);
  lv_bar_set_value(vol, volumeNode != nullptr ? static_cast<int>(volumeNode->toSlider() * 100.0f) : 0, LV_ANIM_OFF);
  lv_obj_set_style_bg_opa(vol, LV_OPA_COVER, LV_PART_INDICATOR);
  lv_obj_set_style_radius(vol, 0, LV_PART_INDICATOR);
  // Only the colour depends on the two IO bits: with neither set the fill turns grey but keeps its
  // length.
  const bool jack = IOArray::get_bit(1) != 0 || IOArray::get_bit(2) != 0;
  lv_obj_set_style_bg_color(vol, jack ? lv_color_white() : lv_color_hex(0x777777), LV_PART_INDICATOR);
  lv_obj_set_style_border_color(vol, lv_color_white(), LV_PART_MAIN);
  lv_obj_set_style_border_width(vol, 1, LV_PART_MAIN);
  lv_obj_set_style_bg_opa(vol, LV_OPA_TRANSP, LV_PART_MAIN);
  lv_obj_set_style_radius(vol, 5, LV_PART_MAIN);
  lv_obj_set_style_border_post(vol, true, LV_PART_MAIN);

  struct Meter {
    int y, channel, kind;
  };
  // Each row is y, channel and kind. Kind 1 sits beside "in" and kind 0 beside "out", with channel
  // 1 above channel 0 in both pairs.
  static const Meter kMeters[4] = {{75, 1, 1}, {84, 0, 1}, {101, 1, 0}, {110, 0, 0}};
  for (const Meter& m : kMeters) {
    lv_obj_t* bar = lv_bar_create(screen);
    lv_obj_set_pos(bar, 241, m.y);
    lv_obj_set_size(bar, 72, 9);
    lv_bar_set_value(bar, pages::meterBarValue(AudioProcessor::meter(m.channel, m.kind)), LV_ANIM_OFF);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_radius(bar, 0, LV_PART_INDICATOR);
    const bool saturated = AudioProcessor::channelSaturation(m.channel, m.kind);
    lv_obj_set_style_bg_color(bar, lv_color_hex(saturated ? 0xFF0000 : 0x999999), LV_PART_INDICATOR);
    lv_obj_set_style_border_color(bar, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_border_width(bar, 1, LV_PART_MAIN);
    lv_obj_set_style_border_side(bar, LV_BORDER_SIDE_BOTTOM | LV_BORDER_SIDE_LEFT, LV_PART_MAIN);
    lv_obj_set_style_bg_opa(bar, LV_OPA_TRANSP, LV_PART_MAIN);
    lv_obj_set_style_radius(bar, 1, LV_PART_MAIN);
    lv_obj_set_style_border_post(bar, true, LV_PART_MAIN);
    if (m.y == 84) lv_obj_set_style_line_rounded(bar, true, LV_PART_MAIN);
  }
}

bool Home::draw() {
  menu::applyTheme();
  // The order sets the priority: low power hides everything else, then the popup replaces the
  // whole page while its ticks last.
  if (PowerMonitor::shared().isLowPower()) return drawLoPo();
  if (popupNode != nullptr && popupTicks > 0) {
    drawValueOverlay();
    return true;
  }
  lv_obj_t* screen = lv_screen_active();
  menu::drawBackground();
  menu::drawTitleLine();

  const bool edited = preset != nullptr && preset->isEdited();
  if (edited) {
    lv_obj_t* w =
        pages::dotsLabel(screen, 217, 9, 23, 29, &lv_font_montserrat_18, LV_TEXT_ALIGN_LEFT, LV_SYMBOL_WARNING);
    lv_obj_set_style_text_color(w, lv_color_hex(0xFF8800), 0);
  }
  const std::string name = preset != nullptr ? preset->getValue() : "";
  lv_obj_t* title =
      pages::dotsLabel(screen, 7, 6, edited ? 203 : 231, 29, &lv_font_montserrat_24, LV_TEXT_ALIGN_LEFT, name.c_str());
  lv_obj_set_style_text_color(title, lv_color_white(), 0);

  std::string big;
  if (pendingBank >= 0) {
    // The timer counts microseconds, so the dash flips every 0.4 s. Banks are shown counted from
    // 1: pending bank 2 alternates between "03-" and "03 ".
    const bool dash = (esp_timer_get_time() / 400000) % 2 == 1;
    char text[16];
    std::snprintf(text, sizeof text, "%02d%c", pendingBank + 1, dash ? '-' : ' ');
    big = text;
  } else {
    big = pages::positionText(preset != nullptr ? preset->getIndex() : -1);
  }
  lv_obj_t* position = pages::label(screen, 5, 37, 209, 84, &ui_font_arzet_light102, big.c_str());
  lv_obj_set_style_text_align(position, LV_TEXT_ALIGN_LEFT, 0);
  lv_obj_set_style_radius(position, 10, 0);
  lv_obj_set_style_text_color(position, lv_color_hex(0xFAFAFA), 0);
  lv_obj_set_style_text_letter_space(position, -4, 0);
  lv_obj_set_style_pad_bottom(position, 1, 0);

  if (tempo != nullptr) {
    std::string whole, fraction;
    tempoParts(tempo->toString(), whole, fraction);
    const struct {
      int x, w;
      const std::string text;
    } parts[3] = {{229, 60, whole}, {283, 17, "."}, {298, 14, fraction}};
    for (const auto& p : parts) {
      lv_obj_t* l = pages::label(screen, p.x, 8, p.w, LV_SIZE_CONTENT, &ui_font_arzet24, p.text.c_str());
      lv_obj_set_style_text_align(l, LV_TEXT_ALIGN_RIGHT, 0);
    }
  }

  if (assignBlock != nullptr) {
    auto* block = dynamic_cast<NodeBlock*>(assignBlock);
    const int c = assignBlock->getStyleColor();
    pages::createBlockCell(screen, 238, 58, block, false, "");
    lv_obj_t* n =
        pages::dotsLabel(screen, 225, 43, 72, 18, nullptr, LV_TEXT_ALIGN_CENTER, assignBlock->getDisplayName());
    // A colour channel of 0x20 or more counts as lit; 0x1F1F1F would still be off. A block that
    // failed the cast gets the grey name too.
    const bool on = block != nullptr && (block->getStatusColor() & 0xE0E0E0) != 0;
    lv_obj_set_style_text_color(n, on ? lv_color_white() : lv_color_hex(0x777777), 0);
    for (int k = 0; k < 4; k++) {
      Node* node = k < static_cast<int>(assignNodes.size()) ? assignNodes[k] : nullptr;
      create_param_slider(screen, kParamSlotX[k], node, c, nullptr, nullptr);
    }
  } else {
    for (int k = 0; k < 4; k++) create_param_slider(screen, kParamSlotX[k], knobNodes[k], 0xFFFFFF, nullptr, nullptr);
    drawMeters();
  }
  return true;
}

/*
 * Shows a home page with the preset's position in large type, three parameter slots and two
 * meters, and turns encoder, footswitch and tick events into edits, preset steps and saves.
 * altPage steers both onEvent and draw: 0 means the main controls, 1 and 2 the alternative sets,
 * which run out after a number of ticks. A preset step that would lose edits first asks, with the
 * records held while the question waits. A footswitch press remembers what it changes, so that a
 * long press can put it back before the tuner goes on.
 */
#include "ui/pages/CoreHome.h"

#include <cstdlib>
#include <cstring>

#include "app/Effects/Tuner.h"
#include "audio/AudioProcessor.h"
#include "audio/AudioRouter.h"
#include "ui/kit/MenuFrame.h"
#include "ui/menus/DrawerKeyboard.h"
#include "ui/menus/DrawerPopup.h"
#include "ui/menus/ListRefusal.h"
#include "ui/pages/CoreChain.h"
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

namespace PlenxCoreDrawers {

Home::Home(Node* root, Node* extraNode, NodePreset* preset, Tuner*, std::vector<NodeItem*> assignItems,
           AudioRouter* router)
    : router(router), root(root), extraNode(extraNode), preset(preset), assignItems(std::move(assignItems)) {}

void Home::setNodes(Node* root, Node* extraNode, NodePreset* preset) {
  this->root = root;
  this->extraNode = extraNode;
  this->preset = preset;
}

void Home::setPresetStatus(NodeColor* colour, NodeOnOff* enable) {
  presetColour = colour;
  enableSwitch = enable;
}

// Index 0 is the left slot, 1 the middle, 2 the right. The labels are kept as pointers, so their
// text must outlive the page. On the main page encoder 2 steps the preset even when left is set.
void Home::setControls(NodeFloat* left, NodeFloat* middle, NodeFloat* right, const char* leftLabel,
                       const char* middleLabel, const char* rightLabel) {
  controls[0] = left;
  controls[1] = middle;
  controls[2] = right;
  controlLabels[0] = leftLabel;
  controlLabels[1] = middleLabel;
  controlLabels[2] = rightLabel;
}

// A null entry is allowed: onEvent then gives that encoder's turn to the main page's action.
void Home::setAltControls(NodeFloat* left, NodeFloat* middle, NodeFloat* right) {
  altControls[0] = left;
  altControls[1] = middle;
  altControls[2] = right;
}

void Home::setAltControls2(NodeFloat* left, NodeFloat* middle, NodeFloat* right) {
  altControls2[0] = left;
  altControls2[1] = middle;
  altControls2[2] = right;
}

// Page 0, like any number but 1 and 2, gives the main controls.
NodeFloat* const* Home::pageNodes(int page) const {
  return page == 1 ? altControls : page == 2 ? altControls2 : controls;
}

void Home::editParam(Node* node, bool up) {
  if (node != nullptr) node->edit(up);
}

// Looks up the block at the position stored in item k and keeps its quick parameters for 40 ticks.
// -1 drops them, which EVENT_TICK uses when the time is up; any other k without an item leaves the
// present ones alone.
void Home::showAssign(int k) {
  if (k == -1) {
    assignBlock = nullptr;
    assignNodes.clear();
    return;
  }
  if (k < 0 || k >= static_cast<int>(assignItems.size())) return;
  assignBlock = router != nullptr ? router->getBlockAtPosition(assignItems[k]->getValue()) : nullptr;
  assignNodes = pages::fastNodes(assignBlock);
  assignTicks = 40;
}

// A turn starts the 40 ticks again, so the parameters are dropped after 40 ticks without one.
void Home::editAssign(int k, bool up) {
  if (k < 0 || k >= static_cast<int>(assignNodes.size())) return;
  if (assignNodes[k] != nullptr) assignNodes[k]->edit(up);
  assignTicks = 40;
}

void Home::overwritePrompt() {
  pages::overwrite_preset_prompt(preset);
}

void Home::saveAsPrompt() {
  pages::save_preset_as_prompt(preset);
}

void Home::selectPreset(bool next) {
  if (preset == nullptr) return;
  // The preset stepped to, held while the question waits: recalled wherever a client moves it meanwhile, and not at
  // all once a client changed it.
  const NodeList::HeldRecord target = pages::hold_step_target(preset, next);
  // Stops when there is no target or the target is the present position; an edited preset would
  // otherwise bring up the question with no step to take.
  if (target.slot < 0 || target.position == preset->getIndex()) return;
  if (preset->isEdited()) {
    // Held before the popup opens, so the answer applies to the sound the question was about.
    const NodePreset::HeldSave current = preset->holdSelected();
    // 0 is both the start value and the answer that backs out, so a popup closed without writing a
    // result changes nothing. 1 drops the edits, and any other value saves them first.
    int result = 0;
    new DrawerPopup("Discard changes?", "", 2, &result);
    waitModal();
    if (result == 0) return;
    // Ok drops the sound the question held: nothing once a recall meanwhile chose what plays.
    if (result == 1) {
      menu::recallHeldOver(preset, current, target);
      return;
    }
    // A refused save keeps the preset and its edits (the popup said why): the recall would drop them.
    if (!menu::saveHeld(preset, current)) return;
  }
  // Reached without edits, or after a save that was kept, even one not yet written to disk.
  menu::recallHeld(preset, target);
}

void Home::footswitchAction() {
  // Without a mode node the text is empty, which steps through three presets like any mode but
  // "ON/OFF" and "A-B".
  const std::string mode = footswitchMode != nullptr ? footswitchMode->toString() : "";
  if (mode == "ON/OFF") {
    if (enableSwitch != nullptr) {
      // Read before the toggle, so that EVENT_FS1_LONG can set the former state again.
      rememberedEnable = enableSwitch->getIndex();
      enableSwitch->toggle();
    }
    return;
  }
  if (preset == nullptr) return;
  const int i = preset->getIndex();
  rememberedIndex = i;
  const int count = mode == "A-B" ? 2 : 3;
  // With no preset selected the first is chosen. rememberedIndex is negative then, so a long press
  // has no preset to go back to.
  if (i < 0) {
    preset->setByIndex(0);
    return;
  }
  // Presets form groups of three. From index 4, base is 3 and next is 2: with a count of 3 the
  // step goes to 5, with "A-B" back to 3. From 5, next is 3, which is below neither count, so both
  // return to 3.
  const int base = i / 3 * 3;
  const int next = i % 3 + 1;
  preset->setByIndex(next < count ? base + next : base);
}

bool Home::onEvent(int code) {
  switch (code) {
    case EVENT_ENC1_NEXT:
    case EVENT_ENC1_PREV:
    case EVENT_ENC2_NEXT:
    case EVENT_ENC2_PREV:
    case EVENT_ENC3_NEXT:
    case EVENT_ENC3_PREV: {
      const bool up = code == EVENT_ENC1_NEXT || code == EVENT_ENC2_NEXT || code == EVENT_ENC3_NEXT;
      // Depends on the order of the event codes: those up to EVENT_ENC1_PREV are taken as encoder
      // 1, those up to EVENT_ENC2_PREV as encoder 2, the rest as encoder 3. Encoder 1 turns the
      // middle slot, encoder 2 the left and encoder 3 the right.
      const int column = code <= EVENT_ENC1_PREV ? 1 : code <= EVENT_ENC2_PREV ? 0 : 2;
      // A turn keeps the alternative page open by restarting its ticks, but only where the page
      // has a node; otherwise the turn does what it does on the main page and the ticks run on.
      if ((altPage == 1 || altPage == 2) && pageNodes(altPage)[column] != nullptr) {
        pageNodes(altPage)[column]->edit(up);
        altPageTicks = kAltPageTicks;
      } else if (column == 0) {
        selectPreset(up);
      } else if (controls[column] != nullptr) {
        controls[column]->edit(up);
      }
      return true;
    }
    case EVENT_ENC1_PRESS:
      browseState = 1;
      return true;
    case EVENT_ENC1_RELEASE:
      // The chain page opens on the release and not on the press; a browseState above 1 would keep
      // it shut.
      if (root != nullptr && browseState <= 1) {
        new PlenxCoreDrawers::Chain(root, extraNode, preset, levelNode, volumeNode, router);
      }
      browseState = 0;
      return true;
    case EVENT_ENC1_LONG_RELEASE:
      browseState = 0;
      return true;
    case EVENT_FS1_PRESS:
      // Cleared first, so a long press takes back just what this press did. If the mode changed
      // since the last press, an old index or switch state would otherwise be restored as well.
      rememberedIndex = -1;
      rememberedEnable = -1;
      footswitchAction();
      return true;
    case EVENT_FS1_LONG:
      if (tuner != nullptr) {
        // The press has already acted when the long press arrives. If it stepped from index 4 to
        // 5, index 4 is set again before the tuner goes on.
        if (preset != nullptr && rememberedIndex >= 0) preset->setByIndex(rememberedIndex);
        if (enableSwitch != nullptr && rememberedEnable >= 0) enableSwitch->setByIndex(rememberedEnable);
        tuner->getOnOff()->setValue(NodeOnOff::ON);
      }
      return true;
    case EVENT_ENC2_RELEASE:
      altPage = 0;
      altPageTicks = 0;
      return true;
    case EVENT_ENC3_RELEASE:
      // Goes 0, 1, 2 and back to 0. The main page has no time limit, so its ticks are 0.
      altPage = (altPage + 1) % 3;
      altPageTicks = altPage == 0 ? 0 : kAltPageTicks;
      return true;
    case EVENT_ENC2_LONG:
      // Without edits there is nothing to overwrite and the press is consumed in silence; saving
      // under another name, below, does not ask for edits.
      if (preset != nullptr && preset->isEdited()) overwritePrompt();
      return true;
    case EVENT_ENC3_LONG:
      if (preset != nullptr) saveAsPrompt();
      return true;
    case EVENT_FS1_RELEASE:
      return true;
    case EVENT_TICK:
      // The test for more than 0 keeps a stopped counter from going negative; the step from 1 to 0
      // acts once.
      if (altPageTicks > 0 && --altPageTicks == 0) altPage = 0;
      if (assignTicks > 0 && --assignTicks == 0) showAssign(-1);
      return true;
    default:
      return false;
  }
}

bool Home::drawLoPo() {
  pages::drawLowPower();
  return true;
}

// Grey while the switch is not ON or no colour node is set. Otherwise the node's text is read as
// hexadecimal, "FF8800" giving 0xFF8800; text that does not start with a number gives 0, black.
int Home::positionColour() {
  if (enableSwitch != nullptr && !enableSwitch->isValue(NodeOnOff::ON)) return 0x555555;
  if (presetColour == nullptr) return 0x555555;
  return static_cast<int>(std::strtol(presetColour->getValue().c_str(), nullptr, 16));
}

void Home::createParamSlider(lv_obj_t* parent, int x, Node* node, int colour, const char* label) {
  if (node == nullptr) return;
  // A parent or grandparent switched off is enough to dim the slot: 0xFFFFFF & 0x7F7F7F leaves
  // 0x7F7F7F.
  if (pages::isSwitchedOff(node->getParent())) colour &= 0x7F7F7F;
  if (node->getParent() != nullptr && pages::isSwitchedOff(node->getParent()->getParent())) colour &= 0x7F7F7F;
  const char* type = node->getType();
  const bool isFloat = std::strcmp(type, "float") == 0;
  const bool isChoice = std::strcmp(type, "enum") == 0 || std::strcmp(type, "plist") == 0;
  // Other node types get no bar, just the name line below.
  if (isFloat || isChoice) {
    int value = 0;
    if (isFloat) {
      auto* f = static_cast<NodeFloat*>(node);
      // The cast to NodeFloat rests on the type text tested above. An inverted slider of 0.25
      // shows as 75.
      value = static_cast<int>((f->isInverted() ? 1.0f - f->toSlider() : f->toSlider()) * 100.0f);
    }
    pages::topSlotBar(parent, x, value, colour, isFloat);
  }
  if (isChoice) {
    const std::string text = node->toString();
    pages::dotsLabel(parent, x + 6, 9, 100, 16, nullptr, LV_TEXT_ALIGN_CENTER, text.c_str());
  }
  pages::dotsLabel(parent, x + 7, 25, 98, 16, nullptr, LV_TEXT_ALIGN_CENTER,
                   label != nullptr ? label : node->getDisplayName());
}

void Home::createPresetSlider(lv_obj_t* parent, int x, const char* label) {
  lv_obj_t* frame = lv_obj_create(parent);
  lv_obj_set_pos(frame, x + 7, 7);
  lv_obj_set_size(frame, 98, 17);
  lv_obj_set_style_border_color(frame, lv_color_white(), 0);
  lv_obj_set_style_border_width(frame, 1, 0);
  lv_obj_set_style_bg_opa(frame, LV_OPA_TRANSP, 0);
  lv_obj_set_style_radius(frame, 5, 0);
  lv_obj_set_style_pad_all(frame, 0, 0);
  lv_obj_set_style_border_post(frame, true, 0);
  lv_obj_set_style_clip_corner(frame, true, 0);
  lv_obj_remove_flag(frame, LV_OBJ_FLAG_SCROLLABLE);
  NodeList* list = preset != nullptr ? preset->getReferenceList() : nullptr;
  if (list != nullptr) {
    const int i = preset->getIndex();
    const int last = list->getLastIndex();
    // Without a selected preset, or with an empty list, the frame stays without a marker.
    if (i >= 0 && last >= 0) {
      // Inside the 1-pixel borders 96 of the 98 pixels remain, and the marker takes 6, so its left
      // edge runs from 0 to 90: index 10 with a last index of 20 stands at 10 * 90 / 20 = 45. A
      // list of one entry has last 0, which must not be divided by.
      lv_obj_t* marker = pages::box(frame, last > 0 ? i * 90 / last : 0, 0, 6, 15, 0xFFFFFF);
      lv_obj_set_style_radius(marker, 1, 0);
    }
  }
  pages::dotsLabel(parent, x + 7, 25, 98, 16, nullptr, LV_TEXT_ALIGN_CENTER, label);
}

void Home::createParamCursors(lv_obj_t* parent, NodeFloat* const nodes[3], int colour, const char* const labels[3]) {
  static const int kX[3] = {0, 104, 208};
  // With labels null, or a null label for a slot, the node's display name is shown.
  for (int c = 0; c < 3; c++) createParamSlider(parent, kX[c], nodes[c], colour, labels ? labels[c] : nullptr);
  if (labels == nullptr) return;
  for (int c = 0; c < 3; c++) {
    // A slot with a label but no node shows the preset's place in its list; with neither it stays
    // blank.
    if (nodes[c] == nullptr && labels[c] != nullptr) createPresetSlider(parent, kX[c], labels[c]);
  }
}

void Home::createAltParamCursors(lv_obj_t* parent, NodeFloat* a, NodeFloat* b, NodeFloat* c) {
  static const int kX[3] = {0, 104, 208};
  NodeFloat* nodes[3] = {a, b, c};
  for (int k = 0; k < 3; k++) {
    // The slot takes the style colour of its node's parent; 0 counts as no colour and becomes
    // white.
    int colour = nodes[k] != nullptr && nodes[k]->getParent() != nullptr ? nodes[k]->getParent()->getStyleColor() : 0;
    createParamSlider(parent, kX[k], nodes[k], colour != 0 ? colour : 0xFFFFFF, nullptr);
  }
}

// Draws one meter with two channels, kind choosing which meter is read. The 18 by 72 frame with
// its 1-pixel border leaves 16 by 70, which two bars of 8 by 70 fill exactly.
void Home::createVuMeter(lv_obj_t* parent, int x, int kind, bool bars) {
  lv_obj_t* frame = lv_obj_create(parent);
  lv_obj_set_pos(frame, x, 48);
  lv_obj_set_size(frame, 18, 72);
  lv_obj_set_style_border_color(frame, lv_color_hex(0x777777), 0);
  lv_obj_set_style_border_width(frame, 1, 0);
  lv_obj_set_style_border_side(frame, LV_BORDER_SIDE_FULL, 0);
  lv_obj_set_style_bg_color(frame, lv_color_hex(0x181818), 0);
  lv_obj_set_style_bg_opa(frame, LV_OPA_COVER, 0);
  lv_obj_set_style_pad_all(frame, 0, 0);
  lv_obj_set_style_radius(frame, 2, 0);
  lv_obj_set_style_border_post(frame, true, 0);
  lv_obj_set_style_clip_corner(frame, true, 0);
  lv_obj_remove_flag(frame, LV_OBJ_FLAG_SCROLLABLE);
  // The empty frame stays, so the page keeps its layout when there is nothing to measure.
  if (!bars) return;
  const auto makeBar = [frame](int channel, int value, uint32_t colour) {
    lv_obj_t* bar = lv_bar_create(frame);
    lv_obj_set_pos(bar, channel * 8, 0);
    lv_obj_set_size(bar, 8, 70);
    lv_bar_set_value(bar, value, LV_ANIM_OFF);
    lv_obj_set_style_bg_color(bar, lv_color_hex(colour), LV_PART_INDICATOR);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_radius(bar, 0, LV_PART_INDICATOR);
    lv_obj_set_style_border_width(bar, 0, LV_PART_MAIN);
    // The background must be transparent: the yellow bar lies on the green one and would hide it
    // otherwise.
    lv_obj_set_style_bg_opa(bar, LV_OPA_TRANSP, LV_PART_MAIN);
    lv_obj_set_style_pad_all(bar, 0, LV_PART_MAIN);
    lv_obj_set_style_radius(bar, 0, LV_PART_MAIN);
    return bar;
  };
  for (int channel = 0; channel < 2; channel++) {
    const int v = pages::meterBarValue(AudioProcessor::meter(channel, kind));
    const bool saturated = AudioProcessor::channelSaturation(channel, kind);
    // Saturation turns the whole bar red, whatever its level.
    if (saturated) {
      makeBar(channel, v, 0xFF0000);
    } else if (v > 81) {
      // Above 81 two bars share the channel: at 90 the green one fills 0 to 81 and the yellow one
      // 81 to 90.
      makeBar(channel, 81, 0x00FF00);
      lv_obj_t* top = makeBar(channel, v, 0xFFFF00);
      // The range mode comes first, because LVGL ignores a start value in the normal mode.
      lv_bar_set_mode(top, LV_BAR_MODE_RANGE);
      lv_bar_set_start_value(top, 81, LV_ANIM_OFF);
    } else {
      makeBar(channel, v, 0x00FF00);
    }
  }
}

bool Home::draw() {
  menu::applyTheme();
  // Low power replaces the whole page, so neither slots nor meters are built.
  if (PowerMonitor::shared().isLowPower()) return drawLoPo();
  lv_obj_t* screen = lv_screen_active();
  if (preset != nullptr) pages::drawPresetBar(screen, preset, false);

  const std::string big = pages::positionText(preset != nullptr ? preset->getIndex() : -1);
  lv_obj_t* position = pages::label(screen, 0, 37, 320, 84, &ui_font_arzet_light102, big.c_str());
  lv_obj_set_style_text_align(position, LV_TEXT_ALIGN_CENTER, 0);
  lv_obj_set_style_radius(position, 10, 0);
  lv_obj_set_style_text_letter_space(position, -4, 0);
  lv_obj_set_style_pad_bottom(position, 1, 0);
  lv_obj_set_style_text_color(position, lv_color_hex(static_cast<uint32_t>(positionColour())), 0);

  // The same test as in onEvent, so the slots follow the page the encoders turn.
  if (altPage == 1 || altPage == 2) {
    createAltParamCursors(screen, pageNodes(altPage)[0], pageNodes(altPage)[1], pageNodes(altPage)[2]);
  } else {
    createParamCursors(screen, controls, 0xFFFFFF, controlLabels);
  }
  createVuMeter(screen, 11, 0, true);
  // While bit 1 reads 0 the right meter is drawn as an empty frame; the bit is read again at each
  // draw.
  createVuMeter(screen, 291, 1, IOArray::get_bit(1) != 0);
  return true;
}

}  // namespace PlenxCoreDrawers

/*
 * Draws and steers a chain page on top of ChainRow, adding knob assignments and four knobs for
 * parameters. An event goes first to commonEvent, and what that leaves is split by the cursor: on
 * a cell the knobs edit or assign the selected block, on the header (cursor -1) they open the
 * preset list or turn level and volume. draw builds the page anew from the router, the preset and
 * the assign items.
 */
#include "ui/pages/Chain.h"

#include <string>

#include "audio/AudioRouter.h"
#include "ui/kit/MenuFrame.h"
#include "ui/kit/ParamWidgets.h"
#include "ui/menus/DrawerList.h"
#include "ui/pages/DrawerParametricEq.h"
#include "ui/pages/PageParts.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodePreset.h"

Chain::Chain(Node* root, Node* second, NodePreset* preset, NodeFloat* level, NodeFloat* volume,
             std::vector<NodeItem*> assigns, AudioRouter* router)
    : ChainRow(root, second, preset, level, volume, router), assigns(std::move(assigns)) {}

// Stores the cell's position text in the knob's item, where draw finds it again by comparing
// texts. Nothing happens on the header, for a knob without an item, or when the router gives no
// position.
void Chain::assignCursor(int knob) {
  if (router == nullptr || cursor == -1 || knob < 0 || knob >= static_cast<int>(assigns.size())) return;
  const std::string position = router->getPositionAt(0, cursor);
  if (position.empty()) return;
  // A position belongs to one knob: if item 2 holds this cell and knob 0 is pressed long, item 2
  // is emptied before item 0 is set.
  for (int j = 0; j < static_cast<int>(assigns.size()); j++) {
    if (j != knob && assigns[j]->getValue() == position) assigns[j]->setValue("");
  }
  assigns[knob]->setValue(position);
}

void Chain::openBlock(NodeBlock* block) {
  if (DrawerParametricEq::isCompatible(block)) {
    new DrawerParametricEq(block, router, 0, cursor);
  } else {
    ChainRow::openBlock(block);
  }
}

bool Chain::onEvent(int code) {
  validateCursor();
  bool handled = false;
  const bool result = commonEvent(code, handled);
  // commonEvent returns false for EVENT_IDLE although it handled it, so handled decides here and
  // not the result.
  if (handled) return result;
  if (cursor >= 0) {
    switch (code) {
      case EVENT_ENC1_RELEASE:
        releaseCell();
        return true;
      case EVENT_ENC2_NEXT:
      case EVENT_ENC2_PREV:
        // Encoders 2 to 5 step parameters 0 to 3; editFast ignores an index past the block's list.
        editFast(0, code == EVENT_ENC2_NEXT);
        return true;
      case EVENT_ENC3_NEXT:
      case EVENT_ENC3_PREV:
        editFast(1, code == EVENT_ENC3_NEXT);
        return true;
      case EVENT_ENC4_NEXT:
      case EVENT_ENC4_PREV:
        editFast(2, code == EVENT_ENC4_NEXT);
        return true;
      case EVENT_ENC5_NEXT:
      case EVENT_ENC5_PREV:
        editFast(3, code == EVENT_ENC5_NEXT);
        return true;
      // Consumed on a cell, so this release opens the preset list from the header alone.
      case EVENT_ENC3_RELEASE:
        return true;
      case EVENT_ENC2_LONG:
        assignCursor(0);
        return true;
      case EVENT_ENC3_LONG:
        assignCursor(1);
        return true;
      case EVENT_ENC4_LONG:
        assignCursor(2);
        return true;
      case EVENT_ENC5_LONG:
        assignCursor(3);
        return true;
      default:
        return false;
    }
  }
  switch (code) {
    case EVENT_ENC2_LONG:
    case EVENT_ENC3_LONG:
    case EVENT_ENC4_LONG:
    case EVENT_ENC5_LONG:
    case EVENT_ENC3_NEXT:
    case EVENT_ENC3_PREV:
      return true;
    case EVENT_ENC3_RELEASE:
      if (preset != nullptr) new DrawerList(preset);
      return true;
    case EVENT_ENC4_NEXT:
    case EVENT_ENC4_PREV:
      if (level != nullptr) level->edit(code == EVENT_ENC4_NEXT);
      return true;
    case EVENT_ENC5_NEXT:
    case EVENT_ENC5_PREV:
      if (volume != nullptr) volume->edit(code == EVENT_ENC5_NEXT);
      return true;
    default:
      return false;
  }
}

bool Chain::draw() {
  validateCursor();
  menu::applyTheme();
  menu::drawBackground();
  menu::drawTitleLine();
  lv_obj_t* screen = lv_screen_active();
  const bool edited = preset != nullptr && preset->isEdited();
  if (edited) {
    lv_obj_t* w =
        pages::dotsLabel(screen, 290, 9, 23, 29, &lv_font_montserrat_18, LV_TEXT_ALIGN_LEFT, LV_SYMBOL_WARNING);
    lv_obj_set_style_text_color(w, lv_color_hex(0xFF8800), 0);
  }
  const std::string name = preset != nullptr ? preset->getValue() : "";
  // With the warning sign shown the title ends at 7 + 276 = 283, short of the sign at 290; without
  // it the title runs on to 311.
  lv_obj_t* title =
      pages::dotsLabel(screen, 7, 6, edited ? 276 : 304, 29, &lv_font_montserrat_24, LV_TEXT_ALIGN_LEFT, name.c_str());
  // White says the cursor is on the header, grey that it is on a cell.
  lv_obj_set_style_text_color(title, cursor == -1 ? lv_color_white() : lv_color_hex(0x777777), 0);

  std::vector<std::string> texts;
  const int n = router != nullptr ? router->getColumns() : 0;
  for (int i = 0; i < n; i++) {
    std::string text;
    const std::string position = router->getPositionAt(0, i);
    for (size_t j = 0; j < assigns.size(); j++) {
      // Knobs are numbered from 1 on the display; if two items hold the same position, the later
      // one gives the number.
      if (assigns[j]->getValue() == position) text = std::to_string(j + 1);
    }
    texts.push_back(text);
  }
  drawRow(screen, texts);

  // The four slots match encoders 2 to 5 on the header: step the preset, open the list, turn
  // level, turn volume.
  if (cursor == -1) {
    const std::string text = presetText();
    create_param_slider(screen, kParamSlotX[0], nullptr, 0xFFFFFF, "Preset", text.c_str());
    create_param_slider(screen, kParamSlotX[1], nullptr, 0xFFFFFF, "List", "Edit...");
    create_param_slider(screen, kParamSlotX[2], level, 0xFFFFFF, nullptr, nullptr);
    create_param_slider(screen, kParamSlotX[3], volume, 0xFFFFFF, nullptr, nullptr);
  } else {
    NodeBlock* block = getSelectedBlock();
    const std::vector<Node*> fast = getFastNodes(block);
    const int colour = block != nullptr ? block->getStyleColor() : 0;
    for (int k = 0; k < 4; k++) {
      // A block with two parameters fills slots 0 and 1; slots 2 and 3 get a null node with
      // neither name nor text.
      create_param_slider(screen, kParamSlotX[k], k < static_cast<int>(fast.size()) ? fast[k] : nullptr, colour,
                          nullptr, nullptr);
    }
  }
  return true;
}

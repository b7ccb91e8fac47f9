/*
 * Runs a smaller chain page over ChainRow with two parameter knobs, encoders 2 and 3, and a flag
 * choosing which pair of a block's quick parameters they edit. onEvent lets commonEvent go first
 * and then splits by the cursor. draw works out the pair from the same flag, so the slots show
 * what the knobs turn. The static helpers draw a top slot from a node or, without one, from a
 * plain name and text.
 */
#include "ui/pages/CoreChain.h"

#include <cstring>
#include <string>

#include "audio/AudioRouter.h"
#include "ui/kit/MenuFrame.h"
#include "ui/menus/DrawerList.h"
#include "ui/pages/PageParts.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodePreset.h"

namespace PlenxCoreDrawers {

Chain::Chain(Node* root, Node* second, NodePreset* preset, NodeFloat* level, NodeFloat* volume, AudioRouter* router)
    : ChainRow(root, second, preset, level, volume, router) {}

bool Chain::onEvent(int code) {
  validateCursor();
  bool handled = false;
  const bool result = commonEvent(code, handled);
  if (handled) return result;
  // Page 1 puts encoder 2 on parameter 2 * 1 = 2 and encoder 3 on parameter 3; page 0 uses 0 and
  // 1.
  const int page = knobPage ? 1 : 0;
  if (cursor >= 0) {
    switch (code) {
      case EVENT_ENC1_RELEASE:
        releaseCell();
        return true;
      case EVENT_ENC2_NEXT:
      case EVENT_ENC2_PREV:
        editFast(2 * page, code == EVENT_ENC2_NEXT);
        return true;
      case EVENT_ENC3_NEXT:
      case EVENT_ENC3_PREV:
        editFast(2 * page + 1, code == EVENT_ENC3_NEXT);
        return true;
      case EVENT_ENC3_RELEASE:
        // An empty cell has no parameters to page through, so the flag stays. Moving the cursor
        // does not reset it: the next block shows the same pair.
        if (getSelectedBlock() != nullptr) knobPage = !knobPage;
        return true;
      case EVENT_ENC3_PRESS:
      case EVENT_ENC3_LONG:
      case EVENT_ENC3_LONG_RELEASE:
        return true;
      default:
        return false;
    }
  }
  switch (code) {
    case EVENT_ENC3_NEXT:
    case EVENT_ENC3_PREV:
    case EVENT_ENC3_PRESS:
    case EVENT_ENC3_LONG:
    case EVENT_ENC3_LONG_RELEASE:
      return true;
    case EVENT_ENC3_RELEASE:
      if (preset != nullptr) new DrawerList(preset);
      return true;
    default:
      return false;
  }
}

void Chain::createParamSlider(lv_obj_t* parent, int x, Node* node, int colour, const char* name, const char* text) {
  if (node == nullptr) {
    // A slot without a node needs both strings: "" for the text still draws bar and name, while a
    // null in either draws nothing.
    if (name == nullptr || text == nullptr) return;
    pages::topSlotBar(parent, x, 0, colour, false);
    pages::dotsLabel(parent, x + 6, 9, 100, 16, nullptr, LV_TEXT_ALIGN_CENTER, text);
    pages::dotsLabel(parent, x + 7, 25, 98, 16, nullptr, LV_TEXT_ALIGN_CENTER, name);
    return;
  }
  // Dims by clearing the top bit of each colour channel, 0xFFFFFF becoming 0x7F7F7F. Doing it
  // again for the grandparent changes nothing more, so one switched off looks like both.
  if (pages::isSwitchedOff(node->getParent())) colour &= 0x7F7F7F;
  if (node->getParent() != nullptr && pages::isSwitchedOff(node->getParent()->getParent())) colour &= 0x7F7F7F;
  const char* type = node->getType();
  const bool isFloat = std::strcmp(type, "float") == 0;
  int value = 0;
  if (isFloat) {
    auto* f = static_cast<NodeFloat*>(node);
    // An inverted parameter fills from the other end: a slider of 0.25 gives (1 - 0.25) * 100 =
    // 75. The cast drops any fraction.
    value = static_cast<int>((f->isInverted() ? 1.0f - f->toSlider() : f->toSlider()) * 100.0f);
  }
  pages::topSlotBar(parent, x, value, colour, isFloat);
  // A choice has no level to show, so its bar stays at 0 and its value is written over it.
  if (std::strcmp(type, "enum") == 0 || std::strcmp(type, "plist") == 0) {
    const std::string t = node->toString();
    pages::dotsLabel(parent, x + 6, 9, 100, 16, nullptr, LV_TEXT_ALIGN_CENTER, t.c_str());
  }
  pages::dotsLabel(parent, x + 7, 25, 98, 16, nullptr, LV_TEXT_ALIGN_CENTER, node->getDisplayName());
}

// Lays out two nodes as draw does for a cell. A null node leaves its slot blank, because no name
// or text goes with it.
void Chain::createParamCursors(lv_obj_t* parent, Node* first, Node* second, int colour) {
  createParamSlider(parent, 0, first, colour, nullptr, nullptr);
  createParamSlider(parent, 104, nullptr, 0xFFFFFF, "Browse", "");
  createParamSlider(parent, 208, second, colour, nullptr, nullptr);
}

bool Chain::draw() {
  validateCursor();
  menu::applyTheme();
  lv_obj_t* screen = lv_screen_active();
  pages::drawPresetBar(screen, preset, cursor >= 0);
  drawRow(screen, {});
  if (cursor == -1) {
    const std::string text = presetText();
    // From left to right the slots stand for encoder 2 (step the preset), encoder 1 (browse, and
    // open the master drawer on release) and encoder 3 (open the list).
    createParamSlider(screen, 0, nullptr, 0xFFFFFF, "Preset", text.c_str());
    createParamSlider(screen, 104, nullptr, 0xFFFFFF, "Browse", "Master");
    createParamSlider(screen, 208, nullptr, 0xFFFFFF, "List", "Edit...");
  } else {
    NodeBlock* block = getSelectedBlock();
    const std::vector<Node*> fast = getFastNodes(block);
    const int colour = block != nullptr ? block->getStyleColor() : 0;
    const int page = knobPage ? 1 : 0;
    // Null past the end of the list: a block with three parameters fills just the left slot on
    // page 1.
    const auto at = [&](int k) { return k < static_cast<int>(fast.size()) ? fast[k] : nullptr; };
    createParamSlider(screen, 0, at(2 * page), colour, nullptr, nullptr);
    createParamSlider(screen, 104, nullptr, 0xFFFFFF, "Browse", "");
    createParamSlider(screen, 208, at(2 * page + 1), colour, nullptr, nullptr);
  }
  return true;
}

}  // namespace PlenxCoreDrawers

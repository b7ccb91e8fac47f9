/*
 * Shows one folder of the node tree as a scrolling list and turns encoder 1 into cursor moves,
 * value steps or new pages. onEvent() works in two modes, told apart by the editing pointer: while
 * it is null, turns move the window and a click goes to openRow(); while it is set, turns step
 * that node and a click ends the edit. openRow() picks by node type between a further page, a
 * dialog, an immediate action and editing in place. draw() rebuilds the screen from the live tree,
 * first moving the cursor after an edited node whose row has changed.
 */
#include "ui/menus/DrawerNode.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "lvgl.h"
#include "ui/glcd.h"
#include "ui/menus/DrawerKeyboard.h"
#include "ui/menus/DrawerList.h"
#include "ui/menus/DrawerPopup.h"
#include "ui/menus/DrawerSetup.h"
#include "ui/ui_images.h"
#include "zuro/NodeAction.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeParList.h"
#include "zuro/Storage.h"
#include "zuro/System.h"
#include "zuro/SystemLoops.h"

namespace {

bool isType(Node* n, const char* type) {
  return std::strcmp(n->getType(), type) == 0;
}

// The item of item type "color" that the colour slider can show (its hue).
NodeColor* colorItem(Node* n) {
  // The null result is what sends draw() to the plain text value instead of the slider, so it is
  // the ordinary answer for most rows.
  if (!isType(n, "item")) return nullptr;
  auto* item = dynamic_cast<NodeItem*>(n);
  if (item == nullptr || std::strcmp(item->getItemType(), "color") != 0) return nullptr;
  return dynamic_cast<NodeColor*>(n);
}

// Types the menu edits in place with encoder 1. Arrays have an editor that draws nothing on the colour display,
// and a type the menu does not know may not take encoder steps: neither is opened.
bool editableInPlace(Node* n) {
  for (const char* type : {"float", "enum", "item", "action", "list", "router", "ctrl"})
    if (isType(n, type)) return true;
  return false;
}

// The value a row shows. A password is a secret: it shows as an empty value, as it reads.
std::string valueText(Node* n) {
  if (auto* password = dynamic_cast<NodePassword*>(n)) return password->getValue();
  return n->toString();
}

}  // namespace

DrawerNode::DrawerNode(Node* node_) : node(node_) {}

// The cursor and the edited node belong to the former folder, so both are dropped; a kept editing
// pointer would go on taking encoder steps from the new page.
void DrawerNode::setNode(Node* node_) {
  node = node_;
  window = {};
  editing = nullptr;
}

int DrawerNode::childCount() const {
  return node != nullptr ? node->childrenCount(true) : 0;
}

int DrawerNode::itemCount() const {
  return childCount() + (EventDispatcher::elements() > 1 ? 1 : 0);
}

// Steps reach the edited node one by one as the encoder turns, so the click that ends editing only
// clears the pointer and has no value to store.
bool DrawerNode::onEvent(int code) {
  switch (code) {
    case EVENT_ENC1_NEXT:
      if (editing != nullptr) {
        editing->edit(true);
      } else {
        moveDown();
      }
      return true;
    case EVENT_ENC1_PREV:
      if (editing != nullptr) {
        editing->edit(false);
      } else {
        moveUp();
      }
      return true;
    case EVENT_ENC1_RELEASE:
      if (editing != nullptr) {
        editing = nullptr;
      } else {
        openRow();
      }
      return true;
    case EVENT_ENC1_LONG:
      longPress();
      return true;
    case EVENT_ENC1_PRESS:
      return true;
    default:
      return menu::drawerEvent(code);
  }
}

void DrawerNode::moveDown() {
  const int count = childCount();
  // The argument is the last row the cursor may reach. With 3 children that is row 3 ("Back") when
  // another page lies below, otherwise row 2. The result is ignored, so the cursor stops at the
  // end instead of wrapping as in DrawerList.
  window.down(EventDispatcher::elements() > 1 ? count : count - 1);
}

void DrawerNode::moveUp() {
  window.up();
}

void DrawerNode::openRow() {
  const int count = childCount();
  // "Back" sits just after the children: with 4 of them it is row 4. A null node counts 0
  // children, so a cursor of 0 or more returns here before node is used.
  if (window.cursor >= count) {
    if (window.cursor == count) EventDispatcher::addEvent(EVENT_CLOSE);
    return;
  }
  Node* child = node->childrenAt(window.cursor, true);
  if (child == nullptr) return;
  if (!child->isLeaf()) {
    // The new page is not kept here: the page stack owns it and deletes it on EVENT_CLOSE.
    new DrawerNode(child);
    return;
  }
  if (isType(child, "item")) {
    auto* item = dynamic_cast<NodeItem*>(child);
    if (item != nullptr && std::strcmp(item->getItemType(), "string") == 0) {
      editText(child);
      return;
    }
  }
  if (isType(child, "action")) {
    auto* action = dynamic_cast<NodeAction*>(child);
    // An "smp" action runs on this click and "smp_cfm" only after an Ok. Any other action type
    // falls through to editableInPlace() and takes encoder steps.
    if (action != nullptr && std::strcmp(action->getActionType(), "smp") == 0) {
      child->edit(true);
      return;
    }
    if (action != nullptr && std::strcmp(action->getActionType(), "smp_cfm") == 0) {
      // Starting at 0 puts the popup on "Back" and also stands for no answer; only 1, the index of
      // "Ok", runs the action.
      int result = 0;
      new DrawerPopup("Are you sure?", "", DrawerPopup::kBackOk, &result);
      waitModal();
      if (result == 1) child->edit(true);
      return;
    }
  }
  if (isType(child, "plist")) {
    if (auto* selector = dynamic_cast<NodeParList*>(child)) new DrawerList(selector);
    return;
  }
  if (editableInPlace(child)) editing = child;
}

void DrawerNode::editText(Node* child) {
  // The unchecked cast relies on openRow(), which calls this only after its own dynamic_cast to
  // NodeItem succeeded.
  auto* item = static_cast<NodeItem*>(child);
  // A password reads as "": the keyboard starts empty, and only an accepted text replaces the stored one.
  std::string text = item->getValue();
  // A flag apart from the text is needed because an accepted empty text is stored too, while a
  // cancel must leave the item alone.
  bool accepted = false;
  new DrawerKeyboard(child->getDisplayName(), &text, nullptr, static_cast<size_t>(kStoredTextMax), &accepted);
  waitModal();
  if (accepted) item->setValue(text);
}

void DrawerNode::longPress() {
  if (editing != nullptr) {
    // The edited node itself: when it has been hidden meanwhile, the row under the cursor is another node.
    if (editing->isLeaf() && isType(editing, "float")) editing->reset();
    editing = nullptr;
    return;
  }
  // The null test matters because appNode() is compared by pointer: without it, a menu with no
  // node would match a null application node.
  if (node != nullptr && node == System::appNode()) new DrawerSetup();
}

void DrawerNode::drawColorSlider(Node* child, int x, int y) {
  // Not tested for null here: callers must first have seen colorItem() return a node for this
  // child.
  NodeColor* color = colorItem(child);
  lv_obj_t* slider = lv_slider_create(lv_screen_active());
  lv_obj_set_pos(slider, x, y + 7);
  lv_obj_set_size(slider, 90, 10);
  // Scales a hue in degrees to the slider's default range of 0 to 100; the cast drops the
  // fraction, so a hue of 200 gives 55.
  lv_slider_set_value(slider, static_cast<int>(color->getHue() * (100.0f / 360.0f)), LV_ANIM_OFF);
  lv_obj_set_style_bg_image_src(slider, &img_hue_10, LV_PART_MAIN);
  lv_obj_set_style_bg_image_tiled(slider, true, LV_PART_MAIN);
  lv_obj_set_style_bg_image_recolor_opa(slider, 8, LV_PART_MAIN);
  lv_obj_set_style_bg_opa(slider, LV_OPA_TRANSP, LV_PART_INDICATOR);
  // The value is read as hexadecimal RGB text; text that does not start with a hex number gives 0,
  // a black knob.
  const long rgb = std::strtol(color->getValue().c_str(), nullptr, 16);
  lv_obj_set_style_bg_color(slider, lv_color_hex(static_cast<uint32_t>(rgb)), LV_PART_KNOB);
}

bool DrawerNode::draw() {
  if (node == nullptr) return true;
  if (node->isLeaf()) {
    glcd_drawString(1, 1, node->getDisplayName(), 1);
    return true;
  }
  if (editing != nullptr) {
    // Nodes shown or hidden during an edit shift the rows. Cursor and first row move by the same
    // amount, so the edited row keeps its place on screen: with first 2 and cursor 4, a new index
    // of 6 gives first 4 and cursor 6. A hidden node has no row to follow, and the cursor stays.
    const int e = node->childIndex(editing, true);
    if (e >= 0 && window.cursor != e) {
      window.first += e - window.cursor;
      window.cursor = e;
    }
  }
  const int count = childCount();
  const int n = itemCount();
  // Must come after the shift above and before any row is drawn, since the folder may have fewer
  // rows than at the last redraw.
  window.clamp(n);

  menu::drawMenuFrame(node->getDisplayName(), n, window.first);
  if (n == 0) return true;
  const int width = menu::rowWidth(n);
  // In the narrow layout all three positions move 14 pixels left. The box starts 10 pixels before
  // the slider and is 110 wide, which leaves a 10 pixel margin on both sides of the 90 pixel
  // slider.
  const int valueRight = menu::isNarrow(n) ? 299 : 313;
  const int sliderX = menu::isNarrow(n) ? 199 : 213;
  const int boxX = menu::isNarrow(n) ? 189 : 203;
  for (int i = 0; i < menu::kWindowRows && i < n; i++) {
    const int r = window.first + i;
    const int y = menu::rowY(i);
    const bool selected = r == window.cursor;
    Node* child = r < count ? node->childrenAt(r, true) : nullptr;
    if (child == nullptr) {
      menu::drawListRow(y, width, selected, "Back");
      continue;
    }
    if (child == editing) {
      // The name is drawn unselected on purpose: during an edit the highlight moves from the row
      // to its value.
      menu::drawRowName(y, child->getDisplayName(), false);
      if (colorItem(child) != nullptr) {
        lv_obj_t* box = lv_label_create(lv_screen_active());
        lv_label_set_text(box, "");
        lv_obj_set_pos(box, boxX, y);
        lv_obj_set_size(box, 110, 25);
        lv_obj_set_style_bg_color(box, lv_color_white(), LV_PART_MAIN);
        lv_obj_set_style_bg_opa(box, LV_OPA_COVER, LV_PART_MAIN);
        drawColorSlider(child, sliderX, y);
        continue;
      }
      lv_obj_t* value = lv_label_create(lv_screen_active());
      // Anchoring the right edge lets a content-sized label grow to the left. The offset counts
      // from the right side of the display: at 320 pixels wide, 313 gives -7.
      lv_obj_align(value, LV_ALIGN_TOP_RIGHT, valueRight - lv_display_get_horizontal_resolution(nullptr), y);
      lv_obj_set_size(value, LV_SIZE_CONTENT, 25);
      lv_obj_set_style_text_font(value, &lv_font_montserrat_20, LV_PART_MAIN);
      lv_obj_set_style_pad_top(value, 1, LV_PART_MAIN);
      lv_obj_set_style_pad_left(value, 4, LV_PART_MAIN);
      lv_obj_set_style_pad_right(value, 4, LV_PART_MAIN);
      lv_obj_set_style_bg_color(value, selected ? lv_color_white() : lv_color_black(), LV_PART_MAIN);
      lv_obj_set_style_bg_opa(value, selected ? LV_OPA_COVER : LV_OPA_TRANSP, LV_PART_MAIN);
      lv_obj_set_style_text_color(value, menu::rowTextColor(selected), LV_PART_MAIN);
      lv_label_set_text(value, valueText(child).c_str());
      continue;
    }
    menu::drawListRow(y, width, selected, child->getDisplayName());
    if (!child->isLeaf()) {
      menu::drawRowFolderMark(y, width, selected);
    } else if (colorItem(child) != nullptr) {
      drawColorSlider(child, sliderX, y);
    } else {
      menu::drawRowValue(y, width, valueText(child).c_str(), selected);
    }
  }
  return true;
}

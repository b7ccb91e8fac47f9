/*
 * Keeps a cursor over one row of the router's grid, with -1 for the header, and turns encoder 1
 * into browsing, dragging, opening and switching of blocks. A drag lives across events: the press
 * records the block and its cell, turns move it through the router, and a release clears it. The
 * derived pages run validateCursor, then commonEvent, and handle what is left, calling releaseCell
 * for a release on a cell. Drawing reads the same cursor, so they validate it before a redraw too.
 */
#include "ui/pages/ChainRow.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "audio/AudioRouter.h"
#include "ui/menus/DrawerNode.h"
#include "ui/menus/DrawerPopup.h"
#include "ui/menus/DrawerSetup.h"
#include "ui/menus/ListRefusal.h"
#include "ui/pages/DrawerBlock.h"
#include "ui/pages/PageParts.h"
#include "ui/pages/Picker.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/SystemLoops.h"

ChainRow::ChainRow(Node* root, Node* second, NodePreset* preset, NodeFloat* level, NodeFloat* volume,
                   AudioRouter* router)
    : root(root), second(second), preset(preset), volume(volume), level(level), router(router) {
  // Looks among root's direct children for the item the header's release opens. The last match is
  // kept; without one master stays null and that release opens nothing.
  if (root != nullptr) {
    for (Node* c : root->getChildren()) {
      auto* item = dynamic_cast<NodeItem*>(c);
      if (item != nullptr && std::strcmp(c->getType(), "item") == 0 &&
          std::strcmp(item->getItemType(), "master") == 0) {
        master = item;
      }
    }
  }
}

int ChainRow::columns() const {
  return router != nullptr ? router->getColumns() : 0;
}

// With 5 columns a cursor of 9 becomes 4, while -1 stays on the header. A grid without columns, or
// no router, sends the cursor to the header.
void ChainRow::validateCursor() {
  const int n = columns();
  if (n <= 0) {
    cursor = -1;
  } else if (cursor >= n - 1) {
    cursor = n - 1;
  }
}

// Null for the header, without a router, and when the grid's answer is no NodeBlock; callers take
// null as an empty cell.
NodeBlock* ChainRow::getBlock(int column) {
  if (router == nullptr || column < 0) return nullptr;
  return dynamic_cast<NodeBlock*>(router->getBlockAt(0, column));
}

NodeBlock* ChainRow::getSelectedBlock() {
  return cursor < 0 ? nullptr : getBlock(cursor);
}

Node* ChainRow::getStatusNode(NodeBlock* block) {
  return pages::statusNode(block);
}

bool ChainRow::isEnabled(Node* node) {
  return pages::isEnabled(node);
}

// Does nothing on an empty cell, for k past the end of the list, or for a null entry in it.
void ChainRow::editFast(int k, bool up) {
  NodeBlock* block = getSelectedBlock();
  if (block == nullptr) return;
  const std::vector<Node*> fast = getFastNodes(block);
  if (k < static_cast<int>(fast.size()) && fast[k] != nullptr) fast[k]->edit(up);
}

std::vector<Node*> ChainRow::getFastNodes(Node* block) {
  return pages::fastNodes(block);
}

void ChainRow::createBlock(lv_obj_t* parent, int x, int y, NodeBlock* block, bool selected, const char* text) {
  pages::createBlockCell(parent, x, y, block, selected, text);
}

void ChainRow::createParallelLink(lv_obj_t* parent, int x, int y) {
  pages::createParallelLink(parent, x, y);
}

// The cursor goes back to the header, because its column was chosen in the former chain.
void ChainRow::setNodes(Node* root, Node* second, NodePreset* preset) {
  this->root = root;
  this->second = second;
  this->preset = preset;
  cursor = -1;
}

// Ends a drag without touching the grid, so the block stays where the last turn put it. With
// liftOrigin at -1, moveSelectedBlock moves nothing until a new press.
void ChainRow::clearLift() {
  lifted = false;
  moved = false;
  liftOrigin = -1;
  liftedBlock = nullptr;
  displaced.clear();
}

void ChainRow::moveSelectedBlock(int direction) {
  // Set before the checks: even a turn that finds no cell to go to makes the following release end
  // the drag and not open the block.
  moved = true;
  if (router == nullptr || cursor == -1 || liftOrigin == -1) return;
  const int n = columns();
  // With cells 2 and 3 fixed, a turn to the right from 1 lands on 4. If the fixed cells reach the
  // edge, t leaves the row and the block stays.
  int t = cursor + direction;
  while (t >= 0 && t < n && router->isBlockFixedAt(0, t)) t += direction;
  if (t < 0 || t >= n) return;
  // The turn moves the block lifted and the one it displaced only while they stand where the drag left them: a
  // client's change of the chain meanwhile ends the drag, nothing moved, and the popup says so.
  const AudioRouter::DragStep step = router->dragChosenBlock(liftedBlock, 0, liftOrigin, &cursor, &displaced, t);
  // After a move nothing is set here: cursor and displaced went in by address for the router to
  // update.
  if (step == AudioRouter::DragStep::kMoved) return;
  // The drag ends before the popup waits, so none is left open behind it.
  clearLift();
  new DrawerPopup(kNotMoved, step == AudioRouter::DragStep::kLeftChain ? menu::kRefusedGone : kMovedMeanwhile,
                  DrawerPopup::kOk, nullptr);
  waitModal();
}

void ChainRow::stepPreset(bool forward) {
  if (preset == nullptr) return;
  // Without edits the step is taken at once, in a direction canEdit allows. With edits it is
  // handed on, so they are not dropped here.
  if (!preset->isEdited()) {
    if (preset->canEdit(forward)) preset->edit(forward);
    return;
  }
  pages::step_from_edited_preset(preset, forward);
}

void ChainRow::releaseCell() {
  // A press with a turn before the release is a drag, one without is a click; moved tells them
  // apart.
  if (lifted && moved) {
    clearLift();
    return;
  }
  // Dropped before a drawer opens, or the next turn of encoder 1 would drag the block and not move
  // the cursor.
  lifted = false;
  liftOrigin = -1;
  NodeBlock* block = getSelectedBlock();
  if (block != nullptr) {
    openBlock(block);
  } else if (router != nullptr) {
    new Picker(router, 0, cursor);
  }
}

void ChainRow::openBlock(NodeBlock* block) {
  new DrawerBlock(block, router, 0, cursor);
}

std::string ChainRow::presetText() const {
  if (preset == nullptr) return "00-";
  const int index = preset->getIndex();
  if (index < 0) return "00-";
  return pages::positionText(index);
}

bool ChainRow::commonEvent(int code, bool& handled) {
  // Taken as handled until both switches fall through, so an early return needs no line for it.
  handled = true;
  NodeBlock* block = getSelectedBlock();
  if (code == EVENT_IDLE) {
    EventDispatcher::addEvent(EVENT_CLOSE);
    return false;
  }
  if (code == EVENT_ENC2_RELEASE) {
    EventDispatcher::addEvent(EVENT_CLOSE);
    return true;
  }
  if (cursor >= 0) {
    switch (code) {
      case EVENT_ENC1_NEXT:
        if (lifted) {
          moveSelectedBlock(+1);
        } else if (cursor < columns() - 1) {
          cursor++;
        }
        return true;
      case EVENT_ENC1_PREV:
        if (lifted) {
          moveSelectedBlock(-1);
        } else {
          // From cell 0 this gives -1, the header; the branch needs a cursor of at least 0, so it
          // goes no lower.
          cursor--;
        }
        return true;
      case EVENT_ENC1_PRESS:
        // An empty or fixed cell cannot be lifted: the press clears any old lift, and turns keep
        // moving the cursor.
        if (block != nullptr && router != nullptr && !router->isBlockFixedAt(0, cursor)) {
          lifted = true;
          moved = false;
          liftOrigin = cursor;
          liftedBlock = block;
          displaced.clear();
        } else {
          clearLift();
        }
        return true;
      case EVENT_ENC1_LONG:
        // Once the block has moved, a long press belongs to the drag and must not switch the
        // block.
        if (lifted && moved) return true;
        lifted = false;
        liftOrigin = -1;
        // The cast gives null for a missing status node or one that is no NodeEnum, and then
        // nothing is switched.
        if (auto* status = dynamic_cast<NodeEnum*>(getStatusNode(block))) status->toggle();
        return true;
      case EVENT_ENC1_LONG_RELEASE:
        clearLift();
        return true;
      default:
        break;
    }
  } else {
    switch (code) {
      case EVENT_ENC1_NEXT:
        if (columns() > 0) cursor = 0;
        return true;
      case EVENT_ENC1_PREV:
        return true;
      case EVENT_ENC1_PRESS:
      case EVENT_ENC1_LONG_RELEASE:
        clearLift();
        return true;
      case EVENT_ENC1_RELEASE:
        // A drag can arrive here if the grid loses its columns while a block is lifted, since
        // validateCursor then sets the cursor to -1. Its release must not open the master drawer.
        if (lifted && moved) {
          clearLift();
          return true;
        }
        lifted = false;
        liftOrigin = -1;
        if (master != nullptr) new DrawerNode(master);
        return true;
      case EVENT_ENC1_LONG:
        if (lifted && moved) return true;
        lifted = false;
        liftOrigin = -1;
        new DrawerSetup();
        return true;
      case EVENT_ENC2_NEXT:
      case EVENT_ENC2_PREV:
        stepPreset(code == EVENT_ENC2_NEXT);
        return true;
      default:
        break;
    }
  }
  handled = false;
  return false;
}

int ChainRow::scrollX() {
  return pages::chainScroll(cursor, columns());
}

void ChainRow::drawRow(lv_obj_t* screen, const std::vector<std::string>& texts) {
  // The viewport clips the row: cells start 60 pixels apart from x = 8, so column 4 starts at 248
  // but column 5 at 308, past the width of 306, and needs scrolling.
  lv_obj_t* viewport = lv_obj_create(screen);
  lv_obj_set_pos(viewport, 7, 30);
  lv_obj_set_size(viewport, 306, 110);
  lv_obj_set_style_pad_all(viewport, 0, 0);
  lv_obj_set_style_bg_opa(viewport, LV_OPA_TRANSP, 0);
  lv_obj_set_style_border_width(viewport, 0, 0);
  lv_obj_set_style_radius(viewport, 0, 0);
  lv_obj_remove_flag(viewport, LV_OBJ_FLAG_SCROLLABLE);
  const int n = columns();
  for (int i = 0; i < n; i++) {
    // There may be fewer captions than columns, even none; the cells left over get an empty one.
    const char* text = i < static_cast<int>(texts.size()) ? texts[i].c_str() : "";
    createBlock(viewport, 8 + 60 * i, 23, getBlock(i), i == cursor, text);
    // Column 0 has no cell before it to link to. The router is not null here, because n is 0
    // without one.
    if (i >= 1 && router->getLinkAt(0, i) == "p") createParallelLink(viewport, 8 + 60 * i, 23);
  }
  lv_obj_scroll_to_x(viewport, scrollX(), LV_ANIM_OFF);
}

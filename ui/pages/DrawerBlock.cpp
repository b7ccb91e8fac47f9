/*
 * Splits encoder events between two extra rows, link and trash, and the inherited menu, and paints
 * those rows over the top of the page. Both rows depend on answers the router gives at each event
 * and redraw, so they can appear or vanish while the page is open. Without a router neither is
 * shown and the page acts as a plain node menu. waitModal runs a nested loop, so the chain may
 * have changed by the time it returns.
 */
#include "ui/pages/DrawerBlock.h"

#include <cctype>

#include "audio/AudioRouter.h"
#include "ui/menus/DrawerPopup.h"
#include "ui/menus/ListRefusal.h"
#include "ui/pages/PageParts.h"
#include "zuro/NodeBlock.h"
#include "zuro/SystemLoops.h"

DrawerBlock::DrawerBlock(NodeBlock* block, AudioRouter* router, int row, int column)
    : DrawerNode(block), router(router), block(block), row(row), column(column) {}

std::string DrawerBlock::getLink() const {
  return router != nullptr ? router->getLinkOf(block) : "";
}

// Asks about the cell given at construction, not about where the block stands now. The answer
// decides both whether the trash is drawn and whether the cursor can reach -2.
bool DrawerBlock::canRemove() const {
  return router != nullptr && !router->isBlockFixedAt(row, column);
}

bool DrawerBlock::removeBlock() {
  return router != nullptr && router->removeChosenBlock(block, row, column);
}

void DrawerBlock::drawLink(const std::string& link, bool selected) {
  if (link.empty()) return;
  lv_obj_t* screen = lv_screen_active();
  if (selected) {
    lv_obj_t* frame = pages::label(screen, 221, 7, 56, 24, nullptr, "");
    lv_obj_set_style_bg_opa(frame, LV_OPA_TRANSP, 0);
    lv_obj_set_style_border_color(frame, lv_color_white(), 0);
    lv_obj_set_style_border_width(frame, 1, 0);
  }
  static const struct {
    const char* link;
    const char* letter;
    int x;
  } kLinks[2] = {{"s", "S", 222}, {"p", "P", 250}};
  // The current link is shown inverted: for "s" the S is black on white and the P white on black.
  // The frame is created earlier so that it lies beneath both letters.
  for (const auto& l : kLinks) {
    const bool current = link == l.link;
    lv_obj_t* o = pages::dotsLabel(screen, l.x, 8, 26, 22, &lv_font_montserrat_18, LV_TEXT_ALIGN_CENTER, l.letter);
    lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(o, current ? lv_color_white() : lv_color_black(), 0);
    lv_obj_set_style_text_color(o, current ? lv_color_black() : lv_color_white(), 0);
  }
}

void DrawerBlock::drawTrash(bool selected) {
  lv_obj_t* screen = lv_screen_active();
  if (selected) {
    lv_obj_t* frame = pages::label(screen, 283, 7, 30, 24, nullptr, "");
    lv_obj_set_style_bg_opa(frame, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(frame, lv_color_white(), 0);
  }
  lv_obj_t* t = pages::label(screen, 283, 9, 30, 24, &lv_font_montserrat_18, LV_SYMBOL_TRASH);
  lv_obj_set_style_bg_color(t, lv_color_black(), 0);
  // When selected, the glyph's own background turns transparent so that the white frame behind it
  // shows through.
  lv_obj_set_style_bg_opa(t, selected ? LV_OPA_TRANSP : LV_OPA_COVER, 0);
  lv_obj_set_style_text_align(t, LV_TEXT_ALIGN_CENTER, 0);
  lv_obj_set_style_text_color(t, selected ? lv_color_black() : lv_color_white(), 0);
}

void DrawerBlock::confirmRemove() {
  // The popup gets the address of this local, so waitModal must finish before the function
  // returns. Anything but 1 keeps the block and the page.
  int result = 0;
  new DrawerPopup("Remove block?", "", 1, &result);
  waitModal();
  if (result != 1) return;
  if (!removeBlock()) {
    new DrawerPopup(kNotRemoved, menu::kRefusedGone, DrawerPopup::kOk, nullptr);
    waitModal();
  }
  // Reached after a failed removal too: the block has then left the chain.
  EventDispatcher::addEvent(EVENT_CLOSE);
}

void DrawerBlock::toggleLink() {
  if (router == nullptr) return;
  const AudioRouter::LinkChange change = router->toggleChosenLink(block, row, column);
  if (change != AudioRouter::LinkChange::kLeftChain && change != AudioRouter::LinkChange::kFirstCell) return;
  new DrawerPopup(kLinkNotChanged, change == AudioRouter::LinkChange::kLeftChain ? menu::kRefusedGone : kFirstNow,
                  DrawerPopup::kOk, nullptr);
  waitModal();
}

bool DrawerBlock::onEvent(int code) {
  const std::string link = getLink();
  const bool editing = isEditing();
  const int cursor = getCursor();
  // Turning back on the menu's first row climbs to the link, or straight to the trash if there is
  // no link. The event is consumed even when neither exists; while a value is being edited it goes
  // to the menu instead.
  if (code == EVENT_ENC1_PREV && !editing && cursor == 0) {
    if (!link.empty()) {
      setCursor(-1);
    } else if (canRemove()) {
      setCursor(-2);
    }
    return true;
  }
  if (cursor == -1) {
    switch (code) {
      case EVENT_ENC1_NEXT:
        setCursor(0);
        return true;
      case EVENT_ENC1_PREV:
        if (canRemove()) setCursor(-2);
        return true;
      case EVENT_ENC1_RELEASE:
        // The row shown when the cursor came here: the click acts on the block edited, or says why it cannot.
        toggleLink();
        return true;
      default:
        return DrawerNode::onEvent(code);
    }
  }
  if (cursor == -2) {
    switch (code) {
      case EVENT_ENC1_NEXT:
        // The link may have vanished since the cursor passed it, so the way down then skips to row
        // 0.
        setCursor(link.empty() ? 0 : -1);
        return true;
      case EVENT_ENC1_PREV:
        return true;
      case EVENT_ENC1_RELEASE:
        confirmRemove();
        return true;
      default:
        break;
    }
  }
  return DrawerNode::onEvent(code);
}

bool DrawerBlock::draw() {
  DrawerNode::draw();
  if (router != nullptr) {
    const std::string link = getLink();
    if (!link.empty()) drawLink(link, getCursor() == -1);
    if (canRemove()) drawTrash(getCursor() == -2);
  }
  return true;
}

/*
 * Flattens the free effect blocks into a two-level list, moves a cursor and a scroll window over
 * it and paints it as LVGL rows. buildLists() turns the router's blocks into rows, and a click
 * either opens a folder or hands a block to place(). onEvent() changes the topLevel, category,
 * cursor, first and notice state that draw() then reads, so a change of level has to reset cursor
 * and first together. Closing is requested by queueing EVENT_CLOSE rather than done here.
 */
#include "ui/pages/Picker.h"

#include <set>
#include <utility>

#include "audio/AudioRouter.h"
#include "ui/kit/MenuFrame.h"
#include "ui/menus/DrawerPopup.h"
#include "ui/pages/DrawerBlock.h"
#include "ui/pages/PageParts.h"
#include "ui/ui_images.h"
#include "zuro/NodeBlock.h"
#include "zuro/SystemLoops.h"

Picker::Picker(AudioRouter* router, int row, int column) : router(router), row(row), column(column) {
  buildLists();
}

// Runs again after a refused choice, so it clears all three lists first. It leaves cursor and
// first alone: a caller that rebuilds must reset them, as the row count may have shrunk. Without a
// router the lists stay empty.
void Picker::buildLists() {
  blocks.clear();
  categories.clear();
  entries.clear();
  if (router == nullptr) return;
  std::set<std::pair<std::string, std::string>> keys;
  for (NodeItem* item : router->getAvailableBlocks()) {
    auto* b = dynamic_cast<NodeBlock*>(item);
    if (b == nullptr) continue;
    const char* display = b->getDisplayName();
    // Blocks that share category and display name give a single row, standing for the first one
    // the router listed. A missing name counts as an empty one.
    if (!keys.insert({blockCategory(b), display != nullptr ? display : ""}).second) continue;
    blocks.push_back(b);
  }
  for (NodeBlock* b : blocks) {
    const std::string c = blockCategory(b);
    bool seen = false;
    // A linear search instead of a set keeps the categories in the order in which the blocks first
    // bring them up.
    for (const std::string& k : categories) seen = seen || k == c;
    if (!seen) categories.push_back(c);
  }
  for (const std::string& c : categories) {
    int k = 0;
    NodeBlock* firstOf = nullptr;
    for (NodeBlock* b : blocks) {
      if (blockCategory(b) != c) continue;
      if (k++ == 0) firstOf = b;
    }
    // One block makes a row that places it directly, two or more make a folder. A folder's block
    // only lends the row its icon and colour. It can't be null, because each category name was
    // taken from a listed block.
    entries.push_back({firstOf, c, k > 1});
  }
}

// Grouping, counting and lookup all compare this result, so blocks without a category gather under
// "Misc" instead of dropping out of the lists.
std::string Picker::blockCategory(NodeBlock* block) {
  if (block == nullptr) return "Misc";
  const std::string c = block->getStyleCategory();
  return c.empty() ? "Misc" : c;
}

const char* Picker::categoryImage(NodeBlock* block) {
  static const struct {
    const char* category;
    const char* icon;
  } kIcons[] = {{"Gate", "gate"},   {"Amp", "amp"},   {"Comp", "comp"},     {"Delay", "delay"},    {"Drive", "drive"},
                {"Empty", "empty"}, {"Expr", "expr"}, {"Filter", "filter"}, {"Fx Loop", "fxloop"}, {"IR", "ir"},
                {"EQ", "eq"},       {"Mod", "mod"},   {"Reverb", "reverb"}, {"Master", "master"},  {"Pitch", "pitch"}};
  // The match is exact, including case and spaces: "Fx Loop" finds its icon, while "FX Loop" would
  // fall through to "misc".
  const std::string c = blockCategory(block);
  for (const auto& i : kIcons) {
    if (c == i.category) return i.icon;
  }
  return "misc";
}

int Picker::countCategoryItems() const {
  int n = 0;
  for (NodeBlock* b : blocks) n += blockCategory(b) == category ? 1 : 0;
  return n;
}

int Picker::itemCount() const {
  return topLevel ? static_cast<int>(entries.size()) : countCategoryItems();
}

// Empty inside a folder, which keeps the link row and cursor position -1 confined to the top
// level.
std::string Picker::getLink() const {
  return topLevel && router != nullptr ? router->getLinkAt(row, column) : "";
}

const Picker::Entry* Picker::entryAt(int i) const {
  return i >= 0 && i < static_cast<int>(entries.size()) ? &entries[i] : nullptr;
}

NodeBlock* Picker::blockAt(int i) const {
  if (i < 0) return nullptr;
  for (NodeBlock* b : blocks) {
    if (blockCategory(b) != category) continue;
    // Counts down over the blocks of the open category: with i = 2 two matches are passed and the
    // third is returned. An index past the last match gives null.
    if (i-- == 0) return b;
  }
  return nullptr;
}

bool Picker::place(NodeBlock* block) {
  return router != nullptr && router->placeInEmptyCell(block, row, column);
}

bool Picker::onEvent(int code) {
  const int n = itemCount();
  switch (code) {
    case EVENT_IDLE:
      EventDispatcher::addEvent(EVENT_CLOSE);
      return false;
    case EVENT_ENC1_NEXT:
      notice.clear();
      if (cursor == -1) {
        cursor = 0;
      } else if (cursor < n - 1) {
        cursor++;
        // The cursor moves one row at a time, so shifting the window by one is enough. With four
        // rows and first = 0, stepping from 3 to 4 reaches 0 + 4 and first becomes 1.
        if (cursor == first + visibleItems()) first++;
      }
      return true;
    case EVENT_ENC1_PREV:
      notice.clear();
      if (cursor > 0) {
        cursor--;
        if (cursor < first) first--;
      } else if (cursor == 0 && topLevel && !getLink().empty()) {
        // -1 stands for the link row above the list, reachable only while there is a link to show.
        cursor = -1;
      }
      return true;
    case EVENT_ENC1_RELEASE: {
      if (topLevel && cursor == -1) {
        // The link is read afresh, since it may have gone after the cursor moved onto it.
        if (getLink().empty() || router == nullptr) return true;
        // The link in front of the cell chosen while it was empty, only while it still is: a block placed there
        // meanwhile is not the picker's to relink, and the picker has no empty cell left to fill.
        if (router->toggleEmptyCellLink(row, column) == AudioRouter::LinkChange::kCellFilled) {
          new DrawerPopup(DrawerBlock::kLinkNotChanged, kCellTaken, DrawerPopup::kOk, nullptr);
          waitModal();
          // Queued after waitModal() returns, so the page closes once the popup is done.
          EventDispatcher::addEvent(EVENT_CLOSE);
        }
        return true;
      }
      NodeBlock* chosen = nullptr;
      if (topLevel) {
        const Entry* e = entryAt(cursor);
        if (e == nullptr) return true;
        if (e->isCategory) {
          category = e->name;
          topLevel = false;
          cursor = 0;
          first = 0;
          return true;
        }
        chosen = e->block;
      } else {
        chosen = blockAt(cursor);
        if (chosen == nullptr || router == nullptr) {
          EventDispatcher::addEvent(EVENT_CLOSE);
          return true;
        }
      }
      if (place(chosen)) {
        EventDispatcher::addEvent(EVENT_CLOSE);
        return true;
      }
      if (router != nullptr && router->getBlockAt(row, column) != nullptr) {
        // The cell was filled meanwhile: what stands there stays, and the picker has no empty cell to fill.
        new DrawerPopup(kNotPlaced, kCellTaken, DrawerPopup::kOk, nullptr);
        waitModal();
        EventDispatcher::addEvent(EVENT_CLOSE);
        return true;
      }
      // The grid refused it (placed meanwhile from elsewhere): offer what is free now.
      buildLists();
      // Back to the top level, as the open category may have lost its blocks in the rebuild.
      topLevel = true;
      cursor = 0;
      first = 0;
      notice = "Not available";
      return true;
    }
    case EVENT_ENC2_RELEASE:
      if (topLevel) {
        EventDispatcher::addEvent(EVENT_CLOSE);
      } else {
        // Leaving a folder puts the cursor on the first row, not on the folder just left.
        topLevel = true;
        cursor = 0;
        first = 0;
      }
      return true;
    default:
      return true;
  }
}

void Picker::createEntry(lv_obj_t* parent, int x, int y, int width, const char* text, NodeBlock* block, bool selected,
                         bool isCategory) {
  if (block == nullptr) return;
  lv_color_t textColour = lv_color_white();
  lv_color_t iconColour = lv_color_hex(static_cast<uint32_t>(block->getStyleColor()));
  if (selected) {
    // Created before the icon and label, because LVGL paints later siblings on top.
    pages::box(parent, x, y, width, 31, 0xFFFFFF);
    textColour = lv_color_black();
    iconColour = lv_color_black();
  }
  lv_obj_t* icon = lv_image_create(parent);
  lv_obj_set_pos(icon, x, y - 2);
  lv_obj_set_size(icon, 35, 35);
  lv_image_set_src(icon, ui_get_img_by_name(categoryImage(block)));
  lv_image_set_inner_align(icon, LV_IMAGE_ALIGN_CONTAIN);
  // Full recolour opacity replaces the image's own colours, so the icon turns black on the white
  // selection box.
  lv_obj_set_style_image_recolor_opa(icon, 255, 0);
  lv_obj_set_style_image_recolor(icon, iconColour, 0);
  // A folder's text ends 28 pixels before the row's right edge, leaving room for the arrow.
  lv_obj_t* l = pages::dotsLabel(parent, x + 41, y + 3, isCategory ? width - 69 : width - 43, 25,
                                 &lv_font_montserrat_20, LV_TEXT_ALIGN_LEFT, text);
  lv_obj_set_style_text_color(l, textColour, 0);
  if (!isCategory) return;
  // Two overlapping glyphs form one arrow: the minus is the shaft, and the head sits 3 pixels
  // further right.
  const struct {
    int w;
    const char* symbol;
  } arrow[2] = {{width - 7, LV_SYMBOL_MINUS}, {width - 4, LV_SYMBOL_RIGHT}};
  for (const auto& a : arrow) {
    lv_obj_t* s = pages::dotsLabel(parent, x, y + 3, a.w, 25, &lv_font_montserrat_20, LV_TEXT_ALIGN_RIGHT, a.symbol);
    lv_obj_set_style_pad_right(s, 4, 0);
    lv_obj_set_style_text_color(s, textColour, 0);
  }
}

bool Picker::draw() {
  const int n = itemCount();
  menu::applyTheme();
  menu::drawBackground();
  menu::drawTitleLine();
  lv_obj_t* screen = lv_screen_active();
  const std::string link = getLink();
  // A notice takes precedence over both titles.
  const char* title = !notice.empty() ? notice.c_str() : topLevel ? "Choose effect" : category.c_str();
  lv_obj_t* t = pages::dotsLabel(screen, 7, 6, topLevel && !link.empty() ? 213 : 296, 29, &lv_font_montserrat_24,
                                 LV_TEXT_ALIGN_LEFT, title);
  lv_obj_set_style_text_color(t, !notice.empty() ? lv_color_hex(0xFF8800) : lv_color_white(), 0);
  if (topLevel && !link.empty()) DrawerBlock::drawLink(link, cursor == -1);

  const int visible = visibleItems();
  const bool scroll = n > visible;
  if (scroll) {
    lv_obj_t* bar = lv_bar_create(screen);
    lv_obj_set_pos(bar, 305, 39);
    lv_obj_set_size(bar, 8, 125);
    lv_bar_set_range(bar, 0, n);
    lv_bar_set_mode(bar, LV_BAR_MODE_RANGE);
    // A vertical bar has its minimum at the bottom, so the values are mirrored. With n = 10 and 4
    // visible, first = 0 fills 6 to 10 at the top and first = 6 fills 0 to 4. Range mode and the
    // end value come before the start value, which LVGL ignores in other modes and limits to the
    // current value.
    lv_bar_set_value(bar, n - first, LV_ANIM_OFF);
    lv_bar_set_start_value(bar, n - first - visible, LV_ANIM_OFF);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(bar, lv_color_white(), LV_PART_INDICATOR);
    lv_obj_set_style_radius(bar, 0, LV_PART_INDICATOR);
    lv_obj_set_style_border_color(bar, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_border_width(bar, 1, LV_PART_MAIN);
    lv_obj_set_style_bg_opa(bar, LV_OPA_TRANSP, LV_PART_MAIN);
    lv_obj_set_style_radius(bar, 5, LV_PART_MAIN);
  }
  if (topLevel) {
    // The 4 here and the 5 in the folder loop must match visibleItems(), or the cursor could
    // scroll out of view.
    for (int i = 0; i < 4 && first + i < n; i++) {
      const Entry& e = entries[first + i];
      if (e.block == nullptr) continue;
      const std::string text = e.isCategory ? e.name : std::string(e.block->getDisplayName());
      createEntry(screen, 8, 39 + 31 * i, scroll ? 291 : 305, text.c_str(), e.block, first + i == cursor, e.isCategory);
    }
  } else {
    for (int i = 0; i < 5 && first + i < n; i++) {
      NodeBlock* b = blockAt(first + i);
      if (b == nullptr) continue;
      const int y = 40 + 25 * i;
      const bool selected = first + i == cursor;
      // An empty label serves as the row's highlight and comes first so that the name is painted
      // over it.
      lv_obj_t* h = pages::label(screen, 7, y - 1, scroll ? 292 : 306, 25, nullptr, "");
      lv_obj_set_style_bg_color(h, selected ? lv_color_white() : lv_color_black(), 0);
      lv_obj_set_style_bg_opa(h, selected ? LV_OPA_COVER : LV_OPA_TRANSP, 0);
      lv_obj_t* l = pages::dotsLabel(screen, 8, y, scroll ? 284 : 298, 20, &lv_font_montserrat_20, LV_TEXT_ALIGN_LEFT,
                                     b->getDisplayName());
      lv_obj_set_style_text_color(l, selected ? lv_color_black() : lv_color_white(), 0);
    }
  }
  if (n == 0) {
    lv_obj_t* l = pages::label(screen, 7, 88, 306, 24, nullptr, "No blocks available");
    lv_obj_set_style_text_align(l, LV_TEXT_ALIGN_CENTER, 0);
    lv_obj_set_style_text_color(l, lv_color_hex(0x777777), 0);
  }
  return true;
}

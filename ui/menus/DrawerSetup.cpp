/*
 * Lists the unit's settings folders and opens the chosen one in a DrawerNode. The constructor
 * fixes both the folders and the row count, and the events and redraws work from those, so folders
 * added to the root later do not appear in an open page.
 */
#include "ui/menus/DrawerSetup.h"

#include <cstring>

#include "ui/menus/DrawerNode.h"
#include "zuro/NodeItem.h"
#include "zuro/System.h"

DrawerSetup::DrawerSetup() {
  if (Node* root = System::rootNode()) {
    for (Node* child : root->getChildren()) {
      // A folder without children at this moment is left out.
      if (std::strcmp(child->getType(), "item") != 0 || child->isLeaf()) continue;
      auto* item = dynamic_cast<NodeItem*>(child);
      if (item != nullptr && std::strcmp(item->getItemType(), "sfolder") == 0) folders.push_back(child);
    }
  }
  // Added last and without the tests above, so it is the bottom folder whatever its type.
  if (Node* sys = System::systemNode()) folders.push_back(sys);
  count = static_cast<int>(folders.size()) + (EventDispatcher::elements() > 1 ? 1 : 0);
}

bool DrawerSetup::onEvent(int code) {
  switch (code) {
    case EVENT_ENC1_NEXT:
      window.down(count - 1);
      return true;
    case EVENT_ENC1_PREV:
      window.up();
      return true;
    case EVENT_ENC1_RELEASE:
      // With 3 folders and another page below, count is 4: rows 0 to 2 open a folder and row 3
      // closes. With no page below, count is 3 and there is no closing row.
      if (window.cursor < static_cast<int>(folders.size())) {
        new DrawerNode(folders[window.cursor]);
      } else if (window.cursor < count) {
        EventDispatcher::addEvent(EVENT_CLOSE);
      }
      return true;
    default:
      return menu::drawerEvent(code);
  }
}

bool DrawerSetup::draw() {
  menu::drawMenuFrame("Setup", count, window.first);
  const int width = menu::rowWidth(count);
  for (int i = 0; i < menu::kWindowRows && i < count; i++) {
    const int r = window.first + i;
    if (r >= count) break;
    const int y = menu::rowY(i);
    const bool selected = r == window.cursor;
    if (r >= static_cast<int>(folders.size())) {
      menu::drawListRow(y, width, selected, "Back");
      continue;
    }
    Node* folder = folders[r];
    menu::drawListRow(y, width, selected, folder->getDisplayName());
    // Asked again at each redraw, because the system folder was never tested and the others may
    // have lost their children since.
    if (!folder->isLeaf()) {
      menu::drawRowFolderMark(y, width, selected);
    } else {
      menu::drawRowValue(y, width, folder->toString().c_str(), selected);
    }
  }
  return true;
}

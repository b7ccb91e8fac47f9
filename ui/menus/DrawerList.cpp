#include "ui/menus/DrawerList.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "lvgl.h"
#include "ui/menus/DrawerChooser.h"
#include "ui/menus/DrawerKeyboard.h"
#include "ui/menus/DrawerPopup.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/NodePreset.h"
#include "zuro/SystemLoops.h"

DrawerList::DrawerList(NodeParList* selector_) {
  setNode(selector_);
}

void DrawerList::setNode(NodeParList* selector_) {
  selector = selector_;
  list = selector != nullptr ? selector->getReferenceList() : nullptr;
  const int slots = list != nullptr ? list->getElementCount() : 0;
  count = slots + (EventDispatcher::elements() > 1 ? 1 : 0);
  const int current = list != nullptr ? list->indexOf(selector->getValue()) : -1;
  window = {};
  window.showAtBottom(current >= 0 ? current : 0);
}

std::string DrawerList::slotNumber(int row) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d%c", row / 3 + 1, 'A' + row % 3);
  return text;
}

bool DrawerList::onEvent(int code) {
  switch (code) {
    case EVENT_IDLE:
      EventDispatcher::addEvent(EVENT_CLOSE);
      return false;
    case EVENT_ENC1_NEXT:
      moveDown();
      return true;
    case EVENT_ENC1_PREV:
      moveUp();
      return true;
    case EVENT_ENC1_RELEASE:
      openRow();
      return true;
    case EVENT_ENC1_LONG:
      entryMenu();
      return true;
    case EVENT_ENC2_RELEASE:
      EventDispatcher::addEvent(EVENT_CLOSE);
      return true;
    default:
      return true;
  }
}

void DrawerList::moveDown() {
  if (count <= 0) return;
  if (!window.down(count - 1)) window = {};
}

void DrawerList::moveUp() {
  if (count <= 0) return;
  if (!window.up()) {
    window.cursor = count - 1;
    window.first = std::max(count - menu::kWindowRows, 0);
  }
}

void DrawerList::openRow() {
  // Without a selector the page has no slots, only its "Back" row.
  const int slots = list != nullptr ? list->getElementCount() : 0;
  if (window.cursor >= slots) {
    if (window.cursor == slots) EventDispatcher::addEvent(EVENT_CLOSE);
    return;
  }
  const std::string name = list->nameAt(window.cursor);
  if (!selector->isEditable() || !name.empty()) {
    if (name != selector->getValue()) selector->setValue(name);
    EventDispatcher::addEvent(EVENT_CLOSE);
    return;
  }
  // Only a preset fills a new entry from the unit (it saves the current parameters); the entries of a model or
  // impulse-response list get their data from a transfer, and a named slot of zeros could not be loaded.
  if (dynamic_cast<NodePreset*>(selector) == nullptr) return;
  createEntry();
}

bool DrawerList::refuseNameInUse(const std::string& name) {
  const int at = list->indexOf(name);
  if (at < 0 || at == window.cursor) return false;
  new DrawerPopup(kNameInUse, name, DrawerPopup::kOk, nullptr);
  waitModal();
  return true;
}

void DrawerList::createEntry() {
  std::string name;
  bool accepted = false;
  new DrawerKeyboard(selector->getDisplayName(), &name, "", static_cast<size_t>(kListNameMax), &accepted);
  waitModal();
  if (!accepted || name.empty() || !list->emptyAt(window.cursor)) return;
  // Saving under a name that another slot bears would store the current parameters over that other entry.
  if (refuseNameInUse(name)) return;
  list->setElementAt(window.cursor, name, nullptr);
  if (list->nameAt(window.cursor) != name) return;  // refused by the list (a name it cannot keep)
  selector->setValue(name + NodePreset::kSaveMarker);
  selector->setValue(name);
}

void DrawerList::renameEntry() {
  const std::string old = list->nameAt(window.cursor);
  std::string name = old;
  bool accepted = false;
  new DrawerKeyboard(selector->getDisplayName(), &name, nullptr, static_cast<size_t>(kListNameMax), &accepted);
  waitModal();
  // A cancel, an unchanged or an empty name changes nothing; a refused name neither (it would select the entry
  // that bears it, which for presets recalls it over unsaved edits).
  if (!accepted || name.empty() || name == old) return;
  if (refuseNameInUse(name)) return;
  list->setNameAt(window.cursor, name);
  if (list->nameAt(window.cursor) != name) return;
  // Selecting the current preset under its new name would recall it over its unsaved edits.
  auto* preset = dynamic_cast<NodePreset*>(selector);
  if (preset != nullptr && selector->getValue() == old) {
    preset->followRename(old, name);
    return;
  }
  // Selecting the renamed preset recalls it over the current preset's unsaved edits: ask first, as a preset step
  // does. The rename itself stands whatever the answer.
  if (preset != nullptr && preset->isEdited() && !discardEdits(preset)) return;
  selector->setValue(name);
}

bool DrawerList::discardEdits(NodePreset* preset) {
  int result = 0;
  new DrawerPopup(kDiscardChanges, "", DrawerPopup::kBackOkSave, &result);
  waitModal();
  // Save stores the edits into the current preset and stays on it, as on the chain pages this list is opened from.
  if (result == 2) preset->setValue(preset->getValue() + NodePreset::kSaveMarker);
  return result == 1;
}

void DrawerList::entryMenu() {
  if (list == nullptr || !selector->isEditable()) return;
  if (window.cursor >= list->getElementCount()) return;
  const std::string name = list->nameAt(window.cursor);
  if (name.empty()) return;
  std::string choice;
  new DrawerChooser(name, {"Rename", "Delete", "Overwrite"}, &choice);
  waitModal();
  if (choice == "Delete") {
    list->deleteAt(window.cursor);
  } else if (choice == "Rename") {
    renameEntry();
  } else if (choice == "Overwrite") {
    selector->setValue(list->nameAt(window.cursor) + NodePreset::kSaveMarker);
  }
}

bool DrawerList::draw() {
  if (selector == nullptr || !selector->isLeaf() || list == nullptr) return true;
  menu::drawMenuFrame(selector->getDisplayName(), count, window.first);
  const int slots = list->getElementCount();
  const std::string current = selector->getValue();
  for (int i = 0; i < menu::kWindowRows && i < count; i++) {
    const int r = window.first + i;
    if (r >= count) break;
    const int y = menu::rowY(i);
    const bool selected = r == window.cursor;
    menu::drawRowHighlight(y, menu::rowWidth(count), selected);
    std::string text;
    bool underline = false;
    if (r >= slots) {
      text = "Back";
    } else {
      const std::string name = list->nameAt(r);
      text = slotNumber(r) + " " + (name.empty() ? std::string(20, '-') : name);
      underline = !name.empty() && name == current;
    }
    lv_obj_t* label = menu::drawRowName(y, text.c_str(), selected, menu::listNameWidth(count));
    if (underline) lv_obj_set_style_text_decor(label, LV_TEXT_DECOR_UNDERLINE, LV_PART_MAIN);
  }
  return true;
}

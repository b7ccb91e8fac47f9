#include "ui/menus/DrawerList.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "lvgl.h"
#include "ui/menus/DrawerChooser.h"
#include "ui/menus/DrawerKeyboard.h"
#include "ui/menus/DrawerPopup.h"
#include "ui/menus/ListRefusal.h"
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
  if (selector->isEditable() && list->unreadAt(window.cursor)) {
    // Its record could not be read: nothing is stored over it, and the person learns how to free it.
    menu::showRefusal(NodeList::kNotRead, menu::kNotSaved);
    return;
  }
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

bool DrawerList::refuseNameInUse(const std::string& name, int position) {
  const int at = list->indexOf(name);
  if (at < 0 || at == position) return false;
  new DrawerPopup(kNameInUse, name, DrawerPopup::kOk, nullptr);
  waitModal();
  return true;
}

void DrawerList::createEntry() {
  // The empty slot chosen: a client may fill it while the keyboard waits, and the new entry never goes over that;
  // and the recalls made as the keyboard opens: the Ok stores the sound as it stands then (a client's values written
  // meanwhile included), and nothing once a recall meanwhile dropped the edits.
  auto* preset = dynamic_cast<NodePreset*>(selector);
  const NodePreset::HeldSave slot = preset->holdSave(list->holdAt(window.cursor));
  std::string name;
  bool accepted = false;
  new DrawerKeyboard(selector->getDisplayName(), &name, "", static_cast<size_t>(kListNameMax), &accepted);
  waitModal();
  if (!accepted || name.empty()) return;
  // Saving under a name that another slot bears would store the current parameters over that other entry.
  if (refuseNameInUse(name, list->positionOfHeld(slot.record))) return;
  // Refused by the list (a name it cannot keep, the slot filled meanwhile) or by the preset (a recall meanwhile, a
  // sound too long): nothing is stored, and the popup says why.
  if (!menu::saveHeld(preset, slot, name)) return;
  selector->setValue(name);
}

void DrawerList::renameEntry(const NodeList::HeldRecord& entry) {
  const std::string& old = entry.name;
  std::string name = old;
  bool accepted = false;
  new DrawerKeyboard(selector->getDisplayName(), &name, nullptr, static_cast<size_t>(kListNameMax), &accepted);
  waitModal();
  // A cancel, an unchanged or an empty name changes nothing; a refused name neither (it would select the entry
  // that bears it, which for presets recalls it over unsaved edits).
  if (!accepted || name.empty() || name == old) return;
  if (refuseNameInUse(name, list->positionOfHeld(entry))) return;
  bool renamed = false;
  const std::string refusal = menu::changeRefusal([&] { renamed = list->renameHeld(entry, name); });
  menu::showRefusal(refusal, menu::kNotRenamed);
  if (!renamed) return;
  // Selecting the current preset under its new name would recall it over its unsaved edits.
  auto* preset = dynamic_cast<NodePreset*>(selector);
  if (preset != nullptr && selector->getValue() == old) {
    preset->followRename(old, name);
    return;
  }
  // Selecting the renamed preset recalls it over the current preset's unsaved edits: ask first, as a preset step
  // does. The rename itself stands whatever the answer; the Ok recalls the record renamed, held while the question
  // waits.
  if (preset != nullptr && preset->isEdited()) {
    const NodeList::HeldRecord chosen = list->holdNamed(name);
    const NodePreset::HeldSave current = preset->holdSelected();
    // Its Ok recalls nothing once a recall meanwhile (a foot controller, MIDI, a client) chose what plays.
    if (discardEdits(preset, current)) menu::recallHeldOver(preset, current, chosen);
    return;
  }
  selector->setValue(name);
}

bool DrawerList::discardEdits(NodePreset* preset, const NodePreset::HeldSave& current) {
  int result = 0;
  new DrawerPopup(kDiscardChanges, "", DrawerPopup::kBackOkSave, &result);
  waitModal();
  // Save stores the edits into the current preset (the record the question was opened on) and stays on it, as on
  // the chain pages this list is opened from.
  if (result == 2) menu::saveHeld(preset, current);
  return result == 1;
}

void DrawerList::entryMenu() {
  if (list == nullptr || !selector->isEditable()) return;
  if (window.cursor >= list->getElementCount()) return;
  // The record the menu is opened on: what the person's answer acts on, wherever a client moves it meanwhile, and
  // only while it is still that record (the list checks and changes under one lock, and refuses otherwise).
  const NodeList::HeldRecord entry = list->holdAt(window.cursor);
  // A slot whose record could not be read offers only its delete: the way out of a file that never reads.
  if (entry.name.empty() && !entry.unread) return;
  auto* preset = dynamic_cast<NodePreset*>(selector);
  // Its Overwrite stores the sound as it stands when chosen, and nothing once a preset was recalled since the menu
  // opened.
  const NodePreset::HeldSave overwrite = preset != nullptr ? preset->holdSave(entry) : NodePreset::HeldSave{};
  std::string choice;
  if (entry.unread) {
    new DrawerChooser(kNotRead, {"Delete"}, &choice);
  } else if (preset != nullptr) {
    new DrawerChooser(entry.name, {"Rename", "Delete", "Overwrite"}, &choice);
  } else {
    // A model's or a response's record comes from a transfer: the unit has nothing to store into it.
    new DrawerChooser(entry.name, {"Rename", "Delete"}, &choice);
  }
  waitModal();
  if (choice == "Delete" && entry.unread) {
    // The unit goes on reading the file, which may answer a moment later: only the person's Ok gives it up.
    int answer = 0;
    new DrawerPopup(menu::kDiscardTitle, menu::kDiscardText, DrawerPopup::kBackOk, &answer);
    waitModal();
    if (answer != 1) return;
    menu::showRefusal(menu::changeRefusal([&] { list->discardHeld(entry); }), menu::kNotDeleted);
  } else if (choice == "Delete") {
    menu::showRefusal(menu::changeRefusal([&] { list->deleteHeld(entry); }), menu::kNotDeleted);
  } else if (choice == "Rename") {
    renameEntry(entry);
  } else if (choice == "Overwrite" && preset != nullptr) {
    menu::saveHeld(preset, overwrite);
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
      text = slotNumber(r) + " " + (!name.empty() ? name : list->unreadAt(r) ? kNotRead : std::string(20, '-'));
      underline = !name.empty() && name == current;
    }
    lv_obj_t* label = menu::drawRowName(y, text.c_str(), selected, menu::listNameWidth(count));
    if (underline) lv_obj_set_style_text_decor(label, LV_TEXT_DECOR_UNDERLINE, LV_PART_MAIN);
  }
  return true;
}

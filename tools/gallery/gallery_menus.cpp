// The menus and dialogs over the editions' real trees, and the recovery screens.
#include <string>

#include "tools/gallery/Gallery.h"
#include "ui/menus/DrawerChooser.h"
#include "ui/menus/DrawerKeyboard.h"
#include "ui/menus/DrawerList.h"
#include "ui/menus/DrawerNode.h"
#include "ui/menus/DrawerPopup.h"
#include "ui/menus/DrawerSetup.h"
#include "ui/menus/ListRefusal.h"
#include "ui/pages/ChainRow.h"
#include "ui/pages/DrawerBlock.h"
#include "ui/pages/PageParts.h"
#include "ui/pages/Picker.h"
#include "zuro/Event.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/System.h"

using gallery::node;
using gallery::send;
using gallery::Tree;

namespace {

void turn(int code, int times) {
  for (int i = 0; i < times; i++) send({code});
}

// Names in a few slots of the PRO presets, the third one selected.
NodeParList* presetsWithNames() {
  auto* selector = dynamic_cast<NodeParList*>(node("root\\app\\preset"));
  NodeList* list = selector->getReferenceList();
  const char* names[] = {"Clean", "Crunch", "", "Lead", "Ambient swell", "", "", "Blues"};
  for (int i = 0; i < 8; i++)
    if (*names[i] != '\0' && list->nameAt(i) != names[i]) list->setElementAt(i, names[i], nullptr);
  selector->setValue("Lead");
  return selector;
}

// Strings kept for the dialogs while the gallery draws them.
std::string g_text;
int g_answer = 0;

}  // namespace

// ---- Node-tree menu ----

QV_GALLERY_PAGE(menu_app, "menu_pro_app", Tree::Pro) {
  new DrawerNode(System::appNode());
  turn(EVENT_ENC1_NEXT, 2);
}

QV_GALLERY_PAGE(menu_master, "menu_pro_master_editing", Tree::Pro) {
  new DrawerNode(node("root\\app\\output"));
  send({EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT});
}

QV_GALLERY_PAGE(menu_preset_specific, "menu_pro_preset_specific", Tree::Pro) {
  new DrawerNode(node("root\\app\\output\\pst"));
  turn(EVENT_ENC1_NEXT, 2);
}

QV_GALLERY_PAGE(menu_colour_editing, "menu_pro_colour_editing", Tree::Pro) {
  new DrawerNode(node("root\\app\\output\\pst"));
  turn(EVENT_ENC1_NEXT, 2);
  send({EVENT_ENC1_RELEASE});
  turn(EVENT_ENC1_NEXT, 5);
}

QV_GALLERY_PAGE(menu_settings, "menu_pro_settings", Tree::Pro) {
  new DrawerNode(node("root\\settings"));
}

QV_GALLERY_PAGE(menu_core_settings, "menu_core_settings", Tree::Core) {
  new DrawerNode(node("root\\settings"));
}

// ---- Recovery mode ----

QV_GALLERY_PAGE(update_screen, "recovery_update_screen", Tree::Recovery) {}

QV_GALLERY_PAGE(recovery_system, "recovery_system_menu", Tree::Recovery) {
  send({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  turn(EVENT_ENC1_NEXT, 1);
}

QV_GALLERY_PAGE(recovery_system_end, "recovery_system_menu_end", Tree::Recovery) {
  send({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  turn(EVENT_ENC1_NEXT, 30);
}

// ---- Popup ----

QV_GALLERY_PAGE(popup_ok, "popup_type0_ok", Tree::None) {
  new DrawerPopup("Preset saved", "", DrawerPopup::kOk, nullptr);
}

QV_GALLERY_PAGE(popup_confirm, "popup_type1_confirm", Tree::None) {
  g_answer = 0;
  new DrawerPopup("Are you sure?", "", DrawerPopup::kBackOk, &g_answer);
}

QV_GALLERY_PAGE(popup_save, "popup_type2_save", Tree::None) {
  g_answer = 0;
  new DrawerPopup("Preset changed", "Save changes?", DrawerPopup::kBackOkSave, &g_answer);
  send({EVENT_ENC1_NEXT, EVENT_ENC1_NEXT});
}

QV_GALLERY_PAGE(popup_name_used, "popup_name_in_use", Tree::None) {
  new DrawerPopup(DrawerList::kNameInUse, "Lead", DrawerPopup::kOk, nullptr);
}

// "Save as..." under the name of another stored preset.
QV_GALLERY_PAGE(popup_replace_preset, "popup_replace_preset", Tree::None) {
  g_answer = 0;
  new DrawerPopup(pages::kReplacePreset, "Lead", DrawerPopup::kBackOk, &g_answer);
}

// The quick save with no preset selected.
QV_GALLERY_PAGE(popup_no_preset, "popup_no_preset_selected", Tree::None) {
  new DrawerPopup(pages::kNoPresetSelected, pages::kNothingSaved, DrawerPopup::kOk, nullptr);
}

// A save on the unit refused because a record could not be read (the client's preset_not_read).
QV_GALLERY_PAGE(popup_not_read, "popup_preset_not_read", Tree::None) {
  new DrawerPopup(menu::kNotSaved, menu::kRefusedNotRead, DrawerPopup::kOk, nullptr);
}

// The question before the Delete of a slot whose record could not be read.
QV_GALLERY_PAGE(popup_delete_unread, "popup_delete_unread", Tree::None) {
  g_answer = 0;
  new DrawerPopup(menu::kDiscardTitle, menu::kDiscardText, DrawerPopup::kBackOk, &g_answer);
}

// A Delete of an entry a client deleted while the person answered.
QV_GALLERY_PAGE(popup_record_gone, "popup_record_gone", Tree::None) {
  new DrawerPopup(menu::kNotDeleted, menu::kRefusedGone, DrawerPopup::kOk, nullptr);
}

// A Rename of an entry a client wrote over while the person typed.
QV_GALLERY_PAGE(popup_record_changed, "popup_record_changed", Tree::None) {
  new DrawerPopup(menu::kNotRenamed, menu::kRefusedChanged, DrawerPopup::kOk, nullptr);
}

// An Overwrite or a discard's Save into a preset a client saved over while the question waited.
QV_GALLERY_PAGE(popup_save_changed, "popup_save_record_changed", Tree::None) {
  new DrawerPopup(menu::kNotSaved, menu::kRefusedChanged, DrawerPopup::kOk, nullptr);
}

// A step's or a rename's recall of a preset a client gave up while "Discard changes?" waited.
QV_GALLERY_PAGE(popup_recall_gone, "popup_recall_record_gone", Tree::None) {
  new DrawerPopup(menu::kNotRecalled, menu::kRefusedGone, DrawerPopup::kOk, nullptr);
}

// An Overwrite or a discard's Save after a preset was recalled while the question waited (a client, MIDI, a
// footswitch): the edits it asked about are gone.
QV_GALLERY_PAGE(popup_save_recalled, "popup_save_recalled_meanwhile", Tree::None) {
  new DrawerPopup(menu::kNotSaved, menu::kRefusedRecalled, DrawerPopup::kOk, nullptr);
}

// The Ok of "Discard changes?" after a preset was recalled while the question waited: that recall chose what plays.
QV_GALLERY_PAGE(popup_recall_recalled, "popup_recall_recalled_meanwhile", Tree::None) {
  new DrawerPopup(menu::kNotRecalled, menu::kRefusedRecalledKept, DrawerPopup::kOk, nullptr);
}

// The Ok of "Remove block?" on a block a client took out of the chain while the question waited.
QV_GALLERY_PAGE(popup_block_not_removed, "popup_block_not_removed", Tree::None) {
  new DrawerPopup(DrawerBlock::kNotRemoved, menu::kRefusedGone, DrawerPopup::kOk, nullptr);
}

// The picker's choice for a cell a client filled meanwhile.
QV_GALLERY_PAGE(popup_block_not_placed, "popup_block_not_placed", Tree::None) {
  new DrawerPopup(Picker::kNotPlaced, Picker::kCellTaken, DrawerPopup::kOk, nullptr);
}

// A block editor's link row clicked after a client took its block out of the chain.
QV_GALLERY_PAGE(popup_link_gone, "popup_link_not_changed", Tree::None) {
  new DrawerPopup(DrawerBlock::kLinkNotChanged, menu::kRefusedGone, DrawerPopup::kOk, nullptr);
}

// ... after a client put its block in the first cell, where no link is in front of it.
QV_GALLERY_PAGE(popup_link_first, "popup_link_first_cell", Tree::None) {
  new DrawerPopup(DrawerBlock::kLinkNotChanged, DrawerBlock::kFirstNow, DrawerPopup::kOk, nullptr);
}

// The picker's link row clicked after a client filled its cell.
QV_GALLERY_PAGE(popup_link_filled, "popup_link_cell_filled", Tree::None) {
  new DrawerPopup(DrawerBlock::kLinkNotChanged, Picker::kCellTaken, DrawerPopup::kOk, nullptr);
}

// A turn of a drag on the chain editor after a client moved the block lifted or the one it displaced.
QV_GALLERY_PAGE(popup_drag_changed, "popup_block_not_moved", Tree::None) {
  new DrawerPopup(ChainRow::kNotMoved, ChainRow::kMovedMeanwhile, DrawerPopup::kOk, nullptr);
}

// ... after a client took the block lifted out of the chain.
QV_GALLERY_PAGE(popup_drag_gone, "popup_block_not_moved_gone", Tree::None) {
  new DrawerPopup(ChainRow::kNotMoved, menu::kRefusedGone, DrawerPopup::kOk, nullptr);
}

// A change held but not written (the client's preset_not_stored).
QV_GALLERY_PAGE(popup_not_stored, "popup_not_stored_yet", Tree::None) {
  new DrawerPopup(menu::kNotStoredYet, menu::kRefusedNotStored, DrawerPopup::kOk, nullptr);
}

// Renaming another preset on the list over unsaved edits.
QV_GALLERY_PAGE(popup_discard_rename, "popup_discard_changes", Tree::None) {
  g_answer = 0;
  new DrawerPopup(DrawerList::kDiscardChanges, "", DrawerPopup::kBackOkSave, &g_answer);
}

// ---- Keyboard ----

QV_GALLERY_PAGE(keyboard_lower, "keyboard_lower", Tree::None) {
  g_text = "Stage";
  new DrawerKeyboard("Alias", &g_text);
  turn(EVENT_ENC1_NEXT, 5);
}

QV_GALLERY_PAGE(keyboard_upper, "keyboard_upper", Tree::None) {
  g_text = "Amp ";
  new DrawerKeyboard("Preset", &g_text);
  turn(EVENT_ENC1_NEXT, 12);
  send({EVENT_ENC1_RELEASE});
  turn(EVENT_ENC1_NEXT, 6);
}

QV_GALLERY_PAGE(keyboard_digits, "keyboard_digits", Tree::None) {
  g_text = "Take ";
  new DrawerKeyboard("Preset", &g_text);
  send({EVENT_ENC1_RELEASE});
  turn(EVENT_ENC1_NEXT, 3);
  send({EVENT_ENC1_RELEASE});
}

QV_GALLERY_PAGE(keyboard_limit, "keyboard_at_the_limit", Tree::None) {
  g_text = std::string("A very long alias that fills the whole of the stored text item");
  g_text.resize(60);
  new DrawerKeyboard("Alias", &g_text, nullptr, DrawerKeyboard::kDefaultMaxLength, nullptr);
  turn(EVENT_ENC1_NEXT, 1);
  turn(EVENT_ENC1_RELEASE, 3);
}

// ---- Preset list, chooser, setup ----

QV_GALLERY_PAGE(preset_list, "preset_list_pro", Tree::Pro) {
  new DrawerList(presetsWithNames());
  send({EVENT_ENC1_NEXT});
}

QV_GALLERY_PAGE(preset_chooser, "chooser_entry_menu", Tree::None) {
  g_text.clear();
  new DrawerChooser("Lead", {"Rename", "Delete", "Overwrite"}, &g_text);
  send({EVENT_ENC1_NEXT});
}

// A model's or a response's row: no Overwrite (its record comes from a transfer).
QV_GALLERY_PAGE(model_chooser, "chooser_entry_menu_model", Tree::None) {
  g_text.clear();
  new DrawerChooser("AmpA", {"Rename", "Delete"}, &g_text);
  send({EVENT_ENC1_NEXT});
}

QV_GALLERY_PAGE(chooser_long, "chooser_scrolling", Tree::None) {
  g_text.clear();
  new DrawerChooser("Pick one", {"First", "Second", "Third", "Fourth", "Fifth", "Sixth"}, &g_text);
  turn(EVENT_ENC1_NEXT, 5);
}

QV_GALLERY_PAGE(setup_pro, "setup_pro", Tree::Pro) {
  new DrawerNode(System::appNode());
  send({EVENT_ENC1_LONG});
  send({EVENT_ENC1_NEXT});
}

QV_GALLERY_PAGE(setup_core, "setup_core", Tree::Core) {
  new DrawerNode(System::appNode());
  send({EVENT_ENC1_LONG});
}

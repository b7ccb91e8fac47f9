// The page of the slots of a stored list through its selector (the preset list above all): each slot with its
// bank-and-letter number, the selected entry underlined. A click selects an entry (a preset is recalled) or, on
// an empty slot, names a new entry and saves the current parameters into it; a long press on a named entry
// offers "Rename", "Delete" and, on a preset's, "Overwrite" (a model's or a response's record comes only from a
// transfer).
//
// A name that another slot already bears is refused with a message: nothing is saved and nothing is recalled, so
// no other preset is overwritten and no unsaved edit is lost. A change the list or the save refuses (or holds
// without storing it) says so in a message, as a client's error line does (ListRefusal.h). A slot whose record
// could not be read shows "(not read)": a click says that the unit keeps reading it, and a long press offers its
// "Delete", which asks first (what the file may hold is then lost): the way out when the file never reads. A renamed
// preset becomes the selected one (the current preset by following its new name, another by a recall, which asks
// "Discard changes?" over unsaved edits).
//
// Threads: "systemTasks" only; the keyboard, the chooser and the message run nested through waitModal(). The
// slots may change meanwhile through the remote transfer commands; each redraw reads the names afresh. What the
// person answers acts on the record the menu or keyboard was opened on (NodeList::HeldRecord), where it stands
// then: one deleted or changed meanwhile is left as it is, and the page says so.
// Owner: the page stack; the selector and its list are not owned.
#pragma once

#include <string>

#include "ui/kit/MenuFrame.h"
#include "zuro/Event.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"

class NodeParList;

class DrawerList : public Listener {
 public:
  // What a new or renamed entry is refused with.
  static constexpr const char* kNameInUse = "Name already used";
  // What renaming another preset asks before it selects (and so recalls) that preset over unsaved edits.
  static constexpr const char* kDiscardChanges = "Discard changes?";
  // How a slot whose record could not be read shows (its name is not known), and the title of its entry menu.
  static constexpr const char* kNotRead = "(not read)";

  explicit DrawerList(NodeParList* selector);

  // The same set-up for another selector.
  void setNode(NodeParList* selector);

  bool draw() override;
  bool onEvent(int code) override;

  int getCursor() const { return window.cursor; }
  int getFirstRow() const { return window.first; }
  int getCount() const { return count; }

  // "01A" for row 0, "01B", "01C", "02A" ...
  static std::string slotNumber(int row);

 private:
  void moveDown();
  void moveUp();
  void openRow();
  void entryMenu();
  void createEntry();
  void renameEntry(const NodeList::HeldRecord& entry);
  // Whether a slot other than the one at `position` bears the name; tells the user so when it does.
  bool refuseNameInUse(const std::string& name, int position);
  // "Discard changes?" over the preset's unsaved edits (`current`, held as it opens): true on Ok; Save stores them
  // into the current preset.
  bool discardEdits(NodePreset* preset, const NodePreset::HeldSave& current);

  NodeParList* selector = nullptr;
  NodeList* list = nullptr;
  menu::RowWindow window;
  int count = 0;
};

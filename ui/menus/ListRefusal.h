// What the display says when a change of a stored list that a person makes on the unit (a preset saved or recalled,
// an entry renamed or deleted) is refused or not stored: the same reason a client's error line gives
// (report_write_refusal), in words that fit the popup, with what the person can do. A page runs its change through
// changeRefusal on its own thread and so reads the refusal of its own request; nothing below the ui calls up.
//
// Threads: "systemTasks" (the pages' event loop); showRefusal waits in waitModal().
#pragma once

#include <functional>
#include <string>

#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"

namespace menu {

// The popup's second line for each refusal a list or a preset save reports.
// A record not read yet: the unit keeps reading its file; the row's Delete gives it up, losing what it holds.
inline constexpr const char* kRefusedNotRead = "Slot unread: retrying\nDelete loses its data";
inline constexpr const char* kRefusedNotStored = "Kept, disk not written";
inline constexpr const char* kRefusedNameTaken = "Name already used";
inline constexpr const char* kRefusedName = "Name not allowed";
inline constexpr const char* kRefusedTooLong = "Preset too big";
// The entry chosen was deleted or changed by a client while the person answered: nothing was done to it, nor to
// what stands where it stood.
inline constexpr const char* kRefusedGone = "Gone meanwhile\nNothing changed";
inline constexpr const char* kRefusedChanged = "Changed meanwhile\nCheck it, try again";
// A preset was recalled while a save question waited (from the unit, a footswitch, MIDI or a client): the edits it
// asked about were dropped, and nothing was stored.
inline constexpr const char* kRefusedRecalled = "Recalled meanwhile\nEdit again, then save";
// A preset was recalled while "Discard changes?" waited: that recall dropped the edits and chose what plays, and
// the Ok recalled nothing over it.
inline constexpr const char* kRefusedRecalledKept = "Recalled meanwhile\nNothing changed";
// The question before the Delete of a slot whose record could not be read (Back keeps it, Ok gives it up).
inline constexpr const char* kDiscardTitle = "Delete unread slot?";
inline constexpr const char* kDiscardText = "Unit keeps reading it\nDelete loses its data";
// Titles of the popups.
inline constexpr const char* kNotSaved = "Preset not saved";
inline constexpr const char* kNotRenamed = "Not renamed";
inline constexpr const char* kNotDeleted = "Not deleted";
inline constexpr const char* kNotRecalled = "Not recalled";
inline constexpr const char* kNotStoredYet = "Not stored yet";
// A full preset list is said as the save prompt always said it.
inline constexpr const char* kListFullTitle = "Preset list is full";
inline constexpr const char* kListFullText = "Nothing saved";

// The refusal the change reports on this thread ("" when none); an older one left on the thread is not its.
std::string changeRefusal(const std::function<void()>& change);

struct RefusalText {
  std::string title;
  std::string text;
};
// The popup's lines for a refusal of a change titled `refusedTitle` ("Preset not saved"); a change held but not
// stored has its own title (kNotStoredYet). Empty lines for "".
RefusalText refusalText(const std::string& refusal, const char* refusedTitle);
// Shows the popup (Ok) and waits for its answer; false, and nothing shown, for "".
bool showRefusal(const std::string& refusal, const char* refusedTitle);
// Whether the refusal leaves the change undone (every one but a change held and not yet stored).
bool undone(const std::string& refusal);

// A question's answer on the record it was opened on (held when it opened, NodeList::holdAt, holdNamed or
// NodePreset::holdSelected): the sound it was asked about stored into it (NodePreset::saveOver, under `name` when
// given: an empty slot held), or it recalled (NodePreset::recallHeld), a refusal shown titled kNotSaved or
// kNotRecalled. False when nothing was stored or recalled.
bool saveHeld(NodePreset* preset, const NodePreset::HeldSave& held, const std::string& name = "");
bool recallHeld(NodePreset* preset, const NodeList::HeldRecord& held);
// The Ok of "Discard changes?": the record held recalled in place of the sound the question held
// (NodePreset::recallHeldOver), nothing once a preset was recalled meanwhile; a refusal shown titled kNotRecalled.
bool recallHeldOver(NodePreset* preset, const NodePreset::HeldSave& dropped, const NodeList::HeldRecord& held);

}  // namespace menu

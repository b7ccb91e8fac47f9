// Presets: snapshots of every parameter under the preset node's parent, kept as text (one value line per node,
// joined by "\r\n") in the elements of the presets list. NodePreset selects, recalls and saves them: setting its
// value to a name recalls that preset; a name followed by the save marker saves the tree under that name.
// NodePresetRouter saves an effect block's folder only while the block stands in the routing grid.
//
// Ownership: built once by the edition; the list, the ignored nodes and the chain membership are not owned.
// Threads: recall and save run on the caller's thread ("systemTasks", "comTasks", "action task", "controlLoop",
// the start-up thread for onLoad). A recall holds the tree lock from the copy of the element to its last reset,
// so it is atomic against every other writer and reader of the tree; a save renders the text under the lock and
// writes the element file after releasing it.
#pragma once

#include <vector>

#include "zuro/ChainMembership.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"

class NodePreset : public NodeParList {
 public:
  // The text that turns a value into a save request (setValue): the pages append it to the name they save.
  static constexpr const char* kSaveMarker = "\",\"save\":\"save";
  // The save member of a line's body in the unit's own form, as fromString finds it after the name's closing quote.
  static constexpr const char* kSaveMember = ",\"save\":\"save\"";
  // The refusal a save reports to its writer (report_write_refusal) when the preset does not fit its element.
  static constexpr const char* kTooLong = "preset_too_long";
  // The refusal a save of a new name reports when every slot of the list holds a preset.
  static constexpr const char* kListFull = "preset_list_full";
  // The refusal a save reports when the preset's record could not be written (a full or failing disk): the unit
  // holds the preset and goes on trying to write it, but a restart before that succeeds would not bring it back.
  // The unit shows the preset selected; the stored selection keeps what it held until the record is written
  // (writtenAfter), so a restart before then brings back the preset selected before the save.
  static constexpr const char* kNotStored = "preset_not_stored";
  // The refusal a save reports when the list refuses its name (NodeList::nameFault: over kListNameMax bytes, a
  // control character, bytes that are not UTF-8, double quotes only), and when it gives no name while no preset is
  // selected: nothing is stored and the selection stays.
  static constexpr const char* kNameRefused = "preset_name_refused";
  // The refusal a save reports when its record would go over one that could not be read yet (a failing disk): a
  // new name with no empty position but unread ones, or a position whose record is unread; or when its name is none
  // of the presets read while some records are unread (it may be one of theirs, and a second preset of that name
  // would never be recalled). Nothing is stored and the selection stays. A recall of such a name reports it too,
  // and the selection stays as it was.
  static constexpr const char* kNotRead = "preset_not_read";
  // The refusal of a save that waited for a person (a question, a keyboard) when the sound it was asked about no
  // longer plays: a preset was recalled since (another or the same one, by any source: the display, a footswitch,
  // MIDI, a client), which dropped those edits. Nothing is stored; the selection and the sound stay as the recall
  // left them. A client's save is refused so too when another source recalled a preset after that client's last
  // change of the sound (recalledSinceChange).
  static constexpr const char* kRecalledMeanwhile = "preset_recalled_meanwhile";

  // What a save that waits for a person holds: the record it stores into (NodeList::holdAt, holdNamed) and the
  // sound it asks about, as the count of recalls when it was asked (holdSave). The save stores the sound as it
  // stands at the person's answer, changes made meanwhile included, unless a recall came since.
  struct HeldSave {
    NodeList::HeldRecord record;
    uint64_t recalls = 0;
  };

  NodePreset(Node* parent, const char* id, const char* displayName, std::string value, NodeList* list);

  // Recalls the preset of that name, or saves the tree when the text holds the save marker; the name is taken as the
  // list shows it (NodeList::shownName), and so is the selection's value. Recall: true when the
  // preset was found and applied; a name no record read holds empties the selection, but while some records could
  // not be read it is refused instead (logged and reported as kNotRead: the selection stays). A list selection the
  // preset names (a model, a response) whose record may be one not read yet keeps the name until the record reads
  // (NodeParList::fromPreset). Save: always false; a
  // name the list refuses stores nothing (logged and reported as kNameRefused), nor does a new name with no empty slot
  // left (logged and reported as kListFull, or as kNotRead when some slots could not be read); a record whose write
  // failed is held and tried again (reported as kNotStored).
  bool setValue(std::string text) override;
  // A line's value text: the name as a JSON string, followed by kSaveMember when the line asks for a save (the
  // unit's own form, as parsePathValue cuts it). The save is read from that member only: a name that holds the
  // marker's bytes (escaped in its JSON string) is a name like any other, recalled, never saved. True unless the
  // name is no text in double quotes (refused, nothing changes).
  bool fromString(std::string text) override;
  // Recalls the stored selection (the storage service calls it after loading the value). While no record of that
  // name is shown and some records could not be read, the selection keeps the name without a recall (nothing is
  // written over its file) and is recalled once the records are read (logged both times). A name no record bears
  // once every record is read empties the selection, logged.
  void onLoad() override;
  // The selected preset's record while its write is pending: the selection's file waits for it.
  const Storable* writtenAfter() const override;
  bool setByIndex(int position);
  // The selected preset's entry was renamed from `from` to `to`: the selection takes the new name without a
  // recall, so unsaved edits stay (and stay marked as edited). Nothing when `from` is not the selection.
  void followRename(const std::string& from, const std::string& to);
  // Writes the tree as preset `name` at the position. Nothing for a position out of range, for a name the list
  // would refuse (over kListNameMax characters, holding a control character or bytes that are not UTF-8) and for a
  // preset text longer than the element holds (logged and reported as kTooLong), and for a position whose record
  // could not be read or a name that may be an unread record's (NodeList::mayBeUnreadName; logged and reported as
  // kNotRead). A record whose write failed is reported as kNotStored.
  void saveAs(int position, std::string name);
  // Writes the tree into the held record under its own name (or under `name`, which an empty slot held needs),
  // where it stands now (NodeList::setElementHeld: the record swapped or moved meanwhile is followed; one gone or
  // changed meanwhile is refused, nothing stored and the selection as it was), and selects it, as saveAs does.
  // Refused (logged and reported as kRecalledMeanwhile) when a preset was recalled since the save was held: the
  // check and the write under one lock. Refused like saveAs otherwise. A name held with no record
  // (NodeList::holdNamed) is saved as a new preset, as a save under a new name is, and refused (logged and reported
  // as NodeList::kRecordChanged) when a record of that name was made meanwhile.
  void saveOver(const HeldSave& held, std::string name = "");
  // The record held with the sound playing now, for a save that waits for a person.
  HeldSave holdSave(NodeList::HeldRecord record) const;
  // The selected preset's record (NodeList::holdNamed of the selection) and the sound playing, held together for a
  // question that may end in a save.
  HeldSave holdSelected() const;
  // Recalls the held record where it stands now, a swap or move meanwhile followed; one gone or changed meanwhile
  // is not recalled (logged and reported as kRecordGone or kRecordChanged), the selection as it was. The check and
  // the recall are made under one lock. True when recalled.
  bool recallHeld(const NodeList::HeldRecord& held);
  // The recall a question asked for in place of the sound it held ("Discard changes?" answered Ok): the held record
  // recalled as recallHeld does, and nothing once a preset was recalled since `dropped` was held (another or the
  // same one, by any source): that recall already dropped the edits and chose what plays, and this one would
  // silently replace its choice. Refused then (logged and reported as kRecalledMeanwhile), the selection and the
  // sound as that recall left them; the check and the recall under one lock. True when recalled.
  bool recallHeldOver(const HeldSave& dropped, const NodeList::HeldRecord& held);
  // Whether a preset was recalled since the save was held (logged and reported as kRecalledMeanwhile, as saveOver
  // refuses it, for a save under `name`): a question that waited for a keyboard first says so at once rather than
  // ask what its Ok could only refuse.
  bool recalledSinceHeld(const HeldSave& held, const std::string& name) const;
  // The recalls made so far, each of which replaces the sound: what a client's change of the sound is marked with
  // (the protocol keeps the mark per client).
  uint64_t recallCount() const;
  // Whether a client's save under `name` (the selection's name when empty) would store a sound another source chose:
  // a preset was recalled after `recalls`, the count as of that client's last change of the sound (a write of a value
  // this preset stores, or its own recall), and the latest recall is not the client's own (its link's: an action it
  // asked for, such as a preset step, recalls later). Logged, naming the source of the latest recall, and reported
  // as kRecalledMeanwhile; false for a name the list refuses (the save's own refusal). The caller holds the tree lock
  // from this check to the end of the save, so that no recall comes between them.
  bool recalledSinceChange(uint64_t recalls, const std::string& name) const;
  // The preset that stores `node` (one of the nodes its save walks), null for none.
  static NodePreset* storing(Node* node);
  // Stores a text as preset `name`; refused like saveAs when the text does not fit the element.
  void setPresetAt(int position, std::string name, const char* text);
  std::string presetToString();
  // Whether a saved node changed after this node's value time.
  bool isEdited();
  // Whether a node and its subtree belong in a preset.
  virtual bool canSave(Node* node);
  void addIgnoreNode(Node* node);
  void removeIgnoreNode(Node* node);
  void setIgnoreNode(Node* node, bool ignore);

 private:
  // Tree lock held by the caller for these.
  std::vector<Node*> savedNodes();
  bool ignored(Node* node) const;
  bool recall(const std::string& name);
  // Whether `node` is one of savedNodes().
  bool stores(Node* node);
  // `asNew`: only as a new record; refused (kRecordChanged) when a record bears the name.
  // `sound`: a held save's count of recalls (kRecalledMeanwhile when a recall came since).
  bool save(std::string name, bool asNew = false, const uint64_t* sound = nullptr);
  void saveAt(int position, std::string name, const uint64_t* sound);
  // A held sound dropped by a recall since: logged and reported (kRecalledMeanwhile) as a save of preset `name` that
  // was asked for then, or (`recall`) as a recall of it. Tree lock held.
  bool recalledSince(uint64_t sound, const std::string& name, bool recall = false) const;
  // Counts a recall and notes its source (the thread's change source). Tree lock held.
  void countRecall();
  // Who made the latest recall, in words for the log. Tree lock held.
  std::string recaller() const;
  // The preset text as a NUL-terminated element; false (logged and reported) when it is longer than
  // element size - 1 characters.
  bool elementOf(const std::string& text, const std::string& name, std::vector<uint8_t>* element);

  std::vector<Node*> ignoreList;  // tree lock
  bool recalling = false;         // tree lock: a line of a preset never starts another recall
  bool recallDeferred = false;    // tree lock: the stored selection waits for unread records (logged once)
  uint64_t recalls = 0;           // tree lock: recalls made, each of which replaces the sound (HeldSave)
  // tree lock: the source of the latest recall (change_source(): a client's link, "MIDI", "" for the unit's own
  // display and footswitches) and its link's number (0: none)
  std::string recalledBy;
  uint64_t recalledByLink = 0;
};

class NodePresetRouter : public NodePreset {
 public:
  NodePresetRouter(Node* parent, const char* id, const char* displayName, std::string value, NodeList* list);
  // The grid runner (AudioRouter) that tells which blocks stand in the chain.
  void setRouter(ChainMembership* router);
  bool canSave(Node* node) override;

 private:
  ChainMembership* router = nullptr;  // tree lock
};

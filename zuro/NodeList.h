// Stored lists of named records (presets, neural models, impulse responses): a fixed number of slots, each one
// file of a 128-byte NUL-terminated name and the data, and an index table (one file) that maps each position the
// user sees to the slot holding it. Reordering rewrites only the index table. The transfer commands by which the
// companion application copies records in hex chunks ("dwrite", "dread", "dswap", "dmove") work on the list here.
//
// A record or table whose write fails keeps its new content in memory, and the storage service writes it again
// until it is written (Storage.h): the log says which record could not be written and why, the stop's line names
// it if it still is not, and the change's writer is told (report_write_refusal: kNotStored for the transfer
// commands, NodePreset's own for a save). A record or table whose file could not be read is left alone and read
// again by the storage service (the slot shows empty, the order is the slots' own, until then). Such a slot is never
// taken as empty, and a change that would write over it (a record written or renamed at its position; a swap or
// move while the order is unread) is refused, logged and reported to its writer (kNotRead): nothing stored changes.
// A file may never read again (a bad block), or read a moment later (a disk that answers again): a plain delete of
// the position (deleteAt, a rename to no name) is refused like any other change there, and only the person's explicit
// word gives the record up (discardAt: the display's Delete of the row, the protocol's delete sent with
// "unread":"discard"), its file written empty; clear() (the factory reset) does so for every unread record, and
// writes an unread order anew. Each change checks what it changes under the same lock as the change.
//
// A change that waits for a person (the display's menus, questions and keyboard) holds the record it was opened on
// (holdAt: the slot and the slot's change count) and acts through the held forms (deleteHeld, discardHeld,
// renameHeld, setElementHeld): on that record where it stands then, a swap or move meanwhile followed, or not at all
// when a client deleted, renamed or wrote over it meanwhile (kRecordGone, kRecordChanged).
//
// A transfer ("dwrite" chunk 0, then chunks 1 to the last) holds the record at its position at chunk 0, as the
// display does, and writes only over that record where it stood: a swap or a move that put another record (or
// slot) there, or a rename, delete or write of it meanwhile abandons the transfer (kTransferAbandoned), checked with
// each chunk and, at the last, under the same lock as the write.
// A transfer belongs to the link whose chunk 0 began it (change_source_id(): a TCP connection, the serial cable's
// client, the Bluetooth central; 0 the unit's own): no chunk of another link is ever taken into it. The list keeps
// one transfer at a time. Its own link's chunk 0 begins anew (the one in progress given up), and its own rename or
// delete through the transfer commands, or its own chunk out of turn, abandons it; the abandoned transfer's next
// chunk is answered as out of turn and logged once with what abandoned it. Another link's chunk 0 while it holds the
// list is refused (kListBusy), and so is every later chunk of that transfer until its link's next chunk 0: nothing
// of it is stored and it is sent again later. A transfer holds the list while its link is there (end_change_source
// lets it go), has sent a chunk within kTransferSilenceUs, and its record stands unchanged: otherwise another link's
// chunk 0 gives it up (said at its next chunk) and begins. Another link's chunk out of turn, rename or delete leaves
// the transfer alone (a change of its record gives it up as above). A link whose chunk 0 is refused again at once
// (sent again within kBusyRetryUs of its refusal, not after it) is logged once for the run of such refusals, with
// their count when the run ends (its chunk 0 taken, refused after the wait or for another element, the link gone).
// A read ("dread" chunk 1, then the chunks after it) is its link's too, of every list: chunk 1 makes the link's image
// of the element as it stands (its gzip image for a compressed list, a copy of its bytes for another; or the one last
// made of the same bytes), and the link's later chunks of that position are cut from that image, whatever other links
// or the unit's display read or write meanwhile (a write, a delete or a move of the element included). A chunk after
// 1 of a position the link holds no image of (a new link, or its last chunk 1 was of another position) takes the
// image of the element as it stands then, as chunk 1 does, and the link's next chunks are cut from it. A link holds
// one image at most, and none once it has gone. The status of the link's last "dwrite" is its own the same way.
//
// Ownership: a list is built once at start by the part that owns it and lives until the process ends; it owns its
// slots and buffers.
// Threads: every operation may be called from any thread but the audio and model threads ("systemTasks",
// "comTasks", the model player's loaders, preset recall and save). Slot records, the index table and the
// data-change callback are guarded by the tree lock (TreeLock.h), which callers hold while they read the bytes
// behind dataAt(). Files are written outside it. The transfer commands have their own mutex around the write and
// read buffers and the transfer state, taken before the tree lock and never while it is held: call them without
// the tree lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zuro/Node.h"
#include "zuro/RefusalRuns.h"

// Longest name a slot keeps so that it still reads as an element (the record has room for 127, but a name of 64
// or more would read as empty); longer names, and names with a control character, are refused.
inline constexpr int kListNameMax = 63;
inline constexpr int kListNameArea = 128;

class NodeList;

// One slot: the record (name area and data) and its file.
class NodeListElement : public Storable {
 public:
  NodeListElement() = default;

  void setElmId(std::string id);
  const std::string& getElmId() const { return elementId; }
  // The list that holds the slot (log lines name the slot by its list, position and name).
  void setOwner(NodeList* list) { owner = list; }
  void setDataSize(int size);
  // Loads the record from its file (a missing or oversize file is written out from memory; one that could not be
  // read is left alone and read again by the storage service, the slot empty until then). A file shorter than
  // the record loads with the rest as zeros, said in one log line. A stored name that is not UTF-8 (written before
  // such names were refused) is kept with '?' for each stray byte, so that its data stay and the list's JSON forms
  // stay readable.
  void load();
  // After the record was taken from its file (at the start, or later by the storage service): the checks above,
  // and the list's readers are told when it is already built.
  void onLoad() override;
  // False when the key collides with another stored item: the slot then lives in memory only.
  void setPersisted(bool persisted) { this->persisted = persisted; }
  bool isPersisted() const { return persisted; }
  // Writes the record to its file (tree lock not held by the caller, or held: the copy is taken under it). False
  // when the write failed (it is then tried again by the storage service).
  bool store();

  void createId() override;
  void* getStorageData(int* length) override;
  // The list's path, the position that shows the slot and the element's name ("root\presets position 4 (Lead)").
  std::string storageName() const override;
  // Should the record never read: delete its position, or a factory reset (the log names the file).
  std::string unreadWayOut() const override;

  // Record operations that write the file themselves (the list's operations use the apply forms below).
  // setName: refused for 128 characters or more, nothing when unchanged. setData: as NodeList::setElementAt on
  // this slot. clear: writes NUL into byte 0 of the name. swap: exchanges whole records of equal size.
  void setName(std::string name);
  void setData(std::string name, const void* data);
  void clear();
  void swap(NodeListElement* other);
  // How many times the record in memory has changed (written, renamed, emptied, exchanged, read from its file):
  // a change that waits for a person acts only while this is what it was when the record was chosen. Tree lock.
  uint64_t changeCount() const { return changes; }
  void changed() { changes++; }

  // The following read and change the record in memory; tree lock held by the caller. The apply forms return
  // whether the record must be written.
  bool applyName(const std::string& name);
  bool applyData(const std::string& name, const void* data);
  bool isEmpty() const;
  std::string getName() const;
  uint8_t* getData() const;
  uint8_t* record() const { return buffer.get(); }
  int getDataSize() const { return dataSize; }

 private:
  // Tree lock held: the record just taken from a file of `stored` bytes.
  void checkLoaded(long stored);

  std::string elementId;
  NodeList* owner = nullptr;
  std::unique_ptr<uint8_t[]> buffer;
  int dataSize = 0;
  bool persisted = true;
  uint64_t changes = 0;  // tree lock
};

class NodeList : public Node {
 public:
  // The refusal a change reports to its writer (report_write_refusal) when its record or the order table could not
  // be written (a full or failing disk): the unit holds the change and goes on trying to write it, but a restart
  // before that succeeds would not bring it back.
  static constexpr const char* kNotStored = "list_not_stored";
  // The refusal a change reports to its writer when it would write over a record or order table whose file could
  // not be read yet (a failing disk): the file may hold what the unit does not show, so nothing is changed.
  static constexpr const char* kNotRead = "list_not_read";
  // The refusal a change reports to its writer when another position holds the name it would give (a list holds
  // each name once): nothing is stored.
  static constexpr const char* kNameTaken = "list_name_taken";
  // The refusal a change reports to its writer when the name it would give is none an element can bear (empty, over
  // kListNameMax bytes, a control character, bytes that are not UTF-8): nothing is stored.
  static constexpr const char* kNameRefused = "list_name_refused";
  // The refusals of a transfer's last chunk whose gzip image is cut short or damaged, or inflates to more than the
  // element: nothing is stored, the position keeps what it held.
  static constexpr const char* kImageBroken = "list_image_broken";
  static constexpr const char* kImageOversize = "list_image_oversize";
  // The refusals of a change that waited for a person (the display's menu, question or keyboard) when the record
  // it was chosen for is no longer the one there: gone (deleted, given up, renamed, or another record in its slot),
  // or changed (written over under its name, read from its file at last; an empty slot filled). Nothing is changed.
  static constexpr const char* kRecordGone = "list_record_gone";
  static constexpr const char* kRecordChanged = "list_record_changed";
  // The refusal of a transfer's chunk that the list does not take because the transfer it belongs to was abandoned
  // (or never began: a chunk out of turn), or because the record it began on no longer stands at its position
  // unchanged: nothing is stored, and the client sends the element again from chunk 0.
  static constexpr const char* kTransferAbandoned = "transfer_abandoned";
  // The refusal of a transfer's chunk 0 while another link's transfer holds the list, and of that transfer's later
  // chunks until its link's next chunk 0: nothing is stored, and the client sends the element again from chunk 0
  // after kBusyRetryUs or so.
  static constexpr const char* kListBusy = "list_busy";
  // How long a transfer whose link sends nothing keeps the list from another link's chunk 0.
  static constexpr int64_t kTransferSilenceUs = 10000000;
  // How long a client refused with kListBusy waits before it sends again (the docs say so).
  static constexpr int64_t kBusyRetryUs = 1000000;

  // A record as a change that waits for a person holds it: by its slot and the slot's change count, which a swap or
  // a move of the list leaves as they are, so the change follows the record to where it stands; and as it showed
  // when chosen (its position then, its name, whether it was unread). An empty position is held the same way.
  struct HeldRecord {
    int slot = -1;
    uint64_t changes = 0;
    int position = -1;
    std::string name;
    bool unread = false;
    // What else the change holds beside the record (a preset save: the sound it was asked about, which the check
    // renders into the data the write takes): called by a held write under the lock of its change, once the record
    // is found and before the data is read; false refuses the write, logged and reported by the check itself.
    std::function<bool()> stands;
  };

  NodeList(Node* parent, const char* id, const char* displayName, const char* itemType, int elementSize, int count,
           int chunkSize, bool gzip);
  NodeList(Node* parent, const char* id, const char* displayName, const char* itemType, int elementSize, int count);
  ~NodeList() override;

  // The name as the unit shows, finds and compares it: every double quote removed (the JSON forms of a list and of
  // a selection carry names between double quotes, so no name shows one). Every operation here, the selection and
  // the preset node take the name they are given in this form before any check or comparison, so a name sent with
  // quotes is the name shown without them, on every path, and no two elements show one name. A record stored with
  // quotes in its name (written before) keeps its bytes and shows this form.
  static std::string shownName(const std::string& name);
  // Why no element can bear the name, as shown (shownName): null when one can (1 to kListNameMax bytes of UTF-8,
  // none below 0x20).
  static const char* nameFault(const std::string& name);
  static bool validName(const std::string& name) { return nameFault(name) == nullptr; }

  int getElementCount() const { return slotCount; }
  int getElementSize() const { return elementSize; }
  const char* getItemType() const { return itemType; }
  int getChunkSize() const { return chunkSize; }
  bool isGzip() const { return gzip; }
  int getGroup() const;
  void setGroup(int n);
  // Runs on the writer's thread, with the tree lock held, after an element's data may have changed.
  void setOnDataChange(void (*fn)(Node*, int));
  // The data callback, then the selections waiting for a record of the list (NodeParList::recordsChanged).
  void notifyDataUpdate(int position);

  // True for a position out of range and for one that shows no record: an unread one too (see unreadAt).
  bool emptyAt(int position) const;
  // True while the record at the position could not be read from its file: it shows empty, but its file may hold a
  // record, so it is neither offered as empty nor written.
  bool unreadAt(int position) const;
  // How many slots' records could not be read yet.
  int unreadCount() const;
  // How many slots' records are not in their files yet because their writes failed (being tried again): their files
  // may still hold the names they had.
  int unwrittenCount() const;
  std::string nameAt(int position) const;
  // The slot's data (element size bytes, owned by the slot), null when empty; read it with the tree lock held.
  uint8_t* dataAt(int position) const;
  int storageIndexAt(int position) const;
  // False while the record shown at the position is not in its file because its write failed (it is being tried
  // again); true otherwise, and for a position out of range.
  bool writtenAt(int position) const;
  // The record shown at the position while its write is pending (not in its file yet); null otherwise.
  const Storable* unwrittenAt(int position) const;
  // How log lines name the slot: the list's path, its position and its element's name (the slot's id while the
  // list is being built).
  std::string slotName(const NodeListElement* slot) const;
  int indexOf(std::string name) const;
  std::string firstValid() const;
  // The first position whose record is read and empty; -1 when none.
  int firstEmpty() const;
  // True when the name (a valid one) is none of the records read while some records could not be read yet: it may
  // be an unread record's, so a record written or renamed under it could make a second record of that name.
  bool mayBeUnreadName(const std::string& name) const;
  int getLastIndex() const;
  std::string next(std::string name) const;
  std::string before(std::string name) const;

  // Name and data into the slot at the position, under the name as shown (shownName). Refused, logged and reported
  // (nothing stored) for a name that is not validName() (kNameRefused; a rename to an empty name deletes, one of
  // double quotes only is refused) and a name that another position shows (kNameTaken). These three are refused
  // as well (kNotRead) at a position whose record could not be read, and under a name that may be an unread
  // record's (mayBeUnreadName).
  void setElementAt(int position, std::string name, const void* data);
  void setNameAt(int position, std::string name);
  // Empties the position. Refused, logged with the way out and reported (kNotRead) at a position whose record could
  // not be read: the record may read a moment later.
  void deleteAt(int position);
  // Empties the position as deleteAt does, and one whose record could not be read too: the person's explicit word
  // that what its file may hold is given up (logged with the file it writes empty).
  void discardAt(int position);
  // Deletes every position (discardAt: unread ones included), pausing 10 ms after each; an order that could not be read
  // is written anew (the slots' own order).
  void clear();

  // The record at the position, held for a change that waits for a person; slot -1 for a position out of range.
  HeldRecord holdAt(int position) const;
  // The record that shows the name (as shown, shownName), held as holdAt holds it; when none does, slot -1 with the
  // name (NodePreset::saveOver then makes a new record of it, never one over a record saved meanwhile).
  HeldRecord holdNamed(const std::string& name) const;
  // Where the held record stands now; -1 when it is gone or changed since it was held (see kRecordGone).
  int positionOfHeld(const HeldRecord& held) const;
  // The same for a change that the caller makes under the tree lock it holds around both (a recall): a move
  // meanwhile is logged, and a record gone or changed is logged and reported as the held forms below refuse it,
  // naming the change as `change` says ("Recall").
  int positionOfHeldFor(const HeldRecord& held, const char* change) const;
  // The changes above made to a held record only: each finds the record where it stands now (a swap or a move
  // meanwhile is followed, and logged) and acts on it under the same lock as that check, or refuses, logged and
  // reported as kRecordGone or kRecordChanged, when the record is no longer the one held. Otherwise each refuses
  // and reports as its positional form does. True when the change was made (stored or held for a write).
  bool deleteHeld(const HeldRecord& held);
  bool discardHeld(const HeldRecord& held);
  bool renameHeld(const HeldRecord& held, std::string name);
  bool setElementHeld(const HeldRecord& held, std::string name, const void* data);

  // False for a position out of range, and (kNotRead) while the order table could not be read.
  bool swap(int a, int b);
  bool move(int from, int to);
  void checkIndexes();

  // ---- Transfer commands (the protocol passes the line after the command word) ----
  // "dwrite " (on the thread of the request, whose change_source_id() names its link): one chunk of a write; false
  // for an invalid request (state unchanged) and for a refused image. A delete
  // (chunk -1, a name area of zeros) with the member "unread":"discard" after "value" is the person's word that an
  // unread record is given up (discardAt); that member on any other chunk makes the request invalid. A chunk the list
  // does not take (out of turn, its transfer given up, or the record it began on no longer at its position unchanged)
  // is reported as kTransferAbandoned, one refused while another link's transfer holds the list as kListBusy, the
  // status showing no transfer.
  static constexpr const char* kDiscardMember = ",\"unread\":\"discard\"";
  bool parseWriteJSON(std::string line);
  // The write status after a "dwrite ", for the link of the calling thread: PATH:{"index":T,"chunk":N}, what its last
  // "dwrite " left (the position and the chunk expected next, -1 for none), whatever other links sent since;
  // {"index":-1,"chunk":-1} when it has none here.
  std::string writeStatusJSON();
  // Tests: runs between the check of the record a transfer's last chunk began on and the write over it (under the
  // tree lock that holds both), so that a test puts another thread's change between the two steps; null: none.
  static void setTransferWriteSeamForTest(std::function<void()> seam);
  // Replaces the monotonic microsecond clock that times a transfer's silence.
  void setClockForTest(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> lock(transferMutex);
    clock_ = std::move(clock);
  }
  // "dread " (on the thread of the request, whose change_source_id() names its link): the reply line, or "" when there
  // is nothing to send. Chunk 1 gives the link the element's image as it stands now, and its chunks after 1 are cut
  // from that image, the element changed, deleted or moved meanwhile; one of a position the link holds no image of
  // gives it the image as chunk 1 does.
  std::string parseReadJSON(std::string line);
  // How many times a read has had to make an image of a slot (deflate it, or copy it for a list stored plain); the
  // rest were served from the last image or the link's own.
  int imageBuilds() {
    std::lock_guard<std::mutex> lock(transferMutex);
    return imageBuildCount;
  }
  // How many links hold the image of a read here (one each at most; a link that has gone holds none).
  int readImagesHeld() {
    std::lock_guard<std::mutex> lock(transferMutex);
    return static_cast<int>(readings.size());
  }
  bool parseSwapJSON(std::string line);
  bool parseMoveJSON(std::string line);

  // Index table as a blob of count x 4 bytes.
  void* getStorageData(int* len) override;
  // The table is named as the list's order ("root\presets order").
  std::string storageName() const override;
  std::string unreadWayOut() const override;
  // A table taken from its file after the list was built (its first read failed): checked, and readers told.
  void onLoad() override;
  void edit(bool up) override {}
  bool fromString(std::string text) override { return false; }
  std::string toString() override { return ""; }
  const char* getType() override { return "list"; }
  // The browse line's members after the value; while records could not be read, last, "unread":[P,...] with their
  // positions (a client learns them without reading the names differently).
  std::string getDescription() override;
  std::string getValueJSON() override;
  void reset() override {}

 private:
  // Tree lock held by the caller for these.
  NodeListElement* slotAt(int position) const;
  int indexOfLocked(const std::string& name) const;
  int chunks() const { return chunkSize > 0 ? elementSize / chunkSize : 0; }
  // False when the write failed (tried again by the storage service).
  bool storeTable();
  bool storeSlot(NodeListElement* slot);
  bool parsePairRequest(const std::string& line, int* a, int* b);
  // True, logged and reported (kNotRead), when the change would write over a record (or, for a null slot, the order
  // table) that could not be read.
  bool refusedUnread(const NodeListElement* slot) const;
  // True, logged and reported (kNameTaken), when a position other than `position` shows `name` (a shown name, as
  // given in `sent`); `rename` tells how the log names the change.
  bool refusedNameTaken(int position, const std::string& name, const std::string& sent, bool rename) const;
  // True, logged and reported (kNameRefused), when `sent` is not validName().
  bool refusedName(int position, const std::string& sent) const;
  // Logs a name given with double quotes that the slot at the position takes without them.
  void logShown(int position, const std::string& sent, const std::string& name) const;
  // Logs each position whose element shows the name of an earlier one (two names stored before that differ only
  // in their double quotes): only the first is selected by that name.
  void logSharedNames() const;
  // True, logged and reported (kNotRead), when a record written or renamed at the slot under the name could make a
  // second record of that name (mayBeUnreadName).
  bool refusedUnreadName(const NodeListElement* slot, const std::string& name) const;
  friend class NodeListElement;
  // The file of a slot or (null) of the order table, as the log names it.
  std::string fileOf(const Storable* item) const;
  // The position that shows the slot; -1 when none. Tree lock held.
  int positionOf(const NodeListElement* slot) const;
  // Tree lock held: `position` when `held` is null; otherwise where the held record stands now, or -1 when it is
  // no longer the one held (logged and reported, naming the change as `change` says).
  int heldPosition(const HeldRecord* held, int position, const char* change) const;
  // The operations behind the positional and the held forms; `held` null for the positional one.
  bool removeAt(int position, bool discard, const HeldRecord* held);
  bool renameAt(int position, const std::string& sent, const HeldRecord* held);
  // `transferChunk` >= 0: the last chunk of a transfer that holds `held` at `position`: written there only while
  // the held record stands there unchanged, else refused (*givenUp set).
  bool writeAt(int position, const std::string& sent, const void* data, const HeldRecord* held, int transferChunk = -1,
               bool* givenUp = nullptr);
  // Tree lock held: whether the held record stands unchanged in its slot (wherever that stands): the same change
  // count, read state and name, or an empty slot held that is still empty and read (emptied again, it holds nothing
  // to lose). The count alone would do but for a record read from its file whose onLoad has not run yet: it is
  // taken into memory before, so its name and read state tell it apart meanwhile.
  bool heldStands(const HeldRecord& held) const;
  // Tree lock held: how the record a transfer began on at `position` has changed since (a swap or move put another
  // slot there; it was renamed, deleted or written over); "" while it stands there unchanged.
  std::string heldChange(const HeldRecord& held, int position) const;
  // Tree lock held: true, logged and reported (kTransferAbandoned), when the held record no longer stands at
  // `position` unchanged (the transfer of `name`, at its chunk `chunk`).
  bool refusedTransfer(const HeldRecord& held, int position, const std::string& name, int chunk) const;
  // Transfer mutex held for these.
  // The transfer in progress, if any, is abandoned by `cause` (said to its link at its next chunk).
  void abandonTransfer(const std::string& cause);
  // A chunk of link `source` that the list does not take in turn: logged (once for a run of an abandoned or refused
  // transfer's chunks), reported, and the transfer in progress abandoned when it is that link's.
  void outOfTurn(uint64_t source, int index, int chunk);
  // Whether another link's chunk 0 finds the transfer in progress holding the list; when it no longer does (its
  // link silent, its record changed), it is abandoned here, said at its next chunk.
  bool transferHoldsList(int index);
  // Refuses link `source`'s chunk 0 for `index` while another link's transfer holds the list (kListBusy).
  void refuseBusy(uint64_t source, int index, const std::string& name);
  // The link has gone: its transfer no longer holds the list, and what was kept to tell it is dropped.
  void sourceEnded(uint64_t source);
  // What the link's last "dwrite " left as its status.
  void showStatus(int index, int chunk);
  // Tree lock held: true, logged and reported (kNotRead), for a delete that would give up an unread record.
  bool refusedDeleteUnread(const NodeListElement* slot) const;
  // A slot's record was taken from its file after the list was built: readers of its position are told.
  void slotLoaded(const NodeListElement* slot);
  // Logs each other position whose record bears the name of the record at `position` (two records of one name, as a
  // rename or delete whose write failed through a stop, then a save of the name, leave them); `laterOnly`: only
  // those after it (a start says each pair once). Both are kept.
  void reportSameName(int position, bool laterOnly) const;
  bool namesThisList(const std::string& path);

  const char* itemType;
  int elementSize;
  int slotCount = 0;
  int chunkSize;
  bool gzip;
  int group = 0;
  void (*onDataChange)(Node*, int) = nullptr;
  std::vector<NodeListElement> elements;  // empty when the list has no slots
  std::vector<int32_t> indexTable;
  bool tablePersisted = true;
  bool built = false;       // tree lock: the list is built, its readers are told of later loads
  bool positioned = false;  // tree lock: the table's load was tried, so positions mean what the user sees

  // What the list keeps per link (an abandoned transfer to tell, a run of refusals, a read's image, a write's status):
  // one a link, and links that have gone are forgotten; links are few (the servers' slots), and a few more are room
  // enough.
  static constexpr size_t kLinksKept = 16;
  // Transfer state and buffers: transferMutex.
  std::mutex transferMutex;
  std::vector<uint8_t> writeBuffer;  // name area and data area
  std::vector<uint8_t> readBuffer;   // where a read deflates an element of a compressed list (an image longer
                                     // than it is not sent)
  // The image of one element as a read sends it: its gzip image for a compressed list (chunks past its end are zero
  // bytes), its bytes for another.
  using Image = std::vector<uint8_t>;
  // The last image made (null when it did not fit the read buffer), the bytes it was made from and their position
  // (-1: none), so that a read of an unchanged slot (chunk 1, a link's first chunk of it) does not deflate it again.
  std::shared_ptr<const Image> lastImage;
  std::vector<uint8_t> imageSource;
  int imageSourceIndex = -1;
  int imageBuildCount = 0;
  // Per link: the image its last chunk 1 (or first chunk of a position) was cut from and its position, from which its
  // later chunks are cut. One a link, dropped when the link ends; links are few (the servers' slots), and a few more
  // are room enough.
  struct Reading {
    uint64_t source = 0;
    int index = -1;
    std::shared_ptr<const Image> image;
  };
  std::vector<Reading> readings;
  // The transfer in progress, while `next` >= 1: its link, position, the chunk it sends next, the record at its
  // position when it began, when its link was last heard, and whether the link is a TCP connection.
  struct Transfer {
    uint64_t source = 0;
    int index = -1;
    int next = -1;
    HeldRecord held;
    int64_t heard = 0;
    bool onConnection = false;
  };
  Transfer transfer;
  // Per link: the status its last "dwrite " left (its position and the chunk expected next), which a line the list
  // cannot carry out answers with. One a link, dropped when the link ends.
  struct Status {
    uint64_t source = 0;
    int index = -1;
    int chunk = -1;
  };
  std::vector<Status> statuses;
  // Per link: the transfer of its that was abandoned (or refused as busy) and not yet told, or the run of chunks
  // being told, so that its chunks are said with their cause and logged once: the chunk it sends next, and what
  // abandoned it ("" once logged, or for the rest of a run already logged). Dropped at the link's next chunk 0 and
  // when the link ends.
  struct Abandoned {
    uint64_t source = 0;
    int index = -1;
    int next = -1;
    std::string cause;
    bool busy = false;  // refused with kListBusy: every chunk of it until its link's next chunk 0 is said so
  };
  std::vector<Abandoned> abandoned;
  // Per link: its run of chunk 0s refused with kListBusy, each sent again within kBusyRetryUs of the refusal before
  // it, by the element it sends: a refusal of another element begins a run of its own. Used with transferMutex held
  // ("comTasks", and the thread that ends a link); its own mutex is taken under it.
  struct BusyElement {
    int index = -1;
    std::string name;
    bool operator==(const BusyElement&) const = default;
  };
  RefusalRuns<BusyElement> busyRuns{kBusyRetryUs, kLinksKept,
                                    [this](const BusyElement& element, int repeats) { sayBusyRun(element, repeats); }};
  // A run ended after `repeats` refusals that followed its first: said with its count.
  void sayBusyRun(const BusyElement& element, int repeats) const;
  Abandoned* abandonedOf(uint64_t source);
  // Keeps the record of its link, in place of an earlier one.
  void noteAbandoned(const Abandoned& record);
  void forget(uint64_t source);
  std::function<int64_t()> clock_;
};

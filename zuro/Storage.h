// Persistence of registered items: one small file per item in the namespace "storage".
//
// Owners register the settings that persist with Storage::addItem; "eventTasks" then visits the registered items
// one per call of Storage::tasks() and finds changes by comparing memory with the file (or, while the file cannot be
// read, with what the file was last known to hold). A change found joins the back of one line of due settings, once:
// the settings are written from the front of that line, one each 50 steps, so every due setting gets its turn in the
// order its change was found, and a setting that changes all the time is written once a turn, not at every visit.
// Lists store their slots themselves with loadStorage/storeStorage.
// A value is written in a file's place only when the file is missing or was read whole and refused. A file that
// could not be read (a failing disk) is left as it is: the failure is logged once with the item's name and the
// reason, the item keeps its default without writing it, and the storage task reads the file again (registered
// items at their visits, and every item with the retries below) until it takes the stored value. A change the owner
// makes before then is written as any change, and so is a person's write (PersonWrite) whatever its value: a write
// of the value the item shows (its default) keeps that value too.
// A write that fails (a full or failing disk, a folder where the file belongs) is tried again until it is written,
// and so is one that waits for another item's (writtenAfter: a selection whose record is not in its file yet),
// away from the line of settings: every 50 steps the storage task reads every file it could not read and writes
// every item whose write failed (registered or claimed, the smallest first, leaving those larger than the room the
// disk has; what waits for another after it), so that what keeps failing neither delays the settings nor what fits
// beside it; and every one by flush() at the stop. Once a read succeeds at a visit, the same retries run at once.
// The disk's last room goes to changes. The unit's own writes (the value an item holds written because its file is
// missing or was refused at a load: a default, an empty list slot) leave the disk a record's room and more: the
// room of the largest item stored, which a change of it (a record saved or rewritten beside its old file) needs,
// and the room of the files the unit writes beside its storage after its start (which would take it otherwise). An
// own write that would take that room is held back, logged as a write that failed, and written by the retries once
// the disk has room for it beside that reserve; the retries write every change before any own write.
// The first failure of an item is logged once with its name and the reason, and its write once more when it finally
// succeeds; the tries in between are quiet.
// Thread safety: the item list, the line, the cursor and every value that loading writes are guarded by the tree
// lock (TreeLock.h); file traffic happens outside it. The audio thread never touches storage.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

enum StorageStatus { STORAGE_NONE = 0, STORAGE_SYNCED = 1, STORAGE_CHANGED = 2 };

// Longest text a text-form item can keep in its file (the load buffer is 64 bytes with the NUL).
inline constexpr int kStoredTextMax = 63;

class Storable {
 public:
  Storable();
  virtual ~Storable();
  Storable(const Storable&) = delete;
  Storable& operator=(const Storable&) = delete;

  // Runs after the first successful load, on the loading thread, without the tree lock held.
  virtual void onLoad() {}
  // Fills the storage id: at most 8 characters, the same for the item at every start, usable as a file name.
  virtual void createId() = 0;
  // The item's stored memory: *len > 0 a block of that many bytes; *len < 0 a std::string (the pointer points to
  // it); *len == 0 or null: nothing stored. Called with the tree lock held.
  virtual void* getStorageData(int* len) = 0;
  // Whether a value read from the file may become the item's value (tree lock held): `data` is the block (len > 0)
  // or the NUL-terminated text (len < 0). A refused value is logged by the caller and the item keeps its value.
  virtual bool acceptStored(const void* data, int len) { return true; }
  // How log lines name the item (nodes: their path).
  virtual std::string storageName() const { return storageId; }
  // The stored item that must be in its file before this item's value may reach its own (tree lock held): a preset
  // selection names its record, and while that record's write is pending a selection written first would name no
  // record at a restart. Null (the default) when none.
  virtual const Storable* writtenAfter() const { return nullptr; }
  // Ends the log line of a file that could not be read with what a person can do should it never read (a list
  // record: delete its position, or a factory reset); "" for nothing more. Tree lock held.
  virtual std::string unreadWayOut() const { return ""; }

  // Loads the file into the item: true only when a stored value was copied in (the first load). A missing file, or
  // one read and refused, gets the current value written in its place; a file that could not be read is left as it
  // is (readPending).
  bool loadStorage();
  // From onLoad(): the value just taken cannot take effect yet (it names a list record whose file could not be
  // read). The item keeps it and is treated as unread: its file is not written (unless the owner changes the value
  // meanwhile), the storage task reads it again with the unread items, after the list records, and onLoad() runs
  // again once it is taken anew.
  void takeAgainLater();
  // A person gives up what the file that could not be read may hold (the list record deleted at its position): the
  // item counts as read with the value it holds, which its next write puts in the file. Nothing when it is read.
  void discardUnread();
  // Writes the item's data to its file; the status becomes synced on success. True when the file holds the data
  // as copied here or a newer copy; false when the write failed (logged, and tried again later).
  bool storeStorage();
  // True while the item's newest data are not in its file because their write failed.
  bool writePending() const { return writeFailed.load(std::memory_order_acquire); }
  // True while the item's file could not be read and its stored value has not been taken: the item holds its
  // default and the storage task reads the file again.
  bool readPending() const { return readFailed.load(std::memory_order_acquire); }
  // Every value setter of a registered item calls it where it takes a value, whether or not the value changed
  // (tree lock held). During a person's write (PersonWrite) an item whose file could not be read keeps the value
  // and has it written as any change, even when it equals the default it shows; otherwise (what the unit sets on its
  // own: a default, a recall at the start) it does nothing, and a change is found by comparing memory.
  void valueWritten();

  int getStorageStatus() const { return storageStatus.load(std::memory_order_acquire); }
  const char* getStorageId() const { return storageId; }
  // Registered with Storage::addItem (setters of stored texts keep them within kStoredTextMax).
  bool isStorageRegistered() const { return registered.load(std::memory_order_acquire); }

 protected:
  char storageId[16];
  std::atomic<int> storageStatus;

 private:
  friend class Storage;
  std::atomic<bool> registered{false};
  // The item's file lacks its newest data because their write failed: set by a failed write, cleared only by the
  // successful write of a copy at least as new as the failed one (storeStorage). It drives the retries and the
  // stop's list of what could not be saved.
  std::atomic<bool> writeFailed{false};
  // What a read of the file came to.
  enum class Loaded { Taken, Kept, Unread };
  Loaded load();

  // The unit's own write (load: a missing or refused file) rather than a change: leaves the disk the room that a
  // change needs (Storage::roomKept). False when the room is not there or the write failed: pending, own.
  bool storeOwn();
  // Writes the item's data: `own` for the unit's own write, false for a change (which ends any own write pending).
  bool write(bool own);
  // The item's newest data wait for room as the unit's own write (ownWrite, and memory as it was then). Tree lock.
  bool ownPending() const;

  // Tree lock: the pending write is the unit's own (set by storeOwn, cleared by the write of a change). A list
  // record changes only by a write; a setting changed since (memory no longer ownMemory) is a change.
  bool ownWrite = false;
  size_t ownMemory = 0;
  // Set when the file could not be read before a stored value was taken (tree lock); cleared when a value is
  // taken, and when the owner's value is to be written instead (a copy taken for writing, or memory found changed
  // since the failure).
  std::atomic<bool> readFailed{false};
  size_t readFailedMemory = 0;     // tree lock: hash of the memory when the read failed (the default)
  bool readFailureLogged = false;  // tree lock: the read failure has been logged, its end is not yet
  uint64_t copySequence = 0;       // tree lock: numbers the copies taken for writing
  uint64_t writtenSequence = 0;    // Storage's write mutex: the newest copy written
  uint64_t failedSequence = 0;     // Storage's write mutex: the newest copy whose write failed
  bool failureLogged = false;      // Storage's write mutex: the failure has been logged, its end is not yet
  // Hash of what the file was last known to hold (read from it or written to it): a change is found by it while the
  // file cannot be read.
  std::atomic<size_t> fileMemory{0};
  std::atomic<bool> fileKnown{false};
};

// While one lives, the values its thread sets are a person's writes (true) or the unit's own (false): a client's
// write line, a page's answer to a control, a MIDI mapping's message are a person's; a refusal that puts a default
// back is the unit's own. The thread's earlier state comes back when it ends (a page may run a nested event loop).
class PersonWrite {
 public:
  explicit PersonWrite(bool person = true);
  ~PersonWrite();
  PersonWrite(const PersonWrite&) = delete;
  PersonWrite& operator=(const PersonWrite&) = delete;
  // Whether the calling thread is carrying out a person's write.
  static bool active();

 private:
  bool before;
};

class Storage {
 public:
  // Computes the item's key, loads it, and lists it (once). False for null, for a key already used by another
  // item (logged, the item stays unpersisted), and whenever loadStorage gives false.
  static bool addItem(Storable* item);
  // One step of the round robin; "eventTasks" calls it every 10 ms.
  static void tasks();
  // A thread body repeating tasks() every 10 ms (no thread is started with it).
  static void storageTasks(void*);
  // Writes at once every registered item whose memory differs from its file, without the round robin's pacing
  // (the clean stop of the process), and every item, registered or claimed, whose earlier write failed. Returns how
  // many items were written; `unsaved`, when given, receives the names of the items whose file could not be
  // written (or waits for one that could not), so that their values are not in it. An item that waits for another
  // (writtenAfter) is written after the claimed items. Any thread but the audio thread.
  static int flush(std::vector<std::string>* unsaved = nullptr);
  // Items that store themselves without being registered (list slots and lists) claim their key here, after
  // createId(), so that no two stored things share a file. False, with the collision logged naming both, when a
  // registered item or another claim holds the key: the caller then leaves the item unpersisted.
  static bool claimKey(Storable* item);
  // Gives the key back (an item that is destroyed; in the unit they live until the process ends).
  static void releaseKey(Storable* item);
  // Tests: a function run by every write of an item after its copy is taken and before its write is ordered among
  // the others (a test parks one writer there to let another pass it). Null (the default): none.
  static void setCopyTakenHookForTest(void (*hook)(Storable* item));
  // Opens the namespace; true once it is open. The first opening of a process (a start) removes the temporary files
  // that writes cut short by a power cut left (port::nvs_remove_cut_writes), before anything is written.
  static bool initliaze();

  static int handle;
  static std::atomic<bool> initialized;
  static int delay;  // tree lock

  // Tests: forgets every registered item and the open namespace, as at the start of a fresh process.
  static void resetForTest();
  static std::vector<Storable*> itemsSnapshot();

 private:
  friend class Storable;
  static void ensureOpen();
  static Storable* keyHolder(const Storable* item);  // tree lock held
  // Bytes of free room the unit's own writes leave on the disk: the room of the largest item stored, and of the
  // unit's files beside the storage. Tree lock.
  static long long roomKept();
  // Writes an item whose earlier write failed, a change or an own write (the latter only with room beside
  // roomKept); false when not written.
  static bool writeAgain(Storable* item);
  // Reads every item whose file could not be read (the list records before the settings), then writes every one
  // whose earlier write failed: the changes before the unit's own writes, each the smallest first, leaving those
  // larger than the disk's free room (an own write: than the room beside roomKept); those that wait for another
  // item's write (writtenAfter) last.
  static void retryPending();
  static bool anyPending();              // tree lock held
  static std::vector<Storable*> items;   // tree lock
  static std::vector<Storable*> claims;  // tree lock
  static std::deque<Storable*> turns;    // tree lock: the due settings, in the order their changes were found
  static size_t it;                      // tree lock; items.size() is the end position
  static int retryDelay;                 // tree lock: the retries' own pacing
};

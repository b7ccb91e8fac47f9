#include "zuro/Storage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "porting/port_nvs.h"
#include "zuro/Node.h"
#include "zuro/TreeLock.h"

namespace {
constexpr const char* TAG = "Storage";
constexpr int kDelaySteps = 50;
// The file system's unit of room (tmpfs pages and ext4 blocks are 4 KiB): a file takes its bytes rounded up to it,
// and its name and inode take room too.
constexpr long long kBlock = 4096;
// Room the reserve for changes keeps beside a record's for the files the unit writes outside its storage folder after
// its start, on the same disk (the service announcement; on the host the display's image and the simulation's
// files: 90 to 170 KiB seen): the unit's own writes leave it to them, so that they do not take a change's room.
constexpr long long kOtherFilesRoom = 256 * 1024;
std::mutex g_open_mutex;
// Orders the writes of copies: a copy taken earlier is never written over a newer one.
std::mutex g_write_mutex;
std::atomic<void (*)(Storable*)> g_copy_taken_hook{nullptr};
thread_local bool t_person_write = false;

// Tells memory changed since a read failed, or from what its file holds, without keeping a copy (a record may be a
// megabyte).
size_t memory_hash(const void* data, int len) {
  if (len < 0) return std::hash<std::string_view>()(*static_cast<const std::string*>(data));
  return std::hash<std::string_view>()(std::string_view(static_cast<const char*>(data), static_cast<size_t>(len)));
}
// The same hash of a value as read from or written to its file (a text: up to its NUL).
size_t stored_hash(const char* bytes, int len) {
  if (len < 0) return std::hash<std::string_view>()(std::string_view(bytes));
  return std::hash<std::string_view>()(std::string_view(bytes, static_cast<size_t>(len)));
}
// Bytes of the item's file (a text with its NUL).
size_t stored_size(const void* data, int len) {
  return len > 0 ? static_cast<size_t>(len) : static_cast<const std::string*>(data)->size() + 1;
}
// Room the disk gives a file of `size` bytes, beside the old one while it is written.
long long file_room(size_t size) {
  return (static_cast<long long>(size) + kBlock - 1) / kBlock * kBlock + kBlock;
}
}  // namespace

int Storage::handle = 0;
std::atomic<bool> Storage::initialized{false};
int Storage::delay = 0;
std::vector<Storable*> Storage::items;
std::vector<Storable*> Storage::claims;
std::deque<Storable*> Storage::turns;
size_t Storage::it = 0;
int Storage::retryDelay = 0;

PersonWrite::PersonWrite(bool person) : before(std::exchange(t_person_write, person)) {}

PersonWrite::~PersonWrite() {
  t_person_write = before;
}

bool PersonWrite::active() {
  return t_person_write;
}

Storable::Storable() : storageStatus(STORAGE_NONE) {
  storageId[0] = '\0';
}

Storable::~Storable() = default;

void Storage::ensureOpen() {
  if (initialized.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_open_mutex);
  if (initialized.load(std::memory_order_relaxed)) return;
  qv_printf("I (%s): Initializing storage\n", TAG);
  nvs_flash_init();
  int err = nvs_open("storage", NVS_READWRITE, &handle);
  if (err != 0) {
    qv_printf("ERROR (%s): Failed to nvs_flash_init err = %d\n", TAG, err);
    return;
  }
  // Before anything is written: what a power cut left of a write (its temporary file; the item's file is whole).
  if (int removed = port::nvs_remove_cut_writes(is_storage_key); removed > 0) {
    qv_printf("I (%s): %d temporary files of writes cut short removed\n", TAG, removed);
  }
  initialized.store(true, std::memory_order_release);
}

bool Storage::initliaze() {
  ensureOpen();
  return initialized.load(std::memory_order_acquire);
}

bool Storable::loadStorage() {
  return load() == Loaded::Taken;
}

Storable::Loaded Storable::load() {
  Storage::ensureOpen();
  int len = 0;
  bool retry;
  {
    TreeGuard guard;
    void* data = getStorageData(&len);
    if (data == nullptr || len == 0) return Loaded::Kept;
    retry = readFailed.load(std::memory_order_acquire);
    if (retry && memory_hash(data, len) != readFailedMemory) {
      // The owner changed the value while the file could not be read: its value is the one to keep and write,
      // whether or not the file can be read now.
      readFailed.store(false, std::memory_order_release);
      if (getStorageStatus() == STORAGE_NONE) storageStatus.store(STORAGE_CHANGED, std::memory_order_release);
      return Loaded::Kept;
    }
  }
  std::vector<char> scratch(len > 0 ? static_cast<size_t>(len) : kStoredTextMax + 1, 0);
  int err;
  port::nvs_quiet_writes(true);  // a read that fails is reported below, once, with the item's name
  if (len > 0) {
    size_t size = static_cast<size_t>(len);
    err = nvs_get_blob(Storage::handle, storageId, scratch.data(), &size);
  } else {
    size_t size = scratch.size();
    err = nvs_get_str(Storage::handle, storageId, scratch.data(), &size);
  }
  port::nvs_quiet_writes(false);
  if (err == NVS_READ_FAILED) {
    // The file may hold the stored value: writing the default over it would lose it for good.
    std::string reason = port::nvs_last_error();
    std::string name;
    std::string wayOut;
    bool log = false;
    {
      TreeGuard guard;
      int now_len = 0;
      void* data = getStorageData(&now_len);
      if (getStorageStatus() == STORAGE_NONE && !retry && data != nullptr && now_len == len) {
        readFailedMemory = memory_hash(data, len);
        readFailed.store(true, std::memory_order_release);
      } else if (getStorageStatus() == STORAGE_SYNCED && data != nullptr && now_len == len &&
                 fileKnown.load(std::memory_order_acquire) &&
                 memory_hash(data, len) != fileMemory.load(std::memory_order_acquire)) {
        // Memory differs from what the file was last known to hold: the owner changed it, and the change is due
        // whether or not the file can be read now.
        storageStatus.store(STORAGE_CHANGED, std::memory_order_release);
      }
      if (!readFailureLogged) {
        readFailureLogged = log = true;
        name = storageName();
        wayOut = unreadWayOut();
      }
    }
    if (log) {
      qv_printf("ERROR (%s): %s not read (%s): its file is left as it is and read again until it can be%s\n", TAG,
                name.c_str(), reason.c_str(), wayOut.c_str());
    }
    return Loaded::Unread;
  }
  if (err != 0) {
    // Missing, or read whole and refused: the current value takes its place.
    storeOwn();
    return Loaded::Kept;
  }
  bool refused = false;
  bool taken = false;
  bool recovered = false;
  std::string name;
  {
    TreeGuard guard;
    int now_len = 0;
    void* data = getStorageData(&now_len);
    if (data == nullptr || now_len != len) return Loaded::Kept;
    recovered = std::exchange(readFailureLogged, false);
    fileMemory.store(stored_hash(scratch.data(), len), std::memory_order_release);
    fileKnown.store(true, std::memory_order_release);
    bool pending = readFailed.load(std::memory_order_acquire);
    if (retry && (!pending || memory_hash(data, len) != readFailedMemory)) {
      // The owner changed the value while the file could not be read: its value is the one to keep and write.
      readFailed.store(false, std::memory_order_release);
      if (getStorageStatus() == STORAGE_NONE) storageStatus.store(STORAGE_CHANGED, std::memory_order_release);
    } else if (getStorageStatus() == STORAGE_NONE) {
      readFailed.store(false, std::memory_order_release);
      if (!acceptStored(scratch.data(), len)) {
        refused = true;
      } else {
        if (len > 0) {
          std::memcpy(data, scratch.data(), static_cast<size_t>(len));
        } else {
          *static_cast<std::string*>(data) = scratch.data();
        }
        storageStatus.store(STORAGE_SYNCED, std::memory_order_release);
        taken = true;
      }
    } else {
      bool differs = len > 0 ? std::memcmp(data, scratch.data(), static_cast<size_t>(len)) != 0
                             : *static_cast<std::string*>(data) != scratch.data();
      if (differs) storageStatus.store(STORAGE_CHANGED, std::memory_order_release);
    }
    // Named as it is now (a list record by the name just read), in the form its failure's line had.
    if (recovered) name = storageName();
  }
  if (recovered) qv_printf("I (%s): %s read, after the failure above\n", TAG, name.c_str());
  if (refused) {
    qv_printf("ERROR (%s): Stored value of %s refused, the current value is kept\n", TAG, storageName().c_str());
    storeOwn();
    return Loaded::Kept;
  }
  if (!taken) return Loaded::Kept;
  onLoad();
  // An owner that cannot use the value yet has it read again later (takeAgainLater): not taken, for now.
  return readPending() ? Loaded::Unread : Loaded::Taken;
}

void Storable::valueWritten() {
  if (!PersonWrite::active() || !registered.load(std::memory_order_acquire)) return;
  if (!readFailed.load(std::memory_order_acquire)) return;
  // The person's value is the one to keep and write, as a change (load() sees readFailed cleared meanwhile).
  readFailed.store(false, std::memory_order_release);
  if (getStorageStatus() == STORAGE_NONE) storageStatus.store(STORAGE_CHANGED, std::memory_order_release);
}

void Storable::discardUnread() {
  TreeGuard guard;
  if (!readFailed.load(std::memory_order_acquire)) return;
  // A read under way finds the flag cleared and keeps the memory (load(): the owner's value is the one to keep).
  readFailed.store(false, std::memory_order_release);
  readFailureLogged = false;
  if (getStorageStatus() == STORAGE_NONE) storageStatus.store(STORAGE_CHANGED, std::memory_order_release);
}

void Storable::takeAgainLater() {
  TreeGuard guard;
  int len = 0;
  void* data = getStorageData(&len);
  if (data == nullptr || len == 0 || getStorageStatus() != STORAGE_SYNCED) return;
  readFailedMemory = memory_hash(data, len);
  storageStatus.store(STORAGE_NONE, std::memory_order_release);
  readFailed.store(true, std::memory_order_release);
}

bool Storable::storeStorage() {
  return write(false);
}

bool Storable::ownPending() const {
  if (!ownWrite) return false;
  if (!isStorageRegistered()) return true;
  int len = 0;
  const void* data = const_cast<Storable*>(this)->getStorageData(&len);
  return data != nullptr && len != 0 && memory_hash(data, len) == ownMemory;
}

bool Storable::storeOwn() {
  Storage::ensureOpen();
  size_t size = 0;
  long long kept = 0;
  {
    TreeGuard guard;
    int len = 0;
    void* data = getStorageData(&len);
    if (data == nullptr || len == 0) return true;
    size = stored_size(data, len);
    kept = Storage::roomKept();
    ownWrite = true;
    ownMemory = memory_hash(data, len);
  }
  long long room = port::nvs_free_bytes();
  if (room < 0 || room >= file_room(size) + kept) return write(true);
  // Held back: pending as a write that failed (the retries write it once there is room beside the reserve), said
  // once; a change written meanwhile ends it.
  uint64_t sequence;
  std::string name;
  {
    TreeGuard guard;
    sequence = ++copySequence;
    name = storageName();
  }
  std::lock_guard<std::mutex> lock(g_write_mutex);
  if (sequence < writtenSequence) return true;
  if (sequence > failedSequence) failedSequence = sequence;
  writeFailed.store(true, std::memory_order_release);
  if (!failureLogged) {
    qv_printf(
        "ERROR (%s): %s not written (%lld KiB free, and the last %lld KiB are kept for changes); tried again until it "
        "is\n",
        TAG, name.c_str(), room / 1024, kept / 1024);
    failureLogged = true;
  }
  return false;
}

bool Storable::write(bool own) {
  Storage::ensureOpen();
  std::vector<char> copy;
  int len = 0;
  uint64_t sequence;
  std::string name;
  std::string awaited;  // the item this one's value must follow to the disk (writtenAfter)
  {
    TreeGuard guard;
    void* data = getStorageData(&len);
    if (data == nullptr || len == 0) return true;
    if (len > 0) {
      copy.assign(static_cast<char*>(data), static_cast<char*>(data) + len);
    } else {
      const std::string& text = *static_cast<std::string*>(data);
      copy.assign(text.c_str(), text.c_str() + text.size() + 1);
    }
    sequence = ++copySequence;
    if (!own) ownWrite = false;
    // The owner's value goes to the file: a stored value that could not be read is no longer to be taken.
    readFailed.store(false, std::memory_order_release);
    // Named here, where the tree lock may be taken; the write mutex below is never held while waiting for it.
    name = storageName();
    if (const Storable* first = writtenAfter()) awaited = first->storageName();
  }
  if (auto hook = g_copy_taken_hook.load(std::memory_order_acquire)) hook(this);
  std::lock_guard<std::mutex> lock(g_write_mutex);
  if (sequence < writtenSequence) return true;  // a newer copy is already on the disk
  if (!awaited.empty()) {
    // Its file keeps what it holds until the item named is in its own: held as a write that failed, which the
    // retries write after that item (said once).
    if (sequence > failedSequence) failedSequence = sequence;
    writeFailed.store(true, std::memory_order_release);
    if (!failureLogged) {
      qv_printf("W (%s): %s not written yet: it names %s, which is not in its file yet; written after it\n", TAG,
                name.c_str(), awaited.c_str());
      failureLogged = true;
    }
    return false;
  }
  port::nvs_quiet_writes(true);  // reported below, once per failure, with the item's name
  int err = len > 0 ? nvs_set_blob(Storage::handle, storageId, copy.data(), len)
                    : nvs_set_str(Storage::handle, storageId, copy.data());
  port::nvs_quiet_writes(false);
  if (err != 0) {
    if (sequence > failedSequence) failedSequence = sequence;
    writeFailed.store(true, std::memory_order_release);
    if (!failureLogged) {
      qv_printf("ERROR (%s): Storage error %d: %s not written (%s); tried again until it is\n", TAG, err, name.c_str(),
                port::nvs_last_error());
      failureLogged = true;
    }
    return false;
  }
  writtenSequence = sequence;
  fileMemory.store(stored_hash(copy.data(), len), std::memory_order_release);
  fileKnown.store(true, std::memory_order_release);
  // Only here is the flag cleared: the file now holds a copy taken after the one whose write failed. (An older copy
  // finishing its write after a newer one failed leaves it set.)
  if (sequence > failedSequence) {
    writeFailed.store(false, std::memory_order_release);
    if (failureLogged) {
      qv_printf("I (%s): %s written, after the failure above\n", TAG, name.c_str());
      failureLogged = false;
    }
  }
  storageStatus.store(STORAGE_SYNCED, std::memory_order_release);
  return true;
}

bool Storage::addItem(Storable* item) {
  if (item == nullptr) return false;
  {
    TreeGuard guard;
    item->createId();
    if (Storable* other = keyHolder(item)) {
      qv_printf("ERROR (%s): Key %s of %s is already used by %s: %s is not stored\n", TAG, item->storageId,
                item->storageName().c_str(), other->storageName().c_str(), item->storageName().c_str());
      return false;
    }
    item->registered.store(true, std::memory_order_release);
  }
  bool loaded = item->loadStorage();
  TreeGuard guard;
  bool listed = false;
  for (Storable* other : items) listed = listed || other == item;
  if (!listed) items.push_back(item);
  return loaded;
}

Storable* Storage::keyHolder(const Storable* item) {
  for (const std::vector<Storable*>* list : {&items, &claims}) {
    for (Storable* other : *list) {
      if (other != item && std::strcmp(other->storageId, item->storageId) == 0) return other;
    }
  }
  return nullptr;
}

bool Storage::claimKey(Storable* item) {
  if (item == nullptr) return false;
  TreeGuard guard;
  if (Storable* other = keyHolder(item)) {
    qv_printf("ERROR (%s): Key %s of %s is already used by %s: %s is not stored\n", TAG, item->storageId,
              item->storageName().c_str(), other->storageName().c_str(), item->storageName().c_str());
    return false;
  }
  for (Storable* other : claims) {
    if (other == item) return true;
  }
  claims.push_back(item);
  return true;
}

void Storage::releaseKey(Storable* item) {
  TreeGuard guard;
  for (size_t i = 0; i < claims.size();) {
    if (claims[i] == item) {
      claims.erase(claims.begin() + static_cast<long>(i));
    } else {
      i++;
    }
  }
}

void Storage::tasks() {
  Storable* item = nullptr;
  bool retry = false;
  {
    TreeGuard guard;
    if (delay < kDelaySteps) delay++;
    if (retryDelay < kDelaySteps) retryDelay++;
    if (it < items.size()) {
      item = items[it];
      it++;
    } else {
      it = 0;
    }
    // What could not be read or written is tried again at a pace of its own, every item each time: nothing that
    // keeps failing delays the settings' line, nor what fits beside it.
    if (retryDelay >= kDelaySteps && anyPending()) {
      retry = true;
      retryDelay = 0;
    }
  }
  bool retried = false;
  if (item != nullptr) {
    if (item->readPending()) {
      // The list records first: a setting taken from its file may name one (the selected preset is recalled as it
      // loads), so the disk's first answer brings the records back before the settings.
      Storable* record = nullptr;
      {
        TreeGuard guard;
        for (Storable* claimed : claims) {
          if (record == nullptr && claimed->readPending()) record = claimed;
        }
      }
      if (record != nullptr && record->load() == Storable::Loaded::Taken) retryPending();
      if (item->readPending() && item->load() == Storable::Loaded::Taken) retried = true;
    } else if (!item->writePending() && item->getStorageStatus() == STORAGE_SYNCED) {
      // A file known not to hold the item's value (its write failed) is not read: the retries write it.
      item->load();
    }
  }
  Storable* turn = nullptr;
  {
    TreeGuard guard;
    // A change found at this visit joins the back of the line, once; a setting whose write failed has left the line
    // for the retries.
    if (item != nullptr && item->getStorageStatus() == STORAGE_CHANGED && !item->writePending() &&
        std::find(turns.begin(), turns.end(), item) == turns.end()) {
      turns.push_back(item);
    }
    if (delay >= kDelaySteps) {
      while (turn == nullptr && !turns.empty()) {
        Storable* front = turns.front();
        turns.pop_front();
        // (One written meanwhile, by the stop or a retry, has no turn to take.)
        if (front->getStorageStatus() == STORAGE_CHANGED && !front->writePending()) turn = front;
      }
      if (turn != nullptr) delay = 0;
    }
  }
  if (turn != nullptr) turn->storeStorage();
  // The disk answers again (a read at the visit worked): what is still pending goes now rather than at the next
  // retry, so that a power cut soon after loses none of it.
  if (retry || retried) retryPending();
}

bool Storage::anyPending() {
  for (const std::vector<Storable*>* list : {&claims, &items}) {
    for (Storable* item : *list) {
      if (item->writePending() || item->readPending()) return true;
    }
  }
  return false;
}

void Storage::retryPending() {
  std::vector<Storable*> reads;
  {
    TreeGuard guard;
    // The list records before the settings (see tasks()).
    for (const std::vector<Storable*>* list : {&claims, &items}) {
      for (Storable* item : *list) {
        if (item->readPending()) reads.push_back(item);
      }
    }
  }
  for (Storable* item : reads) {
    if (item->readPending()) item->load();
  }
  struct Write {
    bool after;  // waits for another item's write (writtenAfter)
    bool own;
    size_t size;
    Storable* item;
  };
  std::vector<Write> writes;
  long long kept = 0;
  {
    TreeGuard guard;
    kept = roomKept();
    for (const std::vector<Storable*>* list : {&claims, &items}) {
      for (Storable* item : *list) {
        if (!item->writePending()) continue;
        int len = 0;
        void* data = item->getStorageData(&len);
        if (data == nullptr || len == 0) continue;
        // A setting changed since its own write was held is a change.
        if (item->ownWrite && !item->ownPending()) item->ownWrite = false;
        writes.push_back({item->writtenAfter() != nullptr, item->ownWrite, stored_size(data, len), item});
      }
    }
  }
  // What was changed before what the unit writes on its own, and each the smallest first: on a disk that has just
  // got some room, what fits goes before what may not. What waits for another item goes after the rest, so that it
  // follows that item in the same pass.
  std::stable_sort(writes.begin(), writes.end(), [](const Write& a, const Write& b) {
    if (a.after != b.after) return b.after;
    return a.own != b.own ? b.own : a.size < b.size;
  });
  for (const Write& w : writes) {
    if (!w.item->writePending()) continue;
    // A write larger than the disk's free room would fail once it had filled it: it waits for room (quietly). An
    // own write waits until it leaves the room kept for changes.
    long long room = port::nvs_free_bytes();
    long long needed = w.own ? file_room(w.size) + kept : static_cast<long long>(w.size);
    if (room >= 0 && room < needed) continue;
    w.item->write(w.own);
  }
}

long long Storage::roomKept() {
  size_t largest = 0;
  for (const std::vector<Storable*>* list : {&claims, &items}) {
    for (Storable* item : *list) {
      int len = 0;
      void* data = item->getStorageData(&len);
      if (data != nullptr && len != 0) largest = std::max(largest, stored_size(data, len));
    }
  }
  return largest == 0 ? 0 : file_room(largest) + kOtherFilesRoom;
}

bool Storage::writeAgain(Storable* item) {
  bool own;
  long long kept;
  size_t size = 0;
  {
    TreeGuard guard;
    if (item->ownWrite && !item->ownPending()) item->ownWrite = false;
    own = item->ownWrite;
    kept = roomKept();
    int len = 0;
    void* data = item->getStorageData(&len);
    if (data != nullptr && len != 0) size = stored_size(data, len);
  }
  if (own) {
    long long room = port::nvs_free_bytes();
    if (room >= 0 && room < file_room(size) + kept) return false;
  }
  return item->write(own);
}

int Storage::flush(std::vector<std::string>* unsaved) {
  int written = 0;
  std::vector<Storable*> claimed;
  {
    TreeGuard guard;
    claimed = claims;
  }
  auto save = [&](Storable* item, bool registered) {
    // A synced item's file is compared with memory (a file that cannot be read is written again: memory holds what
    // was read from it or written to it, or a newer change); an item already known to differ, or whose last write
    // failed, is written as it is. Claimed items (list records and tables) are written at once by their changes:
    // only a failed one is left to write. An item whose file could not be read is written only when its owner
    // changed it: its file may hold the value it never took.
    // writeFailed is not cleared before trying: it says the file lacks the newest data, which stays true until a
    // write succeeds, so an item whose failure was mended by the storage task has it clear already, and one whose
    // write still fails is named.
    bool stored = false;
    if (item->readPending()) item->load();
    if (item->writePending()) {
      stored = Storage::writeAgain(item);
    } else if (registered) {
      bool unread = item->getStorageStatus() == STORAGE_SYNCED && item->load() == Storable::Loaded::Unread;
      if (unread || item->getStorageStatus() == STORAGE_CHANGED) stored = item->storeStorage();
    }
    if (stored) written++;
  };
  // An item that waits for another (a selection for its record) after the claimed items, which hold the records.
  std::vector<Storable*> items = itemsSnapshot();
  std::vector<Storable*> after;
  for (Storable* item : items) {
    bool waits;
    {
      TreeGuard guard;
      waits = item->writtenAfter() != nullptr;
    }
    if (waits) {
      after.push_back(item);
    } else {
      save(item, true);
    }
  }
  for (Storable* item : claimed) save(item, false);
  for (Storable* item : after) save(item, true);
  if (unsaved != nullptr) {
    for (const std::vector<Storable*>* list : {&items, &claimed}) {
      for (Storable* item : *list) {
        if (item->writePending()) unsaved->push_back(item->storageName());
      }
    }
  }
  return written;
}

void Storage::storageTasks(void*) {
  for (;;) {
    tasks();
    vTaskDelay(10000);
  }
}

void Storage::setCopyTakenHookForTest(void (*hook)(Storable* item)) {
  g_copy_taken_hook.store(hook, std::memory_order_release);
}

void Storage::resetForTest() {
  TreeGuard guard;
  retryDelay = 0;
  items.clear();
  claims.clear();
  turns.clear();
  it = 0;
  delay = 0;
  initialized.store(false, std::memory_order_release);
  port::nvs_forget_namespace();
}

std::vector<Storable*> Storage::itemsSnapshot() {
  TreeGuard guard;
  return items;
}

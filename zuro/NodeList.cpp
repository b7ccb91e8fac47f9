/*
 * Keeps a list of named records of one fixed size: each record sits in a slot with its own stored
 * file, and a separately stored index table maps the positions a client sees to slots. Reordering
 * only permutes the table, while a write, rename or delete alters one slot's buffer and file.
 * Changes by position and changes by held record meet in writeAt, renameAt and removeAt, which
 * check and alter memory in one TreeGuard scope, store after it ends, then take the guard again to
 * notify. Methods called under the guard take it again, so it has to be re-entrant. Records not
 * read yet block changes that could overwrite them or repeat a name they may hold.
 */
#include "zuro/NodeList.h"

#include <algorithm>
#include <cstring>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "porting/port_nvs.h"
#include "zuro/ChangeSource.h"
#include "zuro/NodeParList.h"
#include "zuro/TreeLock.h"
#include "zuro/Utils.h"

namespace {
constexpr const char* TAG = "NodeList";
std::function<void()> g_transfer_write_seam;  // set by tests before any transfer runs
}  // namespace

// ---- NodeListElement ----

void NodeListElement::setElmId(std::string id) {
  elementId = std::move(id);
}

// Takes effect once and only after setElmId: without an id, with a size already set or with a size
// of 0 or less it does nothing. Size and buffer are set together, so a slot with a nonzero
// dataSize has a buffer.
void NodeListElement::setDataSize(int size) {
  if (dataSize != 0 || elementId.empty() || size <= 0) return;
  dataSize = size;
  // One block holds the name area followed by the data, as it is stored. The trailing parentheses
  // zero it, so a new slot is empty.
  buffer.reset(new uint8_t[static_cast<size_t>(kListNameArea + size)]());
}

// Needs elementId first, as the key is derived from it. A key longer than storageId is cut, and
// the result is terminated either way.
void NodeListElement::createId() {
  std::string key = storage_key(elementId);
  std::snprintf(storageId, sizeof storageId, "%s", key.c_str());
}

// A slot that is not persisted keeps its zeroed buffer and so stays empty until it is written.
void NodeListElement::load() {
  if (dataSize == 0 || elementId.empty() || !persisted) return;
  loadStorage();
}

void NodeListElement::onLoad() {
  // Fetched first, before waiting for the lock, because it describes the last read made and not
  // this slot in particular.
  long stored = port::nvs_last_read_size();
  TreeGuard guard;
  changed();
  checkLoaded(stored);
  // The list ignores this until its constructor has finished, so the first loads notify nobody.
  if (owner != nullptr) owner->slotLoaded(this);
}

// Reports and repairs a record just read, but refuses nothing: a short one is kept with a warning,
// and a name that is not UTF-8 is mended in memory without being stored here.
void NodeListElement::checkLoaded(long stored) {
  long size = kListNameArea + dataSize;
  if (stored < size) {
    qv_printf("W (%s): Stored record of %s (%s) is %ld bytes where %ld are expected: the rest reads as zeros\n", TAG,
              elementId.c_str(), getName().c_str(), stored, size);
  }
  // Past this point the name is known to have a terminating zero within its area, which valid_utf8
  // on the pointer and the loop below rely on.
  if (isEmpty()) return;
  char* name = reinterpret_cast<char*>(buffer.get());
  if (valid_utf8(name)) return;
  // Tries 1 to 4 bytes from i until they form valid text. The two bytes C3 A9 fail at length 1 and
  // pass at length 2, so both are kept. In 'A', FF, 'B' no length starting at FF passes, so the
  // name becomes "A?B".
  for (size_t i = 0; name[i] != 0;) {
    size_t length = 1;
    while (length <= 4 && name[i + length - 1] != 0 && !valid_utf8(std::string_view(name + i, length))) length++;
    // The search stops on valid text, on the end of the name or at length 5; only the first of
    // these keeps the bytes.
    if (length <= 4 && name[i + length - 1] != 0) {
      i += length;
    } else {
      // Replaces a single byte and resumes at the next one, so a good character after a stray byte
      // survives and the name keeps its length.
      name[i++] = '?';
    }
  }
  qv_printf("ERROR (%s): Stored name of %s is not UTF-8, kept as %s\n", TAG, elementId.c_str(), name);
}

// True also when there is nothing to write, as for a slot that is not persisted; false only when
// the storage write itself fails.
bool NodeListElement::store() {
  return !persisted || dataSize == 0 || storeStorage();
}

std::string NodeListElement::storageName() const {
  return owner == nullptr ? elementId : owner->slotName(this);
}

// Gives the tail of a log message on an unread record. It is empty as long as the slot has no
// owner or no known position, since the advice needs a position to name.
std::string NodeListElement::unreadWayOut() const {
  if (owner == nullptr) return "";
  TreeGuard guard;
  const int position = owner->positionOf(this);
  if (position < 0) return "";
  return "; should it never be, give it up: the Delete of its (not read) row on the display, a delete of position " +
         std::to_string(position) + " sent with \"unread\":\"discard\", or a factory reset (its file " +
         owner->fileOf(this) + " is then written empty, and what it held is lost)";
}

// Hands out the live buffer, name area included, not a copy. Its length has to stay the one
// checkLoaded expects.
void* NodeListElement::getStorageData(int* length) {
  if (buffer == nullptr) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  if (length != nullptr) *length = kListNameArea + dataSize;
  return buffer.get();
}

// A zero first byte marks an empty slot, whatever the data bytes still hold. A name without a
// terminator in its first kListNameMax + 1 bytes counts as empty too, so getName never reads past
// the name area.
bool NodeListElement::isEmpty() const {
  if (buffer == nullptr || buffer[0] == 0) return true;
  return std::memchr(buffer.get(), 0, kListNameMax + 1) == nullptr;
}

// Gives the shown form, without double quotes, so the stored bytes may differ from it. Comparisons
// with this result need a name that went through shownName too.
std::string NodeListElement::getName() const {
  if (isEmpty()) return "";
  return NodeList::shownName(reinterpret_cast<const char*>(buffer.get()));
}

// Points into the live buffer, behind the name area. An empty slot gives null although its data
// bytes exist.
uint8_t* NodeListElement::getData() const {
  return isEmpty() ? nullptr : buffer.get() + kListNameArea;
}

// Changes memory only; true means the caller has to store the slot. The caller holds the TreeGuard
// and passes the shown form of the name.
bool NodeListElement::applyName(const std::string& name) {
  if (buffer == nullptr || name.size() >= static_cast<size_t>(kListNameArea)) return false;
  // A stored name of nothing but double quotes shows as "", and so equals an empty new name. The
  // second test still lets that rename through, so that the stored bytes are cleared.
  if (name == getName() && !(name.empty() && buffer[0] != 0)) return false;
  std::memset(buffer.get(), 0, kListNameArea);
  std::memcpy(buffer.get(), name.c_str(), name.size() + 1);
  changed();
  return true;
}

// The result says whether the slot has to be stored now, not whether it changed: a new name with
// null data changes the slot and still gives false. The caller holds the TreeGuard.
bool NodeListElement::applyData(const std::string& name, const void* data) {
  if (buffer == nullptr || name.size() >= static_cast<size_t>(kListNameArea)) return false;
  uint8_t* area = buffer.get() + kListNameArea;
  size_t size = static_cast<size_t>(dataSize);
  if (name == getName()) {
    // Under the same name null data means "leave the data alone", and equal bytes cost no file
    // write.
    if (data == nullptr || std::memcmp(area, data, size) == 0) return false;
    std::memmove(area, data, size);
    changed();
    return true;
  }
  // The whole name area is cleared first, so no tail of a longer old name stays in the stored
  // record.
  std::memset(buffer.get(), 0, kListNameArea);
  std::memcpy(buffer.get(), name.c_str(), name.size() + 1);
  changed();
  if (data == nullptr) {
    // Written with the slot's next change.
    std::memset(area, 0, size);
    return false;
  }
  // memmove and not memcpy, as data may be a pointer that getData gave for this very slot.
  std::memmove(area, data, size);
  return true;
}

// The guard covers only the change in memory; the file is written after its scope ends.
void NodeListElement::setName(std::string name) {
  bool changed;
  {
    TreeGuard guard;
    changed = applyName(name);
  }
  if (changed) store();
}

void NodeListElement::setData(std::string name, const void* data) {
  bool changed;
  {
    TreeGuard guard;
    changed = applyData(name, data);
  }
  if (changed) store();
}

void NodeListElement::clear() {
  {
    TreeGuard guard;
    if (buffer == nullptr) return;
    // One zero byte is enough to delete: the data bytes stay in the buffer but isEmpty hides them.
    buffer[0] = 0;
    changed();
  }
  store();
}

// Exchanges the records of two slots by their buffer pointers, then writes both files.
// NodeList::swap differs: it leaves the slots alone and exchanges table entries.
void NodeListElement::swap(NodeListElement* other) {
  {
    TreeGuard guard;
    // Equal sizes are needed because each slot's stored length follows from its own dataSize. They
    // also mean that both slots have a buffer or neither has, so testing one is enough.
    if (other == nullptr || other == this || other->dataSize != dataSize || buffer == nullptr) return;
    std::swap(buffer, other->buffer);
    changed();
    other->changed();
  }
  store();
  other->store();
}

// ---- NodeList ----

NodeList::NodeList(Node* parent, const char* id, const char* displayName, const char* itemType_, int elementSize_,
                   int count, int chunkSize_, bool gzip_)
    : Node(parent, id, displayName),
      itemType(itemType_),
      elementSize(elementSize_),
      chunkSize(chunkSize_),
      gzip(gzip_) {
  // A size or count of 0 or less leaves a list without slots, keys or hooks.
  if (elementSize <= 0 || count <= 0) return;
  std::string path = getPath();
  {
    TreeGuard guard;
    slotCount = count;
    // Sized once and never resized afterwards: the storage claims, positionOf and the writers that
    // use a slot after releasing the guard rely on element addresses that do not move.
    elements = std::vector<NodeListElement>(static_cast<size_t>(count));
    indexTable.resize(static_cast<size_t>(count));
  }
  for (int i = 0; i < count; i++) {
    NodeListElement& slot = elements[static_cast<size_t>(i)];
    {
      TreeGuard guard;
      // Starts with position i showing slot i; a stored table read further down replaces this
      // order.
      indexTable[static_cast<size_t>(i)] = i;
      // The id carries the slot number and not the position, so a reordering leaves each record in
      // its file. This has to come before setDataSize and createId, which both need the id.
      slot.setElmId(path + ":" + std::to_string(i));
      slot.setOwner(this);
      slot.setDataSize(elementSize);
      slot.createId();
    }
    // A slot whose key could not be claimed works in memory only: load skips it and store reports
    // success.
    slot.setPersisted(Storage::claimKey(&slot));
  }
  {
    std::lock_guard<std::mutex> lock(transferMutex);
    // The write buffer takes a whole record, name area and data; the read buffer is needed only
    // for a list with gzip.
    writeBuffer.assign(static_cast<size_t>(kListNameArea + elementSize), 0);
    readBuffer.assign(gzip ? static_cast<size_t>(elementSize) : 0, 0);
    clock_ = esp_timer_get_time;
  }
  // A link that has gone holds no transfer here.
  add_source_end_hook(this, [this](uint64_t source) { sourceEnded(source); });
  // The list's own storage id, for the order table, has to exist before its key is claimed.
  createId();
  tablePersisted = Storage::claimKey(this);
  // The order first, so that the log names a slot by the position that shows it from its first line on.
  if (tablePersisted) loadStorage();
  {
    TreeGuard guard;
    // The table read may hold repeated or out-of-range entries. It is repaired before positionOf
    // is allowed to answer and before a slot loads, since the load messages name slots by
    // position.
    checkIndexes();
    positioned = true;
  }
  for (NodeListElement& slot : elements) slot.load();
  logSharedNames();
  TreeGuard guard;
  built = true;
  // Comparing with later positions only reports each pair of equal names once.
  for (int p = 0; p < slotCount; p++) reportSameName(p, true);
}

NodeList::NodeList(Node* parent, const char* id, const char* displayName, const char* itemType_, int elementSize_,
                   int count)
    : NodeList(parent, id, displayName, itemType_, elementSize_, count, 128, false) {}

NodeList::~NodeList() {
  // The hook holds a pointer to this list, so it goes first, before the list is taken apart.
  remove_source_end_hook(this);
  for (NodeListElement& slot : elements) Storage::releaseKey(&slot);
  Storage::releaseKey(this);
}

// The form in which names are shown and compared. Two stored names that differ only in their
// double quotes become the same name here.
std::string NodeList::shownName(const std::string& name) {
  return ReplaceString(name, "\"", "");
}

// Gives the reason a name is refused, or null when it is good. The checks run on the shown form:
// 63 letters within a pair of double quotes are 65 bytes as sent, but still fit.
const char* NodeList::nameFault(const std::string& name) {
  const std::string shown = shownName(name);
  if (shown.empty())
    return name.empty() ? "it is empty" : "it holds nothing but double quotes, which a name never shows";
  if (shown.size() > static_cast<size_t>(kListNameMax)) return "a name holds at most 63 bytes";
  if (has_control_character(shown)) return "it holds a control character";
  if (!valid_utf8(shown)) return "it is not UTF-8 text";
  return nullptr;
}

int NodeList::getGroup() const {
  TreeGuard guard;
  return group;
}

// Negative numbers become 0, which getDescription leaves out.
void NodeList::setGroup(int n) {
  TreeGuard guard;
  group = n < 0 ? 0 : n;
}

void NodeList::setOnDataChange(void (*fn)(Node*, int)) {
  // A null handler is ignored, so a handler can be replaced but not removed.
  if (fn == nullptr) return;
  TreeGuard guard;
  onDataChange = fn;
}

// Runs the handler under the TreeGuard, so a slow handler holds up everything else that needs the
// tree. A position out of range is ignored.
void NodeList::notifyDataUpdate(int position) {
  TreeGuard guard;
  if (position < 0 || position >= slotCount) return;
  if (onDataChange != nullptr) onDataChange(this, position);
  NodeParList::recordsChanged(this);
}

// The caller holds the TreeGuard. Null for a position out of range is what stops the writers: a
// failed heldPosition gives -1, which ends here. The test of the table entry covers a table that
// checkIndexes has not repaired yet.
NodeListElement* NodeList::slotAt(int position) const {
  if (position < 0 || position >= slotCount) return nullptr;
  int slot = indexTable[static_cast<size_t>(position)];
  if (slot < 0 || slot >= slotCount) return nullptr;
  return const_cast<NodeListElement*>(&elements[static_cast<size_t>(slot)]);
}

// False for a position out of range. An unread slot can look empty here as well; firstEmpty is the
// one that tells them apart.
bool NodeList::emptyAt(int position) const {
  TreeGuard guard;
  NodeListElement* slot = slotAt(position);
  return slot != nullptr && slot->isEmpty();
}

bool NodeList::unreadAt(int position) const {
  TreeGuard guard;
  NodeListElement* slot = slotAt(position);
  return slot != nullptr && slot->readPending();
}

int NodeList::unreadCount() const {
  TreeGuard guard;
  int count = 0;
  for (const NodeListElement& slot : elements) count += slot.readPending() ? 1 : 0;
  return count;
}

int NodeList::unwrittenCount() const {
  TreeGuard guard;
  int count = 0;
  for (const NodeListElement& slot : elements) count += slot.writePending() ? 1 : 0;
  return count;
}

// True means refused, logged and reported to the sender. A null slot asks about the order table
// instead of a record, as swap and move do.
bool NodeList::refusedUnread(const NodeListElement* slot) const {
  TreeGuard guard;
  if (slot != nullptr ? !slot->readPending() : !readPending()) return false;
  qv_printf("ERROR (%s): Change of %s refused: %s could not be read yet, and the change would write over it\n", TAG,
            slot != nullptr ? slot->storageName().c_str() : storageName().c_str(),
            slot != nullptr ? "its record" : "it");
  report_write_refusal(kNotRead);
  return true;
}

// Takes the shown form in name; sent serves the message only. A record may keep its own name, and
// an empty name is held by nobody, so neither is refused.
bool NodeList::refusedNameTaken(int position, const std::string& name, const std::string& sent, bool rename) const {
  TreeGuard guard;
  const int holder = indexOfLocked(name);
  if (holder < 0 || holder == position) return false;
  const std::string named = sent == name ? name : name + " (sent as " + sent + ")";
  if (rename) {
    qv_printf("ERROR (%s): Rename of %s to %s refused: position %d holds that name; nothing is stored\n", TAG,
              slotName(slotAt(position)).c_str(), named.c_str(), holder);
  } else {
    qv_printf("ERROR (%s): Element %s for %s position %d refused: position %d holds that name; nothing is stored\n",
              TAG, named.c_str(), getPath().c_str(), position, holder);
  }
  report_write_refusal(kNameTaken);
  return true;
}

bool NodeList::refusedName(int position, const std::string& sent) const {
  const char* fault = nameFault(sent);
  if (fault == nullptr) return false;
  // The name itself is not logged: it may hold line ends or stray bytes.
  qv_printf("ERROR (%s): Name of %zu bytes for %s position %d refused: %s; nothing is stored\n", TAG, sent.size(),
            getPath().c_str(), position, fault);
  report_write_refusal(kNameRefused);
  return true;
}

void NodeList::logShown(int position, const std::string& sent, const std::string& name) const {
  if (sent == name) return;
  qv_printf("I (%s): Name %s for %s position %d taken as %s: a name is shown without double quotes\n", TAG,
            sent.c_str(), getPath().c_str(), position, name.c_str());
}

// The lookup gives the lowest position with a name, so the first holder is passed over. With A
// stored at position 2 and "A" in quotes at 5, only 5 is logged, pointing to 2.
void NodeList::logSharedNames() const {
  TreeGuard guard;
  for (int p = 0; p < slotCount; p++) {
    const NodeListElement* slot = slotAt(p);
    if (slot == nullptr || slot->isEmpty()) continue;
    const int first = indexOfLocked(slot->getName());
    if (first < 0 || first == p) continue;
    qv_printf(
        "W (%s): %s position %d shows the name of position %d, %s (stored before with other double quotes): only "
        "position %d is selected by that name; rename or delete one of them\n",
        TAG, getPath().c_str(), p, first, slot->getName().c_str(), first);
  }
}

// True when the name is valid, no record read so far holds it and at least one slot is unread.
// Taking the name then could leave two records with it once that slot is read.
bool NodeList::mayBeUnreadName(const std::string& name) const {
  TreeGuard guard;
  if (!validName(name) || indexOfLocked(shownName(name)) >= 0) return false;
  for (const NodeListElement& slot : elements) {
    if (slot.readPending()) return true;
  }
  return false;
}

bool NodeList::refusedUnreadName(const NodeListElement* slot, const std::string& name) const {
  TreeGuard guard;
  if (!mayBeUnreadName(name)) return false;
  qv_printf(
      "ERROR (%s): Change of %s refused: no record read is named %s, and %d could not be read yet: one of them may "
      "hold the name\n",
      TAG, slot->storageName().c_str(), name.c_str(), unreadCount());
  report_write_refusal(kNotRead);
  return true;
}

std::string NodeList::nameAt(int position) const {
  TreeGuard guard;
  NodeListElement* slot = slotAt(position);
  return slot == nullptr ? std::string() : slot->getName();
}

// The pointer goes into the live record and this guard ends on return, so a caller that needs the
// bytes to stand still holds the TreeGuard itself.
uint8_t* NodeList::dataAt(int position) const {
  TreeGuard guard;
  NodeListElement* slot = slotAt(position);
  return slot == nullptr ? nullptr : slot->getData();
}

int NodeList::storageIndexAt(int position) const {
  TreeGuard guard;
  if (position < 0 || position >= slotCount) return -1;
  return indexTable[static_cast<size_t>(position)];
}

// A position out of range counts as written, as nothing is waiting there.
bool NodeList::writtenAt(int position) const {
  TreeGuard guard;
  NodeListElement* slot = slotAt(position);
  return slot == nullptr || !slot->writePending();
}

const Storable* NodeList::unwrittenAt(int position) const {
  TreeGuard guard;
  NodeListElement* slot = slotAt(position);
  return slot != nullptr && slot->writePending() ? slot : nullptr;
}

// The slot has to be an element of this list, as its index is worked out from its address. With
// the table {2, 0, 1}, slot 0 is found at position 1. Until the order has been checked the answer
// is -1, and the caller holds the TreeGuard.
int NodeList::positionOf(const NodeListElement* slot) const {
  if (!positioned || elements.empty()) return -1;
  int index = static_cast<int>(slot - elements.data());
  for (int p = 0; p < slotCount; p++) {
    if (indexTable[static_cast<size_t>(p)] == index) return p;
  }
  return -1;
}

std::string NodeList::slotName(const NodeListElement* slot) const {
  TreeGuard guard;
  const int p = positionOf(slot);
  // While positions are unknown, the element id, made of the path and slot number, stands in for
  // the name.
  if (p < 0) return slot->getElmId();
  std::string where = getPath() + " position " + std::to_string(p);
  // An unread record's name is not known: the position alone names it.
  if (slot->readPending()) return where;
  std::string name = slot->getName();
  return where + (name.empty() ? " (empty)" : " (" + name + ")");
}

// A null item means the file of the list's own order table.
std::string NodeList::fileOf(const Storable* item) const {
  return std::string(port::nvs_folder()) + "/" + (item != nullptr ? item->getStorageId() : getStorageId());
}

std::string NodeList::storageName() const {
  return getPath() + " order";
}

std::string NodeList::unreadWayOut() const {
  return "; should it never be, a factory reset writes it anew (file " + fileOf(nullptr) + ")";
}

void NodeList::onLoad() {
  TreeGuard guard;
  if (!built) return;  // the constructor checks the table itself
  // A table read later than at construction needs the same repair before a client sees the new
  // order.
  checkIndexes();
  notifyUpdate();
}

// Handles a record read after the list was built: tells the data handler its position, then looks
// for its name in the whole list, since the other records may have been read long before.
void NodeList::slotLoaded(const NodeListElement* slot) {
  TreeGuard guard;
  if (!built) return;
  int index = static_cast<int>(slot - elements.data());
  for (int p = 0; p < slotCount; p++) {
    if (indexTable[static_cast<size_t>(p)] == index) {
      notifyDataUpdate(p);
      reportSameName(p, false);
    }
  }
  notifyUpdate();
}

// Compares by shown name and reports without changing anything. With laterOnly, position 2 is
// compared from 3 on; without it, from 0, skipping itself. The caller holds the TreeGuard.
void NodeList::reportSameName(int position, bool laterOnly) const {
  NodeListElement* slot = slotAt(position);
  if (slot == nullptr || slot->isEmpty()) return;
  const std::string name = slot->getName();
  for (int other = laterOnly ? position + 1 : 0; other < slotCount; other++) {
    NodeListElement* record = slotAt(other);
    if (other == position || record == nullptr || record->isEmpty() || record->getName() != name) continue;
    qv_printf(
        "W (%s): %s holds two records named %s, at positions %d and %d (a change of the list not written before a "
        "stop): both are kept, and the name finds position %d; rename or delete the one not wanted\n",
        TAG, getPath().c_str(), name.c_str(), std::min(position, other), std::max(position, other),
        indexOfLocked(name));
  }
}

// The lowest position wins when two records share a name. The caller holds the TreeGuard and
// passes the shown form; an empty name never matches, so empty slots cannot be found by it.
int NodeList::indexOfLocked(const std::string& name) const {
  if (name.empty()) return -1;
  for (int p = 0; p < slotCount; p++) {
    NodeListElement* slot = slotAt(p);
    if (slot != nullptr && !slot->isEmpty() && slot->getName() == name) return p;
  }
  return -1;
}

int NodeList::indexOf(std::string name) const {
  TreeGuard guard;
  return indexOfLocked(shownName(name));
}

std::string NodeList::firstValid() const {
  TreeGuard guard;
  for (int p = 0; p < slotCount; p++) {
    if (!slotAt(p)->isEmpty()) return slotAt(p)->getName();
  }
  return "";
}

int NodeList::firstEmpty() const {
  TreeGuard guard;
  for (int p = 0; p < slotCount; p++) {
    // An unread slot looks empty but its file may hold a record, so it is not offered for a new
    // one.
    if (slotAt(p)->isEmpty() && !slotAt(p)->readPending()) return p;
  }
  return -1;
}

int NodeList::getLastIndex() const {
  TreeGuard guard;
  for (int p = slotCount - 1; p >= 0; p--) {
    if (!slotAt(p)->isEmpty()) return p;
  }
  return -1;
}

// Steps over empty slots and stops at the end without wrapping. With A, an empty slot and B, next
// of A is B, next of B stays B, and an unknown name gives A.
std::string NodeList::next(std::string name) const {
  name = shownName(name);
  TreeGuard guard;
  int p = indexOfLocked(name);
  if (p < 0) return firstValid();
  for (int q = p + 1; q < slotCount; q++) {
    if (!slotAt(q)->isEmpty()) return slotAt(q)->getName();
  }
  return name;
}

// The mirror of next: at the first record it gives the same name back, and an unknown name gives
// the first record here too.
std::string NodeList::before(std::string name) const {
  name = shownName(name);
  TreeGuard guard;
  int p = indexOfLocked(name);
  if (p < 0) return firstValid();
  for (int q = p - 1; q >= 0; q--) {
    if (!slotAt(q)->isEmpty()) return slotAt(q)->getName();
  }
  return name;
}

// A failed write is reported to the sender, but the change in memory is not undone.
bool NodeList::storeSlot(NodeListElement* slot) {
  if (slot->store()) return true;
  report_write_refusal(kNotStored);
  return false;
}

bool NodeList::storeTable() {
  if (!tablePersisted || storeStorage()) return true;
  report_write_refusal(kNotStored);
  return false;
}

// The position is taken as it stands at the time of the call, with no check of which record the
// caller meant; setElementHeld makes that check.
void NodeList::setElementAt(int position, std::string sent, const void* data) {
  writeAt(position, sent, data, nullptr);
}

void NodeList::setNameAt(int position, std::string sent) {
  renameAt(position, sent, nullptr);
}

void NodeList::deleteAt(int position) {
  removeAt(position, false, nullptr);
}

void NodeList::discardAt(int position) {
  removeAt(position, true, nullptr);
}

// The -1 is only a filler: heldPosition puts the record's present position in its place.
bool NodeList::setElementHeld(const HeldRecord& held, std::string name, const void* data) {
  return writeAt(-1, name, data, &held);
}

bool NodeList::renameHeld(const HeldRecord& held, std::string name) {
  return renameAt(-1, name, &held);
}

bool NodeList::deleteHeld(const HeldRecord& held) {
  return removeAt(-1, false, &held);
}

bool NodeList::discardHeld(const HeldRecord& held) {
  return removeAt(-1, true, &held);
}

// Takes a snapshot by which a later change finds the same record: the slot, its change count, its
// shown name and whether it was unread. The position is kept to tell whether it moved. Out of
// range gives a default record, which holdNamed knows by its negative slot.
NodeList::HeldRecord NodeList::holdAt(int position) const {
  TreeGuard guard;
  HeldRecord held;
  const NodeListElement* slot = slotAt(position);
  if (slot == nullptr) return held;
  held.slot = static_cast<int>(slot - elements.data());
  held.changes = slot->changeCount();
  held.position = position;
  held.name = slot->getName();
  held.unread = slot->readPending();
  return held;
}

NodeList::HeldRecord NodeList::holdNamed(const std::string& name) const {
  TreeGuard guard;
  const std::string shown = shownName(name);
  HeldRecord held = holdAt(indexOfLocked(shown));
  // An unknown name is still carried along, so that the refusal of a later change can say what was
  // chosen.
  if (held.slot < 0) held.name = shown;
  return held;
}

int NodeList::positionOfHeldFor(const HeldRecord& held, const char* change) const {
  TreeGuard guard;
  return heldPosition(&held, -1, change);
}

bool NodeList::heldStands(const HeldRecord& held) const {
  if (held.slot < 0 || held.slot >= slotCount) return false;
  const NodeListElement& slot = elements[static_cast<size_t>(held.slot)];
  // The change count catches a write that left the name as it was, which the name alone would
  // miss.
  if (slot.changeCount() == held.changes && slot.readPending() == held.unread && slot.getName() == held.name) {
    return true;
  }
  // A slot held as empty also stands when it was filled and emptied again meanwhile: the count
  // differs, but there is no record to lose.
  return !held.unread && held.name.empty() && slot.isEmpty() && !slot.readPending();
}

int NodeList::positionOfHeld(const HeldRecord& held) const {
  TreeGuard guard;
  if (!heldStands(held)) return -1;
  return positionOf(&elements[static_cast<size_t>(held.slot)]);
}

// Turns a held record into the position where it stands now, or logs and reports the refusal and
// gives -1. Without a held record the given position passes through unchecked. The caller keeps
// the TreeGuard until its change is made, or the answer could be out of date.
int NodeList::heldPosition(const HeldRecord* held, int position, const char* change) const {
  if (held == nullptr) return position;
  const int now = positionOfHeld(*held);
  const std::string chosen = held->unread ? "the unread record" : held->name.empty() ? "the empty slot" : held->name;
  if (now >= 0) {
    // A record held at position 4 that now stands at 6 is changed at 6: the slot identifies it,
    // not the place.
    if (now != held->position) {
      qv_printf("I (%s): %s of %s: %s chosen at position %d stands at position %d now (moved meanwhile): done there\n",
                TAG, change, getPath().c_str(), chosen.c_str(), held->position, now);
    }
    return now;
  }
  const NodeListElement* slot =
      held->slot >= 0 && held->slot < slotCount ? &elements[static_cast<size_t>(held->slot)] : nullptr;
  // Gone: the record held left its slot (emptied, or another name there now). Its own name there with other bytes,
  // or anything at all where an unread or an empty slot was held, is a record the person has not seen.
  const bool emptied = slot != nullptr && slot->isEmpty() && !slot->readPending();
  const std::string there = slot != nullptr ? slot->getName() : std::string();
  bool gone = false;
  std::string what = "changed (written, or read at last)";
  // For a held record A: an emptied slot means deleted, another name there means renamed or
  // deleted, and both report kRecordGone. A still there with another change count means written
  // over, kRecordChanged. A slot held as empty takes neither branch and keeps the text set above.
  if (held->unread) {
    gone = emptied;
    if (gone) what = "given up";
  } else if (!held->name.empty()) {
    gone = emptied || (!there.empty() && there != held->name);
    if (emptied) what = "deleted";
    if (!emptied && gone) what = "renamed or deleted (its slot holds " + there + " now)";
    if (!gone) what = "written over";
  }
  qv_printf("ERROR (%s): %s of %s not done: %s chosen at position %d was %s meanwhile; nothing is changed\n", TAG,
            change, getPath().c_str(), chosen.c_str(), held->position, what.c_str());
  report_write_refusal(gone ? kRecordGone : kRecordChanged);
  return -1;
}

// Says what happened to the record a transfer began on, or "" when nothing did. Stricter than
// heldPosition: the record also has to stand at the same position, because the transfer was
// addressed to that position.
std::string NodeList::heldChange(const HeldRecord& held, int position) const {
  TreeGuard guard;
  if (held.slot < 0 || held.slot >= slotCount) return "the position was out of range";
  const NodeListElement* there = slotAt(position);
  const NodeListElement& slot = elements[static_cast<size_t>(held.slot)];
  const std::string began = held.name.empty() ? "the empty slot it began on" : "its record " + held.name;
  if (there != &slot) {
    const std::string now = there == nullptr || there->isEmpty() ? "an empty slot" : there->getName();
    return "a swap or a move put " + now + " there (" + began + " stands at position " +
           std::to_string(positionOf(&slot)) + " now)";
  }
  // From here on the right slot is at the position, but its content differs. The tests narrow it
  // down in order, so the last line is left with the case of an unchanged name.
  if (heldStands(held)) return "";
  const std::string name = slot.getName();
  if (held.name.empty()) return "the empty position was written (" + name + " stands there now)";
  if (name.empty()) return began + " was deleted";
  if (name != held.name) return began + " was renamed to " + name;
  return began + " was written over";
}

// A name the list would refuse is not put in the log, as it may hold line ends or stray bytes.
bool NodeList::refusedTransfer(const HeldRecord& held, int position, const std::string& name, int chunk) const {
  const std::string change = heldChange(held, position);
  if (change.empty()) return false;
  qv_printf(
      "ERROR (%s): Transfer of %s to %s position %d abandoned at chunk %d: %s meanwhile; nothing is stored, send it "
      "again from chunk 0\n",
      TAG, validName(name) ? shownName(name).c_str() : "a name the list refuses", getPath().c_str(), position, chunk,
      change.c_str());
  report_write_refusal(kTransferAbandoned);
  return true;
}

void NodeList::setTransferWriteSeamForTest(std::function<void()> seam) {
  g_transfer_write_seam = std::move(seam);
}

// The one path for writes. A transfer (chunk 0 or more with a held record) has to find its record
// at the given position, while other writes follow the held record to where it stands. True means
// accepted, also when the bytes were equal or the file write failed; givenUp is set only when a
// transfer is abandoned.
bool NodeList::writeAt(int position, const std::string& sent, const void* data, const HeldRecord* held,
                       int transferChunk, bool* givenUp) {
  const std::string name = shownName(sent);
  NodeListElement* slot;
  bool store;
  {
    // The check of the record a transfer began on and the write under one lock: a swap between them would put
    // another record under the write.
    TreeGuard guard;
    if (transferChunk >= 0 && held != nullptr) {
      if (refusedTransfer(*held, position, sent, transferChunk)) {
        if (givenUp != nullptr) *givenUp = true;
        return false;
      }
      // Runs between the check and the write with the guard held, so a test can try to get in
      // between.
      if (g_transfer_write_seam) g_transfer_write_seam();
    } else {
      position = heldPosition(held, position, "Write");
      // The caller's own condition, if it gave one, is asked under the same guard, so it still
      // holds when the record is written.
      if (position >= 0 && held != nullptr && held->stands && !held->stands()) return false;
    }
    slot = slotAt(position);
    // The null test comes first because the checks after it use the slot. None of them has altered
    // anything yet, so a refusal leaves the record as it was.
    if (slot == nullptr || refusedName(position, sent) || refusedNameTaken(position, name, sent, false)) return false;
    if (refusedUnread(slot) || refusedUnreadName(slot, name)) return false;
    logShown(position, sent, name);
    store = slot->applyData(name, data);
  }
  // The slot pointer outlives the guard because the elements never move; only positions may change
  // meanwhile.
  if (store) storeSlot(slot);
  TreeGuard guard;
  // Told where the slot stands now: a swap while its file was written moved it.
  const int now = positionOf(slot);
  if (now >= 0) notifyDataUpdate(now);
  notifyUpdate();
  return true;
}

// Keeps the data and changes the name; an empty name deletes the record. True also covers a rename
// that altered nothing, such as emptying an empty slot.
bool NodeList::renameAt(int position, const std::string& sent, const HeldRecord* held) {
  const std::string name = shownName(sent);
  NodeListElement* toStore = nullptr;
  {
    TreeGuard guard;
    position = heldPosition(held, position, "Rename");
    NodeListElement* slot = slotAt(position);
    if (slot == nullptr) return false;
    // A rename to no name deletes: at an unread position it is refused as the delete is.
    if (sent.empty() && refusedDeleteUnread(slot)) return false;
    // A record that already has this shown name is left alone without a refusal report. An empty
    // name gives -1 from the lookup and passes on to the delete.
    if (indexOfLocked(name) == position || refusedNameTaken(position, name, sent, true)) return false;
    // Only a name left empty deletes: one of double quotes only is refused.
    if (!sent.empty() && refusedName(position, sent)) return false;
    if (refusedUnread(slot) || refusedUnreadName(slot, name)) return false;
    logShown(position, sent, name);
    if (slot->applyName(name)) toStore = slot;
  }
  if (toStore != nullptr) storeSlot(toStore);
  TreeGuard guard;
  notifyUpdate();
  return true;
}

bool NodeList::refusedDeleteUnread(const NodeListElement* slot) const {
  if (!slot->readPending()) return false;
  // A read that fails may succeed a moment later (a disk that answers again): a delete alone never gives up what the
  // file may hold. Only the person's word does (discardAt).
  qv_printf(
      "ERROR (%s): Delete of %s refused: its record could not be read yet, and is read again until it can be; to give "
      "it up, losing what it holds, use the Delete of its (not read) row on the display or send the delete with "
      "\"unread\":\"discard\" (file %s)\n",
      TAG, slotName(slot).c_str(), fileOf(slot).c_str());
  report_write_refusal(kNotRead);
  return true;
}

// Deletes the record at a position or the held one. With discard an unread record is given up; on
// a record that was read, discard makes no difference beyond the wording of the log.
bool NodeList::removeAt(int position, bool discard, const HeldRecord* held) {
  NodeListElement* slot;
  {
    // The check of the record and its change under one lock: a client's change between them would be deleted.
    TreeGuard guard;
    position = heldPosition(held, position, discard ? "Discard" : "Delete");
    slot = slotAt(position);
    if (slot == nullptr) return false;
    if (!discard && refusedDeleteUnread(slot)) return false;
    if (slot->readPending()) {
      // The file may never read again (a bad block), and while it does not, the list takes no name it may hold: the
      // person's word is the way out. What the file holds is given up; the slot is read and empty from now on.
      qv_printf(
          "W (%s): %s deleted while its record could not be read: its file %s is written empty, and what it held is "
          "lost\n",
          TAG, slotName(slot).c_str(), fileOf(slot).c_str());
      slot->discardUnread();
      // The whole record is zeroed, as nothing in the buffer came from the file. A normal delete
      // below clears only the first byte of the name.
      std::memset(slot->record(), 0, static_cast<size_t>(kListNameArea + elementSize));
    }
    slot->record()[0] = 0;
    slot->changed();
  }
  storeSlot(slot);
  TreeGuard guard;
  // Told where the slot stands now: a swap while its file was written moved it.
  const int now = positionOf(slot);
  if (now >= 0) notifyDataUpdate(now);
  notifyUpdate();
  return true;
}

// Empties the list slot by slot through discardAt, so unread records are given up as well. Each
// slot is changed, stored and notified on its own, and other changes can come between two of them.
void NodeList::clear() {
  if (readPending()) {
    // The order could not be read: the emptied list needs none but the slots' own, written anew.
    {
      TreeGuard guard;
      qv_printf("W (%s): %s could not be read: written anew with the slots' own order (file %s)\n", TAG,
                storageName().c_str(), fileOf(nullptr).c_str());
      discardUnread();
      // Back to position p showing slot p, the order the constructor starts from, which is valid
      // without a repair.
      for (int p = 0; p < slotCount; p++) indexTable[static_cast<size_t>(p)] = p;
    }
    storeTable();
  }
  for (int p = 0; p < slotCount; p++) {
    discardAt(p);
    vTaskDelay(10000);
  }
}

// Exchanges two positions by their table entries; no record is copied and no slot file is written,
// only the table.
bool NodeList::swap(int a, int b) {
  {
    TreeGuard guard;
    // While the stored order is unread, writing this table would overwrite it, so the change is
    // refused. The range is tested first, so a bad position gives false without a report.
    if (a < 0 || a >= slotCount || b < 0 || b >= slotCount || refusedUnread(nullptr)) return false;
    std::swap(indexTable[static_cast<size_t>(a)], indexTable[static_cast<size_t>(b)]);
    checkIndexes();
  }
  storeTable();
  TreeGuard guard;
  notifyUpdate();
  return true;
}

// Takes one entry out and shifts those between by one place. From {0, 1, 2, 3}, move(0, 2) gives
// {1, 2, 0, 3} and move(3, 1) gives {0, 3, 1, 2}.
bool NodeList::move(int from, int to) {
  {
    TreeGuard guard;
    if (from < 0 || from >= slotCount || to < 0 || to >= slotCount) return false;
    // Already in place: success, with no file write and no notification.
    if (from == to) return true;
    if (refusedUnread(nullptr)) return false;
    int32_t kept = indexTable[static_cast<size_t>(from)];
    if (from < to) {
      for (int p = from; p < to; p++) indexTable[static_cast<size_t>(p)] = indexTable[static_cast<size_t>(p + 1)];
    } else {
      for (int p = from; p > to; p--) indexTable[static_cast<size_t>(p)] = indexTable[static_cast<size_t>(p - 1)];
    }
    indexTable[static_cast<size_t>(to)] = kept;
    checkIndexes();
  }
  storeTable();
  TreeGuard guard;
  notifyUpdate();
  return true;
}

// Makes the table a permutation again, so that each slot is shown at exactly one position. With
// four slots, {2, 2, 9, 0} keeps 2 at position 0 and 0 at position 3, then gives the free slots 1
// and 3 to positions 1 and 2: {2, 1, 3, 0}. A valid table is left as it is. The repair is in
// memory; storing is up to the caller.
void NodeList::checkIndexes() {
  TreeGuard guard;
  std::vector<int> claimedBy(static_cast<size_t>(slotCount), -1);
  std::vector<bool> bad(static_cast<size_t>(slotCount), false);
  for (int p = 0; p < slotCount; p++) {
    int s = indexTable[static_cast<size_t>(p)];
    // The first position to name a slot keeps it; a later repeat is marked bad along with entries
    // out of range.
    if (s >= 0 && s < slotCount && claimedBy[static_cast<size_t>(s)] < 0) {
      claimedBy[static_cast<size_t>(s)] = p;
    } else {
      bad[static_cast<size_t>(p)] = true;
    }
  }
  // Only moves forward: a slot passed over is claimed and stays claimed, so one pass over the
  // slots serves all the repairs.
  int v = 0;
  for (int p = 0; p < slotCount; p++) {
    if (!bad[static_cast<size_t>(p)]) continue;
    while (v < slotCount && claimedBy[static_cast<size_t>(v)] >= 0) v++;
    if (v >= slotCount) break;
    indexTable[static_cast<size_t>(p)] = v;
    qv_printf("ERROR (%s): Repaired index %d with value %d\n", TAG, p, v);
    claimedBy[static_cast<size_t>(v)] = p;
  }
}

// The stored form of the list is its order table alone, 4 bytes per position; the records are
// stored by their slots. The pointer is the live table, not a copy.
void* NodeList::getStorageData(int* len) {
  if (indexTable.empty()) {
    if (len != nullptr) *len = 0;
    return nullptr;
  }
  if (len != nullptr) *len = slotCount * 4;
  return indexTable.data();
}

// A fragment without braces, one entry per position. Empty slots stay in as "", since a client
// takes the position from the place in the array: "value":["A","","B"].
std::string NodeList::getValueJSON() {
  TreeGuard guard;
  std::string text = "\"value\":[";
  for (int p = 0; p < slotCount; p++) {
    if (p > 0) text += ",";
    text += "\"" + json_escape(slotAt(p)->getName()) + "\"";
  }
  return text + "]";
}

// A fragment that starts with a comma, so it goes after other members. The group is left out at 0
// and gzip when off.
std::string NodeList::getDescription() {
  TreeGuard guard;
  std::string text = ",\"size\":" + std::to_string(elementSize) + ",\"count\":" + std::to_string(slotCount) + ",";
  if (group != 0) text += "\"group\":" + std::to_string(group) + ",";
  text += "\"chunk\":" + std::to_string(chunkSize) + ",";
  if (gzip) text += "\"gzip\":true,";
  text += "\"move\":true,\"item_type\":\"" + json_escape(itemType) + "\"";
  // The positions whose record could not be read yet (each shows "" in "value", as an empty one does), after the
  // members a client parses for names; none, no member.
  std::string unread;
  for (int p = 0; p < slotCount; p++) {
    if (slotAt(p)->readPending()) unread += (unread.empty() ? "" : ",") + std::to_string(p);
  }
  return unread.empty() ? text : text + ",\"unread\":[" + unread + "]";
}

// Stored files that cannot be read, records that fail, and the storage task's retries: a file that could not be
// read is never written over (the item keeps its default until the file reads again, unless its owner changes it
// first), the pending writes all go once the disk takes one, and an older copy of a record never wins over a newer
// one. (What keeps failing beside what can be written: storage_turns_test.cpp.)
#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "porting/port_log.h"
#include "porting/port_nvs.h"
#include "tests/support/JoinedThread.h"
#include "tests/support/StopTest.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/ProcessStop.h"
#include "zuro/Storage.h"
#include "zuro/TreeLock.h"

namespace {

using qvtest::count_of;

constexpr int kSize = 64;

// Keys whose reads fail with EIO, and keys whose writes fail with ENOSPC, while listed ("*": every key).
std::mutex g_faults_mutex;
std::set<std::string> g_unreadable;
std::set<std::string> g_unwritable;

bool listed(const std::set<std::string>& keys, const char* key) {
  std::lock_guard<std::mutex> lock(g_faults_mutex);
  return keys.count("*") > 0 || keys.count(key) > 0;
}
int read_fault(const char* key) {
  return listed(g_unreadable, key) ? EIO : 0;
}
int write_fault(const char* key) {
  return listed(g_unwritable, key) ? ENOSPC : 0;
}
void set_keys(std::set<std::string>* keys, std::set<std::string> to) {
  std::lock_guard<std::mutex> lock(g_faults_mutex);
  *keys = std::move(to);
}

std::vector<uint8_t> bytes(uint8_t fill) {
  return std::vector<uint8_t>(kSize, fill);
}

// The first data byte of the record at the position, -1 when it shows none (a test that finds no record fails on
// its value instead of reading through a null pointer).
int first_byte(NodeList& list, int position) {
  TreeGuard guard;
  const uint8_t* data = list.dataAt(position);
  return data == nullptr ? -1 : data[0];
}

std::vector<std::string> names(NodeList& list) {
  std::vector<std::string> out;
  for (int p = 0; p < list.getElementCount(); p++) out.push_back(list.nameAt(p));
  return out;
}

std::string slot_key(const std::string& list, int slot) {
  return storage_key(list + ":" + std::to_string(slot));
}

class StorageRetryTest : public qvtest::StopTest {
 protected:
  void SetUp() override {
    StopTest::SetUp();
    set_keys(&g_unreadable, {});
    set_keys(&g_unwritable, {});
    port::nvs_set_read_fault(read_fault);
    port::nvs_set_write_fault(write_fault);
  }
  void TearDown() override {
    Storage::setCopyTakenHookForTest(nullptr);
    port::nvs_set_read_fault(nullptr);
    port::nvs_set_write_fault(nullptr);
    set_keys(&g_unreadable, {});
    set_keys(&g_unwritable, {});
    StopTest::TearDown();
  }
  std::string file(const std::string& key) { return data.read("home/storage/" + key); }
  std::vector<std::pair<std::string, std::string>> files() { return data.storedFiles(); }
  // A fresh folder where a unit stored what store_a_unit stores, and the restart after it.
  void restartOnAStoredUnit();
};

// A unit in small: two settings (a text and a number) and a list of four records.
struct Unit {
  explicit Unit(bool withList = true) {
    Storage::addItem(&alias);
    Storage::addItem(&volume);
    if (withList) list = std::make_unique<NodeList>(&root, "presets", "Presets", "pst_pst", kSize, 4);
  }
  TestFolder root{nullptr, "root"};
  NodeItem alias{&root, "alias", "Alias", "unit", "string"};
  NodeFloat volume{&root, "vol", "Volume", 0, 100, 50, "%", 0.5f, false};
  std::unique_ptr<NodeList> list;
};

// What a unit stored before the start whose reads fail: both settings and three records, one moved.
void store_a_unit() {
  Unit u;
  u.alias.setValue("stage left");
  u.volume.setValue(80);
  u.alias.storeStorage();
  u.volume.storeStorage();
  u.list->setElementAt(0, "A", bytes(1).data());
  u.list->setElementAt(1, "B", bytes(2).data());
  u.list->setElementAt(2, "C", bytes(3).data());
  u.list->move(0, 3);
}

const std::vector<std::string> kStoredNames = {"B", "C", "", "A"};

void StorageRetryTest::restartOnAStoredUnit() {
  Storage::resetForTest();
  process_stop::resetForTest();
  std::filesystem::remove_all(data.file("home/storage"));
  store_a_unit();
  Storage::resetForTest();
}

// A start while the disk fails to read: no stored file is written over (by the start, by the storage task while the
// reads still fail, nor by the stop), each item that could not be read is named once with the reason, the unit
// shows the defaults, and once reads work the storage task takes the stored values (said once each). The table
// runs the start with reads failing for every file, for the settings only, and for the list's files only.
TEST_F(StorageRetryTest, AFileThatCannotBeReadIsNeverWrittenOverAndIsTakenOnceItReads) {
  const std::string table = storage_key("root\\presets");
  const struct Case {
    const char* what;
    std::set<std::string> unreadable;
    size_t items;  // how many items find their file unreadable
    bool stopWhileFailing;
  } cases[] = {
      {"every file, stopped while the reads fail", {"*"}, 7, true},
      {"every file", {"*"}, 7, false},
      {"the settings", {storage_key("root\\alias"), storage_key("root\\vol")}, 2, false},
      {"the records and the order", {slot_key("root\\presets", 0), slot_key("root\\presets", 1), table}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restartOnAStoredUnit();
    const auto before = files();
    log.clear();
    set_keys(&g_unreadable, c.unreadable);
    {
      Unit u;
      EXPECT_EQ(files(), before);
      EXPECT_EQ(count_of(log.text(), "not read (bytes_read: Input/output error)"), c.items) << log.text();
      if (c.unreadable.count("*") > 0) {
        EXPECT_TRUE(
            log.contains("ERROR (Storage): root\\alias not read (bytes_read: Input/output error): its file "
                         "is left as it is and read again until it can be\n"))
            << log.text();
        EXPECT_TRUE(log.contains("ERROR (Storage): root\\presets order not read")) << log.text();
        EXPECT_EQ(u.alias.getValue(), "unit");
        EXPECT_EQ(u.volume.getValue(), 50.0f);
        EXPECT_EQ(names(*u.list), std::vector<std::string>(4, ""));
      }
      steps(1000);  // ten rounds of tries while the reads still fail: quiet, and nothing written
      EXPECT_EQ(files(), before);
      EXPECT_EQ(count_of(log.text(), "ERROR"), count_of(log.text(), "not read (")) << log.text();
      if (c.stopWhileFailing) {
        process_stop::stopSequence(SIGTERM);
        EXPECT_EQ(files(), before);
        continue;
      }
      set_keys(&g_unreadable, {});
      EXPECT_TRUE(stepsUntil([&] { return names(*u.list) == kStoredNames && u.alias.getValue() == "stage left"; }))
          << log.text();
      EXPECT_EQ(u.volume.getValue(), 80.0f);
      EXPECT_EQ(first_byte(*u.list, 0), 2);
      EXPECT_EQ(count_of(log.text(), " read, after the failure above\n"), count_of(log.text(), "not read ("))
          << log.text();
      EXPECT_EQ(files(), before);
    }
    set_keys(&g_unreadable, {});
    Storage::resetForTest();  // the next start, on a sound disk
    Unit again;
    EXPECT_EQ(again.alias.getValue(), "stage left");
    EXPECT_EQ(again.volume.getValue(), 80.0f);
    EXPECT_EQ(names(*again.list), kStoredNames);
  }
}

// A rename or delete whose record's write kept failing through the stop, then a save of the name elsewhere (written):
// the next start finds two records of that name. It says so once, naming the list, the name and both positions, and
// changes nothing: both records are whole, and nothing is written. A record that reads only after the start says so
// as it reads.
TEST_F(StorageRetryTest, AStartThatFindsTwoRecordsOfOneNameSaysSoAndKeepsBoth) {
  const struct Case {
    const char* what;
    bool rename;    // else a delete
    bool readLate;  // the saved record's file fails reads at the start
  } cases[] = {{"a rename not written", true, false},
               {"a delete not written", false, false},
               {"a rename not written, the saved record read late", true, true}};
  const std::string line = "W (NodeList): root\\presets holds two records named B, at positions 0 and 2 (";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restartOnAStoredUnit();
    std::string saved;
    {
      Unit u;
      ASSERT_EQ(u.list->nameAt(0), "B");
      set_keys(&g_unwritable, {slot_key("root\\presets", u.list->storageIndexAt(0))});
      if (c.rename) {
        u.list->setNameAt(0, "X");
      } else {
        u.list->deleteAt(0);
      }
      ASSERT_FALSE(u.list->writtenAt(0));
      u.list->setElementAt(2, "B", bytes(9).data());
      ASSERT_TRUE(u.list->writtenAt(2));
      saved = slot_key("root\\presets", u.list->storageIndexAt(2));
      process_stop::stopSequence(SIGTERM);
      ASSERT_FALSE(u.list->writtenAt(0));
    }
    set_keys(&g_unwritable, {});
    if (c.readLate) set_keys(&g_unreadable, {saved});
    Storage::resetForTest();
    process_stop::resetForTest();
    const auto before = files();
    log.clear();
    Unit again;
    EXPECT_EQ(count_of(log.text(), line), c.readLate ? 0u : 1u) << log.text();
    if (c.readLate) {
      set_keys(&g_unreadable, {});
      EXPECT_TRUE(stepsUntil([&] { return again.list->nameAt(2) == "B"; })) << log.text();
      EXPECT_EQ(count_of(log.text(), line), 1u) << log.text();
    }
    EXPECT_EQ(again.list->nameAt(0), "B");
    EXPECT_EQ(first_byte(*again.list, 0), 2);
    EXPECT_EQ(again.list->nameAt(2), "B");
    EXPECT_EQ(first_byte(*again.list, 2), 9);
    EXPECT_EQ(files(), before);
  }
}

// A change the owner makes while the item's file cannot be read is written as any change, and the stored value
// read later does not replace it: a setting changed through its node, and a record that was read saved anew under
// its name while the order and other records are unread. A record saved under a new name at a position that was
// read and is empty would be refused (list_not_read: an unread record may bear that name), and so would a swap
// while the order is unread (it would write over it): the stored order comes back.
TEST_F(StorageRetryTest, AChangeMadeBeforeTheFileCouldBeReadIsWrittenAndKept) {
  store_a_unit();
  Storage::resetForTest();
  set_keys(&g_unreadable, {storage_key("root\\alias"), storage_key("root\\vol"), slot_key("root\\presets", 0),
                           slot_key("root\\presets", 1), storage_key("root\\presets")});
  {
    Unit u;
    u.alias.setValue("new name");
    // The order reads as the slots' own while the table is unread: position 2 shows slot 2 (C), position 3 slot 3,
    // read and empty.
    ASSERT_FALSE(u.list->unreadAt(2));
    ASSERT_FALSE(u.list->unreadAt(3));
    take_write_refusal();
    u.list->setElementAt(2, "C", bytes(4).data());
    EXPECT_EQ(take_write_refusal(), "");
    u.list->setElementAt(3, "D", bytes(5).data());
    EXPECT_EQ(take_write_refusal(), NodeList::kNotRead);
    EXPECT_FALSE(u.list->swap(2, 3));
    EXPECT_EQ(take_write_refusal(), NodeList::kNotRead);
    ASSERT_TRUE(stepsUntil([&] { return file(u.alias.getStorageId()) == std::string("new name") + '\0'; }))
        << log.text();
    set_keys(&g_unreadable, {});
    EXPECT_TRUE(stepsUntil([&] { return u.volume.getValue() == 80.0f && u.list->nameAt(0) == "B"; })) << log.text();
    steps(500);
    EXPECT_EQ(u.alias.getValue(), "new name");
    EXPECT_EQ(names(*u.list), kStoredNames);
    EXPECT_EQ(first_byte(*u.list, 1), 4);
  }
  Storage::resetForTest();
  Unit again;
  EXPECT_EQ(again.alias.getValue(), "new name");
  EXPECT_EQ(names(*again.list), kStoredNames);
  EXPECT_EQ(first_byte(*again.list, 1), 4);
}

// The selected preset, when nothing could be read at the start: once the disk answers, the presets come back
// before the selection, so the selection names its preset again and recalls its sound (on the storage task's
// first turn that reads the selection, or the first record).
TEST_F(StorageRetryTest, TheSelectedPresetIsRecalledOnceTheDiskAnswers) {
  struct Presets {
    Presets() { Storage::addItem(&preset); }
    TestFolder root{nullptr, "root"};
    NodeList presets{&root, "presets", "Presets", "pst_pst", 4096, 4, 64, false};
    TestFolder app{&root, "app"};
    NodePreset preset{&app, "preset", "Preset", "", &presets};
    NodeFloat rate{&app, "rate", "Rate", 0, 10, 1, "Hz", 0.5f, false};
  };
  {
    Presets p;
    p.rate.setValue(3);
    p.preset.setValue(std::string("Lead") + NodePreset::kSaveMarker);
    p.preset.storeStorage();
    ASSERT_EQ(p.presets.nameAt(0), "Lead");
  }
  Storage::resetForTest();
  set_keys(&g_unreadable, {"*"});
  Presets p;
  EXPECT_EQ(p.preset.getValue(), "");
  EXPECT_EQ(p.rate.getValue(), 1.0f);
  steps(300);
  set_keys(&g_unreadable, {});
  EXPECT_TRUE(stepsUntil([&] { return !p.preset.readPending(); }));
  EXPECT_EQ(p.preset.getValue(), "Lead");
  EXPECT_EQ(p.rate.getValue(), 3.0f);
  steps(300);
  Storage::resetForTest();
  Presets again;
  EXPECT_EQ(again.preset.getValue(), "Lead");
}

// Records that failed on a full disk are all written at once when the disk takes the first retry: a restart right
// after it finds every change the unit showed.
TEST_F(StorageRetryTest, EveryPendingRecordIsWrittenOnceTheDiskTakesOne) {
  std::vector<std::string> shown;
  {
    TestFolder root(nullptr, "root");
    NodeList list(&root, "presets", "Presets", "pst_pst", kSize, 8);
    set_keys(&g_unwritable, {"*"});
    for (int p = 0; p < 6; p++) list.setElementAt(p, "E" + std::to_string(p), bytes(static_cast<uint8_t>(p)).data());
    list.move(0, 7);
    shown = names(list);
    steps(300);
    set_keys(&g_unwritable, {});
    const long writes = port::nvs_write_count();
    ASSERT_TRUE(stepsUntil([&] { return port::nvs_write_count() > writes; }));
    // The step that wrote the first has written them all.
    for (int p = 0; p < 8; p++) EXPECT_TRUE(list.writtenAt(p)) << p;
    EXPECT_FALSE(list.writePending());
    EXPECT_EQ(port::nvs_write_count(), writes + 7);
  }
  Storage::resetForTest();
  TestFolder root(nullptr, "root");
  NodeList again(&root, "presets", "Presets", "pst_pst", kSize, 8);
  EXPECT_EQ(names(again), shown);
}

// ---- An older copy of a record against a newer one ----
//
// The storage task's retry of a failed record takes its copy, and is parked there (the hook) while a list change
// writes a newer copy of the same record; then the retry goes on.

std::atomic<bool> g_park{false};
std::atomic<bool> g_parked{false};
std::atomic<bool> g_release{false};
std::thread::id g_parked_thread;

void park_retry(Storable*) {
  if (!g_park.load() || std::this_thread::get_id() != g_parked_thread) return;
  g_park = false;
  g_parked = true;
  qvtest::wait_until([] { return g_release.load(); });
}

// Case "newer written": the newer copy is written while the older waits; the older must not replace it.
// Case "newer failed": the newer copy's write fails while the older waits, and the older is then written: the record
// is still pending (the file lacks the newest copy), and the storage task writes the newest.
class StorageRetryConcurrent : public StorageRetryTest {};

TEST_F(StorageRetryConcurrent, AnOlderCopyNeverWinsOverANewerOne) {
  for (bool newerFails : {false, true}) {
    SCOPED_TRACE(newerFails ? "newer failed" : "newer written");
    Storage::resetForTest();
    std::filesystem::remove_all(data.file("home/storage"));
    TestFolder root(nullptr, "root");
    NodeList list(&root, "presets", "Presets", "pst_pst", kSize, 2);
    const std::string key = slot_key("root\\presets", 0);
    set_keys(&g_unwritable, {key});
    list.setElementAt(0, "Old", bytes(1).data());
    ASSERT_FALSE(list.writtenAt(0));
    set_keys(&g_unwritable, {});

    g_parked = false;
    g_release = false;
    Storage::setCopyTakenHookForTest(park_retry);
    {
      std::thread retry([&] {
        g_parked_thread = std::this_thread::get_id();
        g_park = true;
        for (int i = 0; i < 20000 && !g_parked.load(); i++) Storage::tasks();
      });
      // The retry goes on and is joined however this block ends (a failed ASSERT returns from it at once).
      qvtest::JoinedThread joined(retry, [] { g_release = true; });
      ASSERT_TRUE(qvtest::wait_until([] { return g_parked.load(); })) << "the retry never took its copy";
      if (newerFails) set_keys(&g_unwritable, {key});
      list.setElementAt(0, "New", bytes(2).data());
      set_keys(&g_unwritable, {});
    }
    Storage::setCopyTakenHookForTest(nullptr);

    // (The older copy's success sets the retries of what is pending going at once: the newest is written then.)
    EXPECT_TRUE(stepsUntil([&] { return list.writtenAt(0); }, 200));
    EXPECT_EQ(file(key).substr(0, 4), std::string("New") + '\0');
  }
}

}  // namespace

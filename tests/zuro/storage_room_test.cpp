// The disk's last room and the order of the storage task's retries: the unit's own writes (defaults and empty slots
// written because their files are missing) leave the room that a person's next change needs; what a person changed
// is written before what the unit writes on its own once a full disk gets some room back; among the changes the
// smaller take the room first, except the preset selection, which follows its record to the disk; and once the disk
// answers reads again, the list records come back before the settings, so the selected preset comes back with them.
#include <errno.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "porting/port_nvs.h"
#include "tests/support/StopTest.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/Storage.h"

namespace {

// The storage task's pace: one settings write, and one round of retries, per this many steps.
constexpr int kPace = 50;
constexpr long long kBlock = 4096;

// ---- A small disk ----
//
// It holds `capacity` bytes, of which each file of the storage folder takes its bytes rounded up to whole 4 KiB
// blocks, and `filler` bytes stand for the files of others (the disk filled after the start, and room given back).
// A write needs its file's room beside the old file (the temporary file), and fails with ENOSPC without it, as a
// file system does. The storage layer asks the disk's free room of it.
std::mutex g_mutex;
std::string g_folder;
long long g_capacity = 0;
long long g_filler = 0;
std::map<std::string, long long> g_sizes;  // bytes of the file each key is written as (a setting: one block)
std::set<std::string> g_unreadable;        // keys whose reads fail ("*": every key)

long long blocks(long long bytes) {
  return bytes <= 0 ? kBlock : (bytes + kBlock - 1) / kBlock * kBlock;
}
long long used_locked() {
  long long used = g_filler;  // (negative: room given back beyond what the files of others took)
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(g_folder, ec)) {
    std::error_code size_ec;
    auto size = entry.file_size(size_ec);
    if (!size_ec) used += blocks(static_cast<long long>(size));
  }
  return used;
}
long long free_room() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return std::max(0LL, g_capacity - used_locked());
}
int write_fault(const char* key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto size = g_sizes.find(key);
  long long needed = blocks(size == g_sizes.end() ? 64 : size->second);
  return g_capacity - used_locked() < needed ? ENOSPC : 0;
}
int read_fault(const char* key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_unreadable.count("*") > 0 || g_unreadable.count(key) > 0 ? EIO : 0;
}
// Files of others fill the disk, or go, until `room` bytes are left.
void leave_room(long long room) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_filler += g_capacity - used_locked() - room;
}
void set_unreadable(std::set<std::string> keys) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_unreadable = std::move(keys);
}

std::string slot_key(const std::string& list, int slot) {
  return storage_key(list + ":" + std::to_string(slot));
}

class StorageRoomTest : public qvtest::StopTest {
 protected:
  void SetUp() override {
    StopTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_folder = data.file("home/storage");
      g_capacity = 1LL << 40;
      g_filler = 0;
      g_sizes.clear();
      g_unreadable.clear();
    }
    port::nvs_set_write_fault(write_fault);
    port::nvs_set_read_fault(read_fault);
    port::nvs_set_free_bytes_source(free_room);
  }
  void TearDown() override {
    port::nvs_set_write_fault(nullptr);
    port::nvs_set_read_fault(nullptr);
    port::nvs_set_free_bytes_source(nullptr);
    set_unreadable({});
    StopTest::TearDown();
  }
  // A fresh disk of `capacity` bytes with nothing stored.
  void freshDisk(long long capacity) {
    Storage::resetForTest();
    std::filesystem::remove_all(data.file("home/storage"));
    std::lock_guard<std::mutex> lock(g_mutex);
    g_capacity = capacity;
    g_filler = 0;
  }
  std::string file(const std::string& key) { return data.read("home/storage/" + key); }
};

// A unit in small, in the order the unit builds its parts: the presets (8 KiB records), a model list whose records
// (64 KiB) are the largest items stored, then the settings (the alias first). Every file is missing at the start.
struct Unit {
  static constexpr int kPresets = 8;
  static constexpr int kModels = 12;
  static constexpr int kSettings = 20;
  static constexpr int kPresetData = 8192 - kListNameArea;
  static constexpr int kModelData = 65536 - kListNameArea;
  static constexpr long long kModelRecord = 65536;

  Unit() {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      for (int s = 0; s < kPresets; s++) g_sizes[slot_key("root\\presets", s)] = kPresetData + kListNameArea;
      for (int s = 0; s < kModels; s++) g_sizes[slot_key("root\\models", s)] = kModelRecord;
    }
    presets = std::make_unique<NodeList>(&root, "presets", "Presets", "pst_pst", kPresetData, kPresets);
    models = std::make_unique<NodeList>(&root, "models", "Models", "nam", kModelData, kModels);
    for (int i = 0; i < kSettings; i++) ids.push_back("s" + std::to_string(i));
    for (const std::string& id : ids) {
      settings.push_back(std::make_unique<NodeItem>(&root, id.c_str(), "S", "0", "string"));
      Storage::addItem(settings.back().get());
    }
  }
  NodeItem& alias() { return *settings[0]; }
  NodeItem& setting(int i) { return *settings[static_cast<size_t>(i)]; }
  // The settings whose own write at the start is still pending (held back or failed).
  std::vector<int> pendingSettings() {
    std::vector<int> out;
    for (int i = 0; i < kSettings; i++) {
      if (setting(i).writePending()) out.push_back(i);
    }
    return out;
  }
  // Models whose empty slot is still unwritten.
  int pendingModels() {
    int n = 0;
    for (int p = 0; p < kModels; p++) n += models->writtenAt(p) ? 0 : 1;
    return n;
  }

  TestFolder root{nullptr, "root"};
  std::unique_ptr<NodeList> presets;
  std::unique_ptr<NodeList> models;
  std::vector<std::string> ids;  // a node keeps a pointer to its id: the ids live as long as the nodes
  std::vector<std::unique_ptr<NodeItem>> settings;
};

std::vector<uint8_t> bytes(size_t size, uint8_t fill) {
  return std::vector<uint8_t>(size, fill);
}

// The disk a fresh unit starts on: room for the presets, some of the models' empty slots and some settings, not for
// all (as the unit's 100 MiB example).
constexpr long long kSmallDisk = 512 * 1024;

// A fresh unit on a disk too small for all its empty slots and defaults: its start leaves the room of its largest
// record free (so does its stop), and the change a person makes next is stored, whichever it is: a preset saved,
// the largest record (a model) written, a setting changed; a model too once the unit's files beside its storage
// (the display's image, the service announcement, the simulation's files: 170 KiB) are written after the start.
// The own writes held back wait, said once each, and are written once the disk has room for them.
TEST_F(StorageRoomTest, AFreshUnitsStartLeavesARecordsRoomForAPersonsNextChange) {
  const struct Case {
    const char* what;
    int change;            // 0: a preset saved, 1: a model written, 2: the alias changed
    long long otherFiles;  // bytes the unit's files beside its storage take after the start
  } cases[] = {{"a preset saved", 0, 0},
               {"a model written", 1, 0},
               {"a setting changed", 2, 0},
               {"a model written after the unit's other files", 1, 170 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshDisk(kSmallDisk);
    log.clear();
    Unit u;
    ASSERT_GT(u.pendingModels(), 0) << "the disk holds every slot: it is too large for the case";
    EXPECT_GE(free_room(), Unit::kModelRecord) << log.text();
    // Each one held back is said once, and nothing else is logged as failing.
    const size_t held = static_cast<size_t>(u.pendingModels()) + u.pendingSettings().size();
    EXPECT_EQ(qvtest::count_of(log.text(), " not written ("), held) << log.text();
    steps(5 * kPace);  // the retries hold them back too
    EXPECT_EQ(qvtest::count_of(log.text(), " not written ("), held) << log.text();
    EXPECT_GE(free_room(), Unit::kModelRecord);
    if (c.otherFiles > 0) leave_room(free_room() - c.otherFiles);
    switch (c.change) {
      case 0: {
        u.presets->setElementAt(0, "Lead", bytes(Unit::kPresetData, 1).data());
        EXPECT_TRUE(u.presets->writtenAt(0));
        EXPECT_EQ(file(slot_key("root\\presets", 0)).substr(0, 5), std::string("Lead") + '\0');
        break;
      }
      case 1: {
        const int empty = u.models->getElementCount() - 1;
        ASSERT_FALSE(u.models->writtenAt(empty));
        u.models->setElementAt(empty, "Amp", bytes(Unit::kModelData, 2).data());
        EXPECT_TRUE(u.models->writtenAt(empty));
        EXPECT_EQ(file(slot_key("root\\models", empty)).substr(0, 4), std::string("Amp") + '\0');
        break;
      }
      default: {
        u.alias().setValue("stage");
        const int bound = Unit::kSettings + 2 * kPace;
        EXPECT_TRUE(stepsUntil([&] { return file(u.alias().getStorageId()) == std::string("stage") + '\0'; }, bound))
            << log.text();
      }
    }
    // The stop writes none of the own writes held back into what is left of that room either.
    const size_t stillHeld = static_cast<size_t>(u.pendingModels()) + u.pendingSettings().size();
    EXPECT_EQ(stillHeld, c.change == 1 ? held - 1 : held);
    Storage::flush();
    EXPECT_EQ(static_cast<size_t>(u.pendingModels()) + u.pendingSettings().size(), stillHeld);
    // Room enough: what was held back is written at the next retries.
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_capacity = 4LL << 20;
    }
    EXPECT_TRUE(stepsUntil([&] { return u.pendingModels() == 0 && u.pendingSettings().empty(); }, 2 * kPace + 1))
        << log.text();
    EXPECT_EQ(qvtest::count_of(log.text(), " written, after the failure above"), held) << log.text();
  }
}

// The disk filled after the start (the disk's last room taken by files of others), then some room given back: the
// changes a person made meanwhile, all refused or failed on the full disk (a preset saved, a preset renamed, the
// order swapped, the alias and a setting whose default the start held back changed; in one row models sent to
// positions whose empty slots the start held back, needing more than the room kept for changes), are in their files
// within two retries, before any of the unit's own writes (which would have taken that room: each is as small as a
// setting). Given a megabyte more, the own writes take only what is beyond the room kept for changes.
TEST_F(StorageRoomTest, APersonsChangesGoBeforeTheUnitsOwnWritesWhenRoomComesBack) {
  constexpr long long kChangesRoom = 32 * 1024;  // the presets' and settings' changes
  const struct Case {
    const char* what;
    int models;      // models sent to positions whose slots the start held back
    long long more;  // room given back beyond what the changes need
  } cases[] = {{"room for the changes only", 0, 0},
               {"room for models that need more than the room kept, only", 6, 0},
               {"and a megabyte more", 0, 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshDisk(kSmallDisk);
    int heldSetting = -1;
    std::vector<int> models;
    {
      Unit u;
      const std::vector<int> held = u.pendingSettings();
      ASSERT_GE(held.size(), 2u) << "the start held back no setting: the disk is too large for the case";
      heldSetting = held.back();
      for (int p = 0; p < Unit::kModels && static_cast<int>(models.size()) < c.models; p++) {
        if (!u.models->writtenAt(p)) models.push_back(p);
      }
      ASSERT_EQ(static_cast<int>(models.size()), c.models) << "the start wrote too many model slots for the case";
      u.presets->setElementAt(0, "P0", bytes(Unit::kPresetData, 1).data());
      u.presets->setElementAt(1, "P1", bytes(Unit::kPresetData, 2).data());
      steps(2 * kPace);
      leave_room(0);
      u.presets->setElementAt(2, "Five", bytes(Unit::kPresetData, 5).data());
      u.presets->setNameAt(0, "P0r");
      EXPECT_TRUE(u.presets->swap(0, 1));
      u.alias().setValue("stage");
      u.setting(heldSetting).setValue("changed");
      for (int p : models) u.models->setElementAt(p, "Amp" + std::to_string(p), bytes(Unit::kModelData, 7).data());
      steps(Unit::kSettings + 3 * kPace);  // the settings' changes found, and their writes failed
      ASSERT_FALSE(u.presets->writtenAt(2));
      ASSERT_TRUE(u.alias().writePending());
      leave_room(kChangesRoom + c.models * Unit::kModelRecord + c.more);
      const std::string order = storage_key("root\\presets");
      const std::string before = file(order);
      EXPECT_TRUE(stepsUntil(
          [&] {
            for (int p : models) {
              if (!u.models->writtenAt(p)) return false;
            }
            return u.presets->writtenAt(0) && u.presets->writtenAt(1) && u.presets->writtenAt(2) &&
                   !u.presets->writePending() && !u.alias().writePending() && !u.setting(heldSetting).writePending();
          },
          2 * kPace + 1))
          << log.text();
      EXPECT_EQ(file(u.alias().getStorageId()), std::string("stage") + '\0');
      EXPECT_EQ(file(u.setting(heldSetting).getStorageId()), std::string("changed") + '\0');
      EXPECT_NE(file(order), before);
      steps(3 * kPace);
      if (c.more == 0) {
        for (int i : held) {
          EXPECT_TRUE(i == heldSetting || u.setting(i).writePending()) << i;
        }
      } else {
        EXPECT_LT(u.pendingSettings().size(), held.size() - 1);
        EXPECT_GE(free_room(), Unit::kModelRecord);
      }
      // The stop leaves it as well.
      const long long room = free_room();
      Storage::flush();
      EXPECT_EQ(free_room(), room);
    }
    Storage::resetForTest();  // a restart finds every change
    Unit again;
    EXPECT_EQ(again.presets->nameAt(0), "P1");
    EXPECT_EQ(again.presets->nameAt(1), "P0r");
    EXPECT_EQ(again.presets->nameAt(2), "Five");
    EXPECT_EQ(again.alias().getValue(), "stage");
    EXPECT_EQ(again.setting(heldSetting).getValue(), "changed");
    for (int p : models) EXPECT_EQ(again.models->nameAt(p), "Amp" + std::to_string(p));
  }
}

// Among the changes the retries write, the smaller take the room first: with room for either the settings changed
// on a full disk or a model record saved meanwhile (each a new file), not both, the settings are written, and the
// model once the disk has room for it too.
TEST_F(StorageRoomTest, AmongTheChangesTheSmallerTakeTheRoomFirst) {
  freshDisk(kSmallDisk);
  Unit u;
  const std::vector<int> held = u.pendingSettings();
  ASSERT_GE(held.size(), 4u) << "the start held back too few settings: the disk is too large for the case";
  const int model = u.models->getElementCount() - 1;
  ASSERT_FALSE(u.models->writtenAt(model));
  leave_room(0);
  u.models->setElementAt(model, "Amp", bytes(Unit::kModelData, 3).data());
  const std::vector<int> changed(held.begin(), held.begin() + 4);
  for (int i : changed) u.setting(i).setValue("v" + std::to_string(i));
  steps(3 * kPace);
  ASSERT_FALSE(u.models->writtenAt(model));
  // The model's record alone, or the four settings.
  leave_room(Unit::kModelRecord + 2 * kBlock);
  EXPECT_TRUE(stepsUntil(
      [&] {
        for (int i : changed) {
          if (u.setting(i).writePending()) return false;
        }
        return true;
      },
      2 * kPace + 1))
      << log.text();
  steps(3 * kPace);
  EXPECT_FALSE(u.models->writtenAt(model));
  leave_room(Unit::kModelRecord);
  EXPECT_TRUE(stepsUntil([&] { return u.models->writtenAt(model); }, 2 * kPace + 1)) << log.text();
  EXPECT_EQ(file(slot_key("root\\models", model)).substr(0, 4), std::string("Amp") + '\0');
}

// Once the disk answers reads again, the retry that brings the presets back brings the selection back with them:
// the selection is read after the records, so that the preset it names is there to be recalled (read before them,
// it would wait for its next visit or retry, showing no preset meanwhile). The presets and the selection are
// unread, the other settings read; the reads come back at several places of the storage task's round.
TEST_F(StorageRoomTest, TheRetryThatBringsThePresetsBackBringsTheSelectionBack) {
  struct Presets {
    Presets() {
      for (int i = 0; i < 60; i++) ids.push_back("s" + std::to_string(i));
      for (const std::string& id : ids) {
        settings.push_back(std::make_unique<NodeItem>(&root, id.c_str(), "S", "0", "string"));
        Storage::addItem(settings.back().get());
      }
      Storage::addItem(&preset);
    }
    TestFolder root{nullptr, "root"};
    NodeList presets{&root, "presets", "Presets", "pst_pst", 4096, 4, 64, false};
    TestFolder app{&root, "app"};
    NodePreset preset{&app, "preset", "Preset", "", &presets};
    NodeFloat rate{&app, "rate", "Rate", 0, 10, 1, "Hz", 0.5f, false};
    std::vector<std::string> ids;
    std::vector<std::unique_ptr<NodeItem>> settings;
  };
  std::set<std::string> unread = {storage_key("root\\presets"), storage_key("root\\app\\preset")};
  for (int s = 0; s < 4; s++) unread.insert(slot_key("root\\presets", s));
  for (int offset = 0; offset < 60; offset += 10) {
    SCOPED_TRACE(offset);
    freshDisk(1LL << 40);
    {
      Presets p;
      p.rate.setValue(2);
      p.preset.setValue(std::string("Other") + NodePreset::kSaveMarker);
      p.rate.setValue(3);
      p.preset.setValue(std::string("Lead") + NodePreset::kSaveMarker);
      p.preset.storeStorage();
      ASSERT_EQ(p.presets.nameAt(1), "Lead");
    }
    Storage::resetForTest();
    set_unreadable(unread);
    Presets p;
    ASSERT_TRUE(p.preset.readPending());
    steps(300 + offset);
    set_unreadable({});
    ASSERT_TRUE(stepsUntil([&] { return p.presets.nameAt(1) == "Lead"; }, 2 * kPace + 1));
    EXPECT_FALSE(p.preset.readPending());
    EXPECT_EQ(p.preset.getValue(), "Lead");
    EXPECT_EQ(p.rate.getValue(), 3.0f);
  }
}

// ---- A save refused for room ----

// The unit's presets: records of 32 KiB (more than the room the save is refused on), the selection registered after
// the list, and a rate that the presets hold.
struct PresetUnit {
  static constexpr int kData = 32768;
  static constexpr int kCount = 4;
  PresetUnit() { Storage::addItem(&preset); }
  static void sizeRecords() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int s = 0; s < kCount; s++) g_sizes[slot_key("root\\presets", s)] = kData + kListNameArea;
  }
  TestFolder root{nullptr, "root"};
  NodeList presets{&root, "presets", "Presets", "pst_pst", kData, kCount, 64, false};
  TestFolder app{&root, "app"};
  NodePreset preset{&app, "preset", "Preset", "", &presets};
  NodeFloat rate{&app, "rate", "Rate", 0, 10, 1, "Hz", 0.5f, false};
};

// The storage folder's files as a kill would leave them (the temporary files of writes under way aside), taken just
// before each write's rename, that is at each moment between two writes.
std::vector<std::map<std::string, std::string>> g_moments;
std::map<std::string, std::string> stored_files() {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(g_folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || (name.size() > 4 && name.substr(name.size() - 4) == ".tmp")) continue;
    files[name] = qvtest::read_text(entry.path().string());
  }
  return files;
}
void take_moment(const char*) {
  g_moments.push_back(stored_files());
}

// 16 KiB left on the disk, Beta selected: a save under a new name is refused for room (preset_not_stored). The unit
// shows the new preset selected, and the log says that the stored selection waits for its record: the selection's
// file keeps Beta until the record is in its own. Stopped before room comes back, the next start has Beta with its
// sound; with room back, the record and then the selection are written, and the next start has NewOne. A kill at
// any moment in between (just before any write's rename) leaves files that start with a stored preset selected and
// its sound: never a selection that names no record, never the selection emptied.
TEST_F(StorageRoomTest, ASaveRefusedForRoomLeavesTheStoredSelectionWhereItWas) {
  const struct Case {
    const char* what;
    bool roomBack;
  } cases[] = {{"stopped before room comes back", false}, {"room given back", true}};
  const std::string beta = std::string("Beta") + '\0';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshDisk(1LL << 40);
    PresetUnit::sizeRecords();
    g_moments.clear();
    std::string selectionKey;
    {
      PresetUnit u;
      selectionKey = u.preset.getStorageId();
      u.rate.setValue(2);
      u.preset.setValue(std::string("Alpha") + NodePreset::kSaveMarker);
      u.rate.setValue(3);
      u.preset.setValue(std::string("Beta") + NodePreset::kSaveMarker);
      steps(3 * kPace);
      ASSERT_EQ(file(selectionKey), beta);
      u.rate.setValue(7);
      leave_room(16 * 1024);
      log.clear();
      port::nvs_set_before_rename_hook(take_moment);
      take_write_refusal();
      u.preset.setValue(std::string("NewOne") + NodePreset::kSaveMarker);
      EXPECT_EQ(take_write_refusal(), NodePreset::kNotStored);
      EXPECT_EQ(u.preset.getValue(), "NewOne");
      EXPECT_EQ(u.presets.nameAt(2), "NewOne");
      steps(4 * kPace);
      EXPECT_EQ(file(selectionKey), beta);
      EXPECT_TRUE(
          log.contains("W (Storage): root\\app\\preset not written yet: it names root\\presets position 2 (NewOne), "
                       "which is not in its file yet; written after it\n"))
          << log.text();
      if (c.roomBack) {
        leave_room(1LL << 20);
        EXPECT_TRUE(stepsUntil([&] { return u.presets.writtenAt(2) && !u.preset.writePending(); }, 2 * kPace + 1))
            << log.text();
        EXPECT_EQ(file(selectionKey), std::string("NewOne") + '\0');
      }
      std::vector<std::string> unsaved;
      Storage::flush(&unsaved);
      port::nvs_set_before_rename_hook(nullptr);
      const std::vector<std::string> expected =
          c.roomBack ? std::vector<std::string>{}
                     : std::vector<std::string>{"root\\app\\preset", "root\\presets position 2 (NewOne)"};
      EXPECT_EQ(unsaved, expected);
      EXPECT_FALSE(c.roomBack && g_moments.empty());
      g_moments.push_back(stored_files());
    }
    // Each moment a kill could have come, and the stop: a start on those files.
    for (size_t m = 0; m < g_moments.size(); m++) {
      SCOPED_TRACE("moment " + std::to_string(m) + " of " + std::to_string(g_moments.size()));
      const bool last = m + 1 == g_moments.size();
      Storage::resetForTest();
      std::filesystem::remove_all(g_folder);
      std::filesystem::create_directories(g_folder);
      for (const auto& [name, bytes] : g_moments[m]) {
        std::ofstream(g_folder + "/" + name, std::ios::binary) << bytes;
      }
      log.clear();
      PresetUnit again;
      const std::string selected = again.preset.getValue();
      EXPECT_TRUE(selected == "Beta" || selected == "NewOne") << selected << "\n" << log.text();
      EXPECT_EQ(again.rate.getValue(), selected == "NewOne" ? 7.0f : 3.0f);
      EXPECT_FALSE(log.contains("not recalled")) << log.text();
      if (last) {
        EXPECT_EQ(selected, c.roomBack ? "NewOne" : "Beta");
      }
    }
  }
}

}  // namespace

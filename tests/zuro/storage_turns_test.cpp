// Turns of the settings' writes and the retries of what failed: every due setting reaches its file within a bound
// of steps, whatever another setting does beside it (its write keeps failing, it changes at every step), while the
// settings keep their pace of one write per 50 steps; a change is due whether or not its file can be read; and
// what fits on the disk is written soon once the disk takes writes again, however many records keep failing.
#include <errno.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "porting/port_nvs.h"
#include "tests/support/StopTest.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/Storage.h"

namespace {

// The storage task's pace: one settings write, and one round of retries, per this many steps.
constexpr int kPace = 50;
// The registered settings of the unit in small: more than kPace of them, as on the unit, so that a round of visits
// is longer than the pace.
constexpr int kSettings = 60;
constexpr int kRound = kSettings + 1;

// Keys whose reads fail, and keys whose writes fail, with the errno given ("*": every key); how many writes were
// tried by key; the disk's free room as the storage layer sees it (-1: the disk's own answer).
std::mutex g_mutex;
std::map<std::string, int> g_unreadable;
std::map<std::string, int> g_unwritable;
std::map<std::string, int> g_tries;
long long g_room = -1;

int fault_of(const std::map<std::string, int>& keys, const char* key) {
  auto any = keys.find("*");
  if (any != keys.end()) return any->second;
  auto one = keys.find(key);
  return one == keys.end() ? 0 : one->second;
}
int read_fault(const char* key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return fault_of(g_unreadable, key);
}
int write_fault(const char* key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_tries[key]++;
  return fault_of(g_unwritable, key);
}
long long free_room() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_room;
}
void set_faults(std::map<std::string, int>* keys, std::map<std::string, int> to) {
  std::lock_guard<std::mutex> lock(g_mutex);
  *keys = std::move(to);
}
void set_room(long long room) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_room = room;
}
int tries_of(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_tries[key];
}

bool all_written(const NodeList& list) {
  for (int p = 0; p < list.getElementCount(); p++) {
    if (!list.writtenAt(p)) return false;
  }
  return !list.writePending();
}

std::string text_file(const std::string& value) {
  return value + '\0';
}

class StorageTurnsTest : public qvtest::StopTest {
 protected:
  void SetUp() override {
    StopTest::SetUp();
    set_faults(&g_unreadable, {});
    set_faults(&g_unwritable, {});
    set_faults(&g_tries, {});
    set_room(-1);
    port::nvs_set_read_fault(read_fault);
    port::nvs_set_write_fault(write_fault);
    port::nvs_set_free_bytes_source(free_room);
  }
  void TearDown() override {
    port::nvs_set_read_fault(nullptr);
    port::nvs_set_write_fault(nullptr);
    port::nvs_set_free_bytes_source(nullptr);
    set_faults(&g_unreadable, {});
    set_faults(&g_unwritable, {});
    StopTest::TearDown();
  }
  // Each case starts with the storage task new and nothing stored.
  void freshStorage() {
    Storage::resetForTest();
    std::filesystem::remove_all(data.file("home/storage"));
  }
  std::string path(const std::string& key) { return data.file("home/storage/" + key); }
  std::string file(const std::string& key) { return data.read("home/storage/" + key); }
  // Steps of the storage task until `done` holds, at most `limit`; gives how many were taken (limit + 1: never).
  int stepsUntil(const std::function<bool()>& done, int limit) {
    for (int i = 0; i <= limit; i++) {
      if (done()) return i;
      Storage::tasks();
    }
    return done() ? limit : limit + 1;
  }
};

// kSettings text settings s0, s1, ... registered in that order, each "0" at first.
struct Settings {
  Settings() {
    for (int i = 0; i < kSettings; i++) ids.push_back("s" + std::to_string(i));
    for (const std::string& id : ids) {
      items.push_back(std::make_unique<NodeItem>(&root, id.c_str(), "S", "0", "string"));
      Storage::addItem(items.back().get());
    }
  }
  NodeItem& at(int i) { return *items[static_cast<size_t>(i)]; }
  std::string key(int i) { return at(i).getStorageId(); }
  // The settings at `positions` but `except` take the value "new<position>"; gives those changed.
  std::vector<int> changeAllBut(const std::vector<int>& positions, int except) {
    std::vector<int> changed;
    for (int i : positions) {
      if (i == except) continue;
      at(i).setValue(newValue(i));
      changed.push_back(i);
    }
    return changed;
  }
  static std::string newValue(int i) { return "new" + std::to_string(i); }
  TestFolder root{nullptr, "root"};
  std::vector<std::string> ids;  // a node keeps a pointer to its id: the ids live as long as the nodes
  std::vector<std::unique_ptr<NodeItem>> items;
};

// A setting whose file cannot be written (its write fails, or a folder stands in its place), or a list record whose
// write keeps failing, beside settings changed after it: each of those reaches its file within its bound, the
// failing one is tried all the while at a pace of its own, and it is written once its file can be.
TEST_F(StorageTurnsTest, SettingsChangedBesideOneThatCannotBeWrittenEachReachTheirFile) {
  constexpr int kRecord = -1;  // the failing one is the first record of a list beside the settings
  const struct Case {
    const char* what;
    int failing;  // its position in the round, or kRecord
    int error;    // the write's errno; 0: a folder in place of its file
  } cases[] = {
      {"no room for the first", 0, ENOSPC},           {"a failing disk under one in the middle", 40, EIO},
      {"a folder in place of the first", 0, 0},       {"a folder in place of the last", kSettings - 1, 0},
      {"no room for a list record", kRecord, ENOSPC},
  };
  const std::vector<int> others = {1, 20, 35, 45, 59};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshStorage();
    Settings s;
    NodeList list(&s.root, "presets", "Presets", "pst_pst", 64, 4);
    const bool record = c.failing == kRecord;
    auto pending = [&] { return record ? !list.writtenAt(0) : s.at(c.failing).writePending(); };
    steps(3 * kRound);
    const std::string failing = record ? storage_key("root\\presets:0") : s.key(c.failing);
    if (c.error != 0) {
      set_faults(&g_unwritable, {{failing, c.error}});
    } else {
      ASSERT_TRUE(std::filesystem::remove(path(failing)));
      ASSERT_TRUE(std::filesystem::create_directory(path(failing)));
    }
    if (record) {
      list.setElementAt(0, "stuck", std::vector<uint8_t>(64, 1).data());
    } else {
      s.at(c.failing).setValue("stuck");
    }
    steps(kRound);  // found changed, tried, and failed
    ASSERT_TRUE(pending());
    const long writes = port::nvs_write_count();
    const std::vector<int> changed = s.changeAllBut(others, c.failing);
    // A round to find them all, and a turn for each.
    const int bound = kRound + static_cast<int>(changed.size() + 1) * kPace;
    int taken = 0;
    for (int i : changed) {
      SCOPED_TRACE(i);
      taken += stepsUntil([&] { return file(s.key(i)) == text_file(Settings::newValue(i)); }, bound - taken);
      EXPECT_LE(taken, bound);
    }
    // The pace holds: one settings write per kPace steps (the failing one's tries write nothing).
    EXPECT_LE(port::nvs_write_count() - writes, taken / kPace + 1);
    EXPECT_TRUE(pending());
    const int tries = tries_of(failing);
    steps(10 * kPace);
    EXPECT_GE(tries_of(failing) - tries, 9);  // tried again at every retry
    if (c.error != 0) {
      set_faults(&g_unwritable, {});
    } else {
      std::filesystem::remove(path(failing));
    }
    EXPECT_LE(stepsUntil([&] { return record ? list.writtenAt(0) : file(failing) == text_file("stuck"); }, 2 * kPace),
              2 * kPace);
    EXPECT_FALSE(pending());
  }
}

// Settings changed at every step, or every tenth (a turned knob, a stream of controller messages), one or two of
// them, for a short while or a long one, beside settings changed once: each of those reaches its file within its
// bound, a busy one holds one place in the line of due settings (it is written once a turn: at most twice while the
// others wait theirs, however long it has been turning), and the settings keep their pace.
TEST_F(StorageTurnsTest, ASettingThatChangesAllTheTimeLeavesEveryOtherItsTurn) {
  const struct Case {
    std::vector<int> busy;  // their positions in the round
    int every;              // they change every this many steps
    int turning;            // steps they have been changing when the others change
  } cases[] = {
      {{0}, 1, 100},
      {{0}, 10, 100},
      {{30}, 1, 100},
      {{kSettings - 1}, 10, 100},
      {{0, 30}, 1, 100},
      {{0, 30}, 1, 3000},
      {{5, kSettings - 1}, 10, 3000},
  };
  const std::vector<int> others = {1, 10, 29, 31, 45, 58};
  for (const Case& c : cases) {
    SCOPED_TRACE("busy " + std::to_string(c.busy.front()) +
                 (c.busy.size() > 1 ? " and " + std::to_string(c.busy.back()) : "") + " every " +
                 std::to_string(c.every) + " for " + std::to_string(c.turning));
    freshStorage();
    Settings s;
    steps(3 * kRound);
    int value = 0;
    int step = 0;
    auto step_once = [&] {
      if (step++ % c.every == 0) {
        value++;
        for (int b : c.busy) s.at(b).setValue("v" + std::to_string(value));
      }
      Storage::tasks();
    };
    for (int i = 0; i < c.turning; i++) step_once();  // the knobs are turning
    const long writes = port::nvs_write_count();
    std::vector<int> changed;
    for (int i : others) changed.push_back(i);
    for (int i : changed) s.at(i).setValue(Settings::newValue(i));
    const int bound = kRound + static_cast<int>(changed.size() + c.busy.size()) * kPace;
    std::map<int, std::set<std::string>> busyWritten;
    int taken = 0;
    for (int i : changed) {
      SCOPED_TRACE(i);
      while (taken <= bound && file(s.key(i)) != text_file(Settings::newValue(i))) {
        step_once();
        taken++;
        for (int b : c.busy) busyWritten[b].insert(file(s.key(b)));
      }
      EXPECT_LE(taken, bound);
    }
    EXPECT_LE(port::nvs_write_count() - writes, taken / kPace + 1);
    // Each busy one had its turns among the others: besides what its file held as they changed, it was written
    // meanwhile, and at most twice (from the place it held then, and from the one it took after that write).
    for (int b : c.busy) {
      SCOPED_TRACE(b);
      EXPECT_GE(busyWritten[b].size(), 2u);
      EXPECT_LE(busyWritten[b].size(), 3u);
    }
  }
}

// A setting changed while its file cannot be read (the disk fails reads; writes work) is written, as any change:
// a restart then finds it. A setting left as it was is not written meanwhile (its file holds its value).
TEST_F(StorageTurnsTest, ASettingChangedWhileItsFileCannotBeReadIsWritten) {
  const struct Case {
    const char* what;
    bool everyFile;
  } cases[] = {{"its own file fails to read", false}, {"every file fails to read", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshStorage();
    {
      Settings s;
      steps(3 * kRound);
      if (c.everyFile) {
        set_faults(&g_unreadable, {{"*", EIO}});
      } else {
        set_faults(&g_unreadable, {{s.key(3), EIO}, {s.key(40), EIO}, {s.key(50), EIO}});
      }
      steps(kRound);  // every file found unreadable at its visit
      const long writes = port::nvs_write_count();
      s.at(3).setValue("alias");
      s.at(40).setValue("volume");
      const int bound = kRound + 3 * kPace;
      EXPECT_LE(stepsUntil([&] { return file(s.key(3)) == text_file("alias"); }, bound), bound);
      EXPECT_LE(stepsUntil([&] { return file(s.key(40)) == text_file("volume"); }, bound), bound);
      steps(5 * kRound);
      EXPECT_EQ(port::nvs_write_count() - writes, 2);  // the unchanged one (50) and the rest: not written
      EXPECT_EQ(file(s.key(50)), text_file("0"));
      set_faults(&g_unreadable, {});
    }
    Storage::resetForTest();  // a restart, on a sound disk
    Settings again;
    EXPECT_EQ(again.at(3).getValue(), "alias");
    EXPECT_EQ(again.at(40).getValue(), "volume");
  }
}

// Records that keep failing (many, or one) beside one that can be written again: the one is written within two
// retries, wherever it lies among them, and so is every record once the disk takes them all.
TEST_F(StorageTurnsTest, ARecordThatCanBeWrittenIsWrittenSoonBesideManyThatKeepFailing) {
  const struct Case {
    const char* what;
    int error;
    int records;
    int writable;  // the position that can be written again
  } cases[] = {
      {"a failing disk, the first", EIO, 40, 0},    {"a failing disk, the last", EIO, 40, 39},
      {"no room, the middle", ENOSPC, 40, 20},      {"no room, the first of two", ENOSPC, 2, 0},
      {"no room, the second of two", ENOSPC, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshStorage();
    TestFolder root(nullptr, "root");
    NodeList models(&root, "models", "Models", "nam", 512, c.records);
    std::vector<uint8_t> bytes(512, 7);
    set_faults(&g_unwritable, {{"*", c.error}});
    for (int p = 0; p < c.records; p++) models.setElementAt(p, "M" + std::to_string(p), bytes.data());
    steps(5 * kPace);
    std::map<std::string, int> failing;
    for (int p = 0; p < c.records; p++) {
      if (p != c.writable) failing[storage_key("root\\models:" + std::to_string(p))] = c.error;
    }
    failing[storage_key("root\\models")] = c.error;
    set_faults(&g_unwritable, failing);
    EXPECT_LE(stepsUntil([&] { return models.writtenAt(c.writable); }, 2 * kPace), 2 * kPace);
    EXPECT_FALSE(models.writtenAt(c.writable == 0 ? 1 : 0));
    set_faults(&g_unwritable, {});
    EXPECT_LE(stepsUntil([&] { return all_written(models); }, 2 * kPace), 2 * kPace);
  }
}

// A full disk: a small record (a preset) and large ones (model slots) could not be written. Room is made for the
// small one only: it is written within two retries, and the large ones, which would not fit, are not even tried
// (each try would fill the disk before failing) until the disk has room for them.
TEST_F(StorageTurnsTest, OnAFullDiskWhatFitsIsWrittenAndWhatCannotIsNotTried) {
  constexpr int kModels = 20;
  TestFolder root(nullptr, "root");
  NodeList models(&root, "models", "Models", "nam", 4096, kModels);
  NodeList presets(&root, "presets", "Presets", "pst_pst", 64, 4);
  std::vector<uint8_t> bytes(4096, 3);
  set_faults(&g_unwritable, {{"*", ENOSPC}});
  set_room(0);
  for (int p = 0; p < kModels; p++) models.setElementAt(p, "M" + std::to_string(p), bytes.data());
  presets.setElementAt(0, "Lead", bytes.data());
  ASSERT_FALSE(presets.writtenAt(0));
  const std::string model = storage_key("root\\models:5");
  const int triedAtTheChange = tries_of(model);
  steps(10 * kPace);
  EXPECT_EQ(tries_of(model), triedAtTheChange);  // no room: not tried
  // Room for the preset's record (and the lists' order tables), not for a model's record.
  set_faults(&g_unwritable, {});
  set_room(1024);
  EXPECT_LE(stepsUntil([&] { return presets.writtenAt(0); }, 2 * kPace), 2 * kPace);
  steps(10 * kPace);
  EXPECT_EQ(tries_of(model), triedAtTheChange);
  EXPECT_FALSE(models.writtenAt(5));
  set_room(1 << 20);
  EXPECT_LE(stepsUntil([&] { return all_written(models); }, 2 * kPace), 2 * kPace);
}

}  // namespace

// Writes that fail (a full disk, a folder where a file belongs): a list record or table and a setting are tried
// again until written, the log says so once when it fails and once when it is written, a restart brings back what
// the unit showed, and the stop names what it still could not write.
#include <errno.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "porting/port_log.h"
#include "porting/port_nvs.h"
#include "tests/support/StopTest.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/ProcessStop.h"
#include "zuro/Storage.h"
#include "zuro/TreeLock.h"

namespace {

using qvtest::count_of;

constexpr int kSize = 64;

// The disk is full for every write while set.
std::atomic<bool> g_disk_full{false};
int full_disk(const char*) {
  return g_disk_full.load() ? ENOSPC : 0;
}

std::vector<uint8_t> bytes(uint8_t fill) {
  return std::vector<uint8_t>(kSize, fill);
}

class StorageFailureTest : public qvtest::StopTest {
 protected:
  void SetUp() override {
    StopTest::SetUp();
    port::nvs_set_write_fault(full_disk);
    g_disk_full = false;
  }
  void TearDown() override {
    g_disk_full = false;
    port::nvs_set_write_fault(nullptr);
    StopTest::TearDown();
  }
  std::string file(const std::string& key) { return data.read("home/storage/" + key); }
  // Steps of the storage task until `done` holds (bounded by many rounds, never by time).
  bool stepsUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 20000 && !done(); i++) Storage::tasks();
    return done();
  }
  void steps(int n) {
    for (int i = 0; i < n; i++) Storage::tasks();
  }
};

// The names of a list's positions, as a restart reads them back.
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

// Each list operation whose write fails on a full disk: the unit shows the change, the log names the record and the
// reason once, the tries while the disk stays full are quiet, and once the disk has room the storage task writes
// it (said once) so that a restart shows what the unit showed.
TEST_F(StorageFailureTest, AListChangeWhoseWriteFailedIsWrittenOnceTheDiskHasRoom) {
  const struct Case {
    const char* what;
    std::function<void(NodeList&)> change;
    const char* named;  // how the log names what could not be written
    std::vector<std::string> after;
  } cases[] = {
      {"a new element",
       [](NodeList& l) { l.setElementAt(2, "C", bytes(3).data()); },
       "root\\presets position 2 (C)",
       {"A", "B", "C", ""}},
      {"new data for an element",
       [](NodeList& l) { l.setElementAt(0, "A", bytes(9).data()); },
       "root\\presets position 0 (A)",
       {"A", "B", "", ""}},
      {"a rename",
       [](NodeList& l) { l.setNameAt(1, "Lead"); },
       "root\\presets position 1 (Lead)",
       {"A", "Lead", "", ""}},
      {"a delete", [](NodeList& l) { l.deleteAt(0); }, "root\\presets position 0 (empty)", {"", "B", "", ""}},
      {"a swap", [](NodeList& l) { l.swap(0, 1); }, "root\\presets order", {"B", "A", "", ""}},
      {"a move", [](NodeList& l) { l.move(0, 3); }, "root\\presets order", {"B", "", "", "A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Storage::resetForTest();
    std::filesystem::remove_all(data.file("home/storage"));
    {
      TestFolder root(nullptr, "root");
      NodeList list(&root, "presets", "Presets", "pst_pst", kSize, 4);
      list.setElementAt(0, "A", bytes(1).data());
      list.setElementAt(1, "B", bytes(2).data());
      log.clear();

      g_disk_full = true;
      c.change(list);
      ASSERT_EQ(names(list), c.after);
      const std::string failed = std::string("ERROR (Storage): Storage error -1: ") + c.named +
                                 " not written (written: No space left on device); tried again until it is\n";
      EXPECT_TRUE(log.contains(failed)) << log.text();
      steps(500);  // the storage task tries again while the disk stays full: quietly
      EXPECT_EQ(count_of(log.text(), "ERROR"), 1u) << log.text();

      g_disk_full = false;
      const std::string written = std::string("I (Storage): ") + c.named + " written, after the failure above\n";
      EXPECT_TRUE(stepsUntil([&] { return log.contains(written); })) << log.text();
      steps(500);
      EXPECT_EQ(count_of(log.text(), written), 1u) << log.text();
      if (std::string(c.what) == "new data for an element") {
        EXPECT_EQ(first_byte(list, 0), 9);
      }
    }
    Storage::resetForTest();  // a restart
    TestFolder root(nullptr, "root");
    NodeList again(&root, "presets", "Presets", "pst_pst", kSize, 4);
    EXPECT_EQ(names(again), c.after);
    if (std::string(c.what) == "new data for an element") {
      EXPECT_EQ(first_byte(again, 0), 9);
    }
  }
}

// A record still unwritten when the unit stops is written by the stop's save if the disk has room by then, and
// named by the stop's line (by list, position and name) if it still has none; settings written in between count.
TEST_F(StorageFailureTest, TheStopWritesAFailedListRecordOrNamesIt) {
  for (bool roomAtTheStop : {true, false}) {
    SCOPED_TRACE(roomAtTheStop ? "room at the stop" : "disk still full at the stop");
    Storage::resetForTest();
    process_stop::resetForTest();
    std::filesystem::remove_all(data.file("home/storage"));
    log.clear();
    TestFolder root(nullptr, "root");
    NodeItem alias(&root, "alias", "Alias", "unit", "string");
    Storage::addItem(&alias);
    NodeList list(&root, "presets", "Presets", "pst_pst", kSize, 4);
    list.setElementAt(0, "A", bytes(1).data());

    g_disk_full = true;
    list.setElementAt(1, "F1", bytes(7).data());
    list.setNameAt(0, "Renamed");
    g_disk_full = !roomAtTheStop;
    alias.setValue("stage left");
    process_stop::stopSequence(SIGTERM);
    if (roomAtTheStop) {
      EXPECT_TRUE(log.contains("I (Stop): Settings saved; 3 written at the stop, the rest already before\n"))
          << log.text();
    } else {
      EXPECT_TRUE(
          log.contains("ERROR (Stop): Settings not saved: 3 could not be written (root\\alias, root\\presets "
                       "position 0 (Renamed), root\\presets position 1 (F1)); other writes made at the stop: "
                       "0\n"))
          << log.text();
    }
    g_disk_full = false;
    Storage::resetForTest();  // a restart
    TestFolder root2(nullptr, "root");
    NodeList again(&root2, "presets", "Presets", "pst_pst", kSize, 4);
    const std::vector<std::string> expected =
        roomAtTheStop ? std::vector<std::string>{"Renamed", "F1", "", ""} : std::vector<std::string>{"A", "", "", ""};
    EXPECT_EQ(names(again), expected);
  }
}

// More than eight settings that cannot be written: the stop's line names eight and counts the rest.
TEST_F(StorageFailureTest, TheStopLineNamesEightUnsavedAndCountsTheRest) {
  TestFolder root(nullptr, "root");
  std::vector<std::unique_ptr<NodeItem>> items;
  std::vector<std::string> ids;
  for (int i = 0; i < 11; i++) ids.push_back("s" + std::to_string(i));
  for (const std::string& id : ids) {
    items.push_back(std::make_unique<NodeItem>(&root, id.c_str(), "S", "0", "string"));
    Storage::addItem(items.back().get());
  }
  g_disk_full = true;
  for (auto& item : items) item->setValue("changed");
  process_stop::stopSequence(SIGTERM);
  EXPECT_TRUE(
      log.contains("ERROR (Stop): Settings not saved: 11 could not be written (root\\s0, root\\s1, root\\s2, "
                   "root\\s3, root\\s4, root\\s5, root\\s6, root\\s7, and 3 more); other writes made at the "
                   "stop: 0\n"))
      << log.text();
}

// A setting whose write failed and was then written by the storage task before the stop: the stop has nothing left
// to write and reports no failure.
TEST_F(StorageFailureTest, AFailureMendedBeforeTheStopIsNeitherReportedNorWrittenAgain) {
  TestFolder root(nullptr, "root");
  NodeItem alias(&root, "alias", "Alias", "unit", "string");
  Storage::addItem(&alias);
  g_disk_full = true;
  alias.setValue("stage left");
  ASSERT_TRUE(stepsUntil([&] { return log.contains("root\\alias not written"); })) << log.text();
  g_disk_full = false;
  ASSERT_TRUE(stepsUntil([&] { return file(alias.getStorageId()) == std::string("stage left") + '\0'; }));
  const long writes = port::nvs_write_count();
  process_stop::stopSequence(SIGTERM);
  EXPECT_TRUE(log.contains("I (Stop): Settings saved; 0 written at the stop, the rest already before\n")) << log.text();
  EXPECT_EQ(port::nvs_write_count(), writes);
}

// A setting whose file is replaced by a folder: one line names the setting and the reason, then nothing while the
// folder stays, and one line when it is written again after the folder has gone.
TEST_F(StorageFailureTest, ASettingThatCannotBeStoredIsSaidOnceAndAgainWhenItIs) {
  TestFolder root(nullptr, "root");
  NodeItem alias(&root, "alias", "Alias", "unit", "string");
  Storage::addItem(&alias);
  const std::string path = data.file(std::string("home/storage/") + alias.getStorageId());
  ASSERT_TRUE(std::filesystem::remove(path));
  ASSERT_TRUE(std::filesystem::create_directory(path));
  alias.setValue("stage left");
  log.clear();
  const std::string failed =
      "ERROR (Storage): Storage error -1: root\\alias not written (rename: Is a directory); "
      "tried again until it is\n";
  ASSERT_TRUE(stepsUntil([&] { return log.contains(failed); })) << log.text();
  const std::string first = log.text();
  steps(2000);  // 40 tries at the storage task's pace
  EXPECT_EQ(log.text(), first);
  EXPECT_EQ(count_of(first, "root\\alias"), 1u) << first;

  std::filesystem::remove(path);
  EXPECT_TRUE(stepsUntil([&] { return log.contains("I (Storage): root\\alias written, after the failure above\n"); }))
      << log.text();
  EXPECT_EQ(file(alias.getStorageId()), std::string("stage left") + '\0');
}

// A stored record shorter than the list's records loads padded with zeros, and the log names it.
TEST_F(StorageFailureTest, AShortStoredRecordIsNamedWhenItLoads) {
  {
    TestFolder root(nullptr, "root");
    NodeList list(&root, "presets", "Presets", "pst_pst", kSize, 2);
    list.setElementAt(1, "Short", bytes(5).data());
  }
  Storage::resetForTest();
  const std::string key = storage_key("root\\presets:1");
  std::string record = file(key);
  ASSERT_EQ(record.size(), 128u + kSize);
  record.resize(128 + 10);
  std::filesystem::remove(data.file("home/storage/" + key));
  {
    std::FILE* out = std::fopen(data.file("home/storage/" + key).c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(record.data(), 1, record.size(), out);
    std::fclose(out);
  }
  log.clear();
  TestFolder root(nullptr, "root");
  NodeList list(&root, "presets", "Presets", "pst_pst", kSize, 2);
  EXPECT_EQ(list.nameAt(1), "Short");
  const uint8_t* loaded = list.dataAt(1);
  ASSERT_NE(loaded, nullptr);
  for (int i = 0; i < kSize; i++) EXPECT_EQ(loaded[i], i < 10 ? 5 : 0) << i;
  EXPECT_TRUE(
      log.contains("W (NodeList): Stored record of root\\presets:1 (Short) is 138 bytes where 192 are "
                   "expected: the rest reads as zeros\n"))
      << log.text();
  EXPECT_EQ(count_of(log.text(), "W (NodeList)"), 1u) << log.text();
}

}  // namespace

namespace {

// Every list operation while the storage task retries on another thread and the disk fills and empties: once the
// disk has room for good and the failed writes are done, a restart reads back what the unit showed.
TEST(StorageFailureConcurrent, ListChangesWhileTheStorageTaskRetries) {
  qvtest::TempDataDir data;
  Storage::resetForTest();
  port::nvs_set_write_fault(full_disk);
  std::vector<std::string> shown;
  {
    TestFolder root(nullptr, "root");
    NodeList list(&root, "presets", "Presets", "pst_pst", kSize, 6);
    std::atomic<bool> done{false};
    std::thread task([&] {
      while (!done.load()) Storage::tasks();
    });
    for (int i = 0; i < 300; i++) {
      g_disk_full = i % 7 < 3;
      const int p = i % 6;
      switch (i % 5) {
        case 0:
          list.setElementAt(p, "E" + std::to_string(i), bytes(static_cast<uint8_t>(i)).data());
          break;
        case 1:
          list.setNameAt(p, "N" + std::to_string(i));
          break;
        case 2:
          list.deleteAt(p);
          break;
        case 3:
          list.swap(p, (p + 2) % 6);
          break;
        default:
          list.move(p, (p + 3) % 6);
          break;
      }
    }
    g_disk_full = false;
    EXPECT_TRUE(qvtest::wait_until([&] {
      for (int p = 0; p < 6; p++) {
        if (!list.writtenAt(p)) return false;
      }
      return !list.writePending();
    }));
    done = true;
    task.join();
    shown = names(list);
  }
  port::nvs_set_write_fault(nullptr);
  Storage::resetForTest();
  TestFolder root(nullptr, "root");
  NodeList again(&root, "presets", "Presets", "pst_pst", kSize, 6);
  EXPECT_EQ(names(again), shown);
  Storage::resetForTest();
}

}  // namespace

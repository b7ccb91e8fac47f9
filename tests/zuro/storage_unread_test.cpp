// What the unit does on its own because a stored item could not be read never reaches a file: the selected preset
// keeps its stored name until its record reads (then it is recalled), a slot whose record could not be read is never
// taken as empty, and a list change that would write over an unread record or order is refused with nothing stored
// changed. Also: every step of a read that fails (open, fstat, the read, a short read) leaves the file alone, and
// the log's two lines of a failure name the item in one form.
#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "porting/port_log.h"
#include "porting/port_nvs.h"
#include "tests/support/StopTest.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/NodePreset.h"
#include "zuro/ProcessStop.h"
#include "zuro/Storage.h"
#include "zuro/TreeLock.h"
#include "zuro/Utils.h"

namespace {

using qvtest::count_of;

constexpr int kSize = 4096;
constexpr int kSlots = 8;

// Keys whose reads fail while listed ("*": every key), and the errno they fail with.
std::mutex g_faults_mutex;
std::set<std::string> g_unreadable;
int g_errno = EIO;

int read_fault(const char* key) {
  std::lock_guard<std::mutex> lock(g_faults_mutex);
  return g_unreadable.count("*") > 0 || g_unreadable.count(key) > 0 ? g_errno : 0;
}
void set_unreadable(std::set<std::string> keys, int error = EIO) {
  std::lock_guard<std::mutex> lock(g_faults_mutex);
  g_unreadable = std::move(keys);
  g_errno = error;
}

std::string slot_key(int slot) {
  return storage_key("root\\presets:" + std::to_string(slot));
}
std::string table_key() {
  return storage_key("root\\presets");
}
std::set<std::string> every_slot() {
  std::set<std::string> keys;
  for (int s = 0; s < kSlots; s++) keys.insert(slot_key(s));
  return keys;
}

// A unit in small: the presets list (built before the selection is registered, as the editions build it), the
// selection, and a rate that the presets hold.
struct Presets {
  Presets() { Storage::addItem(&preset); }
  TestFolder root{nullptr, "root"};
  NodeList presets{&root, "presets", "Presets", "pst_pst", kSize, kSlots, 64, false};
  TestFolder app{&root, "app"};
  NodePreset preset{&app, "preset", "Preset", "", &presets};
  NodeFloat rate{&app, "rate", "Rate", 0, 10, 1, "Hz", 0.5f, false};
};

std::vector<std::string> names(NodeList& list) {
  std::vector<std::string> out;
  for (int p = 0; p < list.getElementCount(); p++) out.push_back(list.nameAt(p));
  return out;
}

const std::vector<std::string> kKept = {"Keep0", "Keep1", "Keep2", "Keep3", "Keep4", "", "", ""};

// Keep0..Keep4 stored, Keep<n> with the rate n + 2; Keep2 selected.
void store_presets() {
  {
    Presets p;
    for (int n = 0; n < 5; n++) {
      p.rate.setValue(static_cast<float>(n + 2));
      p.preset.setValue("Keep" + std::to_string(n) + NodePreset::kSaveMarker);
    }
    p.preset.setValue("Keep2");
    p.preset.storeStorage();
  }
  // The storage task holds its items by pointer: none of these may stay registered once they are gone.
  Storage::resetForTest();
}

class StorageUnreadTest : public qvtest::StopTest {
 protected:
  void SetUp() override {
    StopTest::SetUp();
    set_unreadable({});
    port::nvs_set_read_fault(read_fault);
  }
  void TearDown() override {
    port::nvs_set_read_fault(nullptr);
    port::nvs_set_read_fault_step(port::ReadStep::Read);
    set_unreadable({});
    StopTest::TearDown();
  }
  std::vector<std::pair<std::string, std::string>> files() { return data.storedFiles(); }
  // Keep0..Keep4 stored in an empty folder, then a restart whose reads of these files fail.
  void restartOnStoredPresets(std::set<std::string> unreadable) {
    set_unreadable({});
    Storage::resetForTest();
    std::filesystem::remove_all(data.file("home/storage"));
    store_presets();
    Storage::resetForTest();
    set_unreadable(std::move(unreadable));
  }
};

// The selected preset's record (alone, or with every record) cannot be read at a start: the selection keeps its
// stored name and its file is not written (by the storage task while the reads fail, nor by a stop); once the
// record reads, the preset is recalled (its rate comes back), and the next start finds it selected.
TEST_F(StorageUnreadTest, TheSelectionKeepsItsNameUntilItsRecordReadsAndIsThenRecalled) {
  const struct Case {
    const char* what;
    std::set<std::string> unreadable;
    bool stopWhileFailing;
  } cases[] = {
      {"the selected record", {slot_key(2)}, false},
      {"every record", every_slot(), false},
      {"every record and the order",
       [] {
         auto keys = every_slot();
         keys.insert(table_key());
         return keys;
       }(),
       false},
      {"the selected record, stopped while it fails", {slot_key(2)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_unreadable({});
    Storage::resetForTest();
    process_stop::resetForTest();
    std::filesystem::remove_all(data.file("home/storage"));
    store_presets();
    Storage::resetForTest();  // a restart
    const auto before = files();
    log.clear();
    set_unreadable(c.unreadable);
    {
      Presets p;
      EXPECT_EQ(p.preset.getValue(), "Keep2");
      EXPECT_EQ(p.rate.getValue(), 1.0f);
      EXPECT_TRUE(
          log.contains("ERROR (NodePreset): Preset Keep2 not recalled: no record of that name could be read "
                       "yet; the selection is kept and recalled once it can be\n"))
          << log.text();
      steps(1000);  // ten rounds of tries while the reads still fail
      EXPECT_EQ(files(), before);
      EXPECT_EQ(p.preset.getValue(), "Keep2");
      EXPECT_EQ(count_of(log.text(), "Preset Keep2 not recalled"), 1u) << log.text();
      if (c.stopWhileFailing) {
        process_stop::stopSequence(SIGTERM);
        EXPECT_EQ(files(), before);
        continue;
      }
      set_unreadable({});
      EXPECT_TRUE(stepsUntil([&] { return p.rate.getValue() == 4.0f; })) << log.text();
      EXPECT_EQ(p.preset.getValue(), "Keep2");
      EXPECT_EQ(names(p.presets), kKept);
      EXPECT_TRUE(log.contains("I (NodePreset): Preset Keep2 recalled, after the failure above\n")) << log.text();
      steps(500);
      EXPECT_EQ(files(), before);
    }
    Storage::resetForTest();  // the next start, on a sound disk
    Presets again;
    EXPECT_EQ(again.preset.getValue(), "Keep2");
    EXPECT_EQ(again.rate.getValue(), 4.0f);
  }
}

// A stored selection that names no preset of the records read is emptied as before once every record is read;
// while some cannot be read it waits (the name may be in one of them).
TEST_F(StorageUnreadTest, ASelectionThatNamesNoRecordIsEmptiedOnceEveryRecordIsRead) {
  store_presets();
  {
    Presets p;
    p.presets.deleteAt(2);
  }
  Storage::resetForTest();
  set_unreadable({slot_key(4)});
  Presets p;
  EXPECT_EQ(p.preset.getValue(), "Keep2");
  steps(300);
  EXPECT_EQ(data.read("home/storage/" + std::string(p.preset.getStorageId())), std::string("Keep2") + '\0');
  set_unreadable({});
  EXPECT_TRUE(stepsUntil([&] { return p.preset.getValue().empty(); })) << log.text();
  EXPECT_TRUE(log.contains("I (NodePreset): Preset Keep2 not found among the records read, after the failure above\n"))
      << log.text();
}

// A save under a new name never takes a slot that could not be read, and while any record could not be read it is
// refused (preset_not_read, a log line: the unread record may bear the name) and nothing stored changes: Keep0..Keep4
// stay. Once every record is read, it takes the first empty slot.
TEST_F(StorageUnreadTest, ASaveUnderANewNameNeverTakesAnUnreadSlot) {
  const std::string noEmpty = "no empty position, and ";
  const std::string mayBe = "no preset read is named so, and ";
  const struct Case {
    const char* what;
    std::set<std::string> unreadable;
    std::string why;  // how the refusal's log line says why, "": saved
  } cases[] = {
      {"every record unread", every_slot(), noEmpty},
      {"the free records unread", {slot_key(5), slot_key(6), slot_key(7)}, noEmpty},
      {"the first record unread", {slot_key(0)}, mayBe},
      {"every record read", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restartOnStoredPresets(c.unreadable);
    log.clear();
    {
      Presets p;
      const auto before = files();
      take_write_refusal();
      p.preset.setValue(std::string("New1") + NodePreset::kSaveMarker);
      if (!c.why.empty()) {
        EXPECT_EQ(take_write_refusal(), NodePreset::kNotRead);
        EXPECT_TRUE(log.contains("ERROR (NodePreset): Preset New1 not saved: " + c.why +
                                 std::to_string(c.unreadable.size()) + " records could not be read yet"))
            << log.text();
        EXPECT_EQ(files(), before);
        EXPECT_EQ(p.preset.getValue(), "Keep2");
      } else {
        EXPECT_EQ(take_write_refusal(), "");
        EXPECT_EQ(p.presets.nameAt(5), "New1");
      }
      set_unreadable({});
      EXPECT_TRUE(stepsUntil([&] { return p.presets.unreadCount() == 0; }));
      std::vector<std::string> expected = kKept;
      if (c.why.empty()) expected[5] = "New1";
      EXPECT_EQ(names(p.presets), expected);
      steps(300);
    }
    Storage::resetForTest();
    Presets again;
    std::vector<std::string> expected = kKept;
    if (c.why.empty()) expected[5] = "New1";
    EXPECT_EQ(names(again.presets), expected);
  }
}

// Each list change that would write over a record or the order that could not be read (but its delete, the way out
// of a file that never reads: below) is refused (list_not_read,
// or preset_not_read for a preset's own save, and a log line naming what could not be read), and nothing stored
// changes; once the files read, the list shows what they hold. The same changes work on a record or order that was
// read.
TEST_F(StorageUnreadTest, AListChangeOverAnUnreadRecordOrOrderIsRefused) {
  const std::vector<uint8_t> record(kSize, 'x');
  const struct Case {
    const char* what;
    std::function<void(Presets&)> change;
    bool table;           // the order is what cannot be read (else the record at position 1)
    const char* refusal;  // the reason reported to the writer
    const char* subject;  // how the log line names what could not be read
  } cases[] = {
      {"a record written", [&](Presets& p) { p.presets.setElementAt(1, "W", record.data()); }, false,
       NodeList::kNotRead, "root\\presets position 1 refused: its record"},
      {"a rename", [](Presets& p) { p.presets.setNameAt(1, "R"); }, false, NodeList::kNotRead,
       "root\\presets position 1 refused: its record"},
      {"a transfer's first chunk",
       [](Presets& p) {
         p.presets.parseWriteJSON("root\\presets:{\"index\":1,\"chunk\":0,\"value\":\"" + qvtest::name_area_hex("T") +
                                  "\"}");
       },
       false, NodeList::kNotRead, "root\\presets position 1 refused: its record"},
      {"a preset saved at the position", [](Presets& p) { p.preset.saveAs(1, "S"); }, false, NodePreset::kNotRead,
       "Preset S not saved: the record at position 1 could not be read yet"},
      {"a swap", [](Presets& p) { p.presets.swap(0, 3); }, true, NodeList::kNotRead, "root\\presets order refused: it"},
      {"a move", [](Presets& p) { p.presets.move(0, 3); }, true, NodeList::kNotRead, "root\\presets order refused: it"},
  };
  for (const Case& c : cases) {
    for (bool unread : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (unread ? ", unread" : ", read"));
      set_unreadable({});
      Storage::resetForTest();
      std::filesystem::remove_all(data.file("home/storage"));
      store_presets();
      {
        Presets p;
        p.presets.move(4, 0);  // a stored order that is not the slots' own: Keep4, Keep0, .., Keep3
      }
      Storage::resetForTest();
      set_unreadable(unread ? std::set<std::string>{c.table ? table_key() : slot_key(0)} : std::set<std::string>{});
      log.clear();
      std::vector<std::string> shown;
      {
        Presets p;
        const auto before = files();
        take_write_refusal();
        c.change(p);
        std::string refusal = take_write_refusal();
        if (!unread) {
          EXPECT_EQ(refusal, "");
          EXPECT_FALSE(log.contains("refused")) << log.text();
          EXPECT_FALSE(log.contains("not saved")) << log.text();
          continue;
        }
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_TRUE(log.contains(c.subject)) << log.text();
        EXPECT_EQ(files(), before);
        set_unreadable({});
        EXPECT_TRUE(stepsUntil([&] { return !p.presets.readPending() && p.presets.unreadCount() == 0; }));
        shown = names(p.presets);
        EXPECT_EQ(shown, (std::vector<std::string>{"Keep4", "Keep0", "Keep1", "Keep2", "Keep3", "", "", ""}));
        steps(300);
        EXPECT_EQ(files(), before);
      }
      Storage::resetForTest();
      Presets again;
      EXPECT_EQ(names(again.presets), shown);
    }
  }
}

// A record that never reads (a bad block) would keep its list from taking any new name for good: the person's way
// out is an explicit word that its record is given up (the display's delete of the row, which the list page runs
// as discardAt after its question; the protocol's delete sent with "unread":"discard"; the factory reset's clear of
// every position). A plain delete (the list's, or a transfer's rename to no name) is refused, its line naming that
// way out, and nothing stored changes. The failure's line names the position, its file and the way out, once however
// often the read is tried; the way out's line names the position and the file it writes empty. The slot is then
// read and empty, a save under a new name works, and the next start (the file, written anew, reads) shows the list
// with the new preset and without the discarded one.
TEST_F(StorageUnreadTest, OnlyThePersonsExplicitWordDiscardsARecordThatNeverReads) {
  const std::string erase = "root\\presets:{\"index\":2,\"chunk\":-1,\"value\":\"" + qvtest::name_area_hex("") + "\"";
  const struct Case {
    const char* what;
    std::function<void(Presets&)> wayOut;
    std::vector<std::string> after;  // the names once "New1" is saved
  } cases[] = {
      {"the display's delete",
       [](Presets& p) { p.presets.discardAt(2); },
       {"Keep0", "Keep1", "New1", "Keep3", "Keep4", "", "", ""}},
      {"a transfer's delete with \"unread\":\"discard\"",
       [&](Presets& p) { EXPECT_TRUE(p.presets.parseWriteJSON(erase + NodeList::kDiscardMember + "}")); },
       {"Keep0", "Keep1", "New1", "Keep3", "Keep4", "", "", ""}},
      {"the factory reset's clear", [](Presets& p) { p.presets.clear(); }, {"New1", "", "", "", "", "", "", ""}},
  };
  const struct Plain {
    const char* what;
    std::function<void(Presets&)> change;
  } plains[] = {
      {"the list's delete", [](Presets& p) { p.presets.deleteAt(2); }},
      {"a rename to no name", [](Presets& p) { p.presets.setNameAt(2, ""); }},
      {"a transfer's delete", [&](Presets& p) { p.presets.parseWriteJSON(erase + "}"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restartOnStoredPresets({slot_key(2)});
    log.clear();
    {
      Presets p;
      const std::string file = data.file("home/storage/" + slot_key(2));
      steps(1000);  // ten rounds of tries
      EXPECT_EQ(count_of(log.text(), "root\\presets position 2 not read"), 1u) << log.text();
      EXPECT_TRUE(
          log.contains("root\\presets position 2 not read (bytes_read: Input/output error): its file is left as it is "
                       "and read again until it can be; should it never be, give it up: the Delete of its (not read) "
                       "row on the display, a delete of position 2 sent with \"unread\":\"discard\", or a factory "
                       "reset (its file " +
                       file + " is then written empty, and what it held is lost)\n"))
          << log.text();
      take_write_refusal();
      p.preset.setValue(std::string("New1") + NodePreset::kSaveMarker);
      EXPECT_EQ(take_write_refusal(), NodePreset::kNotRead) << "the rule holds while the record may still read";

      const auto before = files();
      for (const Plain& plain : plains) {
        SCOPED_TRACE(plain.what);
        log.clear();
        plain.change(p);
        EXPECT_EQ(take_write_refusal(), NodeList::kNotRead);
        EXPECT_TRUE(
            log.contains("ERROR (NodeList): Delete of root\\presets position 2 refused: its record could not "
                         "be read yet, and is read again until it can be; to give it up, losing what it "
                         "holds, use the Delete of its (not read) row on the display or send the delete with "
                         "\"unread\":\"discard\" (file " +
                         file + ")\n"))
            << log.text();
        EXPECT_TRUE(p.presets.unreadAt(2));
        EXPECT_EQ(files(), before);
      }

      c.wayOut(p);
      EXPECT_EQ(take_write_refusal(), "");
      EXPECT_TRUE(
          log.contains("W (NodeList): root\\presets position 2 deleted while its record could not be read: "
                       "its file " +
                       file + " is written empty, and what it held is lost\n"))
          << log.text();
      EXPECT_EQ(p.presets.unreadCount(), 0);
      EXPECT_FALSE(p.presets.unreadAt(2));
      EXPECT_EQ(p.presets.nameAt(2), "");
      EXPECT_EQ(data.read("home/storage/" + slot_key(2)), std::string(kListNameArea + kSize, '\0'));

      p.preset.setValue(std::string("New1") + NodePreset::kSaveMarker);
      EXPECT_EQ(take_write_refusal(), "");
      EXPECT_EQ(names(p.presets), c.after);
      steps(1000);
      EXPECT_EQ(count_of(log.text(), "position 2 not read"), 0u) << "the discarded record is not read again";
    }
    set_unreadable({});
    Storage::resetForTest();
    Presets again;
    EXPECT_EQ(names(again.presets), c.after);
  }
}

namespace {

// The presets and a model list, each with its selection; Keep0..Keep4 and Amp0..Amp4 stored, Keep2 and Amp2
// selected, Keep<n> with the rate n + 2.
struct Lists {
  Lists() {
    Storage::addItem(&preset);
    Storage::addItem(&model);
  }
  TestFolder root{nullptr, "root"};
  NodeList presets{&root, "presets", "Presets", "pst_pst", kSize, kSlots, 64, false};
  NodeList models{&root, "models", "Models", "nam", kSize, kSlots, 1024, true};
  TestFolder app{&root, "app"};
  NodePreset preset{&app, "preset", "Preset", "", &presets};
  NodeParList model{&app, "model", "Model", "", &models};
  NodeFloat rate{&app, "rate", "Rate", 0, 10, 1, "Hz", 0.5f, false};
};

void store_lists() {
  {
    Lists u;
    for (int n = 0; n < 5; n++)
      u.models.setElementAt(n, "Amp" + std::to_string(n), std::vector<uint8_t>(kSize, 'a' + n).data());
    u.model.setValue("Amp2");
    for (int n = 0; n < 5; n++) {
      u.rate.setValue(static_cast<float>(n + 2));
      u.preset.setValue("Keep" + std::to_string(n) + NodePreset::kSaveMarker);
    }
    u.preset.setValue("Keep2");
    u.preset.storeStorage();
    u.model.storeStorage();
  }
  Storage::resetForTest();
}

}  // namespace

// A read fault of a while (a disk that answers again) on the selected record of a list, the presets' or the models':
// the protocol's delete of its position (a rename to no name) is refused (list_not_read, a log line naming the way
// out), nothing stored changes, and once the file reads the record is there and selected, the preset recalled with
// its sound; the next start shows the same. The same delete sent with "unread":"discard" gives the record up: its
// file is written empty and logged so; the list shows the position empty, and the selection that waited for it
// names nothing (the preset's is emptied and the sound stays as it was, never recalled; the model's keeps its name
// and plays none).
TEST_F(StorageUnreadTest, ARecordThatFailsToReadForAWhileIsGivenUpOnlyByTheExplicitForm) {
  for (bool models : {false, true}) {
    for (bool giveUp : {false, true}) {
      const std::string list = models ? "root\\models" : "root\\presets";
      SCOPED_TRACE(list + (giveUp ? ", with \"unread\":\"discard\"" : ", a plain delete"));
      set_unreadable({});
      Storage::resetForTest();
      std::filesystem::remove_all(data.file("home/storage"));
      store_lists();
      const std::string key = storage_key(list + ":2");
      set_unreadable({key});
      log.clear();
      std::vector<std::string> shown;
      {
        Lists u;
        NodeList& l = models ? u.models : u.presets;
        EXPECT_TRUE(l.unreadAt(2));
        EXPECT_EQ(u.preset.getValue(), "Keep2");
        EXPECT_EQ(u.model.getValue(), "Amp2");
        steps(300);
        const auto before = files();
        take_write_refusal();
        const std::string line = list + ":{\"index\":2,\"chunk\":-1,\"value\":\"" + qvtest::name_area_hex("") + "\"" +
                                 (giveUp ? NodeList::kDiscardMember : "") + "}";
        EXPECT_TRUE(l.parseWriteJSON(line));
        EXPECT_EQ(l.writeStatusJSON(), list + ":{\"index\":2,\"chunk\":-1}");
        const std::string file = data.file("home/storage/" + key);
        if (!giveUp) {
          EXPECT_EQ(take_write_refusal(), NodeList::kNotRead);
          EXPECT_TRUE(log.contains("ERROR (NodeList): Delete of " + list +
                                   " position 2 refused: its record could not be read yet, and is read again until it "
                                   "can be; to give it up, losing what it holds, use the Delete of its (not read) row "
                                   "on the display or send the delete with \"unread\":\"discard\" (file " +
                                   file + ")\n"))
              << log.text();
          EXPECT_EQ(files(), before);
          EXPECT_TRUE(l.unreadAt(2));
        } else {
          EXPECT_EQ(take_write_refusal(), "");
          EXPECT_TRUE(log.contains("W (NodeList): " + list +
                                   " position 2 deleted while its record could not be read: its file " + file +
                                   " is written empty, and what it held is lost\n"))
              << log.text();
          EXPECT_EQ(data.read("home/storage/" + key), std::string(kListNameArea + kSize, '\0'));
          EXPECT_FALSE(l.unreadAt(2));
        }
        set_unreadable({});  // the disk answers again
        EXPECT_TRUE(stepsUntil([&] { return l.unreadCount() == 0; }));
        steps(300);
        shown = names(l);
        std::vector<std::string> expected =
            models ? std::vector<std::string>{"Amp0", "Amp1", "Amp2", "Amp3", "Amp4", "", "", ""} : kKept;
        if (giveUp) expected[2] = "";
        EXPECT_EQ(shown, expected);
        if (!giveUp) {
          EXPECT_EQ(u.preset.getValue(), "Keep2");
          EXPECT_EQ(u.model.getValue(), "Amp2");
          EXPECT_EQ(u.rate.getValue(), 4.0f);
        } else if (!models) {
          EXPECT_EQ(u.preset.getValue(), "");
          EXPECT_EQ(u.rate.getValue(), 1.0f) << "never recalled, the sound stays";
        } else {
          EXPECT_EQ(u.model.getValue(), "Amp2");
          EXPECT_EQ(u.models.indexOf("Amp2"), -1);
        }
      }
      Storage::resetForTest();
      Lists again;
      EXPECT_EQ(names(models ? again.models : again.presets), shown);
      if (!giveUp) {
        EXPECT_EQ(again.preset.getValue(), "Keep2");
        EXPECT_EQ(again.rate.getValue(), 4.0f);
      }
    }
  }
}

// An order that never reads keeps swaps and moves refused: the factory reset's clear writes it anew (the slots' own
// order, logged with its file), after which they work.
TEST_F(StorageUnreadTest, TheFactoryResetWritesAnOrderThatNeverReadsAnew) {
  store_presets();
  Storage::resetForTest();
  set_unreadable({table_key()});
  Presets p;
  EXPECT_FALSE(p.presets.swap(0, 1));
  take_write_refusal();
  p.presets.clear();
  EXPECT_TRUE(
      log.contains("W (NodeList): root\\presets order could not be read: written anew with the slots' own "
                   "order (file " +
                   std::string(port::nvs_folder()) + "/" + table_key() + ")\n"))
      << log.text();
  EXPECT_FALSE(p.presets.readPending());
  EXPECT_EQ(names(p.presets), std::vector<std::string>(kSlots, ""));
  EXPECT_TRUE(p.presets.swap(0, 1));
  EXPECT_EQ(take_write_refusal(), "");
}

// The presets Keep0..Keep4 and the models Keep0..Keep4 stored, Keep1 selected in both; a start while the records
// of both lists' Keep2 cannot be read. A change that would store a record under a name none of the records read
// holds (a save of that name or of a new one, a rename, a record written, a transfer's rename or first chunk) may
// make a second record of an unread record's name: each is refused (preset_not_read for a preset's own save,
// list_not_read for the rest, a log line saying why) and nothing stored changes. A selection of such a name is
// refused alike: the selection stays Keep1 with its sound, never empty. Once the records read, each list holds
// its five names once, and the next start shows them. With every record read, none of these is refused for an
// unread record.
TEST_F(StorageUnreadTest, ANameThatAnUnreadRecordMayHoldIsNeitherStoredNorSelected) {
  constexpr int kModelSize = 4096;
  constexpr int kModelChunk = 1024;
  struct Unit {
    Unit() {
      Storage::addItem(&preset);
      Storage::addItem(&model);
    }
    TestFolder root{nullptr, "root"};
    NodeList presets{&root, "presets", "Presets", "pst_pst", kSize, kSlots, 64, false};
    NodeList models{&root, "models", "Models", "nam", kModelSize, kSlots, kModelChunk, true};
    TestFolder app{&root, "app"};
    NodePreset preset{&app, "preset", "Preset", "", &presets};
    NodeParList model{&app, "model", "Model", "", &models};
    NodeFloat rate{&app, "rate", "Rate", 0, 10, 1, "Hz", 0.5f, false};
  };
  const std::vector<uint8_t> record(kSize, 'x');
  const std::string keep2 = qvtest::name_area_hex("Keep2");
  const auto dwrite = [](NodeList& list, int index, int chunk, const std::string& hex) {
    list.parseWriteJSON(list.getPath() + ":{\"index\":" + std::to_string(index) +
                        ",\"chunk\":" + std::to_string(chunk) + ",\"value\":\"" + hex + "\"}");
  };
  const struct Case {
    std::string what;
    std::function<void(Unit&)> change;
    const char* refusal;
    const char* line;  // what the log line says
  } cases[] = {
      {"a save of the name", [](Unit& u) { u.preset.setValue(std::string("Keep2") + NodePreset::kSaveMarker); },
       NodePreset::kNotRead, "Preset Keep2 not saved: no preset read is named so, and 1 records could not be read yet"},
      {"a save of a new name", [](Unit& u) { u.preset.setValue(std::string("New1") + NodePreset::kSaveMarker); },
       NodePreset::kNotRead, "Preset New1 not saved: no preset read is named so"},
      {"a preset saved at an empty position", [](Unit& u) { u.preset.saveAs(5, "Keep2"); }, NodePreset::kNotRead,
       "Preset Keep2 not saved: no preset read is named so"},
      {"a preset stored at an empty position", [&](Unit& u) { u.preset.setPresetAt(5, "Keep2", "x"); },
       NodeList::kNotRead, "root\\presets position 5 (empty) refused: no record read is named Keep2, and 1 could not"},
      {"a preset renamed", [](Unit& u) { u.presets.setNameAt(0, "Keep2"); }, NodeList::kNotRead,
       "root\\presets position 0 (Keep0) refused: no record read is named Keep2"},
      {"a preset's rename by transfer", [&](Unit& u) { dwrite(u.presets, 0, -1, keep2); }, NodeList::kNotRead,
       "root\\presets position 0 (Keep0) refused: no record read is named Keep2"},
      {"a preset's transfer", [&](Unit& u) { dwrite(u.presets, 5, 0, keep2); }, NodeList::kNotRead,
       "root\\presets position 5 (empty) refused: no record read is named Keep2"},
      {"a model renamed", [](Unit& u) { u.models.setNameAt(0, "Keep2"); }, NodeList::kNotRead,
       "root\\models position 0 (Keep0) refused: no record read is named Keep2"},
      {"a model written", [&](Unit& u) { u.models.setElementAt(5, "Keep2", record.data()); }, NodeList::kNotRead,
       "root\\models position 5 (empty) refused: no record read is named Keep2"},
      {"a model's rename by transfer", [&](Unit& u) { dwrite(u.models, 0, -1, keep2); }, NodeList::kNotRead,
       "root\\models position 0 (Keep0) refused: no record read is named Keep2"},
      {"a model's transfer", [&](Unit& u) { dwrite(u.models, 5, 0, keep2); }, NodeList::kNotRead,
       "root\\models position 5 (empty) refused: no record read is named Keep2"},
      {"the preset selected", [](Unit& u) { u.preset.setValue("Keep2"); }, NodePreset::kNotRead,
       "Preset Keep2 not recalled: no record of that name could be read yet; the selection stays Keep1"},
      {"the model selected", [](Unit& u) { u.model.setValue("Keep2"); }, NodeList::kNotRead,
       "Value 'Keep2' of root\\app\\model not selected: no record of that name in list 'root\\models' could be read"},
  };
  const std::vector<std::string> kept = {"Keep0", "Keep1", "Keep2", "Keep3", "Keep4", "", "", ""};
  const auto once_each = [](const std::vector<std::string>& shown) {
    std::set<std::string> seen;
    for (const std::string& name : shown) {
      if (!name.empty() && !seen.insert(name).second) return false;
    }
    return true;
  };
  for (const Case& c : cases) {
    for (bool unread : {true, false}) {
      SCOPED_TRACE(c.what + (unread ? ", Keep2 unread" : ", every record read"));
      set_unreadable({});
      Storage::resetForTest();
      std::filesystem::remove_all(data.file("home/storage"));
      {
        Unit u;
        for (int n = 0; n < 5; n++) {
          u.rate.setValue(static_cast<float>(n + 2));
          u.preset.setValue("Keep" + std::to_string(n) + NodePreset::kSaveMarker);
          u.models.setElementAt(n, "Keep" + std::to_string(n), std::vector<uint8_t>(kModelSize, 'a' + n).data());
        }
        u.preset.setValue("Keep1");
        u.model.setValue("Keep1");
        u.preset.storeStorage();
        u.model.storeStorage();
      }
      Storage::resetForTest();
      set_unreadable(unread ? std::set<std::string>{slot_key(2), storage_key("root\\models:2")}
                            : std::set<std::string>{});
      log.clear();
      {
        Unit u;
        EXPECT_EQ(u.rate.getValue(), 3.0f);
        const auto before = files();
        take_write_refusal();
        c.change(u);
        const std::string refusal = take_write_refusal();
        if (!unread) {
          EXPECT_NE(refusal, NodeList::kNotRead);
          EXPECT_NE(refusal, NodePreset::kNotRead);
          EXPECT_FALSE(log.contains("could not be read")) << log.text();
          EXPECT_TRUE(once_each(names(u.presets))) << ::testing::PrintToString(names(u.presets));
          EXPECT_TRUE(once_each(names(u.models))) << ::testing::PrintToString(names(u.models));
          continue;
        }
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(files(), before);
        EXPECT_EQ(u.preset.getValue(), "Keep1");
        EXPECT_EQ(u.model.getValue(), "Keep1");
        EXPECT_EQ(u.rate.getValue(), 3.0f);
        set_unreadable({});
        EXPECT_TRUE(stepsUntil([&] { return u.presets.unreadCount() == 0 && u.models.unreadCount() == 0; }));
        EXPECT_EQ(names(u.presets), kept);
        EXPECT_EQ(names(u.models), kept);
        steps(300);
        EXPECT_EQ(files(), before);
      }
      Storage::resetForTest();
      Unit again;
      EXPECT_EQ(names(again.presets), kept);
      EXPECT_EQ(names(again.models), kept);
      EXPECT_EQ(again.preset.getValue(), "Keep1");
      EXPECT_EQ(again.model.getValue(), "Keep1");
    }
  }
}

// Models AmpA and AmpB and presets Alpha (AmpB, the rate 3) and Beta (AmpA, the rate 5) stored, Beta selected; a
// start while AmpB's record cannot be read. Alpha recalled: its rate is taken and the model keeps AmpB, waiting for
// its record (the log says what waits; the recall is no refusal), with nothing selected meanwhile. Then, by row: a
// save of Alpha stores AmpB as Alpha's model, not the model the unit had before (the next start, every record read,
// has Alpha with AmpB); the record reads: AmpB is selected (its change callback runs, and Alpha does not read as
// edited by it); the record reads with another name: the model keeps AmpB, naming nothing, said in the log.
TEST_F(StorageUnreadTest, APresetRecalledWhileItsModelIsUnreadKeepsTheModelUntilItReads) {
  static int changes = 0;
  struct Unit {
    Unit() {
      model.setOnChange([](Node*) { changes++; });
      Storage::addItem(&preset);
    }
    TestFolder root{nullptr, "root"};
    NodeList presets{&root, "presets", "Presets", "pst_pst", kSize, kSlots, 64, false};
    NodeList models{&root, "models", "Models", "nam", 64, 4};
    TestFolder app{&root, "app"};
    NodePreset preset{&app, "preset", "Preset", "", &presets};
    NodeParList model{&app, "model", "Model", "", &models};
    NodeFloat rate{&app, "rate", "Rate", 0, 10, 1, "Hz", 0.5f, false};
  };
  enum class Then { Save, Reads, ReadsRenamed };
  const struct Case {
    const char* what;
    Then then;
  } cases[] = {{"a save meanwhile", Then::Save},
               {"the record reads", Then::Reads},
               {"the record reads with another name", Then::ReadsRenamed}};
  const std::string ampB = storage_key("root\\models:1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_unreadable({});
    Storage::resetForTest();
    std::filesystem::remove_all(data.file("home/storage"));
    {
      Unit u;
      u.models.setElementAt(0, "AmpA", std::vector<uint8_t>(64, 1).data());
      u.models.setElementAt(1, "AmpB", std::vector<uint8_t>(64, 2).data());
      u.model.setValue("AmpB");
      u.rate.setValue(3);
      u.preset.setValue(std::string("Alpha") + NodePreset::kSaveMarker);
      u.model.setValue("AmpA");
      u.rate.setValue(5);
      u.preset.setValue(std::string("Beta") + NodePreset::kSaveMarker);
      u.preset.storeStorage();
      if (c.then == Then::ReadsRenamed) u.models.setNameAt(1, "AmpX");
    }
    Storage::resetForTest();
    set_unreadable({ampB});
    log.clear();
    auto unit = std::make_unique<Unit>();
    Unit& u = *unit;
    ASSERT_EQ(u.preset.getValue(), "Beta");
    ASSERT_EQ(u.model.getValue(), "AmpA");
    take_write_refusal();
    u.preset.setValue("Alpha");
    EXPECT_EQ(take_write_refusal(), "");
    EXPECT_EQ(u.preset.getValue(), "Alpha");
    EXPECT_EQ(u.rate.getValue(), 3.0f);
    EXPECT_EQ(u.model.getValue(), "AmpB");
    EXPECT_EQ(u.model.getIndex(), -1);
    EXPECT_TRUE(
        log.contains("W (NodeParList): Value 'AmpB' of root\\app\\model waits: no record of that name in list "
                     "'root\\models' could be read yet; it is selected once one is\n"))
        << log.text();
    EXPECT_FALSE(u.preset.isEdited());
    steps(300);
    EXPECT_EQ(u.model.getValue(), "AmpB");
    switch (c.then) {
      case Then::Save: {
        u.preset.setValue(std::string("Alpha") + NodePreset::kSaveMarker);
        EXPECT_EQ(take_write_refusal(), "");
        {
          TreeGuard guard;
          const char* text = reinterpret_cast<const char*>(u.presets.dataAt(0));
          ASSERT_NE(text, nullptr);
          EXPECT_NE(std::string(text).find("root\\app\\model:{\"value\":\"AmpB\"}"), std::string::npos) << text;
        }
        unit.reset();
        Storage::resetForTest();  // the next start, every record read
        set_unreadable({});
        Unit again;
        EXPECT_EQ(again.preset.getValue(), "Alpha");
        EXPECT_EQ(again.model.getValue(), "AmpB");
        EXPECT_EQ(again.model.getIndex(), 1);
        break;
      }
      case Then::Reads: {
        const int before = changes;
        set_unreadable({});
        EXPECT_TRUE(stepsUntil([&] { return u.model.getIndex() == 1; })) << log.text();
        EXPECT_EQ(u.model.getValue(), "AmpB");
        EXPECT_GT(changes, before);
        EXPECT_FALSE(u.preset.isEdited());
        EXPECT_TRUE(log.contains("I (NodeParList): Value 'AmpB' of root\\app\\model selected, after the wait above\n"))
            << log.text();
        break;
      }
      case Then::ReadsRenamed: {
        set_unreadable({});
        const std::string line =
            "ERROR (NodeParList): Value 'AmpB' of root\\app\\model not found among the records of list "
            "'root\\models', after the wait above\n";
        EXPECT_TRUE(stepsUntil([&] { return log.contains(line); })) << log.text();
        EXPECT_EQ(u.models.nameAt(1), "AmpX");
        EXPECT_EQ(u.model.getValue(), "AmpB");
        EXPECT_EQ(u.model.getIndex(), -1);
        break;
      }
    }
  }
}

// Every step of the read path that fails (open with EACCES or EIO, fstat, the read, a short read) leaves the stored
// files as they are, at the start, while the storage task tries again, and at a stop: the setting keeps its default
// and the record shows empty meanwhile; once the reads work they take the stored values. A file the open finds
// missing (ENOENT) is the exception: the default is written in its place.
TEST_F(StorageUnreadTest, EachStepOfAFailedReadLeavesTheFileAlone) {
  const struct Case {
    const char* what;
    port::ReadStep step;
    int error;
    const char* reason;  // "" for a missing file
  } cases[] = {
      {"open, no permission", port::ReadStep::Open, EACCES, "open: Permission denied"},
      {"open, disk error", port::ReadStep::Open, EIO, "open: Input/output error"},
      {"fstat", port::ReadStep::Measure, EIO, "fstat: Input/output error"},
      {"read", port::ReadStep::Read, EIO, "bytes_read: Input/output error"},
      {"short read", port::ReadStep::ShortRead, EIO, "bytes_read: Input/output error"},
      {"open, no file", port::ReadStep::Open, ENOENT, ""},
  };
  struct Unit {
    Unit() {
      Storage::addItem(&alias);
      Storage::addItem(&volume);
    }
    TestFolder root{nullptr, "root"};
    NodeList presets{&root, "presets", "Presets", "pst_pst", 64, 2};
    NodeItem alias{&root, "alias", "Alias", "unit", "string"};
    NodeFloat volume{&root, "vol", "Volume", 0, 100, 50, "%", 0.5f, false};
  };
  for (const Case& c : cases) {
    for (bool stop : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (stop ? ", stopped while failing" : ""));
      set_unreadable({});
      Storage::resetForTest();
      process_stop::resetForTest();
      std::filesystem::remove_all(data.file("home/storage"));
      {
        Unit u;
        u.alias.setValue("stage left");
        u.volume.setValue(80);
        u.alias.storeStorage();
        u.volume.storeStorage();
        u.presets.setElementAt(0, "A", std::vector<uint8_t>(64, 1).data());
      }
      Storage::resetForTest();
      const auto before = files();
      log.clear();
      port::nvs_set_read_fault_step(c.step);
      set_unreadable({"*"}, c.error);
      Unit u;
      const bool missing = *c.reason == '\0';
      if (missing) {
        // Every file counts as missing: the defaults take their places.
        EXPECT_EQ(data.read("home/storage/" + std::string(u.alias.getStorageId())), std::string("unit") + '\0');
        EXPECT_EQ(u.presets.nameAt(0), "");
        continue;
      }
      EXPECT_EQ(u.alias.getValue(), "unit");
      EXPECT_EQ(u.volume.getValue(), 50.0f);
      EXPECT_EQ(u.presets.nameAt(0), "");
      EXPECT_TRUE(log.contains(std::string("ERROR (Storage): root\\alias not read (") + c.reason + ")")) << log.text();
      steps(500);
      EXPECT_EQ(files(), before);
      if (stop) {
        process_stop::stopSequence(SIGTERM);
        EXPECT_EQ(files(), before);
        continue;
      }
      set_unreadable({});
      EXPECT_TRUE(stepsUntil([&] { return u.alias.getValue() == "stage left" && u.presets.nameAt(0) == "A"; }))
          << log.text();
      EXPECT_EQ(u.volume.getValue(), 80.0f);
      EXPECT_EQ(files(), before);
    }
  }
}

// The two log lines of a record that could not be read name it in one form, by list and position (here a position
// that is not the slot's own), and the second gives the name read: not "(empty)".
TEST_F(StorageUnreadTest, TheLogPairOfAnUnreadRecordNamesItInOneForm) {
  {
    Presets p;
    p.presets.setElementAt(0, "Keep0", std::vector<uint8_t>(kSize, 1).data());
    p.presets.setElementAt(1, "Keep1", std::vector<uint8_t>(kSize, 2).data());
    p.presets.move(1, 3);  // slot 1 now shows at position 3
  }
  Storage::resetForTest();
  set_unreadable({slot_key(1)});
  Presets p;
  EXPECT_TRUE(
      log.contains("ERROR (Storage): root\\presets position 3 not read (bytes_read: Input/output error): "
                   "its file is left as it is and read again until it can be; should it never be, give it up: the "
                   "Delete of its (not read) row on the display, a delete of position 3 sent with "
                   "\"unread\":\"discard\""))
      << log.text();
  set_unreadable({});
  EXPECT_TRUE(stepsUntil([&] { return p.presets.nameAt(3) == "Keep1"; }));
  EXPECT_TRUE(log.contains("I (Storage): root\\presets position 3 (Keep1) read, after the failure above\n"))
      << log.text();
  EXPECT_EQ(count_of(log.text(), "root\\presets:"), 0u) << log.text();
  EXPECT_EQ(count_of(log.text(), "(empty)"), 0u) << log.text();
}

}  // namespace

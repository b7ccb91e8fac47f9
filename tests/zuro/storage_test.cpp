// Registered items: first load, reload in a fresh process-like setup, damaged files, the round robin, key
// collisions and the length limit of stored texts.
#include "zuro/Storage.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "porting/port_log.h"
#include "porting/port_nvs.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

namespace {

const char* kModes[] = {"low", "mid", "high"};

// A block item of 8 bytes.
class Blob : public Storable {
 public:
  explicit Blob(const char* key) : key_(key) {}
  void createId() override { std::snprintf(storageId, sizeof storageId, "%s", key_); }
  void* getStorageData(int* len) override {
    *len = sizeof bytes;
    return bytes;
  }
  void onLoad() override { loads++; }
  unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int loads = 0;

 private:
  const char* key_;
};

class StorageTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override { Storage::resetForTest(); }
  void TearDown() override { Storage::resetForTest(); }

  std::string folder() { return data.file("home/storage"); }
  std::string fileOf(const Storable& item) { return folder() + "/" + item.getStorageId(); }
  std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string floatBytes(float v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }
  // A fresh process: nothing registered and no namespace open; the files stay.
  void restart() { Storage::resetForTest(); }
  void rounds(int steps) {
    for (int i = 0; i < steps; i++) Storage::tasks();
  }
};

int g_changes = 0;
void changed(Node*) {
  g_changes++;
}

}  // namespace

TEST_F(StorageTest, FirstRegistrationWritesTheDefaultPrivately) {
  LogCapture log;
  TestFolder root(nullptr, "root");
  NodeFloat level(&root, "lvl", "Level", 0, 100, 42, "%", 0.5f, false);
  EXPECT_FALSE(Storage::addItem(&level));
  EXPECT_TRUE(log.contains("I (Storage): Initializing storage\n"));
  EXPECT_EQ(level.getStorageStatus(), STORAGE_SYNCED);
  EXPECT_EQ(readFile(fileOf(level)), floatBytes(42));
  struct stat st;
  ASSERT_EQ(stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(fileOf(level).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(Storage::addItem(nullptr));
}

TEST_F(StorageTest, ReloadInAFreshProcessWithoutCallbackOrStamp) {
  {
    TestFolder root(nullptr, "root");
    NodeFloat level(&root, "lvl", "Level", 0, 100, 42, "%", 0.5f, false);
    NodeEnum mode(&root, "mode", "Mode", {kModes[0], kModes[1], kModes[2]}, "mid");
    NodeItem alias(&root, "alias", "Alias", "unit", "string");
    Storage::addItem(&level);
    Storage::addItem(&mode);
    Storage::addItem(&alias);
    level.setValue(77);
    mode.setValue("high");
    alias.setValue("my unit");
    rounds(4 * 60);  // every changed item written, one per 50 steps
    EXPECT_EQ(level.getStorageStatus(), STORAGE_SYNCED);
    EXPECT_EQ(alias.getStorageStatus(), STORAGE_SYNCED);
  }
  restart();
  TestFolder root(nullptr, "root");
  NodeFloat level(&root, "lvl", "Level", 0, 100, 42, "%", 0.5f, false);
  NodeEnum mode(&root, "mode", "Mode", {kModes[0], kModes[1], kModes[2]}, "mid");
  NodeItem alias(&root, "alias", "Alias", "unit", "string");
  g_changes = 0;
  level.setOnChange(changed);
  int64_t stamp = level.getTime();
  EXPECT_TRUE(Storage::addItem(&level));
  EXPECT_TRUE(Storage::addItem(&mode));
  EXPECT_TRUE(Storage::addItem(&alias));
  EXPECT_EQ(level.getValue(), 77.0f);
  EXPECT_EQ(mode.getValue(), "high");
  EXPECT_EQ(alias.getValue(), "my unit");
  EXPECT_EQ(g_changes, 0);
  EXPECT_EQ(level.getTime(), stamp);
}

TEST_F(StorageTest, DamagedFilesKeepTheDefault) {
  TestFolder probe_root(nullptr, "root");
  NodeFloat probe(&probe_root, "lvl", "Level", 0, 100, 42, "%", 0.5f, false);
  probe.createId();
  NodeEnum probe_enum(&probe_root, "mode", "Mode", {kModes[0], kModes[1], kModes[2]}, "mid");
  probe_enum.createId();
  ASSERT_EQ(mkdir(data.file("home").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(folder().c_str(), 0700), 0);
  struct Case {
    const char* what;
    bool is_float;
    std::string bytes;
    bool logs_refusal;
  } cases[] = {
      {"NaN", true, floatBytes(NAN), true},
      {"infinite", true, floatBytes(INFINITY), true},
      {"above max", true, floatBytes(1000), true},
      {"below min", true, floatBytes(-1), true},
      {"truncated float", true, std::string("\x01\x02", 2), true},  // zero-filled: a tiny denormal is in range
      {"too long", true, floatBytes(5) + "x", false},
      {"empty text", false, "", false},
      {"text without NUL", false, "high", false},
      {"unknown option", false, std::string("max\0", 4), true},
      {"65-byte text", false, std::string(64, 'a') + '\0', false},
  };
  for (const auto& c : cases) {
    restart();
    LogCapture log;
    TestFolder root(nullptr, "root");
    NodeFloat level(&root, "lvl", "Level", 0, 100, 42, "%", 0.5f, false);
    NodeEnum mode(&root, "mode", "Mode", {kModes[0], kModes[1], kModes[2]}, "mid");
    Storable& item = c.is_float ? static_cast<Storable&>(level) : static_cast<Storable&>(mode);
    writeFile(folder() + "/" + (c.is_float ? probe.getStorageId() : probe_enum.getStorageId()), c.bytes);
    bool loaded = Storage::addItem(&item);
    if (std::string(c.what) == "truncated float") {
      EXPECT_TRUE(loaded);  // a short block loads with zero bytes after it
      EXPECT_LT(level.getValue(), 1e-30f);
      continue;
    }
    EXPECT_FALSE(loaded) << c.what;
    EXPECT_EQ(level.getValue(), 42.0f) << c.what;
    EXPECT_EQ(mode.getValue(), "mid") << c.what;
    if (c.logs_refusal) {
      EXPECT_TRUE(log.contains(std::string("ERROR (Storage): Stored value of ") +
                               (c.is_float ? "root\\lvl" : "root\\mode") + " refused"))
          << c.what << log.text();
    }
    // The file now holds the default again.
    EXPECT_EQ(readFile(fileOf(item)), c.is_float ? floatBytes(42) : std::string("mid\0", 4)) << c.what;
  }
}

TEST_F(StorageTest, TextFiles) {
  ASSERT_EQ(mkdir(data.file("home").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(folder().c_str(), 0700), 0);
  TestFolder root(nullptr, "root");
  NodeItem alias(&root, "alias", "Alias", "unit", "string");
  alias.createId();
  writeFile(fileOf(alias), std::string("abc\0", 4));
  EXPECT_TRUE(Storage::addItem(&alias));
  EXPECT_EQ(alias.getValue(), "abc");
}

TEST_F(StorageTest, BlockFiles) {
  ASSERT_EQ(mkdir(data.file("home").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(folder().c_str(), 0700), 0);
  Blob shorter("k1");
  shorter.createId();
  writeFile(fileOf(shorter), "\x09\x09\x09");
  EXPECT_TRUE(Storage::addItem(&shorter));
  EXPECT_EQ(std::memcmp(shorter.bytes, "\x09\x09\x09\0\0\0\0\0", 8), 0);
  EXPECT_EQ(shorter.loads, 1);
  // Registering the same item twice loads it twice and lists it once.
  EXPECT_FALSE(Storage::addItem(&shorter));
  EXPECT_EQ(Storage::itemsSnapshot().size(), 1u);
  Blob longer("k2");
  longer.createId();
  writeFile(fileOf(longer), "123456789");
  EXPECT_FALSE(Storage::addItem(&longer));
  EXPECT_EQ(readFile(fileOf(longer)), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(longer.loads, 0);
}

TEST_F(StorageTest, RoundRobinWritesChangesAtMostOncePerFiftySteps) {
  TestFolder root(nullptr, "root");
  NodeFloat a(&root, "a", "A", 0, 100, 1, "", 0.5f, false);
  NodeFloat b(&root, "b", "B", 0, 100, 2, "", 0.5f, false);
  Storage::addItem(&a);
  Storage::addItem(&b);
  rounds(60);  // delay is now full
  long writes = port::nvs_write_count();
  a.setValue(10);
  b.setValue(20);
  // The cursor visits a, b, end in turn; both changed items are found, only one is written at once (a, the first
  // found), the other 50 steps later, at its turn.
  rounds(3);
  EXPECT_EQ(port::nvs_write_count(), writes + 1);
  EXPECT_EQ(a.getStorageStatus(), STORAGE_SYNCED);
  EXPECT_EQ(b.getStorageStatus(), STORAGE_CHANGED);
  rounds(47);
  EXPECT_EQ(port::nvs_write_count(), writes + 1);
  rounds(1);
  EXPECT_EQ(port::nvs_write_count(), writes + 2);
  EXPECT_EQ(a.getStorageStatus(), STORAGE_SYNCED);
  EXPECT_EQ(b.getStorageStatus(), STORAGE_SYNCED);
  // Unchanged items cause no writes, however many rounds.
  rounds(500);
  EXPECT_EQ(port::nvs_write_count(), writes + 2);
  // A synced item whose file went away is rewritten at its visit.
  ASSERT_EQ(unlink(fileOf(a).c_str()), 0);
  rounds(3);
  EXPECT_EQ(readFile(fileOf(a)), floatBytes(10));
}

TEST_F(StorageTest, FlushWritesEveryPendingChangeAtOnce) {
  TestFolder root(nullptr, "root");
  NodeFloat a(&root, "a", "A", 0, 100, 1, "", 0.5f, false);
  NodeFloat b(&root, "b", "B", 0, 100, 2, "", 0.5f, false);
  NodeFloat same(&root, "same", "Same", 0, 100, 3, "", 0.5f, false);
  NodeItem alias(&root, "alias", "Alias", "unit", "string");
  for (Storable* item : std::initializer_list<Storable*>{&a, &b, &same, &alias}) Storage::addItem(item);
  rounds(60);
  a.setValue(10);
  rounds(2);  // a is found changed and written; the pacing now holds back every other change for 50 steps
  b.setValue(20);
  alias.setValue("stage left");
  rounds(5);  // both are found changed, neither written: the pacing holds writes back for 50 steps after a's
  EXPECT_EQ(b.getStorageStatus(), STORAGE_CHANGED);
  EXPECT_EQ(alias.getStorageStatus(), STORAGE_CHANGED);
  a.setValue(11);  // changed again, not yet noticed: its status still says synced
  EXPECT_EQ(a.getStorageStatus(), STORAGE_SYNCED);
  long writes = port::nvs_write_count();
  EXPECT_EQ(Storage::flush(), 3);
  EXPECT_EQ(port::nvs_write_count(), writes + 3);  // the unchanged item costs no write
  EXPECT_EQ(readFile(fileOf(a)), floatBytes(11));
  EXPECT_EQ(readFile(fileOf(b)), floatBytes(20));
  EXPECT_EQ(readFile(fileOf(same)), floatBytes(3));
  EXPECT_EQ(readFile(fileOf(alias)), std::string("stage left") + '\0');
  EXPECT_EQ(Storage::flush(), 0);
}

TEST_F(StorageTest, EmptyListOnlyMovesTheCursor) {
  long writes = port::nvs_write_count();
  rounds(10);
  EXPECT_EQ(port::nvs_write_count(), writes);
}

// Texts over 63 bytes could not be loaded back: the setter of a stored text refuses them, counting bytes (16 emoji
// of 4 bytes each are too long, 15 and 3 letters fit).
TEST_F(StorageTest, StoredTextLimit) {
  std::string longest(kStoredTextMax, 'x');
  std::string emoji;
  for (int i = 0; i < 15; i++) emoji += "\xf0\x9f\x8e\xb8";
  {
    TestFolder root(nullptr, "root");
    NodeItem alias(&root, "alias", "Alias", "unit", "string");
    Storage::addItem(&alias);
    EXPECT_FALSE(alias.setValue(longest + "y"));
    EXPECT_FALSE(alias.fromString("\"" + longest + "y\""));
    EXPECT_FALSE(alias.fromString("\"" + emoji + "\xf0\x9f\x8e\xb8\""));
    EXPECT_EQ(alias.getValue(), "unit");
    EXPECT_TRUE(alias.fromString("\"" + emoji + "abc\""));
    EXPECT_TRUE(alias.setValue(longest));
    rounds(120);
    EXPECT_EQ(alias.getStorageStatus(), STORAGE_SYNCED);
    long writes = port::nvs_write_count();
    rounds(600);
    EXPECT_EQ(port::nvs_write_count(), writes);
  }
  restart();
  TestFolder root(nullptr, "root");
  NodeItem alias(&root, "alias", "Alias", "unit", "string");
  EXPECT_TRUE(Storage::addItem(&alias));
  EXPECT_EQ(alias.getValue(), longest);
}

TEST_F(StorageTest, KeyCollisionIsReportedAndTheLaterItemNotStored) {
  // Two paths whose keys agree in their first 8 characters.
  std::map<std::string, std::string> seen;
  std::string first, second;
  for (int i = 0; i < 200000 && second.empty(); i++) {
    std::string path = "root\\p" + std::to_string(i);
    auto [it, fresh] = seen.emplace(storage_key(path), path);
    if (!fresh) {
      first = it->second;
      second = path;
    }
  }
  ASSERT_FALSE(second.empty());
  TestFolder root(nullptr, "root");
  std::string id1 = first.substr(5), id2 = second.substr(5);
  NodeFloat a(&root, id1.c_str(), "A", 0, 100, 1, "", 0.5f, false);
  NodeFloat b(&root, id2.c_str(), "B", 0, 100, 2, "", 0.5f, false);
  LogCapture log;
  Storage::addItem(&a);
  EXPECT_FALSE(Storage::addItem(&b));
  EXPECT_TRUE(log.contains("ERROR (Storage): Key " + std::string(a.getStorageId()) + " of " + second +
                           " is already used by " + first))
      << log.text();
  EXPECT_EQ(Storage::itemsSnapshot().size(), 1u);
  EXPECT_FALSE(b.isStorageRegistered());
  b.setValue(50);
  rounds(200);
  EXPECT_EQ(readFile(fileOf(a)), floatBytes(1));
}

namespace {
void die_before_rename(const char*) {
  _exit(3);
}
}  // namespace

// A power cut after the new bytes are complete but before the rename leaves the old value in place.
TEST_F(StorageTest, CrashBetweenWriteAndRenameKeepsTheOldValue) {
  TestFolder root(nullptr, "root");
  NodeFloat level(&root, "lvl", "Level", 0, 100, 42, "%", 0.5f, false);
  Storage::addItem(&level);
  level.setValue(43);
  level.storeStorage();
  ASSERT_EQ(readFile(fileOf(level)), floatBytes(43));
  std::string key = level.getStorageId();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    port::nvs_set_before_rename_hook(die_before_rename);
    float v = 99;
    nvs_set_blob(0, key.c_str(), &v, sizeof v);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(readFile(fileOf(level)), floatBytes(43));
  ASSERT_TRUE(std::filesystem::is_regular_file(fileOf(level) + ".tmp"));
  restart();
  LogCapture log;
  TestFolder root2(nullptr, "root");
  NodeFloat again(&root2, "lvl", "Level", 0, 100, 42, "%", 0.5f, false);
  EXPECT_TRUE(Storage::addItem(&again));
  EXPECT_EQ(again.getValue(), 43.0f);
  // The start removed what the cut write left.
  EXPECT_FALSE(std::filesystem::exists(fileOf(again) + ".tmp"));
  EXPECT_TRUE(log.contains("I (Storage): 1 temporary files of writes cut short removed\n")) << log.text();
  // The next write goes through despite the stale temporary file.
  again.setValue(44);
  again.storeStorage();
  EXPECT_EQ(readFile(fileOf(again)), floatBytes(44));
}

// A start removes the temporary files its own writes leave when a power cut comes before their rename (a regular
// file "<key>.tmp" of a key the unit's items have the form of and whose file is stored there; "<key>.XXXXXX.tmp" only
// of such a key while a link or a folder stands at "<key>.tmp", as tests/porting/nvs_test.cpp shows), and nothing else
// of the storage folder: a person's file of that form, of a key not stored, stays.
TEST_F(StorageTest, AStartRemovesTheTemporaryFilesOfItsOwnCutWritesAndNothingElse) {
  {
    TestFolder root(nullptr, "root");
    NodeFloat level(&root, "lvl", "Level", 0, 100, 42, "%", 0.5f, false);
    Storage::addItem(&level);  // the folder and one stored file
  }
  restart();
  const struct Case {
    const char* name;
    enum { File, Folder, Link } kind;
    bool removed;
  } cases[] = {
      {"1234567x.tmp", Case::File, false},  // no file of that key: not a write of the unit's
      {"12345678.tmp", Case::File, true},   // beside a file of its key ("12345678" below)
      {"0x.tmp", Case::File, false},
      {"notes.tmp", Case::File, false},
      {"123456789.tmp", Case::File, false},
      {"1234x5.tmp", Case::File, false},
      {"12345678", Case::File, false},
      {"12345678.tmp.1", Case::File, false},
      {".tmp", Case::File, false},
      {"2345678x.tmp", Case::Folder, false},
      {"3456789x.tmp", Case::Link, false},
      {"x.tmp", Case::File, false},
      {"1234567x.aZ09bY.tmp", Case::File, false},  // beside a cut write of "<key>.tmp": a person's
      {"1234567x.aZ09b.tmp", Case::File, false},
      {"1234567x.aZ-9bY.tmp", Case::File, false},
      {"notes.aZ09bY.tmp", Case::File, false},
      {"2345678x.aZ09bY.tmp", Case::Link, false},
  };
  // The level's own write, cut before its rename.
  std::string cut;
  {
    TestFolder root(nullptr, "root");
    NodeFloat level(&root, "lvl", "Level", 0, 100, 42, "%", 0.5f, false);
    level.createId();
    cut = fileOf(level) + ".tmp";
  }
  writeFile(cut, "cut");
  for (const Case& c : cases) {
    const std::string path = folder() + "/" + c.name;
    if (c.kind == Case::Folder) {
      std::filesystem::create_directory(path);
    } else if (c.kind == Case::Link) {
      std::filesystem::create_symlink(folder() + "/notes.tmp", path);
    } else {
      writeFile(path, "cut");
    }
  }
  LogCapture log;
  TestFolder root(nullptr, "root");
  NodeFloat level(&root, "lvl", "Level", 0, 100, 42, "%", 0.5f, false);
  EXPECT_TRUE(Storage::addItem(&level));  // the start
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(folder() + "/" + c.name)), !c.removed) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(cut))) << cut;
  EXPECT_EQ(readFile(folder() + "/notes.tmp"), "cut");
  EXPECT_TRUE(std::filesystem::exists(fileOf(level)));
  EXPECT_TRUE(log.contains("I (Storage): 2 temporary files of writes cut short removed\n")) << log.text();
}

// A secret that fails to load is reported by its path only, and never reaches a JSON form.
TEST_F(StorageTest, PasswordNeverLogged) {
  {
    TestFolder root(nullptr, "root");
    NodePassword pwd(&root, "pwd", "Password", "", "string");
    Storage::addItem(&pwd);
    pwd.setValue("hunter2-secret");
    pwd.storeStorage();
  }
  restart();
  LogCapture log;
  TestFolder root(nullptr, "root");
  NodePassword pwd(&root, "pwd", "Password", "", "string");
  EXPECT_TRUE(Storage::addItem(&pwd));
  EXPECT_EQ(pwd.toString(), "hunter2-secret");
  EXPECT_EQ(root.getJSON(DESC_FULL, true).find("hunter2"), std::string::npos);
  // Damage the file: the failure is logged without the text.
  writeFile(fileOf(pwd), "hunter2-secret-without-end");
  pwd.setValue("other-secret");
  rounds(200);
  EXPECT_TRUE(log.contains("ERROR (nvs_get_str): bytes_read error")) << log.text();
  EXPECT_EQ(log.text().find("secret"), std::string::npos) << log.text();
  EXPECT_EQ(readFile(fileOf(pwd)), std::string("other-secret") + '\0');
}

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "porting/port_nvs.h"
#include "tests/support/TestSupport.h"

namespace {
class NvsTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override { port::nvs_forget_namespace(); }
  void TearDown() override { port::nvs_forget_namespace(); }
  void put(const std::string& key, const std::string& bytes) {
    std::ofstream(data.file("home/storage/" + key), std::ios::binary) << bytes;
  }
};
}  // namespace

TEST_F(NvsTest, NothingWorksBeforeTheNamespaceIsOpen) {
  char buffer[8];
  size_t size = sizeof buffer;
  EXPECT_EQ(nvs_set_blob(0, "k", "ab", 2), 1);
  EXPECT_EQ(nvs_set_str(0, "k", "ab"), 1);
  EXPECT_EQ(nvs_get_blob(0, "k", buffer, &size), 1);
  EXPECT_EQ(nvs_get_str(0, "k", buffer, &size), 1);
  struct stat st;
  EXPECT_NE(stat(data.file("home/storage/k").c_str(), &st), 0);
}

TEST_F(NvsTest, OpenCreatesAPrivateFolder) {
  EXPECT_EQ(nvs_flash_init(), 0);
  ASSERT_EQ(nvs_open("storage", NVS_READWRITE, nullptr), 0);
  struct stat st;
  ASSERT_EQ(stat(data.file("home/storage").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing folder with wider bits is narrowed.
  chmod(data.file("home/storage").c_str(), 0777);
  ASSERT_EQ(nvs_open("storage", NVS_READWRITE, nullptr), 0);
  ASSERT_EQ(stat(data.file("home/storage").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A storage folder, or the folder it stands in, that is a link (to a folder elsewhere, or to nowhere) is refused in
// one line: nothing is made or stored outside the data folder.
TEST_F(NvsTest, AStorageFolderThatIsALinkIsRefusedAndNothingIsWrittenThroughIt) {
  struct Case {
    const char* name;
    const char* link;     // in the data folder
    bool outside_exists;  // the link leads to a folder, else to nowhere
  } cases[] = {
      {"home to a folder", "home", true},
      {"home to nowhere", "home", false},
      {"storage to a folder", "home/storage", true},
      {"storage to nowhere", "home/storage", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Outside: a folder of the test's own first data folder; the unit's data folder is a new one.
    const std::string outside_dir = data.file(std::string("outside-") + std::to_string(&c - cases));
    ASSERT_EQ(mkdir(outside_dir.c_str(), 0755), 0);
    qvtest::TempDataDir run;
    const std::string outside = outside_dir + (c.outside_exists ? "/kept" : "/none");
    if (c.outside_exists) {
      ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    }
    if (std::string(c.link) == "home/storage") {
      ASSERT_EQ(mkdir(run.file("home").c_str(), 0755), 0);
    }
    ASSERT_EQ(symlink(outside.c_str(), run.file(c.link).c_str()), 0);
    port::nvs_forget_namespace();
    LogCapture log;
    EXPECT_NE(nvs_open("storage", NVS_READWRITE, nullptr), 0);
    EXPECT_NE(nvs_set_str(0, "k", "ab"), 0);
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(outside_dir)) {
      made.push_back(entry.path().string());
    }
    const std::vector<std::string> expected =
        c.outside_exists ? std::vector<std::string>{outside} : std::vector<std::string>{};
    EXPECT_EQ(made, expected) << "written outside the data folder";
    EXPECT_EQ(qvtest::count_of(log.text(), "ERROR (Storage): "), 1u) << log.text();
    EXPECT_NE(log.text().find("is a symbolic link"), std::string::npos) << log.text();
  }
}

TEST_F(NvsTest, BlobCalls) {
  ASSERT_EQ(nvs_open("storage", NVS_READWRITE, nullptr), 0);
  EXPECT_EQ(nvs_set_blob(0, "b", nullptr, 2), 1);
  EXPECT_EQ(nvs_set_blob(0, "b", "x", -1), 1);
  EXPECT_EQ(nvs_set_blob(0, "b", "abcd", 4), 0);
  struct stat st;
  ASSERT_EQ(stat(data.file("home/storage/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  char buffer[6];
  std::memset(buffer, 'z', sizeof buffer);
  size_t size = sizeof buffer;
  EXPECT_EQ(nvs_get_blob(0, "b", buffer, &size), 0);
  EXPECT_EQ(std::memcmp(buffer, "abcd\0\0", 6), 0);
  EXPECT_EQ(size, sizeof buffer);  // not written back
  EXPECT_EQ(nvs_get_blob(0, "missing", buffer, &size), -1);
  EXPECT_EQ(nvs_get_blob(0, "b", nullptr, &size), 1);
  LogCapture log;
  size = 3;
  EXPECT_EQ(nvs_get_blob(0, "b", buffer, &size), -1);
  EXPECT_TRUE(log.contains("ERROR (nvs_get_blob): st_size error " + data.file("home/storage/b") + " 4 3\n"))
      << log.text();
}

TEST_F(NvsTest, StringCalls) {
  ASSERT_EQ(nvs_open("storage", NVS_READWRITE, nullptr), 0);
  EXPECT_EQ(nvs_set_str(0, "s", nullptr), 1);
  EXPECT_EQ(nvs_set_str(0, "s", "abc"), 0);
  char buffer[64];
  size_t size = sizeof buffer;
  EXPECT_EQ(nvs_get_str(0, "s", buffer, &size), 0);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(size, 4u);
  size = 0;
  EXPECT_EQ(nvs_get_str(0, "s", buffer, &size), 1);
  EXPECT_EQ(nvs_get_str(0, "s", buffer, nullptr), 1);
  LogCapture log;
  struct Case {
    const char* key;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty", "", "st_size error"},
      {"nonul", "abc", "bytes_read error"},
      {"long", std::string(64, 'a') + '\0', "st_size error"},
  };
  for (const auto& c : cases) {
    put(c.key, c.bytes);
    size = sizeof buffer;
    EXPECT_EQ(nvs_get_str(0, c.key, buffer, &size), -1) << c.key;
    EXPECT_TRUE(log.contains(std::string("ERROR (nvs_get_str): ") + c.message + " " +
                             data.file(std::string("home/storage/") + c.key)))
        << c.key << log.text();
  }
  put("exact", std::string(63, 'a') + '\0');
  size = sizeof buffer;
  EXPECT_EQ(nvs_get_str(0, "exact", buffer, &size), 0);
  EXPECT_EQ(size, 64u);
}

namespace {
int eio_for_all(const char*) {
  return EIO;
}
}  // namespace

// A read tells a file that is missing, or read and refused (the caller may write a value in its place), from one
// that could not be read (it may hold a value: the caller leaves it alone), and says why in its line and in
// nvs_last_error: a folder where the file belongs is named as one.
TEST_F(NvsTest, AReadTellsMissingAndRefusedFromFailed) {
  ASSERT_EQ(nvs_open("storage", NVS_READWRITE, nullptr), 0);
  put("text", std::string("abc") + '\0');
  ASSERT_EQ(mkdir(data.file("home/storage/folder").c_str(), 0700), 0);
  LogCapture log;
  const struct Case {
    const char* key;
    bool fault;
    esp_err_t expected;
    std::string line;  // the layer's log line, "" for none
    const char* reason;
  } cases[] = {
      {"missing", false, NVS_READ_REFUSED, "", "open: No such file or directory"},
      {"folder", false, NVS_READ_REFUSED, "st_size error " + data.file("home/storage/folder") + ": is a folder\n",
       "is a folder"},
      {"text", true, NVS_READ_FAILED, "bytes_read error " + data.file("home/storage/text") + ": Input/output error\n",
       "bytes_read: Input/output error"},
      {"text", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    for (bool blob : {true, false}) {
      SCOPED_TRACE(std::string(c.key) + (blob ? " blob" : " text"));
      log.clear();
      port::nvs_set_read_fault(c.fault ? eio_for_all : nullptr);
      char buffer[16];
      size_t size = sizeof buffer;
      esp_err_t err = blob ? nvs_get_blob(0, c.key, buffer, &size) : nvs_get_str(0, c.key, buffer, &size);
      port::nvs_set_read_fault(nullptr);
      EXPECT_EQ(err, c.expected);
      const std::string tag = blob ? "ERROR (nvs_get_blob): " : "ERROR (nvs_get_str): ";
      EXPECT_EQ(log.text(), c.line.empty() ? "" : tag + c.line);
      if (err != 0) {
        EXPECT_STREQ(port::nvs_last_error(), c.reason);
      }
    }
  }
  // The file the fault stood for was left as it was.
  EXPECT_EQ(data.read("home/storage/text"), std::string("abc") + '\0');
}

namespace {
std::atomic<int> g_step_errno{0};
int step_fault(const char*) {
  return g_step_errno.load();
}
}  // namespace

// The read fault driven at each step of the read path: a file that does not open for another reason than its
// absence, that cannot be measured, whose read fails, or that ends before its size (it shrank, or the disk gave
// less) is a failed read (the caller leaves it alone), never a missing or refused one (the caller would write a
// value over it); only an open that finds no file counts as missing.
TEST_F(NvsTest, EachStepOfAReadThatFailsIsAFailedRead) {
  ASSERT_EQ(nvs_open("storage", NVS_READWRITE, nullptr), 0);
  const std::string stored = std::string("stage left") + '\0';
  put("text", stored);
  const std::string path = data.file("home/storage/text");
  LogCapture log;
  const struct Case {
    const char* what;
    port::ReadStep step;
    int error;
    esp_err_t expected;
    const char* reason;
  } cases[] = {
      {"open, no permission", port::ReadStep::Open, EACCES, NVS_READ_FAILED, "open: Permission denied"},
      {"open, disk error", port::ReadStep::Open, EIO, NVS_READ_FAILED, "open: Input/output error"},
      {"open, no file", port::ReadStep::Open, ENOENT, NVS_READ_REFUSED, "open: No such file or directory"},
      {"fstat", port::ReadStep::Measure, EIO, NVS_READ_FAILED, "fstat: Input/output error"},
      {"read", port::ReadStep::Read, EIO, NVS_READ_FAILED, "bytes_read: Input/output error"},
      {"short read", port::ReadStep::ShortRead, EIO, NVS_READ_FAILED, "bytes_read: Input/output error"},
  };
  for (const Case& c : cases) {
    for (bool blob : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (blob ? ", blob" : ", text"));
      log.clear();
      port::nvs_set_read_fault_step(c.step);
      g_step_errno = c.error;
      port::nvs_set_read_fault(step_fault);
      char buffer[64];
      std::memset(buffer, 'z', sizeof buffer);
      size_t size = sizeof buffer;
      esp_err_t err = blob ? nvs_get_blob(0, "text", buffer, &size) : nvs_get_str(0, "text", buffer, &size);
      port::nvs_set_read_fault(nullptr);
      port::nvs_set_read_fault_step(port::ReadStep::Read);
      EXPECT_EQ(err, c.expected);
      EXPECT_STREQ(port::nvs_last_error(), c.reason);
      if (c.expected == NVS_READ_FAILED) {
        // The layer's line names the step, the file and the reason.
        const std::string step = std::string(c.reason).substr(0, std::string(c.reason).find(':'));
        const std::string tag = blob ? "ERROR (nvs_get_blob): " : "ERROR (nvs_get_str): ";
        EXPECT_EQ(log.text(), tag + step + " error " + path + std::string(c.reason).substr(step.size()) + "\n");
      }
      // The same read without the fault takes the stored value.
      size = sizeof buffer;
      ASSERT_EQ(blob ? nvs_get_blob(0, "text", buffer, &size) : nvs_get_str(0, "text", buffer, &size), 0);
      EXPECT_EQ(std::string(buffer, stored.size()), stored);
    }
  }
  EXPECT_EQ(data.read("home/storage/text"), stored);
}

// A write makes its own temporary file: whatever stands at "<key>.tmp" (a link, even one to a file outside the folder
// or to a name not there yet, a second name of a file outside, a folder) or at the key's own name (a link) is never
// written through, and none of them blocks the key's writes. A regular file there is a write's cut short (the
// unit's own): it is removed. Something else is left as it is and said once.
TEST_F(NvsTest, AWriteNeverWritesThroughWhatStandsAtItsTemporaryName) {
  enum Kind { Link, DanglingLink, HardLink, Folder, CutWrite, KeyLink };
  const struct Case {
    const char* what;
    Kind kind;
  } cases[] = {
      {"a link to a file outside", Link},
      {"a link to a name outside", DanglingLink},
      {"a second name of a file outside", HardLink},
      {"a folder", Folder},
      {"a cut write of the unit's", CutWrite},
      {"a link at the key's own name", KeyLink},
  };
  ASSERT_EQ(nvs_open("storage", NVS_READWRITE, nullptr), 0);
  LogCapture log;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    const std::string key = "k" + std::to_string(n++);
    const std::string outside = data.file("outside-" + key);
    const std::string temp = data.file("home/storage/" + key + ".tmp");
    if (c.kind != DanglingLink) std::ofstream(outside) << "theirs";
    switch (c.kind) {
      case Link:
      case DanglingLink:
        ASSERT_EQ(symlink(outside.c_str(), temp.c_str()), 0);
        break;
      case HardLink:
        ASSERT_EQ(link(outside.c_str(), temp.c_str()), 0);
        break;
      case Folder:
        ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
        break;
      case CutWrite:
        put(key + ".tmp", "cut");
        chmod(temp.c_str(), 0644);
        break;
      case KeyLink:
        ASSERT_EQ(symlink(outside.c_str(), data.file("home/storage/" + key).c_str()), 0);
        break;
    }
    for (const char* value : {"one", "two"}) ASSERT_EQ(nvs_set_str(0, key.c_str(), value), 0);
    struct stat st;
    ASSERT_EQ(lstat(data.file("home/storage/" + key).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(data.read("home/storage/" + key), std::string("two") + '\0');
    if (c.kind == DanglingLink) {
      EXPECT_NE(lstat(outside.c_str(), &st), 0) << "a file was made outside the folder";
    } else {
      EXPECT_EQ(data.read("outside-" + key), "theirs");
    }
    // What the unit did not make stays; its own cut write and the write's temporary files are gone.
    const bool foreign = c.kind == Link || c.kind == DanglingLink || c.kind == Folder;
    EXPECT_EQ(lstat(temp.c_str(), &st) == 0, foreign);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(data.file("home/storage"))) {
      files += entry.path().filename().string().starts_with(key) ? 1 : 0;
    }
    EXPECT_EQ(files, foreign ? 2u : 1u);
    EXPECT_EQ(qvtest::count_of(log.text(), "is not a file of the unit"), foreign ? 1u : 0u) << log.text();
    if (foreign) {
      EXPECT_TRUE(log.contains(temp)) << log.text();
    }
  }
}

namespace {
// The storage keys of these tests, in the forms the unit's items have: eight digits, or up to seven and an "x".
bool unit_keys(const char* key) {
  size_t n = 0;
  while (key[n] >= '0' && key[n] <= '9') n++;
  return n == 8 ? key[n] == '\0' : n >= 1 && key[n] == 'x' && key[n + 1] == '\0';
}

void end_before_rename(const char*) {
  _exit(3);
}
}  // namespace

// A start removes the temporary files that the unit's own writes leave when a power cut comes before their rename,
// and none of a person's files that only look like them: "<key>.tmp" is the unit's only for a key it stores (its
// file is in the folder), and "<key>.XXXXXX.tmp" only for such a key while a link or a folder stands at "<key>.tmp",
// the only time a write makes that name.
TEST_F(NvsTest, AStartRemovesOnlyTheTemporaryNamesTheUnitMakesForItsKeys) {
  enum AtTemporary { Nothing, Link, Folder, CutWrite };
  const struct Row {
    const char* what;
    const char* name;
    bool stored;  // the key's own file is in the folder
    AtTemporary at_temporary;
    bool removed;
  } rows[] = {
      {"a person's backup", "20261217.backup.tmp", false, Nothing, false},
      {"a person's file of a stored key", "90123456.photos.tmp", true, Nothing, false},
      {"a person's file beside a cut write", "23456789.aZ09bY.tmp", true, CutWrite, false},
      {"a person's file beside a link, of a key not stored", "34567890.aZ09bY.tmp", false, Link, false},
      {"the unit's, beside a link", "45678901.aZ09bY.tmp", true, Link, true},
      {"the unit's, beside a folder", "56789012.Qr5t0U.tmp", true, Folder, true},
      {"the unit's cut write of its own name", "67890123.tmp", true, Nothing, true},
      {"a person's file of a date, of a key not stored", "20261217.tmp", false, Nothing, false},
      {"a person's file of eight digits, of a key not stored", "12345678.tmp", false, Nothing, false},
      {"a person's file of the other key form, not stored", "1234567x.tmp", false, Nothing, false},
  };
  ASSERT_EQ(nvs_open("storage", NVS_READWRITE, nullptr), 0);
  const std::string folder = data.file("home/storage");
  int removed = 0;
  for (const Row& row : rows) {
    const std::string key = std::string(row.name).substr(0, 8);
    if (row.stored) {
      ASSERT_EQ(nvs_set_str(0, key.c_str(), "stored"), 0);
    }
    const std::string temp = folder + "/" + key + ".tmp";
    switch (row.at_temporary) {
      case Nothing:
        break;
      case Link:
        ASSERT_EQ(symlink(data.file("outside").c_str(), temp.c_str()), 0);
        break;
      case Folder:
        ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
        break;
      case CutWrite:
        put(key + ".tmp", "cut");
        removed++;  // the unit's own, removed as well
        break;
    }
    put(row.name, "theirs");
    removed += row.removed ? 1 : 0;
  }
  // And one that a write of the unit left, cut before its rename while a link stands at its temporary name.
  const std::string key = "78901234";
  ASSERT_EQ(nvs_set_str(0, key.c_str(), "stored"), 0);
  ASSERT_EQ(symlink(data.file("outside").c_str(), (folder + "/" + key + ".tmp").c_str()), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    port::nvs_set_before_rename_hook(end_before_rename);
    nvs_set_str(0, key.c_str(), "cut");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the write did not reach its rename";
  std::string left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(key + ".") && name != key + ".tmp") left = name;
  }
  ASSERT_EQ(left.size(), std::string(key + ".XXXXXX.tmp").size()) << "no cut write of the unique form: " << left;
  removed++;

  EXPECT_EQ(port::nvs_remove_cut_writes(unit_keys), removed);
  struct stat st;
  for (const Row& row : rows) {
    EXPECT_EQ(lstat((folder + "/" + row.name).c_str(), &st) != 0, row.removed) << row.what << ": " << row.name;
    if (!row.removed) {
      EXPECT_EQ(data.read("home/storage/" + std::string(row.name)), "theirs") << row.what;
    }
    if (row.stored) {
      EXPECT_EQ(data.read("home/storage/" + std::string(row.name).substr(0, 8)), std::string("stored") + '\0');
    }
  }
  EXPECT_NE(lstat((folder + "/" + left).c_str(), &st), 0) << "the unit's own cut write was left: " << left;
  EXPECT_EQ(data.read("home/storage/" + key), std::string("stored") + '\0');
}

namespace {
// What the sync of a write saw: the file it made durable and its bytes at that moment.
struct Synced {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string bytes;
};
std::vector<Synced> g_synced;
// Whether, at each rename, the file renamed was synced with the bytes it holds then (one entry a rename).
std::vector<bool> g_renamed_synced;

int recording_sync(int fd) {
  Synced seen;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    seen.dev = st.st_dev;
    seen.ino = st.st_ino;
    seen.bytes = qvtest::read_text("/proc/self/fd/" + std::to_string(fd));
  }
  g_synced.push_back(seen);
  return ::fsync(fd);
}

void check_synced(const char* temp) {
  struct stat st;
  const bool found = stat(temp, &st) == 0 && !g_synced.empty() && g_synced.back().dev == st.st_dev &&
                     g_synced.back().ino == st.st_ino && g_synced.back().bytes == qvtest::read_text(temp);
  g_renamed_synced.push_back(found);
}
}  // namespace

// A write's temporary file is synced, whole, before it is renamed over the key's file: a power cut after the rename
// never leaves the new name on bytes that never reached the disk. Through the write's usual temporary name, through
// its other one (while a link stands at the usual), for a text and for a blob.
TEST_F(NvsTest, AWriteSyncsItsTemporaryFileWholeBeforeTheRename) {
  ASSERT_EQ(nvs_open("storage", NVS_READWRITE, nullptr), 0);
  const struct Row {
    const char* what;
    const char* key;
    bool link_at_temporary;
    bool text;
  } rows[] = {
      {"a text", "11111111", false, true},
      {"a blob", "22222222", false, false},
      {"a text beside a link", "33333333", true, true},
  };
  port::nvs_set_sync(recording_sync);
  port::nvs_set_before_rename_hook(check_synced);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_synced.clear();
    g_renamed_synced.clear();
    if (row.link_at_temporary) {
      ASSERT_EQ(
          symlink(data.file("outside").c_str(), data.file("home/storage/" + std::string(row.key) + ".tmp").c_str()), 0);
    }
    const std::string value(3000, row.text ? 't' : 'b');
    if (row.text) {
      EXPECT_EQ(nvs_set_str(0, row.key, value.c_str()), 0);
    } else {
      EXPECT_EQ(nvs_set_blob(0, row.key, value.data(), static_cast<long>(value.size())), 0);
    }
    EXPECT_EQ(g_renamed_synced, std::vector<bool>{true}) << g_synced.size() << " syncs";
    EXPECT_EQ(data.read("home/storage/" + std::string(row.key)), row.text ? value + '\0' : value);
  }
  port::nvs_set_before_rename_hook(nullptr);
  port::nvs_set_sync(nullptr);
}

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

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

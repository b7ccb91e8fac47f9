// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

// A fresh data folder for the test, removed afterwards; the porting layer maps the unit's paths under it.
class TempDataDir {
 public:
  TempDataDir();
  ~TempDataDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }
  std::string read(const std::string& relative) const;
  // Every stored file of the unit (home/storage) by name with its content, sorted: to tell that none was touched.
  std::vector<std::pair<std::string, std::string>> storedFiles() const;

 private:
  std::string path_;
};

// Test fixture giving every test its own data folder.
class DataDirTest : public ::testing::Test {
 protected:
  TempDataDir data;
};

// The checkout the test was built from (QV_SOURCE_DIR overrides).
std::string source_dir();
// A file of the test data folder (tests/data), e.g. fixture("nam/input.f32").
std::string fixture(const std::string& relative);
// Whole files. A missing or unreadable file throws std::runtime_error naming it, so that the test fails with that
// message instead of going on with an empty buffer.
std::vector<uint8_t> read_binary(const std::string& path);
std::string read_text(const std::string& path);
// Raw 32-bit floats; a size that is not a whole number of floats throws too.
std::vector<float> read_f32(const std::string& path);

// How often `part` stands in `text`, overlaps counted.
size_t count_of(const std::string& text, const std::string& part);
// Bytes as lower-case hex, two digits a byte, as a client's `dwrite` sends them.
std::string hex_of(const uint8_t* bytes, size_t length);
inline std::string hex_of(const std::vector<uint8_t>& bytes) {
  return hex_of(bytes.data(), bytes.size());
}
// A whole gzip stream of `data` made by zlib directly, as the companion application sends a model (level: zlib's).
std::vector<uint8_t> gzip_of(const std::vector<uint8_t>& data, int level = 6);
// The hex of a list element's 128-byte name area holding `name` (NUL-filled, cut at 128 bytes).
std::string name_area_hex(const std::string& name);
// A generated search's size or seed from the environment (QV_TURN_SEED, QV_TURN_ROUNDS: a longer run by hand), else
// `fallback`, the default run's.
unsigned search_number(const char* name, unsigned fallback);

// A program started with no arguments in a process group of its own (the group a terminal's Ctrl-C reaches), its
// standard output into a pipe whose reading end is `out`. `pid` is -1, and there is no pipe, when it could not be
// started. The environment is the test's own at the call.
struct GroupProcess {
  pid_t pid = -1;
  int out = -1;
};
GroupProcess spawn_in_own_group(const char* program);

// This test program started again as a child that runs no test (`--gtest_filter=-*`), for a case that needs a
// process of its own: `env` ("NAME=value") is added to the test's environment, which the case's static initializer
// reads, and each {descriptor, number} of `fds` is handed to the child at that number. The child's pid, or -1 with
// the error in `*error`.
pid_t spawn_self(const std::string& env, const std::vector<std::pair<int, int>>& fds, int* error);
// Whether such a child ended without running its case (status 127, nothing said): the program cannot be started
// again here, as under an emulator of another CPU (the unit's tests under qemu-user), where the case is skipped.
bool self_not_started(int status, const std::string& said);

// Counts heap allocations made by the current thread while armed (operator new and malloc through new).
class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  long count() const;

 private:
  long start_;
};

}  // namespace qvtest

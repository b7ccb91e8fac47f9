// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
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

 private:
  std::string path_;
};

// Test fixture giving every test its own data folder.
class DataDirTest : public ::testing::Test {
 protected:
  TempDataDir data;
};

// The shared reference folder beside the checkout (QV_SHARED_DIR overrides).
std::string shared_dir();
std::string source_dir();
std::vector<uint8_t> read_binary(const std::string& path);
std::vector<float> read_f32(const std::string& path);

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

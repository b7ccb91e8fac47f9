// The reference data the runtime tests read: present and whole in the checkout, and a missing or damaged file
// fails the test that reads it with the file's name instead of an empty buffer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/platform/nam/NamTestSupport.h"

namespace {

// The message of the exception that `read` throws, or "" when it throws none.
template <typename Read>
std::string failure_of(Read read) {
  try {
    read();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(NamData, EverySignalIsOneSecondOfAudio) {
  for (const char* name : {"input", "wavenet-standard.out-fasttanh", "wavenet-lite.out-fasttanh",
                           "wavenet-feather.out-fasttanh", "wavenet-nano.out-fasttanh", "lstm-1x16.out-fasttanh",
                           "lstm-1x24.out-fasttanh", "lstm-2x8.out-fasttanh", "lstm-1x16.out"}) {
    EXPECT_EQ(qvtest::read_f32(namtest::reference(std::string(name) + ".f32")).size(), 48000u) << name;
  }
}

TEST(NamData, EveryModelLoads) {
  for (const char* name : {"wavenet-standard", "wavenet-standard-v070", "wavenet-lite", "wavenet-feather",
                           "wavenet-nano", "lstm-1x16", "lstm-1x24", "lstm-2x8"}) {
    EXPECT_NE(namtest::load_reference(name, false), nullptr) << name;
  }
}

TEST(NamData, AMissingFileFailsWithItsName) {
  const std::string path = namtest::reference("no-such-model.nam");
  const std::string message = failure_of([&] { namtest::read_text(path); });
  EXPECT_NE(message.find(path), std::string::npos) << message;
  EXPECT_NE(failure_of([&] { qvtest::read_f32(path); }).find(path), std::string::npos);
}

class NamDataDamaged : public qvtest::DataDirTest {};

TEST_F(NamDataDamaged, ADamagedFileFailsWithItsName) {
  const std::string empty = data.file("empty.f32");
  std::ofstream(empty).close();
  const std::string odd = data.file("odd.f32");
  std::ofstream(odd) << "12345";
  const std::string folder = data.file("folder.f32");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  for (const std::string& path : {empty, odd, folder}) {
    const std::string message = failure_of([&] { qvtest::read_f32(path); });
    EXPECT_NE(message.find(path), std::string::npos) << path << ": " << message;
  }
}

}  // namespace

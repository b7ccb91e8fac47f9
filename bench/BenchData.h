// The test data the benchmarks read (tests/data of the checkout they were built from; QV_SOURCE_DIR overrides).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qvbench {

inline std::string data_file(const std::string& relative) {
  const char* env = std::getenv("QV_SOURCE_DIR");
  return std::string(env != nullptr && *env ? env : QV_SOURCE_DIR_DEFAULT) + "/tests/data/" + relative;
}

// The whole file; a missing or unreadable one ends the run with its name, since every figure would be void.
inline std::string read_data(const std::string& relative) {
  const std::string path = data_file(relative);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad() || text.str().empty()) {
    std::fprintf(stderr, "benchmark data missing or unreadable: %s\n", path.c_str());
    std::exit(2);
  }
  return text.str();
}

}  // namespace qvbench

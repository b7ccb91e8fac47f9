// The test program started again as a child of its own. Kept out of TestSupport.cpp, whose replaced allocation
// functions the compiler would otherwise see freeing what the containers here allocate, and warn.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"

namespace qvtest {

pid_t spawn_self(const std::string& env, const std::vector<std::pair<int, int>>& fds, int* error) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (const auto& [from, to] : fds) posix_spawn_file_actions_adddup2(&files, from, to);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; e++) env_text.emplace_back(*e);
  env_text.push_back(env);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string none = "--gtest_filter=-*";
  char* argv[] = {self.data(), none.data(), nullptr};
  pid_t child = -1;
  const int rc = posix_spawn(&child, self.c_str(), &files, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (error != nullptr) *error = rc;
  return rc == 0 ? child : -1;
}

bool self_not_started(int status, const std::string& said) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 127 && said.empty();
}

}  // namespace qvtest

// The built program started as the unit starts it: as the launcher, which runs the installed image (a copy of
// the program) as its child in normal mode.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "porting/host/port_host.h"
#include "porting/port_paths.h"

extern char** environ;

namespace {

using LauncherProcess = qvtest::DataDirTest;

// Reads the output until every needle has appeared (or the time is up); returns the text read.
std::string read_until(int fd, const std::vector<std::string>& needles, int limit_ms) {
  std::string text;
  char buffer[4096];
  for (int waited = 0; waited < limit_ms;) {
    bool all = true;
    for (const auto& n : needles) all = all && text.find(n) != std::string::npos;
    if (all) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      waited += 100;
      continue;
    }
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

TEST_F(LauncherProcess, StartsTheImageInNormalMode) {
  std::string image = port::path("/home/app_run");
  mkdir(port::path("/home").c_str(), 0755);
  ASSERT_EQ(std::system(("cp '" + std::string(QV_APP_BINARY) + "' '" + image + "'").c_str()), 0);
  port::host::write_sim_file("sim/gpio/40", "1\n");
  port::host::write_sim_file("sim/gpio/2", "0\n");

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);  // launcher and application in a group of their own
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  unsetenv("APP_CALLED");
  char* argv[] = {const_cast<char*>(QV_APP_BINARY), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, QV_APP_BINARY, &actions, &attr, argv, environ), 0);
  close(out[1]);

  std::string text = read_until(out[0],
                                {"I (Update): Started main app\n",
                                 "I (Hardware): GPIO2 = 0, starting Quintarvello CORE\n", "W (cpu 2): "},
                                30000);
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  // The launcher's own lines come first, then the application's start-up.
  size_t launcher = text.find("I (Update): initialized\n");
  size_t child = text.find("I (Update): Started main app\n");
  ASSERT_NE(launcher, std::string::npos) << text;
  ASSERT_NE(child, std::string::npos) << text;
  EXPECT_LT(launcher, child);
  EXPECT_NE(text.find("I (Hardware): GPIO2 = 0, starting Quintarvello CORE\n", child), std::string::npos) << text;
  // The diagnostics task runs (the edition's neural players fill the "cpu" records).
  EXPECT_NE(text.find("W (cpu 2): ", child), std::string::npos) << text;
  EXPECT_EQ(text.find("running update app"), std::string::npos) << text;
}

}  // namespace

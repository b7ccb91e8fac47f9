// One unit on a data folder at a time, however it was started: the program itself takes the folder's lock that
// scripts/run-host.sh (`make run`) takes, so that a start of either kind on a folder that a unit of either kind
// holds is refused, naming the processes that hold it, while a launcher's own application runs under its lock.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "porting/host/port_host.h"
#include "porting/port_paths.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

extern char** environ;

namespace {

// How a unit is started.
enum class Start {
  kScript,       // scripts/run-host.sh, as `make run` starts it: the program as the launcher, the image its child
  kLauncher,     // the program started directly, as the launcher (GPIO 40 reads 1: it runs the image as its child)
  kApplication,  // the program started directly with APP_CALLED set: an application without a launcher
};

const char* name_of(Start s) {
  switch (s) {
    case Start::kScript:
      return "make run";
    case Start::kLauncher:
      return "the program as launcher";
    case Start::kApplication:
      return "the program as application";
  }
  return "?";
}

// A started unit in a process group of its own, its standard output and error in one pipe. The destructor kills
// the group and waits for it, so that no process outlives a failed check.
class Unit {
 public:
  Unit(Start how, const std::string& data, const std::string& listen) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
      const std::string entry = *e;
      for (const char* dropped : {"APP_CALLED=", "QUINTARVELLO_DATA=", "QUINTARVELLO_LISTEN="}) {
        if (entry.rfind(dropped, 0) == 0) goto next;
      }
      env.push_back(entry);
    next:;
    }
    env.push_back("QUINTARVELLO_DATA=" + data);
    env.push_back("QUINTARVELLO_LISTEN=" + listen);
    if (how == Start::kApplication) env.push_back("APP_CALLED=1");

    std::vector<std::string> args;
    if (how == Start::kScript) {
      // The script starts <build>/app/quintarvello: a build folder of the test's own whose program is the built one.
      const std::string build = data + "-build";
      mkdir(build.c_str(), 0755);
      mkdir((build + "/app").c_str(), 0755);
      symlink(QV_APP_BINARY, (build + "/app/quintarvello").c_str());
      args = {"/bin/bash", qvtest::source_dir() + "/scripts/run-host.sh", build};
    } else {
      args = {QV_APP_BINARY};
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    out_ = out[0];
  }
  ~Unit() { stop(); }
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& text() const { return text_; }
  bool ended() const { return ended_; }
  int status() const { return status_; }

  // Reads until `done` holds of the output, or the unit has ended and said everything, or 120 s have passed.
  template <typename Done>
  void readUntil(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done(text_) && std::chrono::steady_clock::now() < limit) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n > 0) {
          text_.append(buffer, static_cast<size_t>(n));
          continue;
        }
      }
      if (!ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
      // Ended, and its output closed (a child of its own may keep it open: then the limit ends the wait).
      if (ended_ && (p.revents & POLLHUP) != 0) break;
    }
  }

  void stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      if (!ended_) waitpid(pid_, &status_, 0);
      ended_ = true;
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
  bool ended_ = false;
  int status_ = 0;
};

// What a start says once it has passed the folder's lock (the launcher step's first line).
constexpr const char* kPastTheLock = "I (Update): initialized\n";

// The processes a refusal names, by number, with the role it gives each.
std::map<pid_t, std::string> named(const std::string& refusal) {
  std::map<pid_t, std::string> found;
  static const std::regex line(R"(\n  process (\d+) \(the (launcher|application)\): )");
  for (std::sregex_iterator it(refusal.begin(), refusal.end(), line), end; it != end; ++it) {
    found[static_cast<pid_t>(std::stol((*it)[1]))] = (*it)[2];
  }
  return found;
}

struct LockCase {
  const char* name;
  Start holder;
  Start second;
};

class DataFolderLock : public qvtest::DataDirTest, public testing::WithParamInterface<LockCase> {
 protected:
  // A loopback address of this run's own, so that the units' port cannot clash with another run of the program.
  std::string listen(int n) const {
    const int row = 30 * static_cast<int>(GetParam().holder) + 10 * static_cast<int>(GetParam().second);
    return "127.79." + std::to_string(getpid() % 250 + 1) + "." + std::to_string(100 + row + n);
  }
};

TEST_P(DataFolderLock, ASecondStartIsRefusedNamingTheHolders) {
  const LockCase& c = GetParam();
  const std::string folder = data.path();
  mkdir((folder + "/home").c_str(), 0755);
  ASSERT_EQ(std::system(("cp '" + std::string(QV_APP_BINARY) + "' '" + folder + "/home/app_run'").c_str()), 0);
  port::host::write_sim_file("sim/gpio/40", "1\n");
  port::host::write_sim_file("sim/gpio/2", "0\n");

  // The holder, up to its application's start: a launcher's application runs under its launcher's lock.
  std::map<pid_t, std::string> holders;
  Unit first(c.holder, folder, listen(1));
  ASSERT_GT(first.pid(), 0) << name_of(c.holder);
  if (c.holder == Start::kApplication) {
    first.readUntil([](const std::string& t) { return t.find("I (Update): Started main app\n") != std::string::npos; });
    holders[first.pid()] = "application";
  } else {
    first.readUntil([&](const std::string& t) {
      return t.find("I (Update): Started main app\n") != std::string::npos &&
             data.read("unit.lock").find("application ") != std::string::npos;
    });
    EXPECT_EQ(first.text().find("in use by a running unit"), std::string::npos) << first.text();
    EXPECT_EQ(first.text().find("application ended"), std::string::npos)
        << "the application was refused its launcher's hold:\n"
        << first.text();
    std::smatch m;
    const std::string lock = data.read("unit.lock");
    ASSERT_TRUE(std::regex_search(lock, m, std::regex(R"(application (\d+))")))
        << "the folder's lock names no application of " << name_of(c.holder) << ": \"" << lock << "\"";
    holders[first.pid()] = "launcher";
    holders[static_cast<pid_t>(std::stol(m[1]))] = "application";
  }
  ASSERT_NE(first.text().find("I (Update): Started main app\n"), std::string::npos)
      << name_of(c.holder) << " did not start:\n"
      << first.text();

  // The second start ends at once, refused, or gets past the lock beside the first.
  Unit second(c.second, folder, listen(2));
  ASSERT_GT(second.pid(), 0) << name_of(c.second);
  second.readUntil([](const std::string& t) {
    return t.find(kPastTheLock) != std::string::npos || t.find("another folder.\n") != std::string::npos;
  });
  ASSERT_EQ(second.text().find(kPastTheLock), std::string::npos)
      << name_of(c.second) << " started a second unit beside " << name_of(c.holder) << " on one data folder:\n"
      << second.text();
  EXPECT_NE(second.text().find("The data folder " + folder + " is in use by a running unit:\n"), std::string::npos)
      << second.text();
  EXPECT_EQ(named(second.text()), holders) << second.text();
  second.readUntil([](const std::string&) { return false; });
  EXPECT_TRUE(second.ended() && WIFEXITED(second.status()) && WEXITSTATUS(second.status()) == 1)
      << name_of(c.second) << " did not end with status 1 once refused:\n"
      << second.text();

  // Once the holder has ended, a start gets past the lock. Its processes end as the kernel gets to them: the lock is
  // free once the last has.
  first.stop();
  const std::string lockFile = data.file("unit.lock");
  EXPECT_TRUE(qvtest::wait_until(
      [&] {
        const int fd = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
        const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) close(fd);
        return free;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20)))
      << "the folder's lock stayed held once " << name_of(c.holder) << " had been killed";
  Unit third(c.second, folder, listen(3));
  third.readUntil([](const std::string& t) {
    return t.find(kPastTheLock) != std::string::npos || t.find("another folder.\n") != std::string::npos;
  });
  EXPECT_NE(third.text().find(kPastTheLock), std::string::npos)
      << "the folder stayed held once " << name_of(c.holder) << " had ended:\n"
      << third.text();
}

INSTANTIATE_TEST_SUITE_P(Starts, DataFolderLock,
                         testing::Values(LockCase{"MakeRunThenTheProgram", Start::kScript, Start::kLauncher},
                                         LockCase{"TheProgramThenMakeRun", Start::kLauncher, Start::kScript},
                                         LockCase{"TheProgramTwice", Start::kLauncher, Start::kLauncher},
                                         LockCase{"AnApplicationThenTheProgram", Start::kApplication,
                                                  Start::kLauncher}),
                         [](const testing::TestParamInfo<LockCase>& row) { return row.param.name; });

}  // namespace

namespace {

// What may stand at the folder's lock in place of the unit's own file.
enum class AtLock { kLink, kDanglingLink, kHardLink, kFifo, kFolder };

struct ForeignLockCase {
  const char* name;
  AtLock at;
  const char* said;  // how the refusal names it
};

class ForeignLock : public qvtest::DataDirTest {};

}  // namespace

// A start of any kind on a data folder whose lock is not a file of the unit's (a link, even to a name not there yet;
// a second name of another file; a fifo; a folder) is refused with one line that says what stands there and what to
// do, and writes nothing: not through the link, not to the other file, not into the fifo.
TEST_F(ForeignLock, AStartOnALockThatIsNoFileOfTheUnitIsRefusedWritingNothing) {
  const ForeignLockCase cases[] = {
      {"a link to another file", AtLock::kLink, "a symbolic link"},
      {"a link to a name not there", AtLock::kDanglingLink, "a symbolic link"},
      {"a second name of another file", AtLock::kHardLink, "a second name of another file (a hard link: 2 names)"},
      {"a fifo", AtLock::kFifo, "a fifo"},
      {"a folder", AtLock::kFolder, "a folder"},
  };
  const std::string folder = data.path();
  const std::string lock = data.file("unit.lock");
  const std::string other = data.file("elsewhere/theirs");
  const std::string missing = data.file("elsewhere/not-there");
  mkdir(data.file("elsewhere").c_str(), 0755);
  port::host::write_sim_file("sim/gpio/40", "1\n");
  int n = 0;
  for (const ForeignLockCase& c : cases) {
    for (Start how : {Start::kScript, Start::kLauncher, Start::kApplication}) {
      SCOPED_TRACE(std::string(c.name) + ", " + name_of(how));
      ASSERT_EQ(std::system(("rm -rf '" + lock + "' '" + missing + "'").c_str()), 0);
      { std::ofstream(other) << "theirs\n"; }
      int reader = -1;
      switch (c.at) {
        case AtLock::kLink:
          ASSERT_EQ(symlink(other.c_str(), lock.c_str()), 0);
          break;
        case AtLock::kDanglingLink:
          ASSERT_EQ(symlink(missing.c_str(), lock.c_str()), 0);
          break;
        case AtLock::kHardLink:
          ASSERT_EQ(link(other.c_str(), lock.c_str()), 0);
          break;
        case AtLock::kFifo:
          ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0);
          reader = open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a write to it would be seen
          ASSERT_GE(reader, 0);
          break;
        case AtLock::kFolder:
          ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
          break;
      }
      Unit unit(how, folder, "127.79." + std::to_string(getpid() % 250 + 1) + "." + std::to_string(10 + n++));
      ASSERT_GT(unit.pid(), 0);
      unit.readUntil([](const std::string&) { return false; });
      EXPECT_TRUE(unit.ended() && WIFEXITED(unit.status()) && WEXITSTATUS(unit.status()) == 1) << unit.text();
      EXPECT_EQ(unit.text().find(kPastTheLock), std::string::npos) << unit.text();
      EXPECT_EQ(qvtest::count_of(unit.text(), "The data folder's lock " + lock + " is " + c.said +
                                                  ", not a file of the unit: nothing was written to it. Remove it (or "
                                                  "move it away) and start again, or set QUINTARVELLO_DATA to another "
                                                  "folder.\n"),
                1u)
          << unit.text();
      EXPECT_EQ(data.read("elsewhere/theirs"), "theirs\n");
      struct stat st {};
      EXPECT_NE(lstat(missing.c_str(), &st), 0) << "a file was made through the link";
      if (reader >= 0) {
        char byte = 0;
        EXPECT_LE(read(reader, &byte, 1), 0) << "the unit wrote into the fifo";
        close(reader);
      }
    }
  }
}

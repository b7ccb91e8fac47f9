// The host's commands: one is waited for until it has ended, whatever interrupts the wait; one still running at the
// stop is ended with what it started; and the log that the program and the stand-ins append to keeps every writer's
// line while another writer cuts it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "porting/host/port_host.h"
#include "porting/port_exec.h"
#include "porting/port_paths.h"
#include "porting/port_platform.h"
#include "tests/support/JoinedThread.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

using qvtest::DataDirTest;

namespace {

// The system call a process or thread is blocked in (the first number of its /proc "syscall" file); -1 when it runs,
// has ended or cannot be read.
long blocked_in(const std::string& proc_entry) {
  std::ifstream in(proc_entry + "/syscall");
  long number = -1;
  if (!(in >> number)) return -1;
  return number;
}

// Whether /proc shows this program's own system calls: a thread reading its own "syscall" file is in read(). Under
// an emulator of another CPU (the unit's tests run under qemu-user) it shows the emulator's calls, by the host's
// numbers, and nothing can be told from it.
bool proc_shows_own_calls() {
  return blocked_in("/proc/self/task/" + std::to_string(static_cast<pid_t>(syscall(SYS_gettid)))) == SYS_read;
}

std::vector<std::string> words_of(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The processes that the thread `tid` of this process started, those they started, and so on.
std::vector<pid_t> processes_below(pid_t tid) {
  std::vector<pid_t> found;
  std::vector<std::string> pending = words_of("/proc/self/task/" + std::to_string(tid) + "/children");
  while (!pending.empty()) {
    const std::string pid = pending.back();
    pending.pop_back();
    found.push_back(static_cast<pid_t>(std::stol(pid)));
    DIR* tasks = opendir(("/proc/" + pid + "/task").c_str());
    if (tasks == nullptr) continue;
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      for (const auto& child : words_of("/proc/" + pid + "/task/" + entry->d_name + "/children")) {
        pending.push_back(child);
      }
    }
    closedir(tasks);
  }
  return found;
}

// Whether the thread `tid` of this process, or a process it started (or one those started, ...), is blocked in the
// system call `number`.
bool blocked_below(pid_t tid, long number) {
  if (blocked_in("/proc/self/task/" + std::to_string(tid)) == number) return true;
  for (pid_t pid : processes_below(tid)) {
    if (blocked_in("/proc/" + std::to_string(pid)) == number) return true;
  }
  return false;
}

// A process as seen once: its number and its start time, so that its number given to another later is not it.
struct Seen {
  pid_t pid;
  std::string started;
};

// The state and the start time of /proc/PID/stat (fields 3 and 22); empty when there is no such process.
std::vector<std::string> state_and_start(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t cut = text.rfind(')');
  if (cut == std::string::npos) return {};
  std::istringstream rest(text.substr(cut + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 20) return {};
  return {fields[0], fields[19]};
}

Seen seen(pid_t pid) {
  const std::vector<std::string> now = state_and_start(pid);
  return Seen{pid, now.empty() ? "" : now[1]};
}

// Whether the process seen has ended (an ended one that nobody has waited for yet writes nothing more either).
bool has_ended(const Seen& process) {
  const std::vector<std::string> now = state_and_start(process.pid);
  return now.empty() || now[1] != process.started || now[0] == "Z" || now[0] == "X";
}

pid_t this_thread() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

std::atomic<int> g_interrupts{0};
void count_interrupt(int) {
  g_interrupts.fetch_add(1);
}

// The stand-in commands and the program append to the log holding a lock on it: held here, a stand-in's call waits
// at its first step, and so does the program's record of a shell line.
class HeldLog {
 public:
  HeldLog() {
    port::host::write_sim_file("sim/commands.log", "");
    fd_ = ::open(port::host::sim_file("sim/commands.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    held_ = fd_ >= 0 && flock(fd_, LOCK_EX) == 0;
  }
  ~HeldLog() { release(); }
  bool held() const { return held_; }
  void release() {
    if (fd_ < 0) return;
    flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace

// A signal handled while the program waits for a command (a Ctrl-C of the launcher, any handler installed without
// SA_RESTART) interrupts the wait: the command is still waited for until it ends, and its status is its own.
TEST_F(DataDirTest, ACommandIsWaitedForThroughInterruptsAndGivesItsStatus) {
  if (!proc_shows_own_calls()) GTEST_SKIP() << "/proc shows no system call of this program's threads here";
  ASSERT_TRUE(port::host::commands_allowed());
  HeldLog log;
  ASSERT_TRUE(log.held()) << "cannot lock " << port::host::sim_file("sim/commands.log");
  struct sigaction counting {};
  struct sigaction previous {};
  counting.sa_handler = count_interrupt;
  sigemptyset(&counting.sa_mask);
  counting.sa_flags = 0;  // no SA_RESTART: every signal ends the wait with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &counting, &previous), 0);

  std::atomic<pid_t> runner_tid{0};
  std::atomic<bool> returned{false};
  int status = -2;
  // gpioset refuses the level 7 with status 1, once it has logged its call.
  std::thread runner([&] {
    runner_tid = this_thread();
    status = port::command_run("gpioset 0 26=7");
    returned = true;
  });
  bool seen = qvtest::wait_until([&] { return runner_tid != 0; });
  const std::string task = "/proc/self/task/" + std::to_string(runner_tid.load());
  auto waiting = [&] { return returned || blocked_in(task) == SYS_wait4; };
  // Interrupted three times, each time once it is back in its wait.
  for (int i = 0; seen && i < 3; i++) {
    seen = qvtest::wait_until(waiting);
    if (!seen || returned) break;
    const int before = g_interrupts;
    seen =
        pthread_kill(runner.native_handle(), SIGUSR1) == 0 && qvtest::wait_until([&] { return g_interrupts > before; });
  }
  EXPECT_TRUE(seen) << "the command was not seen waited for, or the signal not handled";
  // Back in its wait, or given up: the command cannot have ended while the log is held.
  EXPECT_TRUE(qvtest::wait_until(waiting));
  EXPECT_FALSE(returned) << "the wait for a running command ended at an interrupt, with status " << status;
  log.release();
  runner.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(g_interrupts, 1);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(data.read("sim/commands.log"), "gpioset 0 26=7\n");
}

// The stop, with a command that does not end on its own (a stand-in waiting for the lock of its log, held here, in the
// `flock` it started): the command is ended, and `flock` with it, so that nothing of it writes once the process has
// ended; its caller gets its wait back, and no command starts any more.
TEST_F(DataDirTest, ACommandStillRunningAtTheStopIsEndedWithWhatItStarted) {
  if (!proc_shows_own_calls()) GTEST_SKIP() << "/proc shows no system call of this program's threads here";
  ASSERT_TRUE(port::host::commands_allowed());
  struct StartAgain {
    ~StartAgain() { port::allow_commands_again_for_test(); }
  } start_again;
  HeldLog log;
  ASSERT_TRUE(log.held()) << "cannot lock " << port::host::sim_file("sim/commands.log");
  std::atomic<pid_t> runner_tid{0};
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    runner_tid = this_thread();
    port::command_run("gpioset 0 26=1");
    returned = true;
  });
  // Let go by the log's lock should the stop not end it.
  qvtest::JoinedThread joined(runner, [&] { log.release(); });
  const bool waiting =
      qvtest::wait_until([&] { return runner_tid != 0 && (returned || blocked_below(runner_tid, SYS_flock)); });
  std::vector<Seen> started;
  for (pid_t pid : processes_below(runner_tid)) started.push_back(seen(pid));
  ASSERT_TRUE(waiting && !returned) << "the stand-in was not seen waiting for its log";
  ASSERT_GE(started.size(), 2u) << "the stand-in and its flock";

  const std::vector<std::string> ended = port::end_commands(std::chrono::milliseconds(0));
  EXPECT_EQ(ended, std::vector<std::string>{"gpioset"});
  for (const Seen& process : started) EXPECT_TRUE(has_ended(process)) << "process " << process.pid << " runs on";
  EXPECT_TRUE(qvtest::wait_until([&] { return returned.load(); })) << "the caller still waits for the command";
  // The log let go first: a command that still starts runs to its end and logs its call, instead of waiting here.
  log.release();
  EXPECT_EQ(port::command_run("gpioset 0 26=1"), -1) << "a command started after the stop";
  EXPECT_EQ(data.read("sim/commands.log"), "");
}

// Two writers of the log at once: one cutting it to its newest lines (a stand-in's call past 4000 lines: it reads the
// log and writes it again in place, holding the lock from its append to the end of the cut), the other appending a
// line, the program (a shell line it records instead of running) or a stand-in (its call). The appended line is kept.
TEST_F(DataDirTest, ALineAppendedWhileAnotherWriterCutsTheLogIsKept) {
  if (!proc_shows_own_calls()) GTEST_SKIP() << "/proc shows no system call of this program's threads here";
  ASSERT_TRUE(port::host::commands_allowed());
  const struct {
    const char* writer;
    std::string command;  // what the writer is asked to run, and the line it logs
  } rows[] = {
      {"the program", "bash -c 'echo recorded, not run'"},
      {"a stand-in", "gpioset 0 26=0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.writer);
    const std::string kept = "earlier call 2002\nearlier call 2003\n";  // what the cut keeps, shortened here
    HeldLog log;
    ASSERT_TRUE(log.held()) << "cannot lock " << port::host::sim_file("sim/commands.log");

    std::atomic<pid_t> writer_tid{0};
    std::atomic<bool> returned{false};
    int status = -2;
    std::thread writer([&] {
      writer_tid = this_thread();
      status = port::command_run(row.command);
      returned = true;
    });
    // The writer waits for the lock (or, without it, has written its line).
    EXPECT_TRUE(qvtest::wait_until([&] { return writer_tid != 0; }));
    EXPECT_TRUE(qvtest::wait_until([&] { return returned || blocked_below(writer_tid, SYS_flock); }));
    // The cut, under the lock: the log written again with its newest lines.
    {
      std::ofstream cut(port::host::sim_file("sim/commands.log"), std::ios::trunc);
      cut << kept;
    }
    log.release();
    writer.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(data.read("sim/commands.log"), kept + row.command + "\n") << "the line appended during the cut is lost";
  }
}

// The `sudo` stand-in keeps what it was asked and fed for the newest calls only, however often it is called (each
// start of the unit calls it): the folder stays small, and the newest call is always there, whole.
TEST_F(DataDirTest, TheSudoStandInKeepsItsNewestCallsOnly) {
  ASSERT_TRUE(port::host::commands_allowed());
  constexpr int kCalls = 45;
  for (int i = 0; i < kCalls; i++) {
    FILE* shell = port::command_open("sudo /bin/bash", "w");
    ASSERT_NE(shell, nullptr);
    std::fprintf(shell, "echo call %d\n", i);
    ASSERT_EQ(port::command_close(shell), 0) << "call " << i;
  }
  std::vector<int> kept;
  size_t files = 0;
  DIR* dir = opendir(data.file("sim/sudo").c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == ".lock") continue;
    files++;
    if (name.ends_with(".args")) kept.push_back(std::stoi(name));
  }
  closedir(dir);
  std::sort(kept.begin(), kept.end());
  ASSERT_FALSE(kept.empty());
  EXPECT_GE(kept.size(), 10u);
  EXPECT_LE(kept.size(), 20u);
  EXPECT_EQ(files, 2 * kept.size()) << "each call kept keeps its arguments and its script";
  // The newest calls, numbered on from the first: none older is kept beside a gap.
  EXPECT_EQ(kept.back(), kCalls - 1);
  EXPECT_EQ(kept.back() - kept.front() + 1, static_cast<int>(kept.size()));
  for (int n : kept) {
    EXPECT_EQ(data.read("sim/sudo/" + std::to_string(n) + ".args"), "/bin/bash\n");
    EXPECT_EQ(data.read("sim/sudo/" + std::to_string(n) + ".stdin"), "echo call " + std::to_string(n) + "\n");
  }
}

// A log that is a second name of a person's file, with two writers waiting for its lock: the first to take it makes
// a new log in its place, and the other, holding the old file by then, opens the new log and appends there. The
// person's file is never written, and both lines are kept.
TEST_F(DataDirTest, WritersWaitingOnALogThatIsASecondNameWriteOnlyTheNewLog) {
  if (!proc_shows_own_calls()) GTEST_SKIP() << "/proc shows no system call of this program's threads here";
  ASSERT_TRUE(port::host::commands_allowed());
  const std::string program = "bash -c 'echo recorded, not run'", standin = "gpioset 0 26=0";
  const struct {
    const char* writers;
    std::string first, second;
  } rows[] = {
      {"the program and a stand-in", program, standin},
      {"two stand-ins", standin, "taskset -p 1"},
      {"a stand-in and the program", standin, program},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.writers);
    const std::string log = port::host::sim_file("sim/commands.log"), outside = data.file("outside");
    ::unlink(log.c_str());
    std::ofstream(outside, std::ios::trunc) << "a line of mine\n";
    ASSERT_EQ(::link(outside.c_str(), log.c_str()), 0);
    const int held = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    std::vector<std::thread> writers;
    std::atomic<pid_t> tids[2] = {0, 0};
    std::atomic<int> statuses[2] = {-2, -2};
    std::atomic<bool> returned[2] = {false, false};
    const std::string* commands[2] = {&row.first, &row.second};
    for (int i = 0; i < 2; i++) {
      writers.emplace_back([&, i] {
        tids[i] = this_thread();
        statuses[i] = port::command_run(*commands[i]);
        returned[i] = true;
      });
      EXPECT_TRUE(qvtest::wait_until([&] { return tids[i] != 0; }));
      EXPECT_TRUE(qvtest::wait_until([&] { return returned[i] || blocked_below(tids[i], SYS_flock); }));
    }
    flock(held, LOCK_UN);
    ::close(held);
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(data.read("outside"), "a line of mine\n") << "written through the log's second name";
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> wanted = {row.first, row.second};
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(lines, wanted);
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], 0);
  }
}

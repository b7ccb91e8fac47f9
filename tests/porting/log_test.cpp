// The log's writer: nothing that logs, and no command the program runs, waits on an output that nobody reads (a pager
// left on its first page); what the output could not take in time is dropped, the oldest first, and its count stands
// where the lines are missing once the output is read again, whichever backlog dropped them (a relayed count
// included). A reader that has gone ends the log; a line cut or dropped for its length stays said as a line.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "porting/host/port_host.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "tests/support/JoinedThread.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace {

// The program's standard output and error replaced by one pipe as small as the kernel makes one, which nobody reads
// until read() (as `make run 2>&1 | less` on its first page); `full`: filled first. Put back when it goes, once the
// log has written everything into it. Nothing may be judged while it stands: the test's own messages would go into it.
class UnreadOutput {
 public:
  explicit UnreadOutput(bool full) {
    qv_log_flush(kLogEndFlushMs);
    std::fflush(stdout);
    std::fflush(stderr);
    if (pipe2(ends_, O_CLOEXEC) != 0) return;
    const int room = fcntl(ends_[1], F_SETPIPE_SZ, 4096);
    fcntl(ends_[0], F_SETFL, O_NONBLOCK);
    saved_[0] = dup(STDOUT_FILENO);
    saved_[1] = dup(STDERR_FILENO);
    dup2(ends_[1], STDOUT_FILENO);
    dup2(ends_[1], STDERR_FILENO);
    // Exactly its room: the write ends at once, and the next one waits.
    if (full && room > 0) filled_ = ::write(ends_[1], std::string(static_cast<size_t>(room), '.').data(), room) == room;
  }
  ~UnreadOutput() {
    if (saved_[0] < 0) return;
    // Whatever waits in the log goes into this pipe, not into the output put back.
    qvtest::wait_until([this] {
      read();
      return qv_log_flush(0);
    });
    dup2(saved_[0], STDOUT_FILENO);
    dup2(saved_[1], STDERR_FILENO);
    for (int fd : {saved_[0], saved_[1], ends_[0], ends_[1]}) ::close(fd);
  }
  UnreadOutput(const UnreadOutput&) = delete;
  UnreadOutput& operator=(const UnreadOutput&) = delete;

  bool ready(bool full) const { return saved_[0] >= 0 && (!full || filled_); }
  // Reads what the pipe holds now.
  void read() {
    char buffer[65536];
    for (ssize_t n; (n = ::read(ends_[0], buffer, sizeof buffer)) > 0;) text_.append(buffer, static_cast<size_t>(n));
  }
  const std::string& text() const { return text_; }

 private:
  int ends_[2] = {-1, -1};
  int saved_[2] = {-1, -1};
  bool filled_ = false;
  std::string text_;
};

std::string line_of(int n) {
  char text[64];
  std::snprintf(text, sizeof text, "I (Test): line %06d logged\n", n);
  return text;
}

// What came of a job run on a thread of its own while the output was an UnreadOutput.
struct WhileUnread {
  bool ready = false;       // the output was replaced (and filled, when asked)
  bool never_held = false;  // the job ended before anything read the output
  bool shown = false;       // once read again, the output showed what was looked for
  std::string text;         // what it showed
};

WhileUnread run_while_unread(bool full, const std::function<void()>& job, const std::string& looked_for) {
  WhileUnread outcome;
  std::atomic<bool> ended{false};
  UnreadOutput output(full);
  outcome.ready = output.ready(full);
  std::thread thread([&] {
    if (outcome.ready) job();
    ended = true;
  });
  // A job held by the output ends once the output is read.
  qvtest::JoinedThread joined(thread, [&] { qvtest::wait_until([&] { return output.read(), ended.load(); }); });
  outcome.never_held = qvtest::wait_until([&] { return ended.load(); });
  outcome.shown = qvtest::wait_until([&] {
    output.read();
    return output.text().find(looked_for) != std::string::npos;
  });
  outcome.text = output.text();
  return outcome;
}

// The output as runs of numbered lines (line_of) between counts of lines dropped: each line once and in order, and a
// line missing only where the counts that stand there (summed: a relayed count beside this log's own) say how many
// are, in the words of one of the reasons.
struct Numbered {
  int last_shown = -1;
  int counts = 0;
  size_t last_run = 0;  // lines shown after the last count
};
void judge_numbered(const std::string& text, Numbered* seen) {
  const std::regex ours(R"(I \(Test\): line (\d{6}) logged)");
  const std::regex count(
      R"(W \(Log\): (\d+) log lines dropped: (the output was not read|the output did not take them in time))");
  long counted = 0;  // the counts before the line that comes next
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, ours)) {
      const int n = std::stoi(m[1]);
      ASSERT_EQ(n, seen->last_shown + 1 + counted)
          << "line " << n << " after line " << seen->last_shown << " with " << counted << " counted between them";
      seen->last_shown = n;
      counted = 0;
      seen->last_run++;
    } else if (std::regex_match(line, m, count)) {
      seen->counts++;
      counted += std::stol(m[1]);
      seen->last_run = 0;
    } else {
      ASSERT_EQ(line.rfind("W (Log)", 0), std::string::npos) << "a count in other words: " << line;
    }
  }
}

// The program as its own child: set QV_LOG_TEST_CHILD (the descriptor it reports on), it runs the case of a reader
// that has gone before any test, in a log of its own (the ended log would stay ended for every later test), and
// ends with status 0 when the case held, saying what failed otherwise.
long thread_ticks(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t name_end = all.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(all.substr(name_end + 2));
  std::string field;
  long ticks = 0;
  // After the name: state (3) ... utime (14), stime (15).
  for (int i = 3; i <= 15 && fields >> field; i++) {
    if (i >= 14) ticks += std::stol(field);
  }
  return ticks;
}
pid_t thread_named(const char* name) {
  DIR* tasks = opendir("/proc/self/task");
  pid_t found = -1;
  for (dirent* entry; tasks != nullptr && (entry = readdir(tasks)) != nullptr;) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = static_cast<pid_t>(std::atoi(entry->d_name));
  }
  if (tasks != nullptr) closedir(tasks);
  return found;
}
// The system call the thread `tid` of this process waits in, -1 when it runs or /proc does not say.
long blocked_in(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return file >> number ? number : -1;
}
// Whether /proc shows this program's own system calls: a thread reading its own "syscall" file is in read(). Under
// an emulator of another CPU (the unit's tests run under qemu-user) it shows the emulator's, and nothing can be told
// from it.
bool proc_shows_own_calls() {
  return blocked_in(static_cast<pid_t>(syscall(SYS_gettid))) == SYS_read;
}
int reader_gone_child(int report) {
  const auto fail = [report](const std::string& what) {
    const std::string text = what + "\n";
    [[maybe_unused]] const ssize_t n = ::write(report, text.data(), text.size());
    return 1;
  };
  signal(SIGPIPE, SIG_IGN);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return fail("no pipe");
  dup2(ends[1], STDOUT_FILENO);
  dup2(ends[1], STDERR_FILENO);
  ::close(ends[1]);
  qv_printf("I (Test): read at once\n");
  std::string got;
  char buffer[256];
  for (ssize_t n; got.find('\n') == std::string::npos && (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    got.append(buffer, static_cast<size_t>(n));
  }
  if (got != "I (Test): read at once\n") return fail("the output's reader got \"" + got + "\"");
  // The reader ends (`| head -1`).
  ::close(ends[0]);
  qv_printf("I (Test): finds no reader\n");
  if (!qv_log_flush(20000)) return fail("the writer never finished with an output whose reader had gone");
  for (int i = 0; i < 1000; i++) qv_printf("%s", line_of(i).c_str());
  if (!qv_log_flush(0)) return fail("a flush after the reader's end did not return at once: lines waited for it");
  // The writer sleeps: while this thread spends 30 ticks of its own CPU time logging, the writer spends next to
  // none (a writer that waited on the gone reader would spin, taking a share of the CPU like this thread's).
  const pid_t writer = thread_named("logWriter");
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  if (writer < 0) return fail("no thread named logWriter");
  const long writer_before = thread_ticks(writer);
  const long self_before = thread_ticks(self);
  for (int i = 0; thread_ticks(self) < self_before + 30; i++) qv_printf("%s", line_of(i).c_str());
  const long spent = thread_ticks(writer) - writer_before;
  if (spent > 5) {
    return fail("the writer spent " + std::to_string(spent) +
                " ticks of CPU time while this thread spent 30 logging into a log whose reader had gone");
  }
  return 0;
}
[[maybe_unused]] const bool g_child = [] {
  const char* report = std::getenv("QV_LOG_TEST_CHILD");
  if (report != nullptr) _exit(reader_gone_child(std::atoi(report)));
  return false;
}();

using LogWriterThreads = qvtest::DataDirTest;

}  // namespace

// A thread logs far more than the pipe and the backlog hold: it is never held. Read again, the output shows the
// lines it took, each once and in order, and where lines are missing the count of those dropped there, then the
// newest lines up to the last.
TEST_F(LogWriterThreads, ALineNeverWaitsOnAnOutputNobodyReadsAndTheDroppedAreCountedWhereTheyAreMissing) {
  const int kLines = static_cast<int>(2 * kLogBacklogBytes / line_of(0).size());
  const WhileUnread outcome = run_while_unread(
      false,
      [&] {
        for (int i = 0; i < kLines; i++) qv_printf("%s", line_of(i).c_str());
      },
      line_of(kLines - 1));
  const std::string& text = outcome.text;
  ASSERT_TRUE(outcome.ready) << "the output could not be replaced by a pipe";
  EXPECT_TRUE(outcome.never_held) << "a thread that logs waited on an output that nobody read";
  ASSERT_TRUE(outcome.shown) << "the output, read again, never showed the last line; it ends:\n"
                             << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
  Numbered seen;
  judge_numbered(text, &seen);
  if (HasFatalFailure()) return;
  EXPECT_GE(seen.counts, 1) << "more lines than the pipe and the backlog hold, and none dropped";
  EXPECT_EQ(seen.last_shown, kLines - 1);
  // What was kept for the output after the last lines dropped is at most what the backlog and the writer's copy of
  // it hold (a slow writer may have dropped lines while the pipe still took them, then taken a whole backlog after
  // the count, and the rest came without a drop).
  EXPECT_LE(seen.last_run * line_of(0).size(), 2 * kLogBacklogBytes);
}

// An application's log relayed through this one (its launcher's) while the output is not read: the application had
// dropped lines, and its count of them is among the oldest lines this backlog drops in turn. The counts said where
// lines are missing add up to the lines missing, the application's among them.
TEST_F(LogWriterThreads, ARelayedCountThatTheBacklogDropsIsAddedToItsOwnCount) {
  if (!proc_shows_own_calls()) GTEST_SKIP() << "/proc shows no system call of this program's threads here";
  // The writer takes the first lines that come and is held writing them; the application's count comes after many
  // more, which the backlog holds until it drops them.
  constexpr int kBefore = 1500;
  constexpr int kDroppedThere = 700;
  constexpr int kLines = 6500;
  const int relay = qv_log_child_output(1);
  ASSERT_GE(relay, 0) << "the log has no pipe for a command's output";
  const WhileUnread outcome = run_while_unread(
      true,
      [&] {
        // The writer is held writing a line of its own into the full pipe: nothing relayed goes out before the
        // output is read.
        qv_printf("I (Test): the writer is held\n");
        const pid_t writer = thread_named("logWriter");
        qvtest::wait_until([&] { return blocked_in(writer) == SYS_write; });
        std::string stream;
        for (int i = 0; i < kLines; i++) {
          if (i >= kBefore && i < kBefore + kDroppedThere) continue;
          if (i == kBefore + kDroppedThere) {
            stream += "W (Log): " + std::to_string(kDroppedThere) + " log lines dropped: the output was not read\n";
          }
          stream += line_of(i);
        }
        for (size_t done = 0; done < stream.size();) {
          const ssize_t n = ::write(relay, stream.data() + done, stream.size() - done);
          if (n <= 0) return;
          done += static_cast<size_t>(n);
        }
        qv_log_take_child_output();
      },
      line_of(kLines - 1));
  const std::string& text = outcome.text;
  ASSERT_TRUE(outcome.ready) << "the output could not be replaced by a full pipe";
  EXPECT_TRUE(outcome.never_held) << "the application's lines waited on an output that nobody read";
  ASSERT_TRUE(outcome.shown) << "the output, read again, never showed the last line; it ends:\n"
                             << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
  // Dropped oldest first: the line before the application's count gone, the count went too.
  ASSERT_EQ(text.find(line_of(kBefore - 1)), std::string::npos)
      << "the application's count was not among the lines dropped: the case shows nothing\n"
      << text.substr(text.find_first_not_of('.'), 3000);
  Numbered seen;
  // After what filled the pipe.
  judge_numbered(text.substr(std::min(text.size(), text.find_first_not_of('.'))), &seen);
  if (HasFatalFailure()) return;
  EXPECT_EQ(seen.last_shown, kLines - 1);
}

// A line the log cannot take whole stays said as a line where it stood: a complaint cut at 1 KiB keeps its line end
// (the next line is not glued to it), and a line longer than the backlog is counted in words of its own.
TEST_F(LogWriterThreads, ALineTooLongForTheLogStaysALineWhereItStood) {
  struct Case {
    const char* what;
    std::function<void()> log;
    std::string expected;  // what the output shows after a line before
    std::string last;      // the last line of it
  };
  const std::string complaint(2000, 'c');
  const std::string huge(kLogBacklogBytes + 100, 'h');
  const std::vector<Case> cases = {
      {"a complaint longer than 1 KiB",
       [&] {
         qv_eprintf("E (Test): %s\n", complaint.c_str());
         qv_eprintf("E (Test): next\n");
       },
       "E (Test): " + complaint.substr(0, 1012) + "\nE (Test): next\n", "E (Test): next\n"},
      {"a line longer than the backlog",
       [&] {
         qv_printf("I (Test): %s\n", huge.c_str());
         qv_printf("I (Test): next\n");
       },
       "W (Log): 1 log lines dropped: too long for the log\nI (Test): next\n", "I (Test): next\n"},
  };
  for (const Case& c : cases) {
    const WhileUnread outcome = run_while_unread(
        false,
        [&] {
          qv_printf("I (Test): before\n");
          c.log();
        },
        c.last);
    ASSERT_TRUE(outcome.ready) << c.what << ": the output could not be replaced by a pipe";
    EXPECT_TRUE(outcome.shown) << c.what << ": the next line never came";
    const size_t from = outcome.text.find("I (Test): before\n");
    ASSERT_NE(from, std::string::npos) << c.what;
    const std::string shown = outcome.text.substr(from + 17);
    EXPECT_EQ(shown.substr(0, std::min(shown.size(), size_t{2000})), c.expected.substr(0, 2000)) << c.what;
    EXPECT_EQ(shown.size(), c.expected.size()) << c.what;
  }
}

// The output's reader ends (`| head -1`): the log of that stream ends with it. The program runs the case as a child
// of its own (a log once ended stays so): a flush after the end returns at once, and the writer sleeps while lines
// are logged to nobody.
TEST_F(LogWriterThreads, AReaderThatHasGoneEndsTheLogAndTheWriterSleeps) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  constexpr int kReportFd = 100;
  int rc = 0;
  const pid_t child =
      qvtest::spawn_self("QV_LOG_TEST_CHILD=" + std::to_string(kReportFd), {{report[1], kReportFd}}, &rc);
  ::close(report[1]);
  ASSERT_EQ(rc, 0) << std::strerror(rc);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (qvtest::self_not_started(status, said)) GTEST_SKIP() << "the test program cannot start itself here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << said;
}

// A command whose complaint goes to its standard error, run while the output is full and nobody reads it: the
// command, and its caller, do not wait for the reader; the complaint is shown once the output is read.
TEST_F(LogWriterThreads, ACommandAndItsCallerNeverWaitOnAnOutputNobodyReads) {
  ASSERT_TRUE(port::host::commands_allowed());
  int status = -2;
  // gpioset refuses the level 7 with status 1, saying so on its standard error.
  const WhileUnread outcome = run_while_unread(
      true, [&] { status = port::command_run("gpioset 0 26=7"); }, "gpioset: bad value\n");
  const std::string& text = outcome.text;
  ASSERT_TRUE(outcome.ready) << "the output could not be replaced by a full pipe";
  EXPECT_TRUE(outcome.never_held) << "the command's caller waited on an output that nobody read";
  EXPECT_TRUE(outcome.shown) << "the command's complaint was not shown once the output was read: "
                             << text.substr(std::min(text.size(), text.find_first_not_of('.')));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
}

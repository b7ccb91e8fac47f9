// The log's writer: nothing that logs, and no command the program runs, waits on an output that nobody reads (a pager
// left on its first page); what the output could not take in time is dropped, the oldest first, and its count stands
// where the lines are missing once the output is read again.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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

  // The output as runs of the test's lines between counts of lines dropped.
  const std::regex ours(R"(I \(Test\): line (\d{6}) logged)");
  const std::regex count(R"(W \(Log\): (\d+) log lines dropped: the output was not read)");
  int last_shown = -1;
  int counts = 0;
  long counted = -1;  // the count before the line that comes next, -1 when none stands there
  size_t last_run = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, ours)) {
      const int n = std::stoi(m[1]);
      // Each line once and in order; a line missing only where a count says how many are (and nothing else was
      // logged meanwhile in this program).
      ASSERT_EQ(n, last_shown + 1 + (counted < 0 ? 0 : counted)) << "line " << n << " after line " << last_shown;
      last_shown = n;
      counted = -1;
      last_run++;
    } else if (std::regex_match(line, m, count)) {
      ASSERT_LT(counted, 0) << "two counts side by side";
      counts++;
      counted = std::stol(m[1]);
      last_run = 0;
    }
  }
  EXPECT_GE(counts, 1) << "more lines than the pipe and the backlog hold, and none dropped";
  EXPECT_EQ(last_shown, kLines - 1);
  // What was kept for the output at the end is what the backlog holds.
  EXPECT_LE(last_run * line_of(0).size(), kLogBacklogBytes);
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

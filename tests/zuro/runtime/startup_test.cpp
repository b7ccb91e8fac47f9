// Start-up pieces: the crash handler (in child processes), the edition probe and the diagnostics lines.
#include "zuro/Startup.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "porting/host/port_host.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "tests/support/TestSupport.h"
#include "zuro/Debug.h"

namespace {

struct ChildResult {
  std::string stderr_text;
  int status = 0;
  bool finished = false;
};

// Runs `crash` in a child whose standard error is captured; gives up (and kills it) after `limit_ms`.
template <typename Crash>
ChildResult run_crashing_child(Crash crash, int limit_ms = 20000) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    install_crash_handler();
    crash();
    _exit(99);  // not reached when the handler works
  }
  close(fds[1]);
  ChildResult result;
  char buffer[4096];
  int waited = 0;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    int ready = poll(&p, 1, 100);
    if (ready > 0) {
      ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      result.stderr_text.append(buffer, static_cast<size_t>(n));
    } else if ((waited += 100) > limit_ms) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(fds[0]);
  waitpid(pid, &result.status, 0);
  result.finished = waited <= limit_ms;
  return result;
}

void segfault() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

// The program as its own child (QV_CRASH_TEST_CHILD set): its log runs with its writer thread, as the unit's
// does, and a line is logged just before a crash, while the writer gathers lines and has not written it yet.
constexpr const char* kLastLine = "I (Test): the last line before the crash\n";
[[maybe_unused]] const bool g_crash_child = [] {
  if (std::getenv("QV_CRASH_TEST_CHILD") == nullptr) return false;
  install_crash_handler();
  qv_printf("I (Test): a line written\n");
  qv_log_flush(10000);
  qv_printf("%s", kLastLine);
  segfault();
  _exit(99);
}();

TEST(CrashHandler, ReportsSignalAndBacktraceAndExitsWithOne) {
  struct Case {
    int signal;
    void (*crash)();
  } cases[] = {
      {SIGSEGV, segfault},
      {SIGABRT, [] { abort(); }},
      {SIGTRAP, [] { raise(SIGTRAP); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    ChildResult r = run_crashing_child(c.crash);
    ASSERT_TRUE(r.finished) << "the handler hung";
    std::string first = "Errore: segnale " + std::to_string(c.signal) + ":\n";
    ASSERT_EQ(r.stderr_text.substr(0, first.size()), first) << r.stderr_text;
    // backtrace_symbols_fd writes one "object(symbol+offset) [address]" line per frame.
    std::string frames = r.stderr_text.substr(first.size());
    EXPECT_GE(std::count(frames.begin(), frames.end(), '\n'), 2) << frames;
    EXPECT_TRUE(std::regex_search(frames, std::regex(R"(\[0x[0-9a-f]+\])"))) << frames;
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
  }
}

// The lines logged just before a crash reach the output before the crash's own lines: the writer's backlog is not
// lost with the process.
TEST(CrashHandler, TheLinesLoggedJustBeforeACrashAreWrittenBeforeItsReport) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  int rc = 0;
  const pid_t child =
      qvtest::spawn_self("QV_CRASH_TEST_CHILD=1", {{out[1], STDOUT_FILENO}, {out[1], STDERR_FILENO}}, &rc);
  close(out[1]);
  ASSERT_EQ(rc, 0) << std::strerror(rc);
  std::string text;
  char buffer[4096];
  bool ended = false;
  for (int waited = 0; waited <= 60000;) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) {
        ended = true;
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    } else {
      waited += 100;
    }
  }
  close(out[0]);
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(ended) << "the crashing child did not end; it said:\n" << text;
  if (qvtest::self_not_started(status, text)) GTEST_SKIP() << "the test program cannot start itself here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << "; it said:\n" << text;
  const size_t report = text.find("Errore: segnale " + std::to_string(SIGSEGV) + ":\n");
  ASSERT_NE(report, std::string::npos) << text;
  const size_t last = text.find(kLastLine);
  ASSERT_NE(last, std::string::npos) << "the line logged just before the crash was lost; the output:\n" << text;
  EXPECT_LT(last, report) << text;
  EXPECT_EQ(text.find(kLastLine, last + 1), std::string::npos) << "written twice:\n" << text;
}

// Stand-ins of the system commands in a folder of the test, with its own gpioget.
class EditionProbe : public qvtest::DataDirTest {
 protected:
  void TearDown() override {
    unsetenv(port::kStandinDirEnv);
    port::set_data_dir(data.path());
  }
  void useGpioget(const std::string& body) {
    std::string dir = data.file("standins");
    mkdir(dir.c_str(), 0755);
    std::string source = port::host::standin_dir();
    for (const auto& name : port::system_commands()) {
      if (name != "gpioget") symlink((source + "/" + name).c_str(), (dir + "/" + name).c_str());
    }
    symlink((source + "/_standin.sh").c_str(), (dir + "/_standin.sh").c_str());
    std::string script = dir + "/gpioget";
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    chmod(script.c_str(), 0755);
    setenv(port::kStandinDirEnv, dir.c_str(), 1);
    ASSERT_TRUE(port::set_data_dir(data.path()));
  }
};

TEST_F(EditionProbe, Table) {
  struct Case {
    const char* name;
    const char* sim_level;  // through the project's stand-in; null: a gpioget of the test
    const char* script;
    Edition edition;
    const char* line;
  } cases[] = {
      {"reads 1", "1\n", nullptr, Edition::Pro, "I (Hardware): GPIO2 = 1, starting Quintarvello PRO\n"},
      {"reads 0", "0\n", nullptr, Edition::Core, "I (Hardware): GPIO2 = 0, starting Quintarvello CORE\n"},
      {"line fails", "fail\n", nullptr, Edition::Core, "I (Hardware): GPIO2 = ?, starting Quintarvello CORE\n"},
      {"1 but exit status 1", nullptr, "echo 1; exit 1", Edition::Core,
       "I (Hardware): GPIO2 = 1, starting Quintarvello CORE\n"},
      {"empty output", nullptr, "exit 0", Edition::Core, "I (Hardware): GPIO2 = ?, starting Quintarvello CORE\n"},
      {"command not found", nullptr, "echo 1; exit 127", Edition::Core,
       "ERROR (Hardware): GPIO2 read failed, starting Quintarvello CORE\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sim_level != nullptr) {
      unsetenv(port::kStandinDirEnv);
      ASSERT_TRUE(port::set_data_dir(data.path()));
      port::host::write_sim_file("sim/gpio/2", c.sim_level);
    } else {
      useGpioget(c.script);
    }
    LogCapture log;
    EXPECT_EQ(probe_edition(), c.edition);
    EXPECT_EQ(log.text(), c.line);
  }
}

TEST_F(EditionProbe, CommandThatCannotStartSelectsCore) {
  // A stand-in folder without the commands: the platform refuses to start any.
  std::string dir = data.file("empty");
  mkdir(dir.c_str(), 0755);
  setenv(port::kStandinDirEnv, dir.c_str(), 1);
  port::set_data_dir(data.path());
  LogCapture log;
  EXPECT_EQ(probe_edition(), Edition::Core);
  EXPECT_TRUE(log.contains("ERROR (Hardware): GPIO2 read failed, starting Quintarvello CORE\n"));
}

TEST(InfoTasks, LogsThreeRecordsAndResetsTheExtremes) {
  Debug::resetAll();
  Debug::main_cycle.start(1000);
  Debug::main_cycle.start(1500);
  Debug::main_cycle.measure(1620);
  Debug::add_overrun_cnt_n(1);
  {
    LogCapture log;
    info_tasks_pass();
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"W (cycle ): 120 / 500 max 120 [500 1000] - 0",
                                        "W (cpu 1): 0 / 0 max 0 [0 0] - 0", "W (cpu 2): 0 / 0 max 0 [0 0] - 1"}));
  }
  Debug::add_overrun_cnt_n(1);
  LogCapture log;
  info_tasks_pass();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"W (cycle ): 120 / 500 max 0 [0 0] - 0", "W (cpu 1): 0 / 0 max 0 [0 0] - 0",
                                      "W (cpu 2): 0 / 0 max 0 [0 0] - 2"}));
  Debug::resetAll();
}

TEST(InfoTasks, LongGapsPrintAsUnsignedTickCounts) {
  // A gap above 2^31 ticks (2.1 s: the first cycle after start, or a stall) and counts above INT_MAX.
  Debug::resetAll();
  Debug::main_cycle.start(0x10u);
  Debug::main_cycle.start(0x87000010u);
  Debug::main_cycle.measure(0x87000010u + 601u);
  Debug::main_cycle.overrun_count.store(0x80000001u);
  LogCapture log;
  info_tasks_pass();
  EXPECT_EQ(log.lines().at(0), "W (cycle ): 601 / 2264924160 max 601 [16 2264924160] - 2147483649");
  Debug::resetAll();
}

}  // namespace

// The built program started as the unit starts it: as the launcher, which runs the installed image (a copy of
// the program) as its child in normal mode.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "porting/host/port_host.h"
#include "porting/port_paths.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "zuro/Node.h"

extern char** environ;

namespace {

using LauncherProcess = qvtest::DataDirTest;

// Waits up to `limit` for the child to end and reaps it: its pid, or 0 when it still runs.
pid_t reaped_within(pid_t pid, int* status, std::chrono::seconds limit) {
  pid_t ended = 0;
  qvtest::wait_until(
      [&] {
        ended = waitpid(pid, status, WNOHANG);
        return ended != 0;
      },
      limit, std::chrono::milliseconds(5));
  return ended;
}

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

  unsetenv("APP_CALLED");
  const qvtest::GroupProcess unit = qvtest::spawn_in_own_group(QV_APP_BINARY);
  const pid_t pid = unit.pid;
  const int out = unit.out;
  ASSERT_NE(pid, -1) << QV_APP_BINARY;

  std::string text = read_until(
      out, {"I (Update): Started main app\n", "I (Hardware): GPIO2 = 0, starting Quintarvello CORE\n", "W (cpu 2): "},
      120000);
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out);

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

// ---- A clean stop saves every acknowledged setting ----

// Reads into *text until `fd` reaches its end (every process holding the pipe has ended) or `limit` has passed
// (however busy the unit keeps its output); whether the end came.
bool read_to_end_within(int fd, std::chrono::seconds limit, std::string* text) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return true;
    text->append(buffer, static_cast<size_t>(n));
  }
  return false;
}

// Kills the group of the process `pid` (the launcher and its application) when the test ends before it was
// waited for, whichever assertion ended it.
struct EndsGroup {
  pid_t pid;
  const pid_t* ended;
  ~EndsGroup() {
    if (*ended != 0) return;
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

// One request over the remote protocol's TCP port; the reply up to its NUL ("" when the connection failed).
std::string request(int fd, const std::string& text) {
  std::string bytes = text + std::string(1, '\0');
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return "";
  std::string reply;
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    if (c == '\0') return reply;
    reply += c;
  }
  return "";
}

struct StopCase {
  const char* name;
  bool through_launcher;  // the signal goes to the launcher, which ends its application
  int signal;
};

class CleanStop : public qvtest::DataDirTest, public testing::WithParamInterface<StopCase> {};

TEST_P(CleanStop, SavesEveryAcknowledgedSettingAndEndsByTheSignal) {
  const StopCase& c = GetParam();
  port::host::write_sim_file("sim/gpio/2", "0\n");
  if (c.through_launcher) {
    std::string image = port::path("/home/app_run");
    mkdir(port::path("/home").c_str(), 0755);
    ASSERT_EQ(std::system(("cp '" + std::string(QV_APP_BINARY) + "' '" + image + "'").c_str()), 0);
    port::host::write_sim_file("sim/gpio/40", "1\n");
    unsetenv("APP_CALLED");
  } else {
    setenv("APP_CALLED", "1", 1);
  }
  // A loopback address of this run's own, so that the port cannot clash with another run of the program.
  std::string address =
      "127.79." + std::to_string(getpid() % 250 + 1) + "." + std::to_string(c.signal + (c.through_launcher ? 50 : 10));
  setenv("QUINTARVELLO_LISTEN", address.c_str(), 1);

  const qvtest::GroupProcess unit = qvtest::spawn_in_own_group(QV_APP_BINARY);
  const pid_t pid = unit.pid;
  const int out = unit.out;
  ASSERT_NE(pid, -1) << QV_APP_BINARY;
  unsetenv("APP_CALLED");
  unsetenv("QUINTARVELLO_LISTEN");
  // Whatever the outcome, nothing started here runs on: the application is in the launcher's group.
  int status = 0;
  pid_t ended = 0;
  const EndsGroup ends_group{pid, &ended};

  std::string text = read_until(out, {"I (Wifi): Listen socket created\n"}, 120000);
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval patience{60, 0};  // a program that stops answering fails the test instead of hanging it
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  const bool connected =
      qvtest::wait_until([&] { return connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; },
                         std::chrono::seconds(60), std::chrono::milliseconds(5));
  // A burst of edits of one stored setting, each acknowledged: the round robin writes at most one of them.
  const int kWrites = 25;
  int acknowledged = 0;
  for (int v = 1; connected && v <= kWrites; v++) {
    std::string value = std::to_string(v);
    std::string reply = request(sock, "write root\\app\\output\\vol:{\"value\":" + value + "}");
    if (reply.find("{\"value\":" + value + "}") != std::string::npos) acknowledged++;
  }
  // The stored text that the stop must save whatever happens after the signal: acknowledged just before it, while
  // the background writer (one setting every half second) has most likely not written it yet.
  const std::string alias_echo = "root\\sys\\alias:{\"value\":\"a0\"}";
  const bool alias_before = connected && request(sock, "write " + alias_echo) == alias_echo + "\r\n";
  std::string alias_acknowledged = "a0";
  kill(pid, c.signal);
  // Writes go on while the unit stops: each is either acknowledged (echoed alone) and then saved, or refused
  // with an error line, until the process has ended; once one has been refused, none is acknowledged. The stop
  // often ends the process before any of them is answered, so what is saved is checked against the write
  // acknowledged before the signal too. A launcher that ends while its application still takes writes has not
  // passed the stop on: the writes end there.
  const int kStopWrites = 100000;
  int acknowledged_after = 0;
  int refused = 0;
  int acknowledged_after_refusal = 0;
  bool ended_while_writing = false;
  for (int v = 1; connected && v <= kStopWrites; v++) {
    std::string echo = "root\\sys\\alias:{\"value\":\"a" + std::to_string(v) + "\"}";
    std::string reply = request(sock, "write " + echo);
    if (reply == echo + "\r\n") {
      alias_acknowledged = "a" + std::to_string(v);
      acknowledged_after++;
      if (refused > 0) acknowledged_after_refusal++;
    } else if (reply == echo + "\r\nerror stopping\r\n") {
      refused++;
    } else {
      EXPECT_EQ(reply, "") << "an unexpected reply while stopping";
      ended_while_writing = true;
      break;  // the process has ended
    }
    if (c.through_launcher && v % 64 == 0 && ended == 0) ended = waitpid(pid, &status, WNOHANG);
    if (ended != 0) break;
  }
  close(sock);

  // Until every process of the unit has ended (the output's end), for a bounded time: one that the stop did not
  // reach is killed with the group, and the test fails.
  const bool output_ended = read_to_end_within(out, std::chrono::seconds(120), &text);
  if (!output_ended) kill(-pid, SIGKILL);
  read_to_end_within(out, std::chrono::seconds(60), &text);
  close(out);
  // The end of the output comes a moment before the process can be waited for.
  if (ended == 0) ended = reaped_within(pid, &status, std::chrono::seconds(60));
  if (ended == 0) {
    kill(-pid, SIGKILL);
    ended = waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(output_ended) << "the unit still ran (its output open) after the stop signal; its group was killed\n"
                            << text;
  ASSERT_TRUE(connected) << text;
  EXPECT_EQ(acknowledged, kWrites) << text;
  ASSERT_EQ(ended, pid) << "still running after the stop signal\n" << text;
  // Whoever started the process sees the signal that ended it.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), c.signal);

  float stored = 0;
  std::string file = port::path("/home/storage/" + storage_key("root\\app\\output\\vol"));
  FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr) << file;
  EXPECT_EQ(std::fread(&stored, sizeof stored, 1, f), 1u);
  std::fclose(f);
  EXPECT_EQ(stored, static_cast<float>(kWrites)) << text;
  // Nothing acknowledged after the signal is lost.
  std::string alias_file = port::path("/home/storage/" + storage_key("root\\sys\\alias"));
  std::string alias_stored = "(none)";
  if (FILE* af = std::fopen(alias_file.c_str(), "rb")) {
    char buffer[80] = {};
    size_t n = std::fread(buffer, 1, sizeof buffer - 1, af);
    std::fclose(af);
    alias_stored.assign(buffer, n > 0 && buffer[n - 1] == '\0' ? n - 1 : n);
  }
  const std::string writes_after = "after the signal: " + std::to_string(acknowledged_after) + " acknowledged, " +
                                   std::to_string(refused) + " refused\n";
  ASSERT_TRUE(alias_before) << "the write before the signal was not acknowledged\n" << text;
  EXPECT_EQ(alias_stored, alias_acknowledged) << writes_after << text;
  EXPECT_EQ(acknowledged_after_refusal, 0) << writes_after << text;
  EXPECT_TRUE(ended_while_writing) << writes_after << text;

  std::string saving = "W (Stop): signal " + std::to_string(c.signal) + ", saving settings\n";
  EXPECT_NE(text.find(saving), std::string::npos) << text;
  if (c.through_launcher) {
    std::string child_end =
        "W (Update): application ended by signal " + std::to_string(c.signal) + " (" + strsignal(c.signal) + ")\n";
    size_t logged = text.find(child_end);
    EXPECT_NE(logged, std::string::npos) << text;
    EXPECT_LT(text.find(saving), logged);
    EXPECT_NE(text.find("I (Update): launcher stopped\n", logged), std::string::npos) << text;
    EXPECT_EQ(text.find("running update app"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, CleanStop,
                         testing::Values(StopCase{"Term", false, SIGTERM}, StopCase{"Int", false, SIGINT},
                                         StopCase{"Hup", false, SIGHUP}, StopCase{"LauncherTerm", true, SIGTERM},
                                         StopCase{"LauncherHup", true, SIGHUP}),
                         [](const testing::TestParamInfo<StopCase>& param) { return param.param.name; });

// ---- Ctrl-C at the keyboard reaches the launcher and its application together ----

// The application's stand-in: records its process number, counts the interrupts it gets (as the application, it
// goes on with its stop when one comes), and ends once the test lets it.
const char* const kStoppingApplication = R"(#!/bin/sh
trap 'echo int >> "$QUINTARVELLO_DATA/app.ints"' INT
echo $$ > "$QUINTARVELLO_DATA/app.pid"
while [ ! -e "$QUINTARVELLO_DATA/app.release" ]; do sleep 0.05; done
exit 0
)";

int lines_in(const std::string& file) {
  std::string text;
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

// Whether `signal` waits to be delivered to the process `pid` (sent to it or to its group, not yet taken). Two
// signals of one kind that are both pending are one: each interrupt is sent only once the last was taken.
bool signal_pending(pid_t pid, int signal) {
  std::string status;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) status.append(buffer, n);
    std::fclose(f);
  }
  for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
    size_t at = status.find(field);
    if (at == std::string::npos) continue;
    unsigned long long mask = std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16);
    if ((mask >> (signal - 1)) & 1ULL) return true;
  }
  return false;
}

// The gpioset stand-in seen first on the PATH of the launcher's recovery start: its "gpioset 0 26=0", the first
// command the start runs through the command runner, records its process number and the interrupts it gets, and
// runs on (at most 120 s) until the test lets it; then it does what the stand-in beside it does.
const char* const kWaitingGpioset = R"(#!/bin/sh
if [ "$*" = "0 26=0" ]; then
  trap 'echo int >> "$QUINTARVELLO_DATA/command.ints"' INT
  echo $$ > "$QUINTARVELLO_DATA/command.pid"
  i=0
  while [ ! -e "$QUINTARVELLO_DATA/command.release" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i + 1)); done
fi
exec "$(dirname "$0")/gpioset.real" "$@"
)";

// A folder of stand-ins for the launcher: links to the usual ones, with gpioset replaced by kWaitingGpioset.
// Returns the folder, "" when it could not be made.
std::string waiting_standins(const std::string& folder) {
  const std::string usual = port::host::standin_dir();
  if (usual.empty() || mkdir(folder.c_str(), 0755) != 0) return "";
  DIR* dir = opendir(usual.c_str());
  if (dir == nullptr) return "";
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string link = folder + "/" + (name == "gpioset" ? "gpioset.real" : name);
    if (symlink((usual + "/" + name).c_str(), link.c_str()) != 0) {
      closedir(dir);
      return "";
    }
  }
  closedir(dir);
  FILE* f = std::fopen((folder + "/gpioset").c_str(), "w");
  if (f == nullptr) return "";
  std::fputs(kWaitingGpioset, f);
  std::fclose(f);
  chmod((folder + "/gpioset").c_str(), 0755);
  return folder;
}

// The state letter of the process (R, S, T, Z...); '?' when it cannot be read.
char process_state(pid_t pid) {
  std::string stat;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buffer[512];
    size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    stat.assign(buffer, n);
  }
  size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : '?';
}

// Whether the process runs (an ended one that nobody has waited for yet does not).
bool running(pid_t pid) {
  const char state = process_state(pid);
  return state != '?' && state != 'Z';
}

struct InterruptCase {
  const char* name;
  int interrupts;      // sent to the group while the application runs
  bool launcher_ends;  // by SIGINT; otherwise it goes on in recovery mode
  // One more interrupt, once the application has ended, while the recovery start runs its first command; the
  // launcher then ends by it (its stop handler has it), whatever the command does with its own.
  bool during_recovery_command;
};

class KeyboardInterrupt : public qvtest::DataDirTest, public testing::WithParamInterface<InterruptCase> {};

TEST_P(KeyboardInterrupt, TheSecondEndsTheLauncherToo) {
  const InterruptCase& c = GetParam();
  std::string image = port::path("/home/app_run");
  mkdir(port::path("/home").c_str(), 0755);
  {
    FILE* f = std::fopen(image.c_str(), "w");
    ASSERT_NE(f, nullptr) << image;
    std::fputs(kStoppingApplication, f);
    std::fclose(f);
  }
  chmod(image.c_str(), 0755);
  port::host::write_sim_file("sim/gpio/40", "1\n");
  port::host::write_sim_file("sim/gpio/2", "0\n");
  // The folder's lock as an earlier unit left it: the launcher takes it and names itself there, then its application.
  port::host::write_sim_file("unit.lock", "launcher 1\n");
  unsetenv("APP_CALLED");
  std::string address = "127.79." + std::to_string(getpid() % 250 + 1) + "." +
                        std::to_string(40 + c.interrupts + (c.during_recovery_command ? 5 : 0));
  setenv("QUINTARVELLO_LISTEN", address.c_str(), 1);
  const char* standins_before = std::getenv(port::kStandinDirEnv);
  const std::string saved_standins = standins_before != nullptr ? standins_before : "";
  if (c.during_recovery_command) {
    const std::string standins = waiting_standins(data.file("standins"));
    ASSERT_FALSE(standins.empty()) << "cannot make the stand-in folder from " << port::host::standin_dir();
    setenv(port::kStandinDirEnv, standins.c_str(), 1);
  }

  const qvtest::GroupProcess unit = qvtest::spawn_in_own_group(QV_APP_BINARY);
  const pid_t pid = unit.pid;
  const int out = unit.out;
  unsetenv("QUINTARVELLO_LISTEN");
  if (standins_before != nullptr) {
    setenv(port::kStandinDirEnv, saved_standins.c_str(), 1);
  } else {
    unsetenv(port::kStandinDirEnv);
  }
  ASSERT_NE(pid, -1) << QV_APP_BINARY;
  fcntl(out, F_SETFL, O_NONBLOCK);

  std::string text;
  auto read_more = [&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(out, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  };
  const std::string app_pid_file = port::path("/app.pid");
  const std::string ints_file = port::path("/app.ints");
  bool started = qvtest::wait_until([&] { return lines_in(app_pid_file) == 1; }, std::chrono::seconds(60),
                                    std::chrono::milliseconds(5));
  // Each interrupt goes to the whole group at once, as a Ctrl-C does; the next one only once the launcher and the
  // application have taken the last.
  bool delivered = started;
  for (int i = 1; delivered && i <= c.interrupts; i++) {
    kill(-pid, SIGINT);
    delivered = qvtest::wait_until([&] { return lines_in(ints_file) == i && !signal_pending(pid, SIGINT); },
                                   std::chrono::seconds(60), std::chrono::milliseconds(5));
  }
  const std::string lock = data.read("unit.lock");
  const std::string app_pid = data.read("app.pid");
  // The application's stop ends.
  port::host::write_sim_file("app.release", "");
  int status = 0;
  pid_t ended = 0;
  bool command_started = true;
  bool command_interrupted = true;
  if (c.during_recovery_command && delivered) {
    const std::string command_pid_file = port::path("/command.pid");
    const std::string command_ints_file = port::path("/command.ints");
    command_started = qvtest::wait_until([&] { return lines_in(command_pid_file) == 1; }, std::chrono::seconds(60),
                                         std::chrono::milliseconds(5));
    if (command_started) {
      kill(-pid, SIGINT);
      command_interrupted =
          qvtest::wait_until([&] { return lines_in(command_ints_file) == 1 && !signal_pending(pid, SIGINT); },
                             std::chrono::seconds(60), std::chrono::milliseconds(5));
      // The command runs on until the launcher has ended (or has plainly gone on without the interrupt).
      qvtest::wait_until(
          [&] {
            read_more();
            ended = waitpid(pid, &status, WNOHANG);
            return ended != 0;
          },
          std::chrono::seconds(30), std::chrono::milliseconds(5));
    }
    port::host::write_sim_file("command.release", "");
    // The command ends before its folder goes with the test's data folder.
    const pid_t command = static_cast<pid_t>(std::atoi(data.read("command.pid").c_str()));
    if (command > 0) {
      qvtest::wait_until([&] { return !running(command); }, std::chrono::seconds(60), std::chrono::milliseconds(5));
    }
  }
  // Recovery mode's start is done once its remote interfaces are up.
  const std::string went_on =
      c.during_recovery_command ? "I (Wifi): Listen socket created\n" : "I (Update): running update app\n";
  if (ended == 0) {
    qvtest::wait_until(
        [&] {
          read_more();
          ended = waitpid(pid, &status, WNOHANG);
          return ended != 0 || text.find(went_on) != std::string::npos;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(5));
  }
  if (ended == 0) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  read_more();
  close(out);
  ASSERT_TRUE(started) << text;
  ASSERT_TRUE(delivered) << text;
  ASSERT_TRUE(command_started) << "the recovery start ran no gpioset 0 26=0\n" << text;
  ASSERT_TRUE(command_interrupted) << "the command did not get the interrupt\n" << text;
  EXPECT_EQ(lock, "launcher " + std::to_string(pid) + "\napplication " + app_pid);
  const std::string app_end = "I (Update): application ended with status 0\n";
  if (c.during_recovery_command) {
    ASSERT_EQ(ended, pid) << "the launcher went on in recovery mode\n" << text;
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    size_t recovery = text.find("I (Update): running update app\n", text.find(app_end));
    ASSERT_NE(recovery, std::string::npos) << text;
    EXPECT_NE(text.find("W (Stop): signal 2, saving settings\n", recovery), std::string::npos) << text;
  } else if (c.launcher_ends) {
    ASSERT_EQ(ended, pid) << "the launcher went on\n" << text;
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    size_t logged = text.find(app_end);
    ASSERT_NE(logged, std::string::npos) << text;
    EXPECT_NE(text.find("I (Update): launcher stopped\n", logged), std::string::npos) << text;
    EXPECT_EQ(text.find("running update app"), std::string::npos) << text;
  } else {
    EXPECT_EQ(ended, 0) << "the launcher ended, status " << status << "\n" << text;
    size_t logged = text.find(app_end);
    ASSERT_NE(logged, std::string::npos) << text;
    EXPECT_NE(text.find("I (Update): running update app\n", logged), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Presses, KeyboardInterrupt,
                         testing::Values(InterruptCase{"Once", 1, false, false}, InterruptCase{"Twice", 2, true, false},
                                         InterruptCase{"TwiceTheSecondWhileTheRecoveryStartRunsACommand", 1, true,
                                                       true}),
                         [](const testing::TestParamInfo<InterruptCase>& param) { return param.param.name; });

// ---- The application's MIDI link goes with it, however it ended ----

struct LinkCase {
  const char* name;
  int signal;               // what ends the application
  bool launcher_stopping;   // the launcher is asked to stop (SIGTERM) while the application is held, then it ends
  bool replaced_meanwhile;  // another link naming the same terminal is put in place once the application has ended
};

class ApplicationLink : public qvtest::DataDirTest, public testing::WithParamInterface<LinkCase> {};

// The application's process number as the folder's lock names it; 0 while none.
pid_t application_in_lock(const qvtest::TempDataDir& data) {
  const std::string lock = data.read("unit.lock");
  const size_t at = lock.find("application ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(lock.c_str() + at + 12));
}

// What identifies the link at `file`: its inode and change time; {0, 0} when no link stands there.
std::pair<ino_t, long long> link_at(const std::string& file) {
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {0, 0};
  return {st.st_ino, static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
}

TEST_P(ApplicationLink, GoesWithTheApplicationHoweverItEnded) {
  const LinkCase& c = GetParam();
  std::string image = port::path("/home/app_run");
  mkdir(port::path("/home").c_str(), 0755);
  ASSERT_EQ(std::system(("cp '" + std::string(QV_APP_BINARY) + "' '" + image + "'").c_str()), 0);
  port::host::write_sim_file("sim/gpio/40", "1\n");
  port::host::write_sim_file("sim/gpio/2", "0\n");
  unsetenv("APP_CALLED");
  std::string address =
      "127.79." + std::to_string(getpid() % 250 + 1) + "." +
      std::to_string(100 + c.signal + (c.launcher_stopping ? 40 : 0) + (c.replaced_meanwhile ? 80 : 0));
  setenv("QUINTARVELLO_LISTEN", address.c_str(), 1);
  const qvtest::GroupProcess unit = qvtest::spawn_in_own_group(QV_APP_BINARY);
  const pid_t pid = unit.pid;
  const int out = unit.out;
  unsetenv("QUINTARVELLO_LISTEN");
  ASSERT_NE(pid, -1) << QV_APP_BINARY;
  int status = 0;
  pid_t ended = 0;
  const EndsGroup ends_group{pid, &ended};
  const std::string link = port::path("/dev/ttyS0");

  std::string text = read_until(out, {"I (Porting): /dev/ttyS0 is the pseudo-terminal "}, 120000);
  const pid_t application = application_in_lock(data);
  const auto made = link_at(link);
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << text;
  ASSERT_GT(application, 0) << data.read("unit.lock");
  ASSERT_NE(made.first, 0u) << text;

  if (c.launcher_stopping) {
    // The stop reaches an application that cannot act on it (stopped), which then ends without its clean stop.
    kill(application, SIGSTOP);
    qvtest::wait_until([&] { return process_state(application) == 'T'; }, std::chrono::seconds(60),
                       std::chrono::milliseconds(5));
    kill(pid, SIGTERM);
    qvtest::wait_until([&] { return !signal_pending(pid, SIGTERM); }, std::chrono::seconds(60),
                       std::chrono::milliseconds(5));
  }
  if (c.replaced_meanwhile) kill(pid, SIGSTOP);
  kill(application, c.signal);
  if (c.launcher_stopping) kill(application, SIGCONT);
  std::pair<ino_t, long long> theirs{0, 0};
  if (c.replaced_meanwhile) {
    // Another unit's link (or another container's) naming a terminal of the same number, put there once the
    // application has ended and before the launcher looks.
    qvtest::wait_until([&] { return !running(application); }, std::chrono::seconds(60), std::chrono::milliseconds(5));
    const std::string other = link + ".other";
    EXPECT_EQ(symlink(target, other.c_str()), 0);
    EXPECT_EQ(rename(other.c_str(), link.c_str()), 0);
    theirs = link_at(link);
    kill(pid, SIGCONT);
  }

  if (c.launcher_stopping) {
    ASSERT_TRUE(read_to_end_within(out, std::chrono::seconds(120), &text)) << text;
    ended = reaped_within(pid, &status, std::chrono::seconds(60));
    ASSERT_EQ(ended, pid) << text;
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
  } else {
    // The launcher goes on in recovery mode.
    text += read_until(out, {"I (Update): running update app\n"}, 120000);
    ASSERT_NE(text.find("I (Update): running update app\n"), std::string::npos) << text;
  }
  if (c.replaced_meanwhile) {
    EXPECT_EQ(link_at(link), theirs) << "the link put there since was removed\n" << text;
  } else {
    EXPECT_EQ(link_at(link).first, 0u) << "the application's link to " << target << " is left\n" << text;
    EXPECT_NE(text.find("I (Porting): removed " + link + ", the link to the pseudo-terminal " + target +
                        " that the application made\n"),
              std::string::npos)
        << text;
  }
  if (c.launcher_stopping) return;

  // The launcher's own stop leaves nothing of the application's either.
  kill(pid, SIGTERM);
  ASSERT_TRUE(read_to_end_within(out, std::chrono::seconds(120), &text)) << text;
  close(out);
  ended = reaped_within(pid, &status, std::chrono::seconds(60));
  ASSERT_EQ(ended, pid) << text;
  if (c.replaced_meanwhile) {
    EXPECT_EQ(link_at(link), theirs) << "the link put there since was removed at the launcher's stop\n" << text;
  } else {
    EXPECT_EQ(link_at(link).first, 0u) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, ApplicationLink,
                         testing::Values(LinkCase{"Killed", SIGKILL, false, false},
                                         LinkCase{"Crashed", SIGSEGV, false, false},
                                         LinkCase{"KilledWhileTheLauncherStops", SIGKILL, true, false},
                                         LinkCase{"KilledAndAnotherLinkPutThereSince", SIGKILL, false, true}),
                         [](const testing::TestParamInfo<LinkCase>& param) { return param.param.name; });

}  // namespace

/*
 * Checks the porting layer from outside, partly with tables of expected results for its pure
 * helpers and partly by running real tasks, commands and file access. The task tests start a task
 * whose body records its own scheduling, wait on its promise, and compare the record with what the
 * process may do, which a throwaway thread probes. The tests on the shared fixture work through
 * its data folder: they lay files there, call the port, then read back files, results or captured
 * log lines. A log capture is made before the call whose lines it must hold, and a command stream
 * is closed before its files are read.
 */
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "porting/esp_port.h"
#include "porting/host/port_host.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "tests/support/TestSupport.h"

using qvtest::DataDirTest;

// The result is the largest of request, minimum and floor, rounded up to whole pages: 20000 bytes
// need 5 pages of 4096, so 20480, and 16385 is one byte over 4 pages, so it takes 5 too. A
// negative request must lose to the minimum before it is turned into an unsigned size, where -5
// would become enormous.
TEST(TaskStack, SizeIsRoundedAndFloored) {
  struct Case {
    int requested;
    size_t minimum, page, floor, expected;
  } cases[] = {
      {4096, 16384, 4096, 0, 16384},         // a 4096-byte request gets the system minimum
      {1048576, 16384, 4096, 0, 1048576},    // larger requests are kept
      {20000, 16384, 4096, 0, 20480},        // rounded up to whole pages
      {0, 16384, 4096, 0, 16384},            // no request: the minimum
      {-5, 16385, 4096, 0, 20480},           // a minimum that is not page aligned is rounded too
      {4096, 16384, 0, 0, 16384},            // unknown page size counts as 4096
      {4096, 16384, 4096, 1048576, 1048576}  // the host floor
  };
  for (const auto& c : cases) {
    EXPECT_EQ(port::task_stack_size(c.requested, c.minimum, c.page, c.floor), c.expected) << c.requested;
  }
}

// Cores 1 to 3 map in reverse order, 4 minus the core, so core 1 lands on CPU 3. Numbers outside 0
// to 3, such as 5 and -1, fall back to CPU 0.
TEST(TaskCore, CoreMapsToCpu) {
  EXPECT_EQ(port::core_to_cpu(0), 0);
  EXPECT_EQ(port::core_to_cpu(1), 3);
  EXPECT_EQ(port::core_to_cpu(2), 2);
  EXPECT_EQ(port::core_to_cpu(3), 1);
  EXPECT_EQ(port::core_to_cpu(5), 0);
  EXPECT_EQ(port::core_to_cpu(-1), 0);
}

namespace {

// Filled in by the task and read by its creator once done is set. Policy, priority and cpu start
// at -1, which no successful query returns, so a task that never reported is noticed. The promise
// makes this type movable but not copyable.
struct Observed {
  std::promise<void> done;
  int policy = -1;
  int priority = -1;
  int nice = 0;
  int cpu = -1;
  // Linux wants room for at least 16 bytes here, 15 characters and the terminator; a smaller
  // buffer makes the name query fail.
  char name[32] = {};
};

// The task body. It has to ask from inside the task, because the calls below describe the calling
// thread.
void observe(void* arg) {
  auto* o = static_cast<Observed*>(arg);
  sched_param param{};
  pthread_getschedparam(pthread_self(), &o->policy, &param);
  o->priority = param.sched_priority;
  errno = 0;
  // On Linux the nice value belongs to a thread, so the thread id is passed and the answer is this
  // task's own value.
  o->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  o->cpu = sched_getcpu();
  pthread_getname_np(pthread_self(), o->name, sizeof o->name);
  // This comes last: the creator reads the fields as soon as it is set, and the storage behind arg
  // may go away after that.
  o->done.set_value();
}

// Starts observe as a task and blocks until it has reported. The task writes through a pointer to
// the local o, so the wait is what keeps that pointer valid.
Observed run_task(const char* name, int priority, int core) {
  Observed o;
  auto done = o.done.get_future();
  EXPECT_EQ(xTaskCreatePinnedToCore(observe, name, 4096, &o, priority, nullptr, core), 0);
  done.wait();
  return o;
}

// Tries the lowest real-time priority on a thread of its own, so that a successful change ends
// with that thread and the test thread keeps its ordinary policy.
bool can_use_fifo() {
  std::atomic<bool> ok{false};
  std::thread t([&] {
    sched_param p{};
    p.sched_priority = 1;
    ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
  });
  t.join();
  return ok;
}

// Going below nice 0 needs a privilege, or a raised limit. The attempt is made on a separate
// thread because the change would otherwise stay with the test thread and be inherited by tasks it
// creates.
bool can_raise_priority() {
  std::atomic<bool> ok{false};
  std::thread t([&] { ok = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -1) == 0; });
  t.join();
  return ok;
}

}  // namespace

TEST(TaskCreate, NamesSizesAndLogLine) {
  LogCapture log;
  Observed named = run_task("IO Array SPI", 0, 0);
  EXPECT_STREQ(named.name, "IO Array SPI");
  Observed long_name = run_task("wifiConnectionsHandler", 0, 0);
  EXPECT_STREQ(long_name.name, "wifiConnections");  // the kernel keeps 15 characters: the name is cut, not lost
  EXPECT_TRUE(log.contains("I (Thread): IO Array SPI create success size = "));
  // The log has the full name although the thread's own name was cut. The text compared stops
  // before the size, which depends on the system's minimum stack and page size.
  EXPECT_TRUE(log.contains("I (Thread): wifiConnectionsHandler create success size = "));
}

// A real-time task; on the host the others run on every CPU (task_cpus_test.cpp).
TEST(TaskCreate, PinsToTheMappedCpuOrAnAvailableOne) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  LogCapture log;
  // Core 1 maps to CPU 3, and 59 lies above the nice range, which ends at 20, so this asks for a
  // real-time task.
  Observed o = run_task("pinned", 59, 1);
  // There are three outcomes. Without real-time rights only a CPU from the allowed set is
  // expected; with them and CPU 3 in the set, exactly CPU 3; with CPU 3 masked out, for instance
  // in a container, some allowed CPU and a warning.
  if (!can_use_fifo()) {
    EXPECT_TRUE(CPU_ISSET(o.cpu, &allowed));  // an ordinary task after all
  } else if (CPU_ISSET(3, &allowed)) {
    EXPECT_EQ(o.cpu, 3);
  } else {
    EXPECT_TRUE(CPU_ISSET(o.cpu, &allowed));
    EXPECT_TRUE(log.contains("W (Thread): pinned: CPU3 not available"));
  }
}

// Priority 20 becomes nice -20 under the ordinary policy. The creator's nice value is compared
// before and after, since a value left changed on it would pass to the threads it makes later.
TEST(TaskCreate, NiceValueForPriorities1To20AndCreatorRestored) {
  errno = 0;
  int before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  LogCapture log;
  Observed o = run_task("niced", 20, 0);
  EXPECT_EQ(o.policy, SCHED_OTHER);
  if (can_raise_priority()) {
    EXPECT_EQ(o.nice, -20);
  } else {
    EXPECT_TRUE(log.contains("W (Thread): niced: nice -20 not permitted"));
  }
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), before);
}

// 21 is the first priority past the nice range. It is used unchanged as the SCHED_FIFO priority,
// and a refusal must still give a running task, with a warning in the log.
TEST(TaskCreate, RealTimePriorityOrLoggedFallback) {
  LogCapture log;
  Observed o = run_task("fifo", 21, 0);
  if (can_use_fifo()) {
    EXPECT_EQ(o.policy, SCHED_FIFO);
    EXPECT_EQ(o.priority, 21);
  } else {
    EXPECT_EQ(o.policy, SCHED_OTHER);
    EXPECT_TRUE(log.contains("W (Thread): fifo: SCHED_FIFO 21 not permitted"));
  }
}

TEST(TaskCreate, PriorityZeroInheritsFromRealTimeCreator) {
  if (!can_use_fifo()) GTEST_SKIP() << "no right to real-time scheduling here";
  Observed inner;
  // The creator is a separate thread so that the test thread never becomes real-time itself.
  // Priority 0 asks for no scheduling of its own, so the new task must show the creator's policy
  // and its priority 30.
  std::thread creator([&] {
    sched_param p{};
    p.sched_priority = 30;
    // A failed ASSERT leaves just this lambda. The checks after the join then fail on the -1
    // defaults, so the failure is still seen.
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_FIFO, &p), 0);
    auto done = inner.done.get_future();
    EXPECT_EQ(xTaskCreatePinnedToCore(observe, "inherit", 4096, &inner, 0, nullptr, 0), 0);
    done.wait();
  });
  creator.join();
  EXPECT_EQ(inner.policy, SCHED_FIFO);
  EXPECT_EQ(inner.priority, 30);
}

TEST(MacAddress, TypeIsAddedToTheLastByteWithWrap) {
  const uint8_t kernel[6] = {0xFE, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA};  // AA:BB:CC:DD:EE:FE, least significant first
  uint8_t mac[6];
  // The bytes are reversed, then the type is added to the last one: 0xFE + 2 is 0x100, stored as
  // 0x00. The carry is dropped, so the byte before it stays 0xEE.
  port::mac_from_kernel_order(kernel, 2, mac);
  const uint8_t expected[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x00};
  EXPECT_EQ(0, std::memcmp(mac, expected, 6));
  port::mac_from_kernel_order(kernel, 0, mac);
  EXPECT_EQ(mac[5], 0xFE);
}

TEST_F(DataDirTest, ReadMacFromSimulatedAdapter) {
  port::host::write_sim_file("sim/bt_address", "AA:BB:CC:DD:EE:FE\n");
  LogCapture log;
  uint8_t mac[6];
  esp_read_mac(mac, 2);
  const uint8_t expected[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x00};
  EXPECT_EQ(0, std::memcmp(mac, expected, 6));
  // The log shows the adapter's address as it was read, ending in FE; the type is added just to
  // the returned bytes.
  EXPECT_TRUE(log.contains("I (MAC Read): Bluetooth MAC of hci0: AA:BB:CC:DD:EE:FE\n"));
}

TEST_F(DataDirTest, NoAdapterGivesZeros) {
  ::remove(data.file("sim/bt_address").c_str());
  // Filled with non-zero bytes first, so that zeros afterwards prove the call wrote all six and
  // did not simply leave the buffer alone.
  uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  esp_read_mac(mac, 2);
  const uint8_t zeros[6] = {};
  EXPECT_EQ(0, std::memcmp(mac, zeros, 6));
}

TEST_F(DataDirTest, CpuinfoSerial) {
  // Serialish must not be taken for the Serial key, tabs before the colon are accepted, and the
  // first real Serial line wins over the later one holding 5.
  std::ofstream(data.file("proc/cpuinfo")) << "processor\t: 0\nSerialish\nSerial\t\t: 10000000abcdef01\nSerial : 5\n";
  LogCapture log;
  uint64_t id = 7;
  esp_flash_read_unique_chip_id(nullptr, &id);
  EXPECT_EQ(id, 0x10000000abcdef01ull);
  EXPECT_TRUE(log.contains("I (Reading Serial): 10000000abcdef01\n\n"));

  // The top bit is set here, so the value does not fit a signed 64-bit integer; parsing it as
  // signed would clamp or lose it.
  std::ofstream(data.file("proc/cpuinfo")) << "Serial\t\t: f000000000000001\n";
  esp_flash_read_unique_chip_id(nullptr, &id);
  EXPECT_EQ(id, 0xf000000000000001ull);

  std::ofstream(data.file("proc/cpuinfo")) << "processor\t: 0\n";
  // 7 is a marker: with no Serial line, and then with no file at all, the caller's value must be
  // left as it was.
  id = 7;
  esp_flash_read_unique_chip_id(nullptr, &id);
  EXPECT_EQ(id, 7u);
  ::remove(data.file("proc/cpuinfo").c_str());
  esp_flash_read_unique_chip_id(nullptr, &id);
  EXPECT_EQ(id, 7u);
}

// The value is hexadecimal and the trailing newline is optional. Anything else, null included,
// gives -1, which stays distinct from a genuine reading of 0.
TEST(Throttled, ParsesOnlyItsOwnForm) {
  EXPECT_EQ(port::parse_throttled("throttled=0x50005\n"), 0x50005);
  EXPECT_EQ(port::parse_throttled("throttled=0x0"), 0);
  EXPECT_EQ(port::parse_throttled("error=1"), -1);
  EXPECT_EQ(port::parse_throttled(""), -1);
  EXPECT_EQ(port::parse_throttled(nullptr), -1);
}

TEST_F(DataDirTest, ReadThrottledThroughTheStandIn) {
  port::host::write_sim_file("sim/throttled", "0x50005\n");
  EXPECT_EQ(read_throttled(), 0x50005);
  // A second value shows that the reading is taken afresh on each call and not remembered from the
  // first.
  port::host::write_sim_file("sim/throttled", "0x0\n");
  EXPECT_EQ(read_throttled(), 0);
}

// Two independent 16-byte draws are equal with a chance of 1 in 2^128, so equality means the
// buffers were not filled at random.
TEST(Random, KernelBytesDiffer) {
  uint8_t a[16], b[16];
  esp_fill_random(a, sizeof a);
  esp_fill_random(b, sizeof b);
  EXPECT_NE(0, std::memcmp(a, b, sizeof a));
}

TEST_F(DataDirTest, UnitPathsMapUnderTheDataFolder) {
  EXPECT_EQ(port::path("/home/storage"), data.path() + "/home/storage");
  EXPECT_EQ(port::path("/dev/ttyGS0"), data.path() + "/dev/ttyGS0");
  EXPECT_EQ(port::path("relative/file"), "relative/file");
  setIrqAffinity(42);  // no such file under the data folder: logged, nothing written elsewhere
  // mkdir does not create parents, so proc/irq has to come before proc/irq/42.
  mkdir(data.file("proc/irq").c_str(), 0755);
  mkdir(data.file("proc/irq/42").c_str(), 0755);
  setIrqAffinity(42);
  // The file holds a hexadecimal CPU mask: 8 is 1 << 3, which is CPU 3 alone.
  EXPECT_EQ(data.read("proc/irq/42/smp_affinity"), "8\n");
}

TEST_F(DataDirTest, StandInsAnswerFromTheDataFolder) {
  ASSERT_TRUE(port::host::commands_allowed());
  for (const auto& name : port::system_commands()) {
    // rfind from position 0 can match just at the start, so this is a prefix test. The slash after
    // the folder keeps a neighbour whose name merely begins the same from passing.
    EXPECT_EQ(port::which(name).rfind(port::host::standin_dir() + "/", 0), 0u) << name;
  }
  port::host::write_sim_file("sim/gpio/2", "1\n");
  FILE* p = port::command_open("gpioget 0 2", "r");
  ASSERT_NE(p, nullptr);
  char buf[8] = {};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  EXPECT_EQ(port::command_close(p), 0);
  EXPECT_STREQ(buf, "1\n");

  EXPECT_EQ(port::command_run("gpioset 0 26=0"), 0);
  EXPECT_EQ(data.read("sim/gpio/26"), "0\n");

  port::host::write_sim_file("sim/gpio/40", "fail\n");
  p = port::command_open("gpioget 0 40", "r");
  ASSERT_NE(p, nullptr);
  EXPECT_NE(port::command_close(p), 0);

  EXPECT_NE(data.read("sim/commands.log").find("gpioset 0 26=0"), std::string::npos);
}

// The stand-ins' log keeps the newest calls: past 4000 lines it is cut to its last 2000.
TEST_F(DataDirTest, TheStandInsLogKeepsItsNewestLines) {
  struct Case {
    int before;      // lines in the log before one more call
    int after;       // lines after it
    int first_kept;  // the number of the oldest line kept
  };
  // With 3999 lines the new call makes 4000 and nothing is cut. With 4000 it makes 4001, so 1999
  // earlier lines and the new one stay, and the oldest kept is 4001 - 2000 + 1 = 2002. In the same
  // way 20001 - 2000 + 1 = 18002.
  const Case cases[] = {{3999, 4000, 1}, {4000, 2000, 2002}, {20000, 2000, 18002}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    std::string seeded;
    for (int i = 1; i <= c.before; i++) seeded += "earlier call " + std::to_string(i) + "\n";
    ASSERT_TRUE(port::host::write_sim_file("sim/commands.log", seeded));
    EXPECT_EQ(port::command_run("gpioset 0 26=0"), 0);
    const std::string log = data.read("sim/commands.log");
    std::vector<std::string> lines;
    // Each step moves past the newline it found, so a final newline adds no empty line. A last
    // line without one ends at the end of the text, which also ends the loop.
    for (size_t start = 0, end; start < log.size(); start = end + 1) {
      end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      lines.push_back(log.substr(start, end - start));
    }
    // This must stop the test on failure, since the checks below index into lines and need at
    // least two of them.
    ASSERT_EQ(static_cast<int>(lines.size()), c.after);
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(lines.front(), "earlier call " + std::to_string(c.first_kept));
    // The neighbour of the new line has to be the newest earlier call; a cut that dropped lines
    // from the wrong end would show here.
    EXPECT_EQ(lines[lines.size() - 2], "earlier call " + std::to_string(c.before));
    EXPECT_EQ(lines.back(), "gpioset 0 26=0");
  }
}

TEST_F(DataDirTest, SudoKeepsItsScriptAndRunsNothing) {
  std::string marker = data.file("ran");
  FILE* p = port::command_open("sudo /bin/bash", "w");
  ASSERT_NE(p, nullptr);
  std::string script = "RECOVERY=0\ntouch " + marker + "\n";
  fputs(script.c_str(), p);
  EXPECT_EQ(port::command_close(p), 0);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  EXPECT_EQ(data.read("sim/sudo/0.stdin"), script);
  EXPECT_EQ(data.read("sim/sudo/0.args"), "/bin/bash\n");
}

TEST_F(DataDirTest, CommandsWithoutStandInAreRefused) {
  LogCapture log;
  EXPECT_EQ(port::command_open("ls /", "r"), nullptr);
  EXPECT_EQ(port::command_run("rm -rf /tmp/nothing"), -1);
  EXPECT_TRUE(log.contains("command refused"));
}

// This makes its own folder without the fixture, because it has to control the environment
// variable before set_data_dir is called.
TEST(StandIns, MissingStandInsRefuseEveryCommand) {
  qvtest::TempDataDir dir;
  std::string empty = dir.file("no-standins");
  mkdir(empty.c_str(), 0755);
  setenv(port::kStandinDirEnv, empty.c_str(), 1);
  LogCapture log;
  EXPECT_FALSE(port::set_data_dir(dir.path()));
  EXPECT_EQ(port::command_open("gpioget 0 2", "r"), nullptr);
  unsetenv(port::kStandinDirEnv);
  EXPECT_TRUE(port::set_data_dir(dir.path()));
  EXPECT_TRUE(log.contains("not to the stand-in"));
}

TEST(Timer, CountsFromInit) {
  esp_timer_init();
  int64_t t = esp_timer_get_time();
  EXPECT_GE(t, 0);
  // The count is in microseconds, so this allows one minute. A clock counting from boot or from
  // 1970 would normally be far above it.
  EXPECT_LT(t, 60 * 1000000LL);
  uint64_t a = xthal_get_ccount();
  uint64_t b = xthal_get_ccount();
  // Two reads in a row may fall on the same count, so equality is allowed; going backwards is not.
  EXPECT_GE(b, a);
}

TEST_F(DataDirTest, ShellLoopsAreRecordedNotRun) {
  std::string marker = data.file("ran");
  EXPECT_EQ(port::command_run("bash -c 'touch " + marker + "'"), 0);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  // The log is exactly this one line with its quotes kept, and the call still reports success, so
  // a caller can't tell that the loop was not run.
  EXPECT_EQ(data.read("sim/commands.log"), "bash -c 'touch " + marker + "'\n");
}

TEST_F(DataDirTest, FreshDataFolderHasTheCoreClockFiles) {
  for (int cpu = 0; cpu < 4; cpu++) {
    std::string folder = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/";
    EXPECT_EQ(data.read(folder + "scaling_min_freq"), "600000\n") << cpu;
    EXPECT_EQ(data.read(folder + "scaling_max_freq"), "1500000\n") << cpu;
  }
}

// The CORE board's encoder buttons are SoC GPIO lines: the host drives their level registers from the line files.
TEST_F(DataDirTest, GpioLevelRegistersFollowTheLineFiles) {
  constexpr uint32_t kGpioBase = 0xFE200000;
  auto* gpio = static_cast<volatile uint32_t*>(map_peripheral(kGpioBase, 256));
  const uint32_t kLev0 = 0x34 / 4, kLev1 = 0x38 / 4;
  gpio[kLev0] = 0x80000000u;  // a line without a file keeps its level
  gpio[kLev1] = 0;
  port::host::write_sim_file("sim/gpio/5", "1\n");
  port::host::write_sim_file("sim/gpio/13", "0\n");
  port::host::write_sim_file("sim/gpio/40", "1");
  port::host::write_sim_file("sim/gpio/58", "1\n");    // not a line of the block
  port::host::write_sim_file("sim/gpio/7", "fail\n");  // not a level
  port::host::write_sim_file("sim/gpio/notes", "1\n");
  refresh_peripheral_inputs(kGpioBase);
  EXPECT_EQ(gpio[kLev0], 0x80000024u);  // GPIO 2: the seeded edition line
  EXPECT_EQ(gpio[kLev1], 1u << 8);
  port::host::write_sim_file("sim/gpio/5", "0\n");
  port::host::write_sim_file("sim/gpio/13", "1\n");
  refresh_peripheral_inputs(kGpioBase);
  EXPECT_EQ(gpio[kLev0], 0x80002004u);
  // Other blocks are left alone.
  refresh_peripheral_inputs(0xFE204000);
  EXPECT_EQ(gpio[kLev0], 0x80002004u);
}

// The files the host makes in the data folder (the simulated board's seed at a start, a simulated file written, the
// commands' log, the interrupt affinity, the stand-in commands' log, lines and kept scripts) are never written
// through a link: not one at the file's name (leading to a file outside, or to a name not there yet), nor one at a
// folder on the way to it, nor a second name of a file outside (a hard link: the unit's file is made new in its
// place, the other file left as it was, however long). A link that leads nowhere is said in the log.
TEST_F(DataDirTest, NothingIsWrittenThroughALinkInTheDataFolder) {
  enum Writer { Seed, SimFile, CommandsLog, IrqAffinity, StandInLog, GpioSet, Sudo };
  // The four ways a path can lead outside: a symbolic link at the file's name to an existing file,
  // the same to a missing one, a symbolic link in place of the file's folder, and a hard link.
  enum Link { AtTheName, AtTheNameToNothing, AtTheFolder, SecondName };
  const struct Case {
    const char* what;
    Writer writer;
    const char* relative;
    Link link;
    const char* said;       // in the log, after the data folder's path (and the link's target but for a second name)
    // Null means the content is not compared. For a simulated file it also tells whether the write
    // itself is expected to succeed.
    const char* written{};  // what the unit's own file then holds (a second name's rows)
    int outside_lines = 0;  // the file outside holds this many lines ("theirs" when 0)
  } cases[] = {
      {"the seed, a link to nothing at sim/gpio/40", Seed, "sim/gpio/40", AtTheNameToNothing,
       "/sim/gpio/40 is a symbolic link (to "},
      {"the seed, a link at its folder sim/gpio", Seed, "sim/gpio/40", AtTheFolder,
       "/sim/gpio is a symbolic link (to "},
      {"a simulated file, a link to a file at its name", SimFile, "sim/spi/inputs", AtTheName, nullptr},
      {"a simulated file, a link to nothing at its name", SimFile, "sim/spi/inputs", AtTheNameToNothing, nullptr},
      {"a simulated file, a link at its folder", SimFile, "sim/spi/inputs", AtTheFolder, nullptr},
      {"the commands' log, a link to a file at its name", CommandsLog, "sim/commands.log", AtTheName, nullptr},
      {"the commands' log, a link to nothing at its name", CommandsLog, "sim/commands.log", AtTheNameToNothing,
       nullptr},
      {"the interrupt affinity, a link to a file at its name", IrqAffinity, "proc/irq/42/smp_affinity", AtTheName,
       "/proc/irq/42/smp_affinity is a symbolic link (to "},
      {"the interrupt affinity, a link to nothing at its name", IrqAffinity, "proc/irq/42/smp_affinity",
       AtTheNameToNothing, "/proc/irq/42/smp_affinity is a symbolic link (to "},
      {"the interrupt affinity, a link at its folder", IrqAffinity, "proc/irq/42/smp_affinity", AtTheFolder,
       "/proc/irq/42 is a symbolic link (to "},
      {"the stand-ins' log, a link to a file at its name", StandInLog, "sim/commands.log", AtTheName, nullptr},
      {"the stand-ins' log, a link to nothing at its name", StandInLog, "sim/commands.log", AtTheNameToNothing,
       nullptr},
      {"the stand-ins' log, a link at its folder sim", StandInLog, "sim/commands.log", AtTheFolder, nullptr},
      {"a line gpioset sets, a link to a file at its name", GpioSet, "sim/gpio/7", AtTheName, nullptr},
      {"a line gpioset sets, a link to nothing at its name", GpioSet, "sim/gpio/7", AtTheNameToNothing, nullptr},
      {"a line gpioset sets, a link at its folder sim/gpio", GpioSet, "sim/gpio/7", AtTheFolder, nullptr},
      {"sudo's lock, a link to nothing at its name", Sudo, "sim/sudo/.lock", AtTheNameToNothing, nullptr},
      {"sudo's script, a link to a file at its name", Sudo, "sim/sudo/0.stdin", AtTheName, nullptr},
      {"sudo's script, a link to nothing at its name", Sudo, "sim/sudo/0.stdin", AtTheNameToNothing, nullptr},
      {"sudo's calls, a link at their folder sim/sudo", Sudo, "sim/sudo/0.args", AtTheFolder, nullptr},
      {"the seed, a second name of a file outside at sim/gpio/40", Seed, "sim/gpio/40", SecondName, nullptr},
      {"a simulated file, a second name of a file outside", SimFile, "sim/spi/inputs", SecondName,
       "/sim/spi/inputs is a second name of another file (a hard link: 2 names)", "ff\n"},
      {"the commands' log, a second name of a file outside", CommandsLog, "sim/commands.log", SecondName,
       "/sim/commands.log is a second name of another file (a hard link: 2 names)", "bash -c 'true'\n"},
      {"the interrupt affinity, a second name of a file outside", IrqAffinity, "proc/irq/42/smp_affinity", SecondName,
       "/proc/irq/42/smp_affinity is a second name of another file (a hard link: 2 names)", "8\n"},
      {"the stand-ins' log, a second name of a file outside", StandInLog, "sim/commands.log", SecondName, nullptr,
       "taskset -p 1\n"},
      {"the stand-ins' log, a second name of a file outside past the log's cut", StandInLog, "sim/commands.log",
       SecondName, nullptr, "taskset -p 1\n", 4100},
      {"a line gpioset sets, a second name of a file outside", GpioSet, "sim/gpio/7", SecondName, nullptr, "1\n"},
      {"sudo's script, a second name of a file outside", Sudo, "sim/sudo/0.stdin", SecondName, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row has its own target outside, so what one row left behind cannot satisfy or spoil the
    // checks of the next.
    const std::string outside = data.file("outside" + std::to_string(n++));
    const std::string relative = c.relative;
    const std::string folder = relative.substr(0, relative.rfind('/'));
    // This goes before remove_all: with sim still a link, a path such as sim/gpio would resolve
    // through it and the clearing would happen in the earlier row's outside folder.
    if (std::filesystem::is_symlink(data.file("sim"))) std::filesystem::remove(data.file("sim"));  // an earlier row's
    // Clears the file's folder for this row. If the folder is itself a link, the link is removed
    // and its target left. Only the parent is made again below, so that a folder or a link can
    // take the name.
    std::filesystem::remove_all(data.file(folder));
    if (folder.find('/') != std::string::npos) {
      std::filesystem::create_directories(data.file(folder.substr(0, folder.rfind('/'))));
    }
    std::string theirs = "theirs";
    if (c.outside_lines > 0) theirs.clear();
    // 4100 lines are past the 4000 at which the log is cut, so a cut made in place would shorten
    // the outside file as well.
    for (int line = 1; line <= c.outside_lines; line++) theirs += "a line of mine " + std::to_string(line) + "\n";
    if (c.link == AtTheFolder) {
      std::filesystem::create_directory(outside);
      std::filesystem::create_directory_symlink(outside, data.file(folder));
    } else if (c.link == SecondName) {
      std::filesystem::create_directory(data.file(folder));
      std::ofstream(outside) << theirs;
      std::filesystem::create_hard_link(outside, data.file(relative));
    } else {
      std::filesystem::create_directory(data.file(folder));
      if (c.link == AtTheName) std::ofstream(outside) << "theirs";
      // When the link is to lead to nothing, outside has not been created, so the link dangles and
      // a plain create through it would make that file.
      std::filesystem::create_symlink(outside, data.file(relative));
    }
    // Made after the row's setup and anew for each row, so that the count at the end covers this
    // row's writer alone.
    LogCapture log;
    switch (c.writer) {
      case Seed:
        // Setting the same folder again runs the seeding over the prepared link. It must still
        // succeed, since one file that can't be seeded does not make the folder unusable.
        ASSERT_TRUE(port::set_data_dir(data.path()));
        break;
      case SimFile:
        // Symbolic links make the write fail. The hard link is replaced by a new file, so it
        // succeeds, and among the simulated-file rows only that one has written set.
        EXPECT_EQ(port::host::write_sim_file(relative, "ff\n"), c.written != nullptr);
        break;
      case CommandsLog:
        port::command_run("bash -c 'true'");
        break;
      case IrqAffinity:
        setIrqAffinity(42);
        break;
      case StandInLog:
        port::command_run("taskset -p 1");
        break;
      case GpioSet:
        port::command_run("gpioset 0 7=1");
        break;
      case Sudo: {
        // A stand-in that refuses reads nothing of its script: the write meets a closed pipe.
        const sighandler_t before = signal(SIGPIPE, SIG_IGN);
        if (FILE* shell = port::command_open("sudo /bin/bash", "w")) {
          std::fputs("echo mine\n", shell);
          port::command_close(shell);
        }
        signal(SIGPIPE, before);
        break;
      }
    }
    if (c.link == AtTheFolder) {
      EXPECT_TRUE(std::filesystem::is_empty(outside)) << "written in the folder a link leads to";
    } else if (c.link == AtTheName || c.link == SecondName) {
      std::ifstream in(outside);
      // The extra parentheses around the first iterator keep this from being parsed as a function
      // declaration.
      const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Compared as a plain condition so that a failure prints the size and the first 40 bytes,
      // not thousands of lines.
      EXPECT_TRUE(now == theirs) << "the file outside now holds " << now.size()
                                 << " bytes, from: " << now.substr(0, 40);
      if (c.written != nullptr) {
        EXPECT_EQ(data.read(relative), c.written) << "the unit's own file";
      }
    } else {
      // symlink_status does not follow links, so even a dangling link created at this name would
      // count as something made.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside))) << "made through the link";
    }
    if (c.said != nullptr) {
      // For a symbolic link the message ends with its target, as in sim/gpio is a symbolic link
      // (to .../outside1). It must appear exactly once: neither silent nor repeated for each file
      // tried.
      const std::string said = data.path() + c.said + (c.link == SecondName ? "" : outside + ")");
      EXPECT_EQ(qvtest::count_of(log.text(), said), 1u) << log.text();
    }
  }
}

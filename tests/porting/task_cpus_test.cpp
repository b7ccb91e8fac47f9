// On the host, what the unit pins to one CPU and raises to real-time priority must leave the process's ordinary
// threads and the commands it starts every CPU of the process, with normal scheduling.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "porting/esp_port.h"
#include "porting/host/port_host.h"
#include "porting/port_paths.h"
#include "tests/support/TestSupport.h"

namespace {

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

// The CPUs of the process (its main thread's), as the kernel lists them.
std::string process_cpu_list() {
  std::ifstream in("/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(getpid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 18));
  }
  return "";
}

cpu_set_t process_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(getpid(), sizeof set, &set);
  return set;
}

struct Seen {
  std::promise<void> done;
  cpu_set_t cpus{};
  std::string command_output;  // what the command saw of itself
  bool run_command = false;
};

void look(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  if (seen->run_command) {
    FILE* pipe = port::command_open("gpioget 0 40", "r");
    char buffer[256] = {};
    if (pipe != nullptr) {
      size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
      buffer[n] = '\0';
      port::command_close(pipe);
    }
    seen->command_output = buffer;
  }
  sched_getaffinity(0, sizeof seen->cpus, &seen->cpus);
  seen->done.set_value();
}

// A task created by `creator_cpu`-pinned thread (as "eventTasks" creates some), or by this thread when negative.
void run_task(Seen& seen, int priority, int creator_cpu) {
  auto done = seen.done.get_future();
  auto create = [&] {
    if (creator_cpu >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(creator_cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
    }
    EXPECT_EQ(xTaskCreatePinnedToCore(look, "seen", 4096, &seen, priority, nullptr, 0), 0);
  };
  std::thread creator(create);
  creator.join();
  done.wait();
}

TEST(HostTaskCpus, OrdinaryTasksRunOnEveryCpuOfTheProcess) {
  const cpu_set_t all = process_cpus();
  int first = 0;
  while (!CPU_ISSET(first, &all)) first++;
  // Inherited scheduling, a nice value, each created by a free thread and by one pinned to a single CPU.
  for (int priority : {0, 3}) {
    for (int creator : {-1, first}) {
      Seen seen;
      run_task(seen, priority, creator);
      EXPECT_TRUE(CPU_EQUAL(&seen.cpus, &all))
          << "priority " << priority << ": " << CPU_COUNT(&seen.cpus) << " of " << CPU_COUNT(&all) << " CPUs";
    }
  }
}

class HostTaskCommands : public qvtest::DataDirTest {
 protected:
  void TearDown() override {
    unsetenv(port::kStandinDirEnv);
    port::set_data_dir(data.path());
  }
};

TEST_F(HostTaskCommands, ARealTimeTaskIsPinnedAndItsCommandsAreNotAndRunOrdinary) {
  if (!can_use_fifo()) GTEST_SKIP() << "no right to real-time scheduling here";
  // Stand-ins of the test's own whose gpioget tells the CPUs and the scheduling policy it runs with.
  std::string dir = data.file("standins");
  mkdir(dir.c_str(), 0755);
  const std::string source = port::host::standin_dir();
  for (const auto& name : port::system_commands()) {
    if (name != "gpioget") symlink((source + "/" + name).c_str(), (dir + "/" + name).c_str());
  }
  const std::string script = dir + "/gpioget";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "echo \"$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/$$/status)"
                        << " policy $(cut -d')' -f2 /proc/$$/stat | awk '{print $39}')\"\n";
  chmod(script.c_str(), 0755);
  setenv(port::kStandinDirEnv, dir.c_str(), 1);
  ASSERT_TRUE(port::set_data_dir(data.path()));

  Seen seen;
  seen.run_command = true;
  run_task(seen, 40, -1);
  // The task itself keeps its one CPU, as on the unit.
  EXPECT_EQ(CPU_COUNT(&seen.cpus), 1);
  // Its command: every CPU of the process, normal scheduling (policy 0).
  EXPECT_EQ(seen.command_output, process_cpu_list() + " policy 0\n");
}

}  // namespace

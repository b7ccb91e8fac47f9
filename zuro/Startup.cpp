#include "zuro/Startup.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "zuro/Debug.h"

namespace {

constexpr int kBacktraceFrames = 50;
constexpr int kInfoPeriodUs = 2000000;

// A shell answers 127 when it cannot find the command.
constexpr int kCommandNotFound = 127;

void write_all(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// The records are unsigned 32-bit tick counts: a gap of more than 2^31 ns (2.1 s, the first cycle after start or
// a stall) must print as the count it is, not wrap negative through a signed conversion.
void info_line(const char* tag, uint32_t exec, uint32_t cycle, uint32_t max_exec, uint32_t min_cycle,
               uint32_t max_cycle, uint32_t overruns) {
  qv_printf("W (%s): %u / %u max %u [%u %u] - %u\n", tag, exec, cycle, max_exec, min_cycle, max_cycle, overruns);
}

}  // namespace

int lock_memory() {
  if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) {
    qv_printf("I (%s): All current and future memory pages locked in RAM\n\n", "Memory");
    return 0;
  }
  qv_printf("ERROR (%s): mlockall failed\n", "Memory");
  return -1;
}

void handler(int signal) {
  void* frames[kBacktraceFrames];
  int count = backtrace(frames, kBacktraceFrames);
  // The lines logged just before the crash first, where the writer had not written them yet.
  qv_log_write_at_crash();
  // "Errore: segnale %d:\n" formatted by hand: no stdio inside a signal handler.
  char line[32] = "Errore: segnale ";
  size_t length = 16;
  char digits[12];
  int n = 0;
  unsigned value = signal < 0 ? 0u : static_cast<unsigned>(signal);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 11);
  while (n > 0) line[length++] = digits[--n];
  line[length++] = ':';
  line[length++] = '\n';
  write_all(STDERR_FILENO, line, length);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  _exit(1);
}

void install_crash_handler() {
  // The first backtrace() loads the unwinder, which allocates: do it now rather than inside the handler.
  void* warm[1];
  backtrace(warm, 1);
  signal(SIGSEGV, handler);
  signal(SIGTRAP, handler);
  signal(SIGABRT, handler);
}

Edition probe_edition() {
  constexpr const char* TAG = "Hardware";
  FILE* pipe = port::command_open("gpioget 0 2", "r");
  if (pipe == nullptr) {
    qv_printf("ERROR (%s): GPIO2 read failed, starting Quintarvello CORE\n", TAG);
    return Edition::Core;
  }
  char buffer[8] = {};
  size_t read = std::fread(buffer, 1, 7, pipe);
  int status = port::command_close(pipe);
  if (status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == kCommandNotFound)) {
    qv_printf("ERROR (%s): GPIO2 read failed, starting Quintarvello CORE\n", TAG);
    return Edition::Core;
  }
  char c = read > 0 ? buffer[0] : '?';
  bool pro = WIFEXITED(status) && WEXITSTATUS(status) == 0 && c == '1';
  qv_printf("I (%s): GPIO2 = %c, starting Quintarvello %s\n", TAG, c, pro ? "PRO" : "CORE");
  return pro ? Edition::Pro : Edition::Core;
}

void info_tasks_pass() {
  info_line("cycle ", Debug::getExecTicks(), Debug::getCycleTicks(), Debug::getMaxExecTicks(true),
            Debug::getMinTicks(true), Debug::getMaxTicks(true), Debug::get_overrun_cnt());
  const char* tags[] = {"cpu 1", "cpu 2"};
  for (int i = 0; i < 2; i++) {
    info_line(tags[i], Debug::getExecTicks_n(i), Debug::getCycleTicks_n(i), Debug::getMaxExecTicks_n(i, true),
              Debug::getMinTicks_n(i, true), Debug::getMaxTicks_n(i, true), Debug::get_overrun_cnt_n(i));
  }
}

void info_tasks(void*) {
  for (;;) {
    info_tasks_pass();
    vTaskDelay(kInfoPeriodUs);
  }
}

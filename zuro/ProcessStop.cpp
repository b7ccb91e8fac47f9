#include "zuro/ProcessStop.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "porting/esp_port.h"
#include "porting/port_exec.h"
#include "porting/port_log.h"
#include "zuro/Storage.h"

namespace process_stop {
namespace {

constexpr const char* TAG = "Stop";
// Every way a person or a service stops the unit: a closed window or a dropped session (SIGHUP) is a stop like any.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

int g_pipe[2] = {-1, -1};
std::atomic<Hook> g_hooks[kMaxHooks];
std::atomic<int> g_hook_count{0};
// Set when a stop begins; g_changes counts the admitted Changes. Both sequentially consistent: a Change that counts
// itself and then finds no stop begun is seen by the stop, which sets its flag before it reads the count.
std::atomic<bool> g_stopping{false};
std::atomic<int> g_changes{0};
constexpr int kChangePollUs = 1000;
// How many settings that could not be saved the stop's line names (a storage folder gone fails them all).
constexpr size_t kUnsavedNamed = 8;
// How long the stop waits for the commands still running to end on their own.
constexpr std::chrono::milliseconds kCommandPatience{2000};

// Nothing the process started runs on after it: a command still running (a stand-in that writes in the data folder,
// the setup shell) is given a moment to end, then ended with what it started.
void end_commands() {
  const std::vector<std::string> ended = port::end_commands(kCommandPatience);
  if (ended.empty()) return;
  std::string names;
  for (const std::string& name : ended) names += (names.empty() ? "" : ", ") + name;
  qv_printf("W (%s): still running %d s into the stop, ended: %s\n", TAG,
            static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kCommandPatience).count()),
            names.c_str());
}

// Runs on whatever thread the kernel picked: only write(), and errno is given back as it was.
void on_stop_signal(int signal) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  ssize_t ignored = write(g_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void stop_tasks(void*) {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = read(g_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) {
      qv_printf("ERROR (%s): stop pipe closed, stop signals are no longer handled\n", TAG);
      return;
    }
    int signal = byte;
    stopSequence(signal);
    end_commands();
    // The last lines get a short time: an output that nobody reads does not hold the stop.
    qv_log_flush(kLogEndFlushMs);
    // Ends by the signal itself, as it would have without a handler: the launcher logs it that way. Further
    // stop signals arriving meanwhile only add bytes to the pipe.
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);
  }
}

}  // namespace

void addHook(Hook hook) {
  if (hook == nullptr) return;
  int index = g_hook_count.fetch_add(1);
  if (index >= kMaxHooks) {
    g_hook_count.fetch_sub(1);
    qv_printf("ERROR (%s): too many stop hooks, one is dropped\n", TAG);
    return;
  }
  g_hooks[index].store(hook, std::memory_order_release);
}

bool stopping() {
  return g_stopping.load();
}

Change::Change() {
  g_changes.fetch_add(1);
  admitted_ = !g_stopping.load();
  if (!admitted_) g_changes.fetch_sub(1);
}

Change::~Change() {
  if (admitted_) g_changes.fetch_sub(1);
}

void resetForTest() {
  g_stopping.store(false);
}

void stopSequence(int signal) {
  qv_printf("W (%s): signal %d, saving settings\n", TAG, signal);
  g_stopping.store(true);
  // A change admitted before the stop began is acknowledged once it ends: it must be in what is saved.
  while (g_changes.load() != 0) vTaskDelay(kChangePollUs);
  // The storage task writes most changes soon after they are made: the count is of those it had not yet written,
  // or whose earlier write had failed, written here.
  std::vector<std::string> unsaved;
  int written = Storage::flush(&unsaved);
  if (unsaved.empty()) {
    qv_printf("I (%s): Settings saved; %d written at the stop, the rest already before\n", TAG, written);
  } else {
    // The settings and list records whose file could not be written keep, after the stop, whatever their file holds
    // (if anything).
    std::string names;
    for (size_t i = 0; i < unsaved.size() && i < kUnsavedNamed; i++) names += (i == 0 ? "" : ", ") + unsaved[i];
    if (unsaved.size() > kUnsavedNamed) names += ", and " + std::to_string(unsaved.size() - kUnsavedNamed) + " more";
    qv_printf("ERROR (%s): Settings not saved: %d could not be written (%s); other writes made at the stop: %d\n", TAG,
              static_cast<int>(unsaved.size()), names.c_str(), written);
  }
  int count = g_hook_count.load();
  for (int i = 0; i < count && i < kMaxHooks; i++) {
    Hook hook = g_hooks[i].load(std::memory_order_acquire);
    if (hook != nullptr) hook();
  }
}

bool install() {
  if (g_pipe[0] >= 0) return true;
  if (pipe2(g_pipe, O_CLOEXEC) != 0) {
    qv_printf("ERROR (%s): cannot create the stop pipe\n", TAG);
    g_pipe[0] = g_pipe[1] = -1;
    return false;
  }
  // The handler must never block: a full pipe (many signals at once) simply drops the extra bytes.
  fcntl(g_pipe[1], F_SETFL, fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
  if (xTaskCreatePinnedToCore(stop_tasks, "stopTasks", 65536, nullptr, 0, nullptr, 0) != 0) {
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    return false;
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kStopSignals) {
    // A process started immune to hang-ups (nohup) stays so: it was meant to outlive its console.
    struct sigaction was {};
    if (signal == SIGHUP && sigaction(SIGHUP, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
  return true;
}

}  // namespace process_stop

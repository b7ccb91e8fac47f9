// Tasks as detached POSIX threads with a priority, a nice value and a fixed CPU.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "porting/port_platform.h"

namespace {

constexpr const char* TAG = "Thread";
volatile sig_atomic_t managment_initialized = 0;

// Allocated by xTaskCreatePinnedToCore and freed by task_trampoline, or by the creator when no
// thread came into being.
struct TaskStart {
  TaskFunction_t entry;
  void* parameter;
  char name[64];
};

void* task_trampoline(void* arg) {
  // Copied to this thread's own stack and freed before the entry runs, so nothing leaks when the
  // entry never returns.
  TaskStart start = *static_cast<TaskStart*>(arg);
  delete static_cast<TaskStart*>(arg);
  // Named by the thread itself before its entry runs, so the entry always sees its name. The kernel keeps at most
  // 15 characters and refuses a longer name outright, which would leave the thread under its creator's name
  // ("wifiConnectionsHandler" showed as a second "comTasks"): a long name is cut to what the kernel keeps.
  char shown[16];
  std::memcpy(shown, start.name, sizeof shown - 1);
  shown[sizeof shown - 1] = '\0';
  pthread_setname_np(pthread_self(), shown);
  port::platform::task_begins();
  start.entry(start.parameter);
  return nullptr;
}

// Parks the task inside the signal handler: sigsuspend waits for SIGUSR2 with the other blockable
// signals held back, and returns once that signal's handler has run. The task then goes on where
// it was interrupted.
void suspend_handler(int) {
  sigset_t mask;
  sigfillset(&mask);
  sigdelset(&mask, SIGUSR2);
  sigsuspend(&mask);
}

// Empty but needed: SIGUSR2's default action would end the process, and sigsuspend comes back only
// after a handler has run.
void resume_handler(int) {}

// Linux keeps the nice value per thread, so the thread id makes this the calling thread's own
// value, not the whole process's.
int current_nice() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

bool set_own_nice(int value) {
  return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), value) == 0;
}

}  // namespace

namespace port {

// Takes the largest of the request, the system minimum and the floor, rounded up to whole pages. A
// request of 20000 with a minimum of 16384, a floor of 0 and 4096-byte pages gives (20000 + 4095)
// / 4096 = 5 pages, 20480 bytes. A request of zero or less leaves the minimum and the floor to
// decide.
size_t task_stack_size(int requested, size_t system_minimum, size_t page_size, size_t floor) {
  if (page_size == 0) page_size = 4096;
  size_t size = system_minimum;
  if (requested > 0 && static_cast<size_t>(requested) > size) size = static_cast<size_t>(requested);
  if (size < floor) size = floor;
  return (size + page_size - 1) / page_size * page_size;
}

int core_to_cpu(int core) {
  switch (core) {
    case 1:
      return 3;
    case 2:
      return 2;
    case 3:
      return 1;
    default:
      return 0;
  }
}

}  // namespace port

void init_task_management() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = suspend_handler;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = resume_handler;
  sigaction(SIGUSR2, &sa, nullptr);
  managment_initialized = 1;
}

int vTaskSuspend(TaskHandle_t task) {
  return pthread_kill(task, SIGUSR1);
}
int vTaskResume(TaskHandle_t task) {
  return pthread_kill(task, SIGUSR2);
}
TaskHandle_t xTaskGetCurrentTaskHandle() {
  return pthread_self();
}

void vTaskDelay(int microseconds) {
  if (microseconds > 0) usleep(static_cast<useconds_t>(microseconds));
}

// Returns 0 or the pthread error number. The priority picks one of three ways: above 20 it asks
// for SCHED_FIFO at that priority, 1 to 20 becomes a nice value of -priority, and 0 or below keeps
// the creator's scheduling.
int xTaskCreatePinnedToCore(TaskFunction_t entry, const char* name, int stack_size, void* parameter, int priority,
                            TaskHandle_t* handle, int core) {
  init_task_management();

  pthread_attr_t attr;
  pthread_attr_init(&attr);

  long page = sysconf(_SC_PAGESIZE);
  long minimum = sysconf(_SC_THREAD_STACK_MIN);
  size_t stack = port::task_stack_size(stack_size, minimum > 0 ? static_cast<size_t>(minimum) : 16384,
                                       page > 0 ? static_cast<size_t>(page) : 4096, port::platform::stack_floor());
  int err = pthread_attr_setstacksize(&attr, stack);
  if (err != 0) {
    qv_printf("ERROR (%s): %s pthread_attr_setstacksize(%zu) error: %s\n", TAG, name, stack, strerror(err));
    pthread_attr_destroy(&attr);
    return err;
  }

  const bool realtime = priority > 20;
  int cpu = realtime ? port::platform::choose_cpu(port::core_to_cpu(core), name) : port::core_to_cpu(core);
  cpu_set_t cpus;
  port::platform::task_cpus(cpu, realtime, &cpus);
  err = pthread_attr_setaffinity_np(&attr, sizeof cpus, &cpus);
  if (err != 0) {
    errno = err;
    perror("pthread_attr_setaffinity_np");
    pthread_attr_destroy(&attr);
    return err;
  }

  // Set before the priority, which glibc checks against the policy's range. At 20 and below it has
  // no effect, as the attribute still says to inherit the creator's scheduling.
  err = pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
  if (err != 0) {
    qv_printf("ERROR (%s): %s pthread_attr_setschedpolicy error\n", TAG, name);
    errno = err;
    perror("pthread_attr_setschedpolicy");
    pthread_attr_destroy(&attr);
    return err;
  }

  if (priority > 20) {
    sched_param param{};
    param.sched_priority = priority;
    err = pthread_attr_setschedparam(&attr, &param);
    if (err != 0) {
      qv_printf("ERROR (%s): %s pthread_attr_setschedparam error\n", TAG, name);
      pthread_attr_destroy(&attr);
      return err;
    }
    err = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    if (err != 0) {
      qv_printf("ERROR (%s): %s pthread_attr_setinheritsched error\n", TAG, name);
      pthread_attr_destroy(&attr);
      return err;
    }
  }

  auto* start = new TaskStart{entry, parameter, {}};
  std::snprintf(start->name, sizeof start->name, "%s", name != nullptr ? name : "");
  pthread_t thread{};
  if (priority >= 1 && priority <= 20) {
    // A new thread inherits its creator's nice value, so the creator takes on the task's value for
    // the creation and then goes back to its own: priority 5 creates at nice -5.
    int old_nice = current_nice();
    bool niced = set_own_nice(-priority);
    if (!niced && port::platform::scheduling_fallback()) {
      qv_printf("W (%s): %s: nice %d not permitted, created with nice %d\n", TAG, name, -priority, old_nice);
    }
    err = pthread_create(&thread, &attr, task_trampoline, start);
    set_own_nice(old_nice);
  } else {
    err = pthread_create(&thread, &attr, task_trampoline, start);
    if (err == EPERM && priority > 20 && port::platform::scheduling_fallback()) {
      // No right to real-time scheduling here: the task still runs, with normal scheduling.
      qv_printf("W (%s): %s: SCHED_FIFO %d not permitted, created with normal scheduling\n", TAG, name, priority);
      sched_param param{};
      param.sched_priority = 0;
      // Explicit scheduling stays on in the attribute, so policy and priority must both change,
      // the policy first because 0 is out of range for SCHED_FIFO.
      pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
      pthread_attr_setschedparam(&attr, &param);
      port::platform::task_cpus(cpu, false, &cpus);  // an ordinary task after all
      pthread_attr_setaffinity_np(&attr, sizeof cpus, &cpus);
      err = pthread_create(&thread, &attr, task_trampoline, start);
    }
  }
  if (err != 0) {
    qv_printf("ERROR (%s): %s pthread_create error %d\n", TAG, name, err);
    delete start;
    pthread_attr_destroy(&attr);
    return err;
  }

  qv_printf("I (%s): %s create success size = %d\n", TAG, name, static_cast<int>(stack));
  // The thread is joinable until this call, so its id is still valid here even if the task has
  // already ended.
  pthread_detach(thread);
  if (handle != nullptr) *handle = thread;
  pthread_attr_destroy(&attr);
  return 0;
}

// What the shared porting code asks of the platform file (porting/host or porting/target).
#pragma once

#include <sched.h>

#include <cstddef>

namespace port::platform {

// Smallest stack a task gets on this platform (the unit: none beyond the system minimum).
size_t stack_floor();
// The CPU a task is pinned to, given the CPU its core asks for; the host picks an available one and logs it.
int choose_cpu(int cpu, const char* task_name);
// Whether a task whose real-time scheduling or nice value is refused is created with normal scheduling.
bool scheduling_fallback();

// The CPUs a task runs on, given the CPU chosen for its core and whether it runs at a real-time priority. The
// unit pins every task to its core's CPU. A PC is shared: the host pins only real-time tasks and lets every other
// task use every CPU of the process, so that an ordinary thread never waits behind real-time work on one CPU.
void task_cpus(int cpu, bool realtime, cpu_set_t* cpus);
// Run by every task on itself before its entry. The host has the children of a real-time task start with normal
// scheduling (the unit leaves them as the kernel makes them).
void task_begins();

// Held while the calling thread starts a command. On the host the child may run on every CPU of the process
// whatever CPU the caller is pinned to: the caller's pinning is lifted for the moment of the start. Nothing on
// the unit.
class ChildStart {
 public:
  ChildStart();
  ~ChildStart();
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;

 private:
  cpu_set_t saved_;
  bool restore_ = false;
};

}  // namespace port::platform

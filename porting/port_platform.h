// What the shared porting code asks of the platform file (porting/host or porting/target).
#pragma once

#include <cstddef>

namespace port::platform {

// Smallest stack a task gets on this platform (the unit: none beyond the system minimum).
size_t stack_floor();
// The CPU a task is pinned to, given the CPU its core asks for; the host picks an available one and logs it.
int choose_cpu(int cpu, const char* task_name);
// Whether a task whose real-time scheduling or nice value is refused is created with normal scheduling.
bool scheduling_fallback();

}  // namespace port::platform

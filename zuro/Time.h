// A minimal wall clock. Nothing synchronises it yet, so hasTime() stays false.
// Threads: tasks() runs on "eventTasks"; the rest may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

class Time {
 public:
  static std::atomic<bool> initialized;
  static std::atomic<bool> sync_status;

  static void initialize();
  // Every 10 ms from "eventTasks".
  static void tasks();
  // Microseconds since the epoch.
  static int64_t getTime();
  static bool hasTime();
};

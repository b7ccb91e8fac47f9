// Whether the unit runs short of power, for the home pages' low-power screen.
//
// The query starts a process ("vcgencmd get_throttled") and waits for it: far too slow for the display thread,
// whose every wait delays what the player sees (on a busy machine by seconds). So the query runs on a thread of
// its own, "powerMonitor", once every kIntervalUs, and the pages only read the last answer. A query that fails
// (the command is missing or answers nothing) means "unknown", not "low power": the unit must not tell the user
// to change the power supply because a command could not run.
//
// Threads: poll() on "powerMonitor" (or a test's own thread, one at a time); isLowPower() from any thread (the
// home pages' draw() on "systemTasks").
#pragma once

#include <atomic>
#include <cstdint>

class PowerMonitor {
 public:
  static constexpr int64_t kIntervalUs = 1000000;
  // Under-voltage now, throttled now.
  static constexpr int kLowPowerBits = 0x1 | 0x4;

  using Query = int (*)();
  using Clock = int64_t (*)();
  // By default the SoC's throttling field and the monotonic clock.
  PowerMonitor();
  PowerMonitor(Query query, Clock clock);

  // Runs the query when kIntervalUs has passed since the last one (at once the first time) and keeps its answer.
  void poll();
  // True while the last successful query reported under-voltage or throttling now. Never runs the query.
  bool isLowPower() const;

  // The monitor the home pages share.
  static PowerMonitor& shared();
  // Starts "powerMonitor", which polls shared() every kIntervalUs until stop() (the unit's start-up; a call while it
  // runs does nothing). False when the thread could not be created.
  static bool start();
  // Ends "powerMonitor" and waits until it has (up to one interval and a query): a test leaves no thread behind.
  static void stop();

 private:
  Query query;
  Clock clock;
  bool queried = false;
  int64_t lastQueryUs = 0;
  std::atomic<bool> low{false};
};

// Whether the unit runs short of power, for the home pages' low-power screen.
//
// The query runs an external command ("vcgencmd get_throttled"), far too slow for every 60-ms redraw, so its
// answer is kept for kIntervalUs. A query that fails (the command is missing or answers nothing) means "unknown",
// not "low power": the unit must not tell the user to change the power supply because a command could not run.
//
// Threads: "systemTasks" only (the home pages' draw()).
#pragma once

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

  // True while the last successful query reported under-voltage or throttling now.
  bool isLowPower();

  // The monitor the home pages share.
  static PowerMonitor& shared();

 private:
  Query query;
  Clock clock;
  bool queried = false;
  int64_t lastQueryUs = 0;
  bool low = false;
};

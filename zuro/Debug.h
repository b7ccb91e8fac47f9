// Lock-free cycle statistics of the real-time loops.
//
// Each record has one writer for cycle_start/cycle_measure (the audio thread for the main record, each neural
// player for its own); the audio thread also adds overruns to the players' records; "infoTasks" reads and
// resets the extremes. Ticks are the low 32 bits of the monotonic clock in nanoseconds.
#pragma once

#include <atomic>
#include <cstdint>

struct CycleRecord {
  std::atomic<uint32_t> cycle_ticks{0};
  std::atomic<uint32_t> exec_ticks{0};
  std::atomic<uint32_t> max_cycle_ticks{0};
  std::atomic<uint32_t> min_cycle_ticks{0};
  std::atomic<uint32_t> max_exec_ticks{0};
  std::atomic<uint32_t> last_start{0};
  std::atomic<uint32_t> overrun_count{0};

  void start(uint32_t now);
  void measure(uint32_t now);
  void reset();
};

class Debug {
 public:
  static constexpr int kRecords = 8;
  // A measured cycle longer than this many ticks (480 µs) counts as an overrun.
  static constexpr uint32_t kOverrunTicks = 480000;

  static CycleRecord main_cycle;
  static CycleRecord n_cycles[kRecords];

  static void cycle_start();
  static void cycle_start_n(int i);
  static void cycle_measure();
  static void cycle_measure_n(int i);
  static void add_overrun_cnt_n(int i);

  static uint32_t get_overrun_cnt();
  static uint32_t get_overrun_cnt_n(int i);
  static uint32_t getCycleTicks();
  static uint32_t getCycleTicks_n(int i);
  static uint32_t getExecTicks();
  static uint32_t getExecTicks_n(int i);
  // The extremes are reset by every read, whatever the argument says.
  static uint32_t getMaxTicks(bool reset);
  static uint32_t getMaxTicks_n(int i, bool reset);
  static uint32_t getMinTicks(bool reset);
  static uint32_t getMinTicks_n(int i, bool reset);
  static uint32_t getMaxExecTicks(bool reset);
  static uint32_t getMaxExecTicks_n(int i, bool reset);
  // Ticks divided by 1500. Kept as the unit has always had them; ticks are nanoseconds, so these are not
  // microseconds and nothing should use them for microsecond figures.
  static uint32_t getCycleTimeUs();
  static uint32_t getCycleTimeUs_n(int i);
  static uint32_t getExecTimeUs();
  static uint32_t getExecTimeUs_n(int i);

  // Clears every record (tests).
  static void resetAll();

 private:
  static CycleRecord* record(int i);
};

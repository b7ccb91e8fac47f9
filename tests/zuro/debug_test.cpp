/*
 * Checks the cycle statistics: a start gives the ticks since the previous start, a measure gives
 * the ticks since the latest start, and too long an execution counts as an overrun. The Debug
 * calls work on shared static records, so the tests that use them call resetAll() before and
 * after. Reading an extreme clears it, while the overrun counts outlast such reads, even with
 * threads writing at the same time.
 */
#include "zuro/Debug.h"

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

TEST(CycleStats, StartsAndMeasures) {
  CycleRecord r;
  // The first start only sets the reference; the second gives 1500 - 1000 = 500, and the measure
  // 1620 - 1500 = 120.
  r.start(1000);
  r.start(1500);
  r.measure(1620);
  EXPECT_EQ(r.cycle_ticks.load(), 500u);
  EXPECT_EQ(r.exec_ticks.load(), 120u);
  // The limit is inclusive: exactly 480000 ticks (320 us at 1500 ticks per us) is no overrun, one
  // tick more is.
  r.measure(1500 + 480000);
  EXPECT_EQ(r.overrun_count.load(), 0u);
  r.measure(1500 + 480001);
  EXPECT_EQ(r.overrun_count.load(), 1u);
}

TEST(CycleStats, DifferencesSurviveTheTickWrap) {
  CycleRecord r;
  // Unsigned 32-bit subtraction wraps too: 0x100 - 0xFFFFFF00 = 0x200.
  r.start(0xFFFFFF00u);
  r.start(0x00000100u);
  EXPECT_EQ(r.cycle_ticks.load(), 0x200u);
  r.measure(0x00000180u);
  EXPECT_EQ(r.exec_ticks.load(), 0x80u);
}

TEST(CycleStats, ExtremesResetOnEveryRead) {
  Debug::resetAll();
  EXPECT_EQ(Debug::getMinTicks(true), 0u);  // before any cycle
  Debug::main_cycle.start(100);
  Debug::main_cycle.start(400);  // 300
  Debug::main_cycle.start(500);  // 100
  Debug::main_cycle.measure(550);
  EXPECT_EQ(Debug::getMinTicks(false), 100u);
  EXPECT_EQ(Debug::getMinTicks(true), 0u);
  // The maximum still stands after the minimum was read twice: each extreme is cleared on its own.
  EXPECT_EQ(Debug::getMaxTicks(false), 300u);  // the argument does not matter
  EXPECT_EQ(Debug::getMaxTicks(true), 0u);
  EXPECT_EQ(Debug::getMaxExecTicks(true), 50u);
  EXPECT_EQ(Debug::getMaxExecTicks(true), 0u);
  // Reading the extremes keeps the last start time, so this cycle is 900 - 500 = 400.
  Debug::main_cycle.start(900);  // after a read the next start sets the minimum afresh
  EXPECT_EQ(Debug::getMinTicks(true), 400u);
  EXPECT_EQ(Debug::getCycleTicks(), 400u);
  // Whole microseconds only: 400 / 1500 gives 0.
  EXPECT_EQ(Debug::getCycleTimeUs(), 0u);  // ticks / 1500
  Debug::resetAll();
}

TEST(CycleStats, IndexedRecordsIgnoreBadIndexes) {
  Debug::resetAll();
  Debug::n_cycles[0].start(10);
  Debug::n_cycles[0].start(3010);
  // Indexes 8 and -1 lie outside the records: writes to them are dropped, and reads of them give
  // 0.
  Debug::cycle_start_n(8);
  Debug::cycle_start_n(-1);
  Debug::cycle_measure_n(8);
  Debug::add_overrun_cnt_n(-1);
  Debug::add_overrun_cnt_n(1);
  EXPECT_EQ(Debug::getCycleTicks_n(0), 3000u);
  EXPECT_EQ(Debug::getCycleTimeUs_n(0), 2u);
  EXPECT_EQ(Debug::getCycleTicks_n(8), 0u);
  EXPECT_EQ(Debug::getMaxTicks_n(-1, true), 0u);
  EXPECT_EQ(Debug::get_overrun_cnt_n(1), 1u);
  EXPECT_EQ(Debug::get_overrun_cnt_n(8), 0u);
  for (int i = 2; i < Debug::kRecords; i++) EXPECT_EQ(Debug::getCycleTicks_n(i), 0u);
  Debug::resetAll();
}

TEST(CycleStatsConcurrent, WritersAndResettingReader) {
  Debug::resetAll();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = -1; i < 3; i += 2) {  // the main record and record 1; record 0 only gets overruns
    writers.emplace_back([i, &stop] {
      for (int n = 0; n < 20000; n++) {
        if (i < 0) {
          Debug::cycle_start();
          Debug::cycle_measure();
          Debug::add_overrun_cnt_n(0);
        } else {
          Debug::cycle_start_n(i);
          Debug::cycle_measure_n(i);
        }
      }
    });
  }
  std::thread reader([&stop] {
    // The values read depend on thread timing, so they are discarded; only the overrun total can
    // be checked exactly.
    while (!stop.load()) {
      Debug::getMaxTicks(true);
      Debug::getMinTicks(true);
      Debug::getMaxExecTicks_n(0, true);
      Debug::getExecTicks_n(1);
      Debug::get_overrun_cnt();
    }
  });
  // The writers are joined before stop is set, so the reader keeps resetting until they have
  // finished.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(Debug::get_overrun_cnt_n(0), 20000u);  // counts are never lost to a reset
  Debug::resetAll();
}

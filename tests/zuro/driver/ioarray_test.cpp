#include "zuro/driver/IOArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/driver/IOArrayRig.h"
#include "zuro/BoardServices.h"
#include "zuro/SystemLoops.h"

namespace {

using iotest::level;
using iotest::Rig;
using iotest::wait_until;

int count_lines(const LogCapture& log, const std::string& needle) {
  auto lines = log.lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

int ring_capacity() {
  int sent = 0;
  while (IOArray::task_send()) sent++;
  return sent;
}

TEST(IOArray, InitializeSizesFramesRingAndClock) {
  struct Case {
    int max_io, scan_freq, queue_ms, pwm_depth;
    int expect_max_io, expect_freq, expect_queue, expect_depth;
    bool depth_warning;
  } cases[] = {
      {24, 5000, 100, 32, 24, 120000, 500, 32, false},
      {20, 5000, 100, 32, 24, 120000, 500, 32, false},  // 20 inputs still take three whole bytes
      {20, 1999, 1, 32, 24, 47976, 2, 32, false},       // 1999 frames-ms: the smallest ring
      {24, 1000, 2, 16, 24, 24000, 2, 16, false},       // exactly 2000: 2 slots by the division
      {9, 1000, 10, 48, 16, 16000, 10, 256, true},      // not a power of two: the default stays
      {8, 1000, 10, 1, 8, 8000, 10, 1, false},          // 1 counts as a power of two
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_io << " " << c.scan_freq << " " << c.queue_ms << " " << c.pwm_depth);
    LogCapture log;
    Rig rig;
    EXPECT_EQ(IOArray::initialize(c.max_io, c.scan_freq, c.queue_ms, c.pwm_depth, -2, -2, -2, -2), 1);
    EXPECT_EQ(IOArray::get_max_io(), c.expect_max_io);
    EXPECT_EQ(IOArray::get_max_pwm(), c.expect_depth);
    EXPECT_EQ(log.contains("W (IO Array): pwm depth must be a power of 2\n"), c.depth_warning);
    char line[128];
    snprintf(line, sizeof line, "I (IO Array): Initialized freq = %d, max_io = %d, queue = %d\n", c.expect_freq,
             c.expect_max_io, c.expect_queue);
    EXPECT_TRUE(log.contains(line)) << log.text();
    // A ring of n slots holds n - 1 frames in flight.
    EXPECT_EQ(ring_capacity(), c.expect_queue - 1);
    rig.collect(c.expect_queue - 1);
    EXPECT_EQ(rig.chain->lastSpeedHz(), static_cast<uint32_t>(c.expect_freq));
    EXPECT_EQ(rig.chain->lastLength(), static_cast<uint32_t>(c.expect_max_io / 8));
    EXPECT_EQ(rig.chain->lastBitsPerWord(), 8);
    EXPECT_EQ(rig.chain->mode(), SPI_MODE_2);
  }
}

TEST(IOArray, SecondInitializeOnlyWarns) {
  LogCapture log;
  Rig rig;
  IOArray::initialize(24, 5000, 100, 32, 0, 0, 0, 0);
  log.clear();
  EXPECT_EQ(IOArray::initialize(8, 100, 10, 8, 0, 0, 0, 0), 1);
  EXPECT_EQ(log.text(), "W (IO Array): already initialized\n");
  EXPECT_EQ(IOArray::get_max_io(), 24);
  EXPECT_EQ(IOArray::get_max_pwm(), 32);
  EXPECT_EQ(IOArray::ms_to_tick(30000), 150000);
}

TEST(IOArray, NothingBeforeInitialize) {
  Rig rig;
  IOArray::set_bit(0, 1);
  IOArray::set_pwm(0, 3);
  IOArray::set_byte(0, 0xFF);
  IOArray::tasks();
  EXPECT_FALSE(IOArray::task_send());
  EXPECT_EQ(IOArray::has_data(), 0);
  EXPECT_EQ(IOArray::get_bit(0), 0);
  EXPECT_EQ(IOArray::get_byte(0), 0);
  EXPECT_EQ(IOArray::in_get(0), 0);
  EXPECT_EQ(IOArray::get_output_status(0), 0);
  EXPECT_EQ(IOArray::get_max_pwm(), 256);
  EXPECT_EQ(rig.chain->frameCount(), 0u);
}

TEST(IOArray, MsToTick) {
  Rig rig;
  IOArray::initialize(24, 5000, 100, 32, 0, 0, 0, 0);
  struct Case {
    int ms, ticks;
  } cases[] = {{30000, 150000}, {0, 0}, {1, 5}, {10, 50}, {1500, 7500}};
  for (const auto& c : cases) EXPECT_EQ(IOArray::ms_to_tick(c.ms), c.ticks) << c.ms;
}

TEST(IOArray, InputBitPositions) {
  struct Case {
    std::vector<uint8_t> received;
    int n;
    int level;
  } cases[] = {
      {{0x01, 0x00, 0x00}, 0, 1},   {{0xFE, 0xFF, 0xFF}, 0, 0},  {{0x80, 0x00, 0x00}, 7, 1},
      {{0x00, 0x01, 0x00}, 8, 1},   {{0x00, 0x00, 0x80}, 23, 1}, {{0xFF, 0xFF, 0xFF}, 24, 0},
      {{0xFF, 0xFF, 0xFF}, 100, 0}, {{0xFF, 0xFF, 0xFF}, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Rig rig;
    IOArray::initialize(24, 1000, 4, 32, 0, 0, 0, 0);
    rig.chain->setInputs(c.received);
    rig.round();
    EXPECT_EQ(IOArray::get_bit(c.n), c.level);
    for (int pos = 0; pos < 3; ++pos) EXPECT_EQ(IOArray::get_byte(pos), c.received[pos]);
    EXPECT_EQ(IOArray::get_byte(3), 0);
    if (c.n >= 0 && c.n < 8) {
      EXPECT_EQ(IOArray::in_get(c.n), c.level);
    }
  }
}

TEST(IOArray, OutputBitPositions) {
  // Output n travels in transmitted byte 2 - n / 8: output 0 is the last byte of the frame.
  struct Case {
    int n;
    std::vector<uint8_t> frame;
  } cases[] = {{0, {0x00, 0x00, 0x01}},  {7, {0x00, 0x00, 0x80}},  {8, {0x00, 0x01, 0x00}},
               {23, {0x80, 0x00, 0x00}}, {24, {0x00, 0x00, 0x00}}, {-1, {0x00, 0x00, 0x00}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Rig rig;
    IOArray::initialize(24, 1000, 4, 32, 0, 0, 0, 0);
    IOArray::set_bit(c.n, 1);
    rig.round();
    EXPECT_EQ(rig.chain->outputs(), c.frame);
    for (int pos = 0; pos < 3; ++pos) EXPECT_EQ(IOArray::get_output_status(pos), c.frame[pos]);
    if (c.n >= 0 && c.n < 24) {
      EXPECT_EQ(rig.chain->output(c.n), 1);
    }
    IOArray::set_bit(c.n, 0);
    rig.round();
    EXPECT_EQ(rig.chain->outputs(), std::vector<uint8_t>(3, 0));
  }
}

TEST(IOArray, SetByteWritesFromTheEndOfTheFrame) {
  Rig rig;
  IOArray::initialize(24, 1000, 4, 32, 0, 0, 0, 0);
  IOArray::set_byte(0, 0xA5);
  IOArray::set_byte(2, 0x3C);
  IOArray::set_byte(3, 0xFF);  // outside the frame
  rig.round();
  EXPECT_EQ(rig.chain->outputs(), (std::vector<uint8_t>{0x3C, 0x00, 0xA5}));
  EXPECT_EQ(rig.chain->output(0), 1);  // 0xA5 bit 0
  EXPECT_EQ(rig.chain->output(1), 0);
}

TEST(IOArray, SoftwarePwmOverFrames) {
  // Depth 32: a modulated output keeps its level in the first `duty` frames of every 32, and only if set.
  struct Case {
    int n;
    bool set;
    int duty;
    int on_in_64;
  } cases[] = {{0, true, 8, 16},   {1, false, 8, 0},  {2, true, 0, 0},   {3, true, 31, 62},
               {4, true, 32, 64},  {5, true, 40, 64}, {6, true, -1, 64}, {9, true, 1, 2},
               {16, true, 16, 32}, {23, true, 8, 16}, {22, false, -1, 0}};
  Rig rig;
  rig.chain->setFrameLogLimit(1000);
  IOArray::initialize(24, 1000, 40, 32, 0, 0, 0, 0);
  for (const auto& c : cases) {
    IOArray::set_bit(c.n, c.set ? 1 : 0);
    IOArray::set_pwm(c.n, c.duty);
  }
  rig.pump(64);
  auto frames = rig.chain->takeFrames();
  ASSERT_GE(frames.size(), 64u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    int on = 0;
    for (int k = 0; k < 64; ++k) {
      int l = level(frames[k], c.n);
      on += l;
      // The PWM counter starts with the first frame after initialisation.
      if (c.set && c.duty >= 0) {
        EXPECT_EQ(l, k % 32 < c.duty ? 1 : 0) << "frame " << k;
      }
    }
    EXPECT_EQ(on, c.on_in_64);
  }
}

TEST(IOArray, HasDataTellsChangedInputs) {
  Rig rig;
  IOArray::initialize(24, 1000, 8, 32, 0, 0, 0, 0);  // 7 frames per round
  EXPECT_EQ(rig.round(), std::vector<int>(7, 1));
  rig.chain->setInputs({0x00, 0x10, 0x00});
  EXPECT_EQ(rig.round(), (std::vector<int>{2, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(IOArray::get_bit(12), 1);
  rig.chain->setInputs({0x00, 0x00, 0x00});
  EXPECT_EQ(rig.round(), (std::vector<int>{2, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(IOArray::get_bit(12), 0);
  EXPECT_EQ(IOArray::has_data(), 0);
}

TEST(IOArray, RingFillsAndIsRefilledByTheEventTask) {
  LogCapture log;
  Rig rig;
  IOArray::initialize(24, 1000, 4, 32, 0, 0, 0, 0);  // 4 slots, 3 in flight
  // The unit's clock has run far longer than the test takes, so that the time since a frame and the time since the
  // clock's start tell apart.
  ASSERT_TRUE(wait_until([] { return esp_timer_get_time() > 1000000; }));
  const int64_t queued_us = esp_timer_get_time();  // every frame below goes through after this
  IOArray::tasks();
  EXPECT_FALSE(IOArray::task_send());  // full until frames are collected
  ASSERT_TRUE(wait_until([&] { return rig.chain->frameCount() == 3; }));
  EXPECT_FALSE(IOArray::task_send());
  EXPECT_EQ(rig.collect(3).size(), 3u);
  EXPECT_EQ(IOArray::has_data(), 0);
  EXPECT_FALSE(log.contains("no frame for")) << log.text();

  // Every frame came back before the next pass: the line ran dry, which is reported once per refill with how long
  // no frame went through (at least the time the test let pass since the last one came back, at most the time since
  // the frames were queued) and what it cost.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  IOArray::tasks();
  const int64_t since_queued_ms = (esp_timer_get_time() - queued_us) / 1000;
  const std::string dry = "W (IO Array): no frame for ";
  const std::string cost =
      " ms, the event task came late: the outputs kept their last levels and the inputs were not read meanwhile; no "
      "frame was dropped or repeated";
  EXPECT_EQ(count_lines(log, dry), 1) << log.text();
  for (const std::string& line : log.lines()) {
    if (line.rfind(dry, 0) != 0) continue;
    const size_t digits = line.find_first_not_of("0123456789", dry.size());
    ASSERT_TRUE(digits != std::string::npos && digits > dry.size()) << line;
    const long still_ms = std::stol(line.substr(dry.size(), digits - dry.size()));
    EXPECT_GE(still_ms, 20) << line;
    EXPECT_LE(still_ms, since_queued_ms) << line;
    EXPECT_EQ(line.substr(digits), cost) << line;
  }
  EXPECT_FALSE(IOArray::task_send());
  rig.collect(3);
  EXPECT_EQ(rig.chain->frameCount(), 6u);

  // Collecting one frame frees one slot.
  IOArray::tasks();
  rig.collect(1);
  EXPECT_TRUE(IOArray::task_send());
  EXPECT_FALSE(IOArray::task_send());
}

TEST(IOArray, MissingOrFailingDeviceFillsTheRingOnce) {
  struct Case {
    const char* name;
    bool device;
    bool failing;
  } cases[] = {{"missing", false, false}, {"failing", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Rig rig(c.device);
    rig.chain->failTransfers(c.failing);
    rig.chain->setInputs({0xFF, 0xFF, 0xFF});
    IOArray::initialize(24, 1000, 10, 32, 0, 0, 0, 0);  // 10 slots
    IOArray::tasks();
    ASSERT_TRUE(wait_until([&] { return count_lines(log, "ERROR (IO Array): Transmission error") == 9; }));
    EXPECT_EQ(count_lines(log, "ERROR (IO Array): Open SPI error"), c.device ? 0 : 1);
    EXPECT_EQ(count_lines(log, "ERROR (IO Array): SPI mode set error"), c.device ? 0 : 1);
    EXPECT_EQ(count_lines(log, "ERROR (IO Array): SPI mode read set error"), c.device ? 0 : 1);
    if (!c.device) {
      EXPECT_TRUE(log.contains("ERROR (IO Array): SPI mode set error Bad file descriptor - 9 -1\n")) << log.text();
    }
    // Nothing comes back, nothing more is queued, the inputs keep their zero levels.
    for (int pass = 0; pass < 5; ++pass) {
      EXPECT_EQ(IOArray::has_data(), 0);
      IOArray::tasks();
    }
    EXPECT_FALSE(IOArray::task_send());
    EXPECT_EQ(IOArray::get_bit(0), 0);
    EXPECT_EQ(count_lines(log, "Transmission error"), 9);
    IOArray::resetForTest();  // the SPI thread ends before the log capture does
  }
}

TEST(IOArray, SteadyStateAllocatesNothingOnTheEventTask) {
  Rig rig;
  IOArray::initialize(24, 5000, 20, 32, 0, 0, 0, 0);
  IOArray::set_bit(3, 1);
  IOArray::set_pwm(3, 5);
  rig.pump(500);  // warm-up: the queues' producers and blocks exist
  long allocations = 0;
  for (int pass = 0; pass < 20; ++pass) {
    qvtest::AllocationCounter counter;
    IOArray::tasks();
    int collected = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (collected < 99 && std::chrono::steady_clock::now() < deadline) {
      if (IOArray::has_data() != 0) collected++;
    }
    EXPECT_EQ(collected, 99);
    allocations += counter.count();
  }
  EXPECT_EQ(allocations, 0);
}

TEST(IOArray, EventLoopRunsTheTransferRing) {
  qvtest::TempDataDir data;
  Rig rig;
  EventTasksState state;
  event_tasks_pass(state, 0);  // before initialisation nothing is registered
  EXPECT_EQ(rig.chain->frameCount(), 0u);
  IOArray::initialize(24, 1000, 8, 32, 0, 0, 0, 0);
  IOArray::set_bit(23, 1);
  event_tasks_pass(state, 10000);
  ASSERT_TRUE(wait_until([&] { return rig.chain->frameCount() == 7; }));
  EXPECT_EQ(rig.chain->output(23), 1);
  IOArray::resetForTest(&rig.bus);
  event_tasks_pass(state, 20000);  // the reset array is no longer served
  EXPECT_EQ(rig.chain->frameCount(), 7u);
}

}  // namespace

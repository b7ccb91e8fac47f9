// The analog control source on a fake clock: one pass every 10 ms, as "controlLoop" polls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "porting/port_log.h"
#include "remote/SourceCtrl.h"
#include "tests/zuro/ControlTestNodes.h"
#include "zuro/driver/Ads1115.h"
#include "zuro/driver/I2cSimBus.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kPassUs = 10000;

// A registered pedal source whose reading the test sets, with a mapping that records what it sends.
struct PedalRig {
  explicit PedalRig(int start) : reading(start) {
    source.setClockForTest([this] { return now; });
  }

  // Passes for `us` microseconds of the fake clock, the reading held at `r`.
  void run(int r, int64_t us) {
    reading = r;
    for (int64_t end = now + us; now < end; now += kPassUs) source.tasks();
  }
  // The bytes sent so far, one per message; fails on a message of another length.
  Bytes sent() const {
    Bytes out;
    for (const auto& m : sink.messages()) {
      EXPECT_EQ(m.size(), 1u);
      if (!m.empty()) out.push_back(m[0]);
    }
    return out;
  }

  ControlRegistryReset reset;
  int reading;
  int channelSeen = -1;
  int64_t now = 5000000;
  SourceCtrl source{"ctrl", "Ctrl", 3, [this](int channel) {
                      channelSeen = channel;
                      return reading;
                    }};
  RecordingControl sink{"ctrl"};
};

}  // namespace

TEST(SourceCtrl, RegistersAsTheControlSourceAndStartsQuietly) {
  LogCapture log;
  PedalRig rig(1600);
  EXPECT_EQ(Control::getSource("ctrl"), &rig.source);
  EXPECT_STREQ(rig.source.getLabel(), "Ctrl");
  rig.run(1600, 5000000);
  EXPECT_EQ(rig.channelSeen, 3);
  EXPECT_TRUE(rig.sent().empty());
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "I (SourceCtrl): Driver install done"), 1);
  for (const auto& m : rig.sink.received) EXPECT_EQ(m.source, rig.source.getName());
}

// The smoothing halves the distance to twice the reading on every pass, so a step of 20 bytes first shows as a
// change of 10 (ignored outside a follow window), then as a jump that is sent and opens the window; the byte
// then creeps up to 119 and never reaches 120 (integer halving stops one short).
TEST(SourceCtrl, StepIsSentAsTheSmoothingReachesItNeverAtOnce) {
  PedalRig rig(1600);
  rig.run(1600, 3000000);
  rig.run(1920, 10000);
  EXPECT_TRUE(rig.sent().empty());  // 110: a change of 10
  rig.run(1920, 10000);
  EXPECT_EQ(rig.sent(), (Bytes{115}));
  rig.run(1920, 5000000);
  EXPECT_EQ(rig.sent(), (Bytes{115, 117, 118, 119}));
}

// From one end to the other, readings outside 0..4095 included: the halving smoothing sends a jump per pass
// until the byte settles at 255 or 0.
TEST(SourceCtrl, ReadingsAreLimitedAndTheEndsSettleAt255And0) {
  struct Case {
    int from, to;
    Bytes sent;
  };
  const Bytes up = {127, 191, 223, 239, 247, 251, 253, 254, 255};
  const Bytes down = {127, 63, 31, 15, 7, 3, 1, 0};
  for (const Case& c : {Case{0, 4095, up}, Case{0, 5000, up}, Case{-9, 99999, up}, Case{4095, 0, down},
                        Case{4095, -50, down}, Case{7000, -1, down}}) {
    PedalRig rig(c.from);
    rig.run(c.from, 3000000);
    rig.run(c.to, 1000000);
    EXPECT_EQ(rig.sent(), c.sent) << c.from << " -> " << c.to;
  }
}

// Moves during the 2 s settle time are tracked, not sent: the first message needs a jump from the tracked
// position, a change of 10 or less then goes unsent.
TEST(SourceCtrl, MovesWhileSettlingAreTrackedNotSent) {
  PedalRig rig(0);
  rig.run(0, 500000);
  rig.run(2008, 1400000);  // up to 1.9 s after the first pass: byte 125, tracked
  EXPECT_TRUE(rig.sent().empty());
  rig.run(2008, 2000000);
  rig.run(2008 + 16 * 10, 2000000);  // 135: ten steps from the tracked 125
  EXPECT_TRUE(rig.sent().empty());
  rig.run(2008 + 16 * 11, 2000000);  // 136
  EXPECT_EQ(rig.sent(), (Bytes{136}));
}

// A drift of one step every 3 s is never followed step by step: the byte goes out only once it is more than 10
// steps from the last one taken, and the follow window it opens is over before the next step. (Rising, the
// smoothing settles at 2 x reading - 1, so the readings sit mid-step.)
TEST(SourceCtrl, SlowDriftSendsOnlyPastTenSteps) {
  PedalRig rig(1600);
  rig.run(1600, 3000000);  // byte 100
  for (int step = 1; step <= 15; step++) {
    rig.run(1608 + 16 * step, 3000000);  // byte 100 + step
    EXPECT_EQ(rig.sent(), step <= 10 ? Bytes{} : Bytes{111}) << "step " << step;
  }
}

// A small change within 1 s after a jump is followed; only a jump opens a new window.
TEST(SourceCtrl, SmallChangesFollowOnlyInsideTheWindowOfAJump) {
  PedalRig rig(1600);
  rig.run(1600, 3000000);
  rig.run(2400, 300000);  // up to 149, sent along the way
  Bytes afterJump = rig.sent();
  ASSERT_FALSE(afterJump.empty());
  EXPECT_EQ(afterJump.back(), 149);
  EXPECT_EQ(afterJump, (Bytes{125, 137, 143, 146, 148, 149}));
  rig.run(2448, 500000);  // 151, 152 within 1 s of the last jump (143)
  EXPECT_EQ(rig.sent().back(), 152);
  size_t count = rig.sent().size();
  rig.run(2448, 400000);
  rig.run(2496, 500000);  // 153, 154: after the window
  EXPECT_EQ(rig.sent().size(), count);
}

TEST(SourceCtrl, WithoutAReaderNothingIsEverSent) {
  ControlRegistryReset reset;
  SourceCtrl source("ctrl", "Ctrl", 0);
  RecordingControl sink{"ctrl"};
  int64_t now = 0;
  source.setClockForTest([&now] { return now; });
  for (; now < 5000000; now += kPassUs) source.tasks();
  EXPECT_TRUE(sink.received.empty());
}

// The pedal read through its converter on a simulated bus: millivolts 0 to 4095 as the reading.
TEST(SourceCtrl, ReadsThePedalThroughTheConverter) {
  ControlRegistryReset reset;
  I2cSimBus bus;
  double mv = 1600;
  bus.attach("/dev/i2c-5", 0x48, std::make_shared<Ads1115Sim>([&mv] { return mv; }));
  Ads1115 pedal("/dev/i2c-5", 0x48, bus);
  ASSERT_TRUE(pedal.isReady());
  SourceCtrl source("ctrl", "Ctrl", 0, [&pedal](int) { return pedal.read_value_mv(); });
  RecordingControl sink{"ctrl"};
  int64_t now = 0;
  source.setClockForTest([&now] { return now; });
  auto run = [&](int64_t us) {
    for (int64_t end = now + us; now < end; now += kPassUs) source.tasks();
  };
  run(3000000);
  EXPECT_TRUE(sink.received.empty());
  mv = 1920;
  run(1000000);
  EXPECT_EQ(sink.messages(), (std::vector<Bytes>{{115}, {117}, {118}, {119}}));
}

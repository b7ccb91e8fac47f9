// The board input scans driven frame by frame on a fake clock: debounce, long presses, footswitch pairs,
// encoders and the idle time-out of the PRO and CORE boards, read back from the event queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/InputScan.h"
#include "tests/support/TestSupport.h"
#include "zuro/Event.h"

namespace {

// The fake frame period: coarser than the unit's 200 µs, fine for everything but the idle count, which is
// counted in frames anyway.
constexpr int64_t kFrameUs = 1000;
constexpr int kIdle30s = 150000;  // frames in 30 s at 5000 frames per second

// An input line: an IO array input, or (CORE) a SoC GPIO line.
struct Line {
  bool gpio;
  int n;
};
Line io(int n) {
  return {false, n};
}
Line gp(int n) {
  return {true, n};
}

class FakeFrame final : public ScanInput {
 public:
  uint32_t bits = 0;
  CoreInputScan::GpioLevels gpio;
  int64_t time = 5000000;  // the unit has run a while before the first frame

  int bit(int n) const override { return static_cast<int>((bits >> n) & 1u); }
  int64_t now() const override { return time; }

  void set(Line line, bool level) {
    uint32_t* word = line.gpio ? (line.n < 32 ? &gpio.lev0 : &gpio.lev1) : &bits;
    uint32_t mask = 1u << (line.n % 32);
    *word = level ? (*word | mask) : (*word & ~mask);
  }
  bool get(Line line) const {
    uint32_t word = line.gpio ? (line.n < 32 ? gpio.lev0 : gpio.lev1) : bits;
    return (word >> (line.n % 32)) & 1u;
  }
};

// Takes every code offered to the top of the listener stack.
class Recorder final : public Listener {
 public:
  explicit Recorder(std::vector<int>* out) : out_(out) {}
  bool draw() override { return false; }
  bool onEvent(int code) override {
    out_->push_back(code);
    return true;
  }

 private:
  std::vector<int>* out_;
};

struct ProBoard {
  ProInputScan scan;
  void frame(const FakeFrame& in, bool ccw, int idle_frames) { scan.processFrame(in, ccw, idle_frames); }
};

struct CoreBoard {
  CoreInputScan scan;
  void frame(const FakeFrame& in, bool ccw, int idle_frames) { scan.processFrame(in, in.gpio, ccw, idle_frames); }
};

// Drives one board scan with frames built here and reads back, in order, the codes it queued.
template <typename Board>
class ScanTest : public ::testing::Test {
 public:
  void SetUp() override {
    EventDispatcher::reset();
    new Recorder(&seen);  // on the stack until reset() deletes it
  }
  void TearDown() override { EventDispatcher::reset(); }

  void frames(long n) {
    for (long i = 0; i < n; i++) {
      board.frame(in, ccw, idleFrames);
      in.time += kFrameUs;
    }
  }
  void hold(int ms) { frames(ms * 1000 / kFrameUs); }
  void set(Line line, bool level) { in.set(line, level); }
  void flip(Line line) { in.set(line, !in.get(line)); }

  // The codes queued since the last call, read through the dispatcher.
  std::vector<int> codes() {
    constexpr int kEnd = -7001;
    seen.clear();
    EventDispatcher::addEvent(kEnd);
    for (int i = 0; i < 100000 && (seen.empty() || seen.back() != kEnd); i++) EventDispatcher::dispatch();
    EXPECT_FALSE(seen.empty());
    std::vector<int> out(seen.begin(), seen.end() - (seen.empty() ? 0 : 1));
    seen.clear();
    return out;
  }

  Board board;
  FakeFrame in;
  bool ccw = false;
  int idleFrames = kIdleOff;
  std::vector<int> seen;
};

using ProScan = ScanTest<ProBoard>;
using CoreScan = ScanTest<CoreBoard>;
using Codes = std::vector<int>;

// ---- Buttons ---------------------------------------------------------------------------------------------------

// A gesture on one button: the levels it goes through (relative to its level at rest) and for how long.
struct Segment {
  bool pressed;
  int ms;
};
struct Gesture {
  const char* name;
  std::vector<Segment> segments;
  // Offsets from the button's press code (0 press, 1 release, 2 long, 3 release after long).
  std::vector<int> offsets;
};

const std::vector<Gesture>& gestures() {
  static const std::vector<Gesture> table = {
      {"press shorter than the debounce", {{true, 40}, {false, 200}}, {}},
      {"bounce that never settles", {{true, 20}, {false, 10}, {true, 30}, {false, 5}, {true, 45}, {false, 200}}, {}},
      {"release bounce within a press", {{true, 300}, {false, 30}, {true, 300}, {false, 200}}, {0, 1}},
      {"short press", {{true, 300}, {false, 200}}, {0, 1}},
      {"held 2 s", {{true, 2000}, {false, 200}}, {0, 2, 3}},
      {"held 1.2 s", {{true, 1200}, {false, 200}}, {0, 1}},
      {"held 2 s once more: a long press per press", {{true, 2000}, {false, 200}}, {0, 2, 3}},
  };
  return table;
}

template <typename Fixture>
void run_gesture(Fixture& t, Line line, const Gesture& g) {
  bool rest = t.in.get(line);
  for (const Segment& s : g.segments) {
    t.set(line, s.pressed ? !rest : rest);
    t.hold(s.ms);
  }
}

struct ButtonCase {
  const char* name;
  Line line;
  int pressCode;
};

// Every button of the PRO board with its input and its press code; the other three codes follow it.
const ButtonCase kProButtons[] = {
    {"footswitch 1", io(23), 16},      {"footswitch 2", io(16), 46},     {"footswitch 3", io(0), 246},
    {"encoder 1 button", io(22), 12},  {"encoder 2 button", io(19), 42}, {"encoder 3 button", io(12), 242},
    {"encoder 4 button", io(10), 342}, {"encoder 5 button", io(5), 442},
};
// CORE: the footswitch on the IO array, the encoder buttons on GPIO 5, 40 and 13 (pull-ups: high at rest).
const ButtonCase kCoreButtons[] = {
    {"footswitch", io(0), 16},
    {"encoder 1 button", gp(5), 12},
    {"encoder 2 button", gp(40), 42},
    {"encoder 3 button", gp(13), 242},
};

Codes with_base(int base, const std::vector<int>& offsets) {
  Codes out;
  for (int o : offsets) out.push_back(base + o);
  return out;
}

TEST_F(ProScan, EveryButtonDebouncesAndTellsShortFromLongPresses) {
  hold(100);
  for (const ButtonCase& b : kProButtons) {
    for (const Gesture& g : gestures()) {
      run_gesture(*this, b.line, g);
      EXPECT_EQ(codes(), with_base(b.pressCode, g.offsets)) << b.name << ": " << g.name;
    }
  }
}

TEST_F(CoreScan, EveryButtonDebouncesAndTellsShortFromLongPresses) {
  for (Line rest_high : {gp(5), gp(13), gp(40)}) set(rest_high, true);
  hold(100);
  for (const ButtonCase& b : kCoreButtons) {
    for (const Gesture& g : gestures()) {
      run_gesture(*this, b.line, g);
      EXPECT_EQ(codes(), with_base(b.pressCode, g.offsets)) << b.name << ": " << g.name;
    }
  }
}

TEST_F(ProScan, PressIsTakenAfterFiftyMsAndLongPressAfterOneAndAHalfSeconds) {
  hold(100);
  set(io(23), true);
  hold(45);
  EXPECT_EQ(codes(), Codes{});
  hold(10);
  EXPECT_EQ(codes(), Codes{16});
  hold(1400);  // 1.455 s after the registered press
  EXPECT_EQ(codes(), Codes{});
  hold(100);
  EXPECT_EQ(codes(), Codes{18});
  hold(3000);  // once per press
  EXPECT_EQ(codes(), Codes{});
  set(io(23), false);
  hold(100);
  EXPECT_EQ(codes(), Codes{19});
}

TEST_F(ProScan, ButtonHeldAtStartWorksInverted) {
  set(io(23), true);
  set(io(19), true);
  hold(100);
  EXPECT_EQ(codes(), Codes{});
  set(io(23), false);
  hold(300);
  set(io(23), true);
  hold(300);
  EXPECT_EQ(codes(), (Codes{16, 17}));
  set(io(19), false);
  hold(300);
  set(io(19), true);
  hold(300);
  EXPECT_EQ(codes(), (Codes{42, 43}));
}

TEST_F(CoreScan, GpioButtonHeldAtStartWorksInverted) {
  set(gp(40), true);  // GPIO 5 and 13 read low at start, as if held on their pull-ups; GPIO 40 high
  hold(100);
  set(gp(5), true);
  hold(300);
  set(gp(5), false);
  hold(300);
  EXPECT_EQ(codes(), (Codes{12, 13}));
  set(gp(40), false);
  hold(300);
  set(gp(40), true);
  hold(300);
  EXPECT_EQ(codes(), (Codes{42, 43}));
}

// ---- Footswitch pairs (PRO) ------------------------------------------------------------------------------------

struct PairStep {
  std::vector<Line> press;    // switches that go down at this step
  std::vector<Line> release;  // switches that come up at this step
  int ms;                     // then held for
};
struct PairCase {
  const char* name;
  std::vector<PairStep> steps;
  Codes expected;
};

TEST_F(ProScan, FootswitchPairs) {
  const Line fs1 = io(23), fs2 = io(16), fs3 = io(0);
  hold(100);
  const PairCase cases[] = {
      {"1 and 2 together, released after 0.5 s", {{{fs1, fs2}, {}, 500}, {{}, {fs1, fs2}, 300}}, {50}},
      {"2 and 3 together, released after 0.5 s", {{{fs2, fs3}, {}, 500}, {{}, {fs2, fs3}, 300}}, {51}},
      {"1, then 2 after 200 ms, both released 0.5 s later",
       {{{fs1}, {}, 200}, {{fs2}, {}, 500}, {{}, {fs1, fs2}, 300}},
       {16, 50}},
      {"the same held for 2 s", {{{fs1}, {}, 200}, {{fs2}, {}, 2000}, {{}, {fs1, fs2}, 300}}, {16}},
      {"1 and 2 together held 2 s", {{{fs1, fs2}, {}, 2000}, {{}, {fs1, fs2}, 300}}, {}},
      {"2 and 3, then 3 released first: 2 stays silent",
       {{{fs2, fs3}, {}, 300}, {{}, {fs3}, 400}, {{}, {fs2}, 300}},
       {51}},
      {"2 alone, then 3 joins", {{{fs2}, {}, 300}, {{fs3}, {}, 300}, {{}, {fs2, fs3}, 300}}, {46, 51}},
      {"3 alone, then 2 joins", {{{fs3}, {}, 300}, {{fs2}, {}, 300}, {{}, {fs2, fs3}, 300}}, {246, 51}},
      {"1 and 2 pressed 30 ms apart", {{{fs1}, {}, 30}, {{fs2}, {}, 400}, {{}, {fs1, fs2}, 300}}, {50}},
      {"1 and 3 together are no pair", {{{fs1, fs3}, {}, 300}, {{}, {fs1, fs3}, 300}}, {16, 246, 17, 247}},
  };
  for (const PairCase& c : cases) {
    for (const PairStep& s : c.steps) {
      for (Line l : s.press) set(l, true);
      for (Line l : s.release) set(l, false);
      hold(s.ms);
    }
    EXPECT_EQ(codes(), c.expected) << c.name;
  }
}

TEST_F(ProScan, FootswitchTwoIsSilentWhileEitherPairIsDown) {
  const Line fs1 = io(23), fs2 = io(16), fs3 = io(0);
  hold(100);
  for (Line partner : {fs1, fs3}) {
    set(fs2, true);
    set(partner, true);
    hold(300);
    // Footswitch 2 goes up and down again inside the pair gesture: the pair stays latched by the partner.
    set(fs2, false);
    hold(300);
    set(fs2, true);
    hold(300);
    set(fs2, false);
    set(partner, false);
    hold(300);
    for (int code : codes()) EXPECT_FALSE(code >= 46 && code <= 49) << code;
  }
}

// ---- Encoders --------------------------------------------------------------------------------------------------

TEST(QuadratureStepTable, CountsGrayCodeStepsByDirection) {
  // Position of each phase (2A + B) in the A-first cycle 0, 2, 3, 1.
  const int position[4] = {0, 3, 1, 2};
  for (int from = 0; from < 4; from++) {
    for (int to = 0; to < 4; to++) {
      int ahead = (position[to] - position[from] + 4) % 4;
      int expected = ahead == 1 ? +1 : ahead == 3 ? -1 : 0;
      EXPECT_EQ(QuadratureEncoder::kStep[from * 4 + to], expected) << from << " -> " << to;
    }
  }
}

struct EncoderCase {
  int base;
  Line a;
  Line b;
};
const EncoderCase kProEncoders[] = {
    {10, io(21), io(20)}, {40, io(17), io(18)}, {240, io(13), io(14)}, {340, io(11), io(4)}, {440, io(3), io(6)},
};
const EncoderCase kCoreEncoders[] = {{10, io(2), io(4)}, {40, io(7), io(5)}, {240, io(3), io(6)}};

// One transition of the A-first cycle (A changes ahead of B), or of the reverse cycle.
template <typename Fixture>
void turn(Fixture& t, const EncoderCase& e, int transitions, bool forward = true) {
  for (int i = 0; i < transitions; i++) {
    bool a = t.in.get(e.a), b = t.in.get(e.b);
    // Forward from (A, B): 00 -> 10 -> 11 -> 01 -> 00: A flips when A == B, B flips otherwise.
    if ((a == b) == forward) {
      t.flip(e.a);
    } else {
      t.flip(e.b);
    }
    t.hold(5);
  }
}

template <typename Fixture>
void check_encoders(Fixture& t, const EncoderCase* encoders, size_t count) {
  t.hold(10);
  for (size_t i = 0; i < count; i++) {
    const EncoderCase& e = encoders[i];
    t.ccw = false;
    turn(t, e, 2);
    EXPECT_EQ(t.codes(), Codes{}) << e.base;
    turn(t, e, 1);  // the third transition completes the step
    EXPECT_EQ(t.codes(), Codes{e.base}) << e.base;
    turn(t, e, 1);
    EXPECT_EQ(t.codes(), Codes{}) << e.base;
    turn(t, e, 4, false);
    EXPECT_EQ(t.codes(), Codes{e.base + 1}) << e.base;
    turn(t, e, 8);
    EXPECT_EQ(t.codes(), (Codes{e.base, e.base}));
    t.ccw = true;
    turn(t, e, 4);
    EXPECT_EQ(t.codes(), Codes{e.base + 1}) << "ccw " << e.base;
    turn(t, e, 4, false);
    EXPECT_EQ(t.codes(), Codes{e.base}) << "ccw " << e.base;
  }
}

TEST_F(ProScan, EveryEncoderStepsOncePerCycleOnItsLines) {
  check_encoders(*this, kProEncoders, 5);
}
TEST_F(CoreScan, EveryEncoderStepsOncePerCycleOnItsLines) {
  check_encoders(*this, kCoreEncoders, 3);
}

TEST_F(ProScan, EncoderPauseOfTwoSecondsStartsAFreshCount) {
  const EncoderCase& e = kProEncoders[1];
  hold(10);
  turn(*this, e, 2);
  hold(1900);
  turn(*this, e, 2);
  EXPECT_EQ(codes(), Codes{40}) << "a pause under 2 s keeps the count";
  turn(*this, e, 2);
  hold(2000);
  turn(*this, e, 2);
  EXPECT_EQ(codes(), Codes{}) << "after 2 s the count starts again";
}

TEST_F(ProScan, EncoderFrameWithBothLinesFlippedClearsTheCount) {
  const EncoderCase& e = kProEncoders[1];
  hold(10);
  turn(*this, e, 2);  // phase 3, count 2
  flip(e.a);
  flip(e.b);  // phase 0 in one frame
  hold(5);
  turn(*this, e, 2);  // count 2 again, not 4
  EXPECT_EQ(codes(), Codes{});
}

// ---- Idle ------------------------------------------------------------------------------------------------------

TEST_F(ProScan, IdleAfterOneHundredFiftyThousandAndOneStillFramesAndAgainAfterEachPeriod) {
  idleFrames = kIdle30s;
  frames(150000);
  EXPECT_EQ(codes(), Codes{});
  frames(1);
  EXPECT_EQ(codes(), Codes{EVENT_IDLE});
  frames(150000);
  EXPECT_EQ(codes(), Codes{});
  frames(1);
  EXPECT_EQ(codes(), Codes{EVENT_IDLE});
}

TEST_F(ProScan, FootswitchesDoNotDelayIdle) {
  idleFrames = kIdle30s;
  frames(1000);
  set(io(23), true);
  frames(300);
  set(io(23), false);
  set(io(0), true);
  frames(300);
  set(io(0), false);
  frames(150001 - 1600 - 1);
  EXPECT_EQ(codes(), (Codes{16, 17, 246, 247}));
  frames(1);
  EXPECT_EQ(codes(), Codes{EVENT_IDLE});
}

TEST_F(ProScan, ControlUseRestartsIdleAndAHeldEncoderButtonStopsIt) {
  idleFrames = 1000;
  frames(600);
  turn(*this, kProEncoders[3], 1);  // 5 frames with a changed parity
  turn(*this, kProEncoders[3], 1);  // parity back: 5 frames counted
  frames(995);
  EXPECT_EQ(codes(), Codes{});
  frames(1);
  EXPECT_EQ(codes(), Codes{EVENT_IDLE});
  set(io(10), true);  // encoder 4 button held
  frames(5000);
  EXPECT_EQ(codes(), (Codes{342, 344}));
}

TEST_F(ProScan, IdleTimeZeroOrLessNeverGivesIdle) {
  EXPECT_EQ(idle_threshold(0), kIdleOff);
  EXPECT_EQ(idle_threshold(-3), kIdleOff);
  EXPECT_NE(idle_threshold(30), kIdleOff);
  idleFrames = kIdleOff;
  frames(300000);
  EXPECT_EQ(codes(), Codes{});
}

TEST_F(CoreScan, IdleAfterOneHundredFiftyThousandAndOneStillFrames) {
  for (Line rest_high : {gp(5), gp(13), gp(40)}) set(rest_high, true);
  idleFrames = kIdle30s;
  frames(150000);
  EXPECT_EQ(codes(), Codes{});
  frames(1);
  EXPECT_EQ(codes(), Codes{EVENT_IDLE});
}

TEST_F(CoreScan, FootswitchAndGpioButtonsRestartIdle) {
  for (Line rest_high : {gp(5), gp(13), gp(40)}) set(rest_high, true);
  for (Line control : {io(0), gp(5), gp(40), gp(13)}) {
    idleFrames = 1000;
    frames(800);
    flip(control);
    frames(100);
    flip(control);
    frames(1000);
    codes();  // the control's own press and release
    frames(1);
    EXPECT_EQ(codes(), Codes{EVENT_IDLE}) << (control.gpio ? "GPIO " : "input ") << control.n;
  }
}

// ---- CORE wiring -----------------------------------------------------------------------------------------------

TEST(CoreGpioLevels, ReadFromTheLevelRegistersOfTheBlock) {
  uint32_t block[64] = {};
  block[0x34 / 4] = (1u << 5) | (1u << 13);
  block[0x38 / 4] = 1u << 8;
  block[0x30 / 4] = 0xFFFFFFFFu;  // neighbours that must not be read as levels
  block[0x3C / 4] = 0xFFFFFFFFu;
  CoreInputScan::GpioLevels levels = CoreInputScan::readLevels(block);
  EXPECT_EQ(levels.lev0, (1u << 5) | (1u << 13));
  EXPECT_EQ(levels.lev1, 1u << 8);

  CoreInputScan::GpioLevels none = CoreInputScan::readLevels(nullptr);
  EXPECT_EQ(none.lev0, 0u);
  EXPECT_EQ(none.lev1, 0u);
}

TEST_F(CoreScan, WithoutGpioOnlyFootswitchAndEncodersWork) {
  in.gpio = CoreInputScan::readLevels(nullptr);
  hold(100);
  set(io(0), true);
  hold(300);
  set(io(0), false);
  hold(300);
  turn(*this, kCoreEncoders[2], 4);
  EXPECT_EQ(codes(), (Codes{16, 17, 240}));
}

TEST_F(CoreScan, ProducesOnlyTheCoreCodes) {
  idleFrames = 200;
  // Every IO input and every GPIO line toggled in changing patterns, including the PRO-only inputs.
  uint32_t state = 0x2468ACE1u;
  size_t total = 0;
  for (int i = 0; i < 600; i++) {
    state = state * 1664525u + 1013904223u;
    in.bits = state >> 8;
    in.gpio.lev0 = state;
    in.gpio.lev1 = state >> 3;
    hold(i % 7 == 0 ? 1700 : 60);
    if (i % 20 != 19) continue;
    Codes batch = codes();
    total += batch.size();
    for (int code : batch) {
      bool core = code == EVENT_IDLE || (code >= 10 && code <= 19) || (code >= 40 && code <= 45) ||
                  (code >= 240 && code <= 245);
      EXPECT_TRUE(core) << code;
    }
  }
  EXPECT_GT(total, 100u);
}

// ---- Whole calls and allocation --------------------------------------------------------------------------------

TEST_F(ProScan, RunWithoutReceivedFramesQueuesNothing) {
  ProInputScan pro;
  pro.run(false, 30);
  CoreInputScan core;
  core.run(nullptr, true, 30);
  EXPECT_EQ(codes(), Codes{});
}

// A busy stretch of use on every PRO control: presses, long presses, pair gestures, turns.
void busy_use(ProScan& t) {
  for (const ButtonCase& b : kProButtons) {
    for (const Gesture& g : gestures()) run_gesture(t, b.line, g);
  }
  for (const EncoderCase& e : kProEncoders) {
    turn(t, e, 8);
    turn(t, e, 8, false);
  }
}

Codes without_idle(const Codes& codes) {
  Codes out;
  for (int c : codes) {
    if (c != EVENT_IDLE) out.push_back(c);
  }
  return out;
}

TEST_F(ProScan, FramesAllocateNothingOnceTheQueueIsWarm) {
  idleFrames = 500;
  hold(100);
  busy_use(*this);
  Codes warm = without_idle(codes());
  ASSERT_FALSE(warm.empty());
  long allocations;
  {
    qvtest::AllocationCounter counter;
    busy_use(*this);
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(without_idle(codes()), warm);
}

}  // namespace

/*
 * Checks the light from its colour text down to PWM duties and the frames sent to the output
 * chain. A test typically initializes the outputs, starts the light on a root node, changes the
 * colour, status or clip count, then calls Light::tasksAt with a time of its own choosing and
 * reads the duties back. Passing the time in makes the blink exact to the microsecond without
 * waiting. Light, Storage and the clip count are static and outlive a test, so the fixture resets
 * them.
 */
#include "app/Light.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioProcessor.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/driver/IOArrayRig.h"
#include "zuro/BoardServices.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"
#include "zuro/SystemLoops.h"
#include "zuro/driver/IOArray.h"

namespace {

// Duties are counts out of the PWM depth. An output that was never given a duty reads -1, which
// tells an untouched output from one driven dark at 0.
struct Duties {
  int red, green, blue;
  bool operator==(const Duties&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints {15, 4, 0}
// rather than raw bytes.
void PrintTo(const Duties& d, std::ostream* os) {
  *os << "{" << d.red << ", " << d.green << ", " << d.blue << "}";
}

Duties duties() {
  return {IOArray::pwmForTest(Light::kRedOutput), IOArray::pwmForTest(Light::kGreenOutput),
          IOArray::pwmForTest(Light::kBlueOutput)};
}

class LightTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    Storage::resetForTest();
    Light::resetForTest();
  }
  // Runs before the fixture's members are destroyed, so Light is reset while root still exists. A
  // clip count left raised would turn the next test's light red.
  void TearDown() override {
    AudioProcessor::in_saturation[0].store(0);
    Storage::resetForTest();
    Light::resetForTest();
  }

  // Stands in for the audio cycle: a count above zero means a recent clip, zero means none.
  void clip(bool on) { AudioProcessor::in_saturation[0].store(on ? AudioProcessor::kClipHoldCycles : 0); }

  iotest::Rig rig;
  NodeItem root{nullptr, "root", "", "", "system"};
};

TEST_F(LightTest, DrivesNothingBeforeInitialize) {
  IOArray::initialize(24, 1000, 4, 32, 0, 0, 0, 0);
  // This alone gives 0x10 in status byte 2. A light that had switched on its three outputs would
  // make it 0x94.
  IOArray::set_bit(Light::kRedOutput, 1);  // someone else's level stays as it is
  for (int64_t t = 0; t < 1000000; t += 10000) Light::tasksAt(t);
  Light::tasks();
  Light::forceColor("00FF00");
  EXPECT_EQ(duties(), (Duties{-1, -1, -1}));
  EXPECT_EQ(IOArray::get_output_status(2), 0x10);
  EXPECT_EQ(root.childrenCount(), 0);
  EXPECT_EQ(Light::getRgb(), 0);
}

TEST_F(LightTest, InitializeCreatesTheStoredColourOnce) {
  Light::setDefaultColor("123456");
  Light::initialize(&root);
  // A default changed after the node exists must not alter its value, and the second initialize
  // must not add another child.
  Light::setDefaultColor("654321");
  Light::initialize(&root);
  ASSERT_EQ(root.childrenCount(), 1);
  auto* color = dynamic_cast<NodeItem*>(root.childrenAt(0));
  ASSERT_NE(color, nullptr);
  EXPECT_EQ(color->getName(), std::string("color"));
  EXPECT_EQ(color->getDisplayName(), std::string("Color"));
  EXPECT_EQ(color->getValue(), "123456");
  EXPECT_STREQ(color->getItemType(), "color");
  EXPECT_TRUE(color->isStorageRegistered());
  // The value has to be in the storage file already, as this test never calls Storage::tasks.
  EXPECT_NE(data.read("home/storage/" + std::string(color->getStorageId())).find("123456"), std::string::npos);
}

TEST_F(LightTest, ColourToDuties) {
  // The expected duties fit value * depth / 512 for red and value * depth / 1024 for green and
  // blue, rounded down. FF8A00 at depth 32 gives 255 * 32 / 512 = 15, 138 * 32 / 1024 = 4 and 0;
  // at depth 256 it gives 127, 34 and 0. Text that is no colour ends up black.
  struct Case {
    const char* color;
    int depth;
    Duties expected;
  } cases[] = {
      {"FF8A00", 32, {15, 4, 0}}, {"FFFFFF", 32, {15, 7, 7}},    {"000000", 32, {0, 0, 0}},   {"0000FF", 32, {0, 0, 7}},
      {"808080", 32, {8, 4, 4}},  {"FF8A00", 256, {127, 34, 0}}, {"nonsense", 32, {0, 0, 0}},
  };
  IOArray::initialize(24, 1000, 4, 32, 0, 0, 0, 0);
  Light::initialize(&root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.color);
    IOArray::set_pwm_depth(c.depth);
    Light::forceColor(c.color);
    Light::tasksAt(0);
    EXPECT_EQ(duties(), c.expected);
    // All three outputs are switched on; the duty alone sets the brightness.
    EXPECT_EQ(IOArray::get_output_status(2), 0x94);
  }
}

TEST_F(LightTest, DefaultColourReachesTheFrames) {
  rig.chain->setFrameLogLimit(1000);
  IOArray::initialize(24, 1000, 40, 32, 0, 0, 0, 0);
  Light::initialize(&root);
  Light::tasksAt(0);
  rig.pump(64);
  auto frames = rig.chain->takeFrames();
  ASSERT_GE(frames.size(), 64u);
  // 64 frames span two whole PWM periods of 32, so each sum is twice the duty wherever in the
  // period the log begins.
  Duties on{0, 0, 0};
  for (int k = 0; k < 64; ++k) {
    on.red += iotest::level(frames[k], Light::kRedOutput);
    on.green += iotest::level(frames[k], Light::kGreenOutput);
    on.blue += iotest::level(frames[k], Light::kBlueOutput);
  }
  EXPECT_EQ(on, (Duties{30, 8, 0}));  // 15, 4 and 0 of every 32 frames
}

TEST_F(LightTest, TemporaryColour) {
  IOArray::initialize(24, 1000, 4, 32, 0, 0, 0, 0);
  Light::initialize(&root);
  // The steps share one light, so each starts from the colours the previous one left. The last
  // step shows 112233 because forcing replaced the stored colour for good.
  struct Step {
    const char* call;
    const char* text;
    int rgb;
  } steps[] = {
      {"temp", "00FF00", 0x00FF00}, {"temp", "12345", 0xFF8A00},  // five characters: ignored and the one before cleared
      {"temp", "00FF00", 0x00FF00}, {"temp", "1234567", 0xFF8A00},  // seven likewise
      {"temp", "0000FF", 0x0000FF}, {"force", "112233", 0x112233},  // forcing the stored colour drops the temporary one
      {"temp", "", 0x112233},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.call) + " " + s.text);
    if (std::string(s.call) == "temp") {
      Light::setTempColor(s.text);
    } else {
      Light::forceColor(s.text);
    }
    Light::tasksAt(0);
    EXPECT_EQ(Light::getRgb(), s.rgb);
  }
}

TEST_F(LightTest, StatusOffDarkensAndDisableFreezes) {
  IOArray::initialize(24, 1000, 4, 32, 0, 0, 0, 0);
  Light::initialize(&root);
  NodeOnOff status(&root, "Light", "ON");
  // The light keeps the pointer: the later setValue calls take effect at the next tick without
  // another setStatus.
  Light::setStatus(&status);
  Light::tasksAt(0);
  EXPECT_EQ(duties(), (Duties{15, 4, 0}));
  status.setValue("OFF");
  Light::tasksAt(10000);
  EXPECT_EQ(duties(), (Duties{0, 0, 0}));
  Light::setTempColor("00FF00");  // a temporary colour shows even while off
  Light::tasksAt(20000);
  EXPECT_EQ(duties(), (Duties{0, 7, 0}));
  Light::setTempColor("");
  status.setValue("ON");
  // Colour and status are already back to normal, so green staying on the outputs proves that a
  // disabled light writes no duties.
  Light::disable();
  Light::tasksAt(30000);
  EXPECT_EQ(duties(), (Duties{0, 7, 0}));
  Light::enable();
  Light::tasksAt(40000);
  EXPECT_EQ(duties(), (Duties{15, 4, 0}));
  // status is destroyed at the end of this body, before TearDown resets the light, so the light
  // must let go of it here.
  Light::setStatus(nullptr);
}

TEST_F(LightTest, RedBlinkWhileTheAudioClips) {
  IOArray::initialize(24, 1000, 4, 32, 0, 0, 0, 0);
  Light::initialize(&root);
  const Duties red{15, 0, 0}, dark{0, 0, 0}, amber{15, 4, 0};
  const int64_t t0 = 5000000;
  // The phase flips once more than 200000 us have passed since the last flip: at 200001, then at
  // 400002. The tick at 700000 flips it to dark although nothing clips. That is why 900001 is red:
  // 200001 us have passed since 700000, whereas a flip delayed until 700001 would leave it dark.
  struct Step {
    int64_t at;
    bool clipping;
    Duties expected;
  } steps[] = {
      {t0, true, red},  // the blink starts lit
      {t0 + 100000, true, red},
      {t0 + 200000, true, red},  // not more than 200 ms yet
      {t0 + 200001, true, dark},
      {t0 + 400001, true, dark},
      {t0 + 400002, true, red},
      {t0 + 500000, false, amber},  // no clip: the colour, whatever the phase
      {t0 + 700000, false, amber},  // the phase keeps turning meanwhile (dark from here)
      {t0 + 700001, true, dark},
      {t0 + 900001, true, red},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at - t0);
    clip(s.clipping);
    Light::tasksAt(s.at);
    EXPECT_EQ(duties(), s.expected);
    EXPECT_EQ(Light::getRgb(), 0xFF8A00);
  }
}

TEST_F(LightTest, EventLoopRunsTheLightAfterInitialize) {
  IOArray::initialize(24, 1000, 4, 32, 0, 0, 0, 0);
  EventTasksState state;
  event_tasks_pass(state, 0);
  EXPECT_EQ(duties(), (Duties{-1, -1, -1}));
  Light::initialize(&root);
  event_tasks_pass(state, 10000);
  EXPECT_EQ(duties(), (Duties{15, 4, 0}));
}

using LightConcurrent = LightTest;

// The loop itself checks no duties, as the interleaving is arbitrary; it exercises the setters
// against the tick. Only the state set after the join is predictable.
TEST_F(LightConcurrent, SettersFromOtherThreadsWhileTheEventTaskRuns) {
  IOArray::initialize(24, 1000, 8, 32, 0, 0, 0, 0);
  Light::initialize(&root);
  NodeOnOff status(&root, "Light", "ON");
  std::atomic<bool> stop{false};
  std::thread setters([&] {
    const char* colors[] = {"00FF00", "12345", "0000FF", ""};
    for (int i = 0; !stop.load(); ++i) {
      Light::setTempColor(colors[i % 4]);
      Light::setStatus(i % 3 == 0 ? &status : nullptr);
      // The enable that follows in the same round means the light is enabled whenever the thread
      // ends.
      if (i % 5 == 0) Light::disable();
      Light::enable();
      if (i % 7 == 0) Light::forceColor(i % 2 ? "FF8A00" : "102030");
      clip(i % 11 == 0);
    }
  });
  int64_t now = 0;
  for (int pass = 0; pass < 300; ++pass) {
    Light::tasksAt(now += 10000);
    if (pass % 10 == 0) rig.round();
  }
  stop = true;
  // Joining first keeps a late setter from overwriting the final colour, and ends the thread while
  // status and stop still exist.
  setters.join();
  clip(false);
  Light::setTempColor("");
  Light::setStatus(nullptr);
  Light::forceColor("FF8A00");
  Light::tasksAt(now + 10000);
  EXPECT_EQ(duties(), (Duties{15, 4, 0}));
}

}  // namespace

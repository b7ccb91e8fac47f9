// Global tempo: taps, the MIDI clock take-over, lock selectors, the tempo a lock name gives, the displayed tempo.
#include "app/Effects/Tempo.h"

#include <gtest/gtest.h>

#include <atomic>

#include "porting/esp_port.h"
#include "tests/app/Effects/EffectsHarness.h"
#include "tests/app/Effects/fx2_support.h"
#include "tests/support/MidiClockOverride.h"
#include "zuro/NodeControl.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/TreeLock.h"

namespace {

static_assert(Tempo::newAlignment() >= alignof(Tempo) && Tempo::newAlignment() >= 16);

// The tree's stamps ahead of the clock, as after a burst of changes (stamps are unique, so a burst takes one
// microsecond per stamp): here frozen a second ahead, whatever the machine's speed.
std::atomic<int64_t> g_stamp_clock{0};
int64_t stamp_clock() {
  return g_stamp_clock.load();
}
struct StampsAhead {
  StampsAhead() {
    g_stamp_clock = esp_timer_get_time() + 1000000;
    tree_clock_override(stamp_clock);
  }
  ~StampsAhead() { tree_clock_override(nullptr); }
};

using testclock::g_midi_now;

class TempoTest : public fxtest::EffectTest {
 protected:
  void SetUp() override {
    EffectTest::SetUp();
    fx2test::keep(root);
    tempo = fx2test::keep(new Tempo(app, nullptr));
    preset = fx2test::keep(new NodeFloat(app, "tmp", "Preset TEMPO", 30.0f, 240.0f, 120.0f, "BPM", 0.5f, false, 1));
  }
  float global() { return tempo->getTempoNode()->getValue(); }
  // A restart of the unit: what is pending is saved, as a stop does, and a new tree loads it.
  Tempo* restart() {
    Storage::flush();
    Storage::resetForTest();
    auto* r = fx2test::keep(new NodeItem(nullptr, "root", "Root", "", "folder"));
    auto* a = new NodeItem(r, "app", "App", "", "folder");
    tree_anchors::publish(r, a, new NodeItem(r, "sys", "System", "", "folder"));
    return fx2test::keep(new Tempo(a, nullptr));
  }
  Tempo* tempo = nullptr;
  NodeFloat* preset = nullptr;
};

TEST_F(TempoTest, TapsSetTheTempoFromTheFifthTapOn) {
  struct Case {
    int taps;
    int64_t interval;
    float expected;
  } cases[] = {{4, 500000, 100.0f}, {5, 500000, 120.0f}, {10, 400000, 150.0f}, {6, 100000, 240.0f}};
  for (const Case& c : cases) {
    tempo->manualReset();
    tempo->getTempoNode()->setValue(100.0f);
    int64_t t = 1000000;
    for (int i = 0; i < c.taps; i++, t += c.interval) tempo->manualTapAt(t);
    EXPECT_FLOAT_EQ(global(), c.expected) << c.taps << " taps " << c.interval;
    EXPECT_EQ(tempo->manualStatus(), c.taps >= 5);
  }
}

TEST_F(TempoTest, TenTapsUseTheLastEightOnly) {
  // A slow first pair, then eight taps 400 ms apart: only the ring of the last eight counts.
  int64_t t = 0;
  tempo->manualTapAt(t);
  t += 1500000;
  for (int i = 0; i < 9; i++, t += 400000) tempo->manualTapAt(t);
  EXPECT_FLOAT_EQ(global(), 150.0f);
}

TEST_F(TempoTest, ANewSequenceAfterResetNeedsFiveTapsAgain) {
  for (int i = 0; i < 5; i++) tempo->manualTapAt(i * 500000);
  EXPECT_FLOAT_EQ(global(), 120.0f);
  EXPECT_EQ(tempo->tapTimeout, Tempo::kTapTimeoutTicks);
  tempo->manualReset();
  EXPECT_FALSE(tempo->manualStatus());
  for (int i = 0; i < 4; i++) tempo->manualTapAt(10000000 + i * 250000);
  EXPECT_FLOAT_EQ(global(), 120.0f);
  tempo->manualTapAt(11000000);
  EXPECT_FLOAT_EQ(global(), 240.0f);
}

TEST_F(TempoTest, LockSelectorsAndNames) {
  NodeEnum* early = tempo->createLinkNode(app);
  tempo->addTempoSource(preset, "Preset");
  NodeEnum* late = tempo->createLinkNode(app);
  EXPECT_EQ(tempo->createLinkNode(nullptr), nullptr);
  ASSERT_EQ(early->getItemCount(), 2);
  ASSERT_EQ(late->getItemCount(), 3);
  EXPECT_STREQ(late->getItemAt(2), "Preset");
  EXPECT_EQ(late->getValue(), "Unlocked");
  EXPECT_STREQ(late->getName(), "lock");
  EXPECT_STREQ(late->getDisplayName(), "Lock Options");

  preset->setValue(95.5f);
  struct Case {
    const char* name;
    bool locked;
    float tempo;
  } cases[] = {{"Global", true, 120.0f},
               {"Preset", true, 95.5f},
               {"Unlocked", false, 0.0f},
               {nullptr, false, 0.0f},
               {"preset", false, 0.0f}};
  for (const Case& c : cases) {
    EXPECT_EQ(tempo->isLocked(c.name), c.locked) << (c.name ? c.name : "null");
    EXPECT_FLOAT_EQ(tempo->getTempo(c.name), c.tempo) << (c.name ? c.name : "null");
  }
}

TEST_F(TempoTest, DisplayedTempoShowsALockedSourceThatDiffers) {
  tempo->addTempoSource(preset, "Preset");
  NodeEnum* a = tempo->createLinkNode(app);
  NodeEnum* b = tempo->createLinkNode(app);
  EXPECT_EQ(tempo->toString(), "120.0");
  a->setValue("Global");
  b->setValue("Preset");
  preset->setValue(95.5f);
  EXPECT_EQ(tempo->toString(), "95.5");
  preset->setValue(120.0f);
  EXPECT_EQ(tempo->toString(), "120.0");
}

TEST_F(TempoTest, MidiClockOverridesTheGlobalTempoAndEverySource) {
  tempo->addTempoSource(preset, "Preset");
  NodeControlMidiTempo* clock = tempo->getMidiTempo();
  ASSERT_NE(clock, nullptr);
  EXPECT_STREQ(clock->getName(), "midi_tempo");
  tempo->compile();
  EXPECT_FLOAT_EQ(global(), 120.0f) << "no clock change yet";
  // The clock's measurement changes (its value time moves): the next compile pass takes it over.
  vTaskDelay(2000);
  ASSERT_TRUE(clock->fromString("133.0"));
  tempo->compile();
  EXPECT_FLOAT_EQ(global(), 133.0f);
  EXPECT_FLOAT_EQ(preset->getValue(), 133.0f);
  // Between clock changes the user may set the tempo freely.
  tempo->getTempoNode()->setValue(90.0f);
  tempo->compile();
  EXPECT_FLOAT_EQ(global(), 90.0f);
}

TEST_F(TempoTest, AMeasurementIsTakenOverOnceAlsoWhenStampsRunAhead) {
  StampsAhead ahead;
  ASSERT_TRUE(tempo->getMidiTempo()->fromString("133.0"));
  tempo->compile();
  EXPECT_FLOAT_EQ(global(), 133.0f);
  tempo->getTempoNode()->setValue(90.0f);
  tempo->compile();
  EXPECT_FLOAT_EQ(global(), 90.0f) << "the same measurement taken over again";
}

// "Not measured" (0) never replaces the tempo: not at start-up, where the clock mapping is new, not while clock
// bytes arrive without a whole measurement yet, not when the mapping is reset.
TEST_F(TempoTest, AStoredTempoSurvivesRestarts) {
  tempo->getTempoNode()->setValue(97.5f);
  testclock::MidiClockOverride midiClock;
  struct Case {
    const char* what;
    void (*meanwhile)(Tempo*);
  } cases[] = {
      {"no clock", [](Tempo*) {}},
      {"half a second of clock bytes at 120 BPM",
       [](Tempo* t) {
         uint8_t clock = 0xF8;
         for (int i = 0; i < 12; i++, g_midi_now += 20833) t->getMidiTempo()->receiveFromSource("midi", &clock, 1);
       }},
      {"the clock mapping reset", [](Tempo* t) { t->getMidiTempo()->reset(); }},
  };
  for (const Case& c : cases) {
    StampsAhead ahead;
    Tempo* t = restart();
    ASSERT_FLOAT_EQ(t->getTempoNode()->getValue(), 97.5f) << c.what;
    c.meanwhile(t);
    for (int pass = 0; pass < 3; pass++) t->compile();
    EXPECT_FLOAT_EQ(t->getTempoNode()->getValue(), 97.5f) << c.what;
    EXPECT_EQ(t->getMidiTempo()->getTempo(), 0.0f) << c.what;
  }
  EXPECT_FLOAT_EQ(restart()->getTempoNode()->getValue(), 97.5f) << "what was stored";
}

}  // namespace

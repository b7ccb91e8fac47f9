/*
 * Checks the nodes that map MIDI messages onto parameters: the channel filter, control changes
 * that move a number, an option or an action, and the tempo measured from clock bytes. Messages
 * enter through a registered source and reach a mapping that was linked to it, at construction if
 * the source already exists. The clock tests set the time themselves before each byte, so seconds
 * of clock pass without waiting. The last test writes whole lines through the root and reads back
 * the reason left for each refusal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "tests/support/MidiClockOverride.h"
#include "tests/zuro/ControlTestNodes.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeAction.h"
#include "zuro/NodeArray.h"
#include "zuro/NodeControl.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {
const char* const kChannels0[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"};
// The same sixteen channels counted from 1: here "1" means the low half-byte 0.
const char* const kChannels1[] = {"1", "2",  "3",  "4",  "5",  "6",  "7",  "8",
                                  "9", "10", "11", "12", "13", "14", "15", "16"};

std::vector<const char*> options(const char* const* texts, int n) {
  return {texts, texts + n};
}

// The tree of the edition as far as the mappings see it: root\app with a source "midi" and a channel enum.
struct MidiTree {
  // Built first and destroyed last, so the registry is reset around the lifetime of the source.
  ControlRegistryReset reset;
  Source midi{"midi", "MIDI"};
  TestFolder root{nullptr, "root", "Root"};
  TestFolder app{&root, "app", "App"};
  NodeEnum channel{&root, "midi_a", "MIDI Address", options(kChannels0, 16), "0"};

  // Takes the bytes by value, because the source wants a pointer to data it may write to.
  void send(std::vector<uint8_t> bytes) { midi.send(bytes.data(), static_cast<int>(bytes.size())); }
};

int g_notes = 0;
void count_note(Node*) {
  g_notes++;
}
}  // namespace

TEST(MidiChannelFilter, CountsFromZeroOrOne) {
  NodeEnum zero(nullptr, "a", "A", options(kChannels0, 16), "0");
  NodeEnum one(nullptr, "b", "B", options(kChannels1, 16), "1");
  // The first option decides the counting: with a list from 1, "16" matches 0xBF because 16 - 1 =
  // 15. Only the channel is compared, so program changes such as 0xC1 pass as well. Without a
  // channel node nothing passes.
  struct Case {
    NodeEnum* channel;
    const char* value;
    uint8_t status;
    bool passes;
  } cases[] = {
      {&zero, "0", 0xB0, true},  {&zero, "0", 0xB1, false}, {&zero, "1", 0xB1, true},
      {&zero, "15", 0xCF, true}, {&one, "1", 0xB0, true},   {&one, "1", 0xB1, false},
      {&one, "16", 0xBF, true},  {&one, "2", 0xC1, true},   {nullptr, "", 0xB0, false},
  };
  for (const auto& c : cases) {
    if (c.channel != nullptr) c.channel->setValue(c.value);
    EXPECT_EQ(midi_channel_passes(c.channel, c.status), c.passes) << c.value << " " << int(c.status);
  }
}

TEST(NodeControlMidiCC, FloatTargetThroughSliderPosition) {
  MidiTree t;
  NodeFloat level(&t.app, "lvl", "Level", 0, 100, 0, "", 0.5f, false, 2);
  LogCapture log;
  // The log has to be capturing already, since the constructor reports the mapping.
  NodeControlMidiCC cc(&t.root, "cc7", "CC 7", &level, 7, &t.channel);
  EXPECT_EQ(log.text(), "I (MIDI_CC): MIDI CC 7 - root\\app\\lvl Level\n");
  EXPECT_EQ(cc.getDescription(), ",\"ref\":\"root\\\\app\\\\lvl\",\"src\":\"midicc\"");
  EXPECT_STREQ(cc.getType(), "ctrl");

  struct Case {
    std::vector<uint8_t> message;
    const char* channelValue;
    float expected;  // v / 127 of the range, or -1 when the message must be ignored
  } cases[] = {
      {{0xB0, 7, 100}, "0", 100.0f * 100.0f / 127.0f},
      {{0xB0, 7, 127}, "0", 100.0f},
      {{0xB0, 7, 0}, "0", 0.0f},
      {{0xB0, 7, 100}, "1", -1},  // another channel
      {{0xB1, 7, 64}, "1", 64.0f * 100.0f / 127.0f},
      {{0xB0, 8, 100}, "0", -1},  // another controller
      {{0x90, 7, 100}, "0", -1},  // note on
      {{0xC0, 7}, "0", -1},       // program change
      {{0xB0, 7}, "0", -1},       // short
      {{0xF8}, "0", -1},
  };
  for (const auto& c : cases) {
    // Back to the middle before each message, so an ignored one is seen as an unmoved 50.
    level.setValue(50.0f);
    t.channel.setValue(c.channelValue);
    t.send(c.message);
    float expected = c.expected < 0 ? 50.0f : c.expected;
    EXPECT_NEAR(level.getValue(), expected, 1e-3) << int(c.message[0]) << " ch " << c.channelValue;
  }
}

TEST(NodeControlMidiCC, EnumAndActionTargets) {
  MidiTree t;
  NodeOnOff onOff(&t.app, "Enable", "OFF");
  const char* three[] = {"a", "b", "c"};
  NodeEnum mode(&t.app, "mode", "Mode", {three[0], three[1], three[2]}, "a");
  // The action's callback captures nothing and gets no context, so it counts in a static. The
  // assignment clears it for repeated runs.
  static int runs;
  runs = 0;
  NodeAction action(
      &t.app, "up", "Preset UP", "smp", [](void*) { runs++; }, nullptr);
  NodeControlMidiCC ccSwitch(&t.root, "c1", "C1", &onOff, 20, &t.channel);
  NodeControlMidiCC ccMode(&t.root, "c2", "C2", &mode, 21, &t.channel);
  NodeControlMidiCC ccAction(&t.root, "c3", "C3", &action, 22, &t.channel);

  // A switch changes over between 63 and 64, the middle of 0 to 127. Three options split the range
  // with the first at the top: 85 / 127 = 0.669 lies above two thirds and picks "a", 84 / 127 =
  // 0.661 lies below and picks "b".
  struct Case {
    uint8_t number, value;
    NodeEnum* target;
    const char* expected;
  } cases[] = {
      {20, 64, &onOff, "ON"}, {20, 63, &onOff, "OFF"}, {20, 127, &onOff, "ON"},
      {20, 0, &onOff, "OFF"}, {21, 127, &mode, "a"},   {21, 64, &mode, "b"},
      {21, 0, &mode, "c"},    {21, 85, &mode, "a"},    {21, 84, &mode, "b"},
  };
  for (const auto& c : cases) {
    t.send({0xB0, c.number, c.value});
    EXPECT_EQ(c.target->getValue(), c.expected) << int(c.number) << " " << int(c.value);
  }

  // Value 0, as sent when a button is let go, does not start an action; 1 is enough.
  t.send({0xB0, 22, 0});
  EXPECT_EQ(action.getValue(), "idle");
  t.send({0xB0, 22, 1});
  EXPECT_EQ(action.getValue(), "run");
  // The message only marks the action as "run". Its callback runs here, when the queue is emptied,
  // and then the value returns to "idle".
  while (NodeAction::runNext()) {
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(action.getValue(), "idle");
}

TEST(NodeControlMidiCC, NumberTextAndNotifications) {
  MidiTree t;
  NodeControlMidiCC cc(&t.root, "cc", "CC", nullptr, 7, &t.channel);
  EXPECT_EQ(cc.getDescription(), ",\"src\":\"midicc\"");
  g_notes = 0;
  cc.setOnChange(count_note);
  // The number is read from the start of the text: leading spaces, a plus sign and trailing
  // letters are tolerated, but something has to be read and it must lie in 0 to 127. After a
  // refusal the number of the last accepted row stays, which is why the later rows expect 127.
  struct Case {
    const char* text;
    bool accepted;
    int number;
  } cases[] = {
      {"40", true, 40},    {" +12", true, 12}, {"12abc", true, 12},   {"12", true, 12},
      {"0", true, 0},      {"127", true, 127}, {"128", false, 127},   {"-1", false, 127},
      {"abc", false, 127}, {"", false, 127},   {"\"7\"", false, 127}, {"99999999999999999999", false, 127},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(cc.fromString(c.text), c.accepted) << c.text;
    accepted += c.accepted ? 1 : 0;
    EXPECT_EQ(cc.getControllerNumber(), c.number) << c.text;
  }
  // A refused text notifies nobody, unlike the program table, which reports every attempt.
  EXPECT_EQ(g_notes, accepted);  // also the unchanged "12"
  EXPECT_EQ(cc.getValueJSON(), "\"value\":127");
  EXPECT_TRUE(cc.parseJSON("root\\cc:{\"value\":9}"));
  EXPECT_EQ(cc.toString(), "9");
  // Goes back to the number given at construction, not to the last accepted one.
  cc.reset();
  EXPECT_EQ(cc.getControllerNumber(), 7);

  // Stored data is four bytes holding the number and passes the same range check as text.
  int32_t stored = 200;
  EXPECT_FALSE(cc.acceptStored(&stored, 4));
  stored = 64;
  EXPECT_TRUE(cc.acceptStored(&stored, 4));
  int len = 0;
  EXPECT_EQ(cc.getStorageData(&len) != nullptr, true);
  EXPECT_EQ(len, 4);
}

TEST(NodeControlMidiCC, WithoutChannelOrSourceNothingHappens) {
  ControlRegistryReset reset;
  LogCapture log;
  NodeFloat level(nullptr, "lvl", "Level", 0, 100, 50, "", 0.5f, false, 2);
  NodeControlMidiCC cc(nullptr, "cc", "CC", &level, 7, nullptr);
  EXPECT_TRUE(log.contains("W (Control): source midi not found\n"));
  Source midi("midi", "MIDI");
  // No source existed when the mapping was built, so it has to be linked by hand. Otherwise the
  // message would not arrive and the missing channel would go untested.
  Control::linkSource("midi", &cc);
  uint8_t message[] = {0xB0, 7, 127};
  midi.send(message, 3);
  EXPECT_EQ(level.getValue(), 50.0f);
}

// ---- MIDI clock ----

namespace {
using testclock::g_midi_now;

// The base class is complete before these members are built, so the tempo parameter can hang below
// app. Its range, 30 to 240, also limits the measured tempo.
struct ClockTree : MidiTree {
  testclock::MidiClockOverride clock;
  NodeFloat bpm{&app, "tempo_bpm", "Global TEMPO", 30, 240, 120, "BPM", 0.5f, false, 1};
  NodeControlMidiTempo tempo{&root, "midi_tempo", "MIDI Clock", &bpm};
  // The time has to be set before the byte is sent, because the node reads it while handling the
  // byte.
  void clockAt(int64_t t) {
    g_midi_now = t;
    send({0xF8});
  }
};
}  // namespace

TEST(NodeControlMidiTempo, SteadyClockMeasuredPerWindow) {
  ClockTree t;
  EXPECT_EQ(t.tempo.getDescription(), ",\"ref\":\"root\\\\app\\\\tempo_bpm\",\"src\":\"midick\"");
  const int64_t period = 20833;  // 120 beats per minute, 24 clocks per beat
  // 20833 us is slightly shorter than the exact 20833.33, so the reference comes to 120.002.
  const double reference = 60e6 / (24.0 * period);
  int64_t time = 3000000;  // after a pause: the first clock only starts the window
  t.clockAt(time);
  // 96 * 20833 = 1999968 us, just short of the 2 s window. The 97th interval brings it to 2020801
  // and closes it.
  for (int i = 1; i <= 96; i++) t.clockAt(time += period);
  EXPECT_EQ(t.tempo.getTempo(), 0.0f);  // 96 intervals are just under 2 s
  int64_t before = t.tempo.getTime();
  t.clockAt(time += period);
  EXPECT_NEAR(t.tempo.getTempo(), reference, 0.01);
  EXPECT_GT(t.tempo.getTime(), before);

  // The next window measures again: a new rate shows after it, not before.
  const int64_t faster = 15625;  // 160 BPM
  // 100 * 15625 us is 1.56 s, still inside the window, so the old tempo stands. The window fills
  // during the next hundred, at 60000000 / (24 * 15625) = 160.
  for (int i = 0; i < 100; i++) t.clockAt(time += faster);
  EXPECT_NEAR(t.tempo.getTempo(), reference, 0.01);
  for (int i = 0; i < 100; i++) t.clockAt(time += faster);
  EXPECT_NEAR(t.tempo.getTempo(), 160.0, 0.01);

  // A pause longer than 0.5 s restarts the window and keeps the last tempo.
  t.clockAt(time += 600000);
  // The clock after the pause only opens the window, so again 96 intervals are too few and the
  // 97th completes it.
  for (int i = 0; i < 96; i++) t.clockAt(time += period);
  EXPECT_NEAR(t.tempo.getTempo(), 160.0, 0.01);
  t.clockAt(time += period);
  EXPECT_NEAR(t.tempo.getTempo(), reference, 0.01);
  EXPECT_EQ(t.tempo.toString().substr(0, 6), "120.00");
}

TEST(NodeControlMidiTempo, JitteredClockStaysNearTheTrueTempo) {
  ClockTree t;
  // Each clock arrives up to +-3 ms off its true time (pseudo-random, reproducible).
  uint32_t seed = 12345;
  auto jitter = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    // The modulo gives 0 to 6000, shifted to -3000 to 3000. The clocks are 25000 us apart, so even
    // two opposite errors cannot put them out of order.
    return static_cast<int64_t>(seed >> 8) % 6001 - 3000;
  };
  const double period = 60e6 / (24.0 * 100.0);  // 100 BPM
  int64_t start = 5000000;
  int measured = 0;
  int64_t stamp = t.tempo.getTime();
  for (int k = 0; k < 24 * 100 / 60 * 30; k++) {  // 30 s of clock
    t.clockAt(start + static_cast<int64_t>(k * period) + jitter());
    // The time stamp moves when a window is completed, so it marks a new measurement even if the
    // tempo comes out the same.
    if (t.tempo.getTime() != stamp) {
      stamp = t.tempo.getTime();
      measured++;
      // Only the two ends of a window matter: at worst 6 ms in 2 s, or 0.3 percent, which is about
      // 0.3 BPM here.
      EXPECT_NEAR(t.tempo.getTempo(), 100.0, 0.5) << "window " << measured;
    }
  }
  // 30 s hold just under 15 windows of a little over 2 s; the limit leaves some room.
  EXPECT_GE(measured, 13);
}

TEST(NodeControlMidiTempo, BurstsAndBackwardTimeStayFiniteAndInRange) {
  ClockTree t;
  int64_t time = 3000000;
  t.clockAt(time);
  // Clock bytes 100 us apart (a flood, or bytes read in one go) claim 25000 BPM.
  while (time < 3000000 + 2100000) t.clockAt(time += 100);
  // The result is held at the upper end of the tempo parameter's range.
  EXPECT_EQ(t.tempo.getTempo(), 240.0f);
  // After a pause, clocks 0.49 s apart: about 5 BPM.
  t.clockAt(time += 600000);
  // 0.49 s stays below the 0.5 s that counts as a pause, so the window goes on: 60 / (24 * 0.49) =
  // 5.1 BPM, raised to the lower limit 30.
  for (int i = 0; i < 6; i++) t.clockAt(time += 490000);
  EXPECT_EQ(t.tempo.getTempo(), 30.0f);
  // A clock that goes back discards the window.
  t.tempo.reset();
  t.clockAt(time += 20833);
  for (int i = 0; i < 60; i++) t.clockAt(time += 20833);
  // Only this one clock is early; the running time itself is not set back. Each half lasts about
  // 1.25 s, so together they would fill a window, and a tempo of 0 shows that the first half was
  // dropped.
  t.clockAt(time - 5000);
  for (int i = 0; i < 60; i++) t.clockAt(time += 20833);
  EXPECT_EQ(t.tempo.getTempo(), 0.0f);
  EXPECT_TRUE(std::isfinite(t.tempo.getTempo()));
}

TEST(NodeControlMidiTempo, TempoText) {
  ClockTree t;
  g_notes = 0;
  t.tempo.setOnChange(count_note);
  // Zero is accepted although the range starts at 30: it is the value of a node that has measured
  // nothing. Other numbers must be finite and inside the range, and a refusal keeps the previous
  // tempo.
  struct Case {
    const char* text;
    bool accepted;
    float tempo;
  } cases[] = {
      {"120.5", true, 120.5f}, {"abc", false, 120.5f}, {"nan", false, 120.5f}, {"inf", false, 120.5f},
      {"1e9", false, 120.5f},  {"-5", false, 120.5f},  {"20", false, 120.5f},  {"0", true, 0.0f},
      {"240", true, 240.0f},   {"", false, 240.0f},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(t.tempo.fromString(c.text), c.accepted) << c.text;
    accepted += c.accepted ? 1 : 0;
    EXPECT_EQ(t.tempo.getTempo(), c.tempo) << c.text;
  }
  EXPECT_EQ(g_notes, accepted);
  EXPECT_EQ(t.tempo.getValueJSON(), "\"value\":240.000000");
  // Stored bytes can hold a value that is not a number, so they are checked like text before they
  // are taken.
  float stored = NAN;
  EXPECT_FALSE(t.tempo.acceptStored(&stored, 4));
  stored = 90.0f;
  EXPECT_TRUE(t.tempo.acceptStored(&stored, 4));

  NodeControlMidiTempo loose(nullptr, "t", "T", nullptr);  // no tempo node: only finite and not negative
  EXPECT_TRUE(loose.fromString("1000"));
  EXPECT_FALSE(loose.fromString("-1"));
}

// A writer's line that a mapping, an action or an array does not take leaves its reason for the writer's error line,
// and changes nothing; a line it takes leaves none.
TEST(NodeControlMidiCC, AWritersLineThatIsNotTakenLeavesItsReason) {
  ClockTree t;
  NodeFloat level(&t.app, "lvl", "Level", 0, 100, 0, "", 0.5f, false, 2);
  NodeControlMidiCC cc(&t.root, "cc7", "CC 7", &level, 7, &t.channel);
  // An action without a callback has nothing to run, so even a well-formed "run" is refused, while
  // "idle" is taken.
  NodeAction inert(&t.root, "inert", "Inert", "xyz", nullptr, nullptr);
  NodeArray curve(&t.root, "curve", "Curve", 4, -100, 100, "dB", 1, NodeArray::EncB2D1);
  // Clears whatever an earlier test left behind, since the reason is kept outside the nodes.
  take_write_refusal();
  // Rows share one tree, so each condition describes the state after the rows before it: the
  // controller number stays 7 until the third row sets 11.
  const struct Row {
    std::string line;
    bool refused;
    std::function<bool()> holds;
  } rows[] = {
      {"root\\cc7:{\"value\":200}", true, [&] { return cc.getControllerNumber() == 7; }},
      {"root\\cc7:{\"value\":\"x\"}", true, [&] { return cc.getControllerNumber() == 7; }},
      {"root\\cc7:{\"value\":11}", false, [&] { return cc.getControllerNumber() == 11; }},
      {"root\\midi_tempo:{\"value\":500}", true, [&] { return t.tempo.getTempo() == 0.0f; }},
      {"root\\midi_tempo:{\"value\":\"fast\"}", true, [&] { return t.tempo.getTempo() == 0.0f; }},
      {"root\\midi_tempo:{\"value\":90}", false, [&] { return t.tempo.getTempo() == 90.0f; }},
      {"root\\inert:{\"value\":run}", true, [&] { return inert.getValue() == "idle"; }},
      {"root\\inert:{\"value\":\"stop\"}", true, [&] { return inert.getValue() == "idle"; }},
      {"root\\inert:{\"value\":\"run\"}", true, [&] { return inert.getValue() == "idle"; }},
      {"root\\inert:{\"value\":\"idle\"}", false, [&] { return inert.getValue() == "idle"; }},
      {"root\\curve:{\"value\":12}", true, [&] { return curve.getLength() == 0; }},
      {"root\\curve:{\"value\":\"abc\"}", true, [&] { return curve.getLength() == 0; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // A new capture for each row, so the message of an earlier refusal cannot satisfy this one.
    LogCapture log;
    // The root hands the line to the node named by the path in front of the colon.
    t.root.writeJSON(row.line);
    // Reading the reason also clears it, so an accepted row after a refused one finds it empty.
    EXPECT_EQ(take_write_refusal(), row.refused ? kValueRefused : "");
    EXPECT_TRUE(row.holds());
    EXPECT_EQ(log.contains("not carried out"), row.refused) << log.text();
  }
  // The unit's own calls (a stored preset's lines) report nothing.
  cc.fromString("200");
  EXPECT_EQ(take_write_refusal(), "");
}

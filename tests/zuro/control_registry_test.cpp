/*
 * Checks the process-wide registry that joins named sources to the mappings listening to them.
 * Sources enter it when they are constructed, mappings link to them by name, and a message sent by
 * a source reaches the mappings linked to it. Each test declares its ControlRegistryReset first,
 * so that it is destroyed last, after the sources and mappings of that test are gone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "porting/port_log.h"
#include "tests/zuro/ControlTestNodes.h"
#include "zuro/Control.h"

namespace {
// Shared by every PolledSource, so a test clears it before it polls.
std::vector<std::string> g_polled;

class PolledSource : public Source {
 public:
  using Source::Source;
  void tasks() override { g_polled.push_back(getName()); }
};
}  // namespace

TEST(ControlRegistry, RegistrationByNameFirstOneStays) {
  ControlRegistryReset reset;
  LogCapture log;
  PolledSource midi("midi", "MIDI");
  PolledSource ctrl("ctrl", "Ctrl");
  PolledSource again("midi", "Second");
  PolledSource nameless(nullptr, "None");
  // A base class source: it is listed below but can add nothing to g_polled.
  Source plain("aux", "Aux");

  // The second "midi" and the nameless source leave no line: they are turned away silently.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"I (Control): add source: midi ", "I (Control): add source: ctrl ",
                                                   "I (Control): add source: aux "}));
  EXPECT_EQ(Control::getSource("midi"), &midi);
  EXPECT_EQ(Control::getSource("nope"), nullptr);
  EXPECT_EQ(Control::getSource(nullptr), nullptr);
  EXPECT_EQ(Control::listSources(), (std::vector<std::string>{"aux", "ctrl", "midi"}));

  g_polled.clear();
  Control::tasks();
  // Name order; the second "midi" and the nameless source are never polled.
  EXPECT_EQ(g_polled, (std::vector<std::string>{"ctrl", "midi"}));
}

TEST(ControlRegistry, EmptyRegistry) {
  ControlRegistryReset reset;
  EXPECT_TRUE(Control::listSources().empty());
  Control::tasks();
}

TEST(ControlRegistry, LinkingByName) {
  ControlRegistryReset reset;
  Source midi("midi", "MIDI");
  Source ctrl("ctrl", "Ctrl");
  LogCapture log;
  // The constructor itself looks up the source, so a name not yet registered gives the warning at
  // once.
  RecordingControl lost("pedal");
  EXPECT_EQ(log.text(), "W (Control): source pedal not found\n");
  RecordingControl onMidi("midi");
  Control::linkSource("midi", &onMidi);  // a second link keeps one entry
  Control::linkSource("ctrl", &onMidi);
  Control::linkSource("none", &lost);
  EXPECT_EQ(log.text(), "W (Control): source pedal not found\nW (Control): source none not found\n");

  uint8_t cc[] = {0xB0, 7, 100};
  midi.send(cc, 3);
  uint8_t pedal[] = {200};
  // Two messages in all: midi's arrives once in spite of the double link, then ctrl's.
  ctrl.send(pedal, 1);
  ASSERT_EQ(onMidi.received.size(), 2u);
  EXPECT_EQ(onMidi.received[0].bytes, (std::vector<uint8_t>{0xB0, 7, 100}));
  // Each message carries its source's own name text.
  EXPECT_EQ(onMidi.received[0].source, midi.getName());
  EXPECT_EQ(onMidi.received[1].source, ctrl.getName());
  EXPECT_TRUE(lost.received.empty());
}

TEST(ControlRegistry, ReceiveCallbackRunsForEveryMessage) {
  ControlRegistryReset reset;
  Source midi("midi", "MIDI");
  RecordingControl control("midi");
  // Static, so the lambda reaches it without a capture; it keeps its value between runs in one
  // process, hence the zeroing.
  static int calls;
  calls = 0;
  control.setOnReceive([](NodeControl*) { calls++; });
  control.setOnReceive(nullptr);  // keeps the callback
  uint8_t clock[] = {0xF8};
  midi.send(clock, 1);
  midi.send(clock, 1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(control.received.size(), 2u);
}

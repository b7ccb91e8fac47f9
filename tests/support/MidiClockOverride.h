// A MIDI clock whose time the test sets: clock bytes are timed by `now`, not by the machine.
#pragma once

#include <cstdint>

#include "zuro/NodeControl.h"

namespace testclock {

inline int64_t g_midi_now = 0;

inline int64_t midi_now() {
  return g_midi_now;
}

// While it lives, NodeControlMidiTempo reads its time from g_midi_now (starting at one second).
struct MidiClockOverride {
  MidiClockOverride() {
    g_midi_now = 1000000;
    NodeControlMidiTempo::clockOverride(midi_now);
  }
  ~MidiClockOverride() { NodeControlMidiTempo::clockOverride(nullptr); }
  MidiClockOverride(const MidiClockOverride&) = delete;
  MidiClockOverride& operator=(const MidiClockOverride&) = delete;
};

}  // namespace testclock

// The tuner page: covers the screen while the tuner is on (note, octave, cents bar, frequency, level and the
// reference of A4), takes the BROWSE encoder to choose the reference and ends tuning on a footswitch release or
// long press. While the tuner is off it draws nothing and lets every event through.
//
// Threads: "systemTasks"; the tuner's results are single words published by the compile thread and read without a
// lock. Owner: the edition; never closed.
#pragma once

#include <string>

#include "zuro/Event.h"

class Tuner;

class DrawerTuner : public Listener {
 public:
  explicit DrawerTuner(Tuner* tuner);

  bool draw() override;
  bool onEvent(int code) override;

  // The cents bar for cents c: start and end of the lit range (0..100) and whether it shows "in tune" (green).
  struct CentsBar {
    int start;
    int end;
    bool inTune;
  };
  static CentsBar centsBar(float cents);
  // The note letter of a note index (0 C ... 11 B; "-" for any other) and whether it is a sharp.
  static const char* noteLetter(int noteIndex);
  static bool isSharp(int noteIndex);

 private:
  bool isOn() const;

  Tuner* tuner;
};

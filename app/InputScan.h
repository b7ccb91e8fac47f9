// Turns the board's input frames into event codes: debounced buttons with long presses, footswitch pairs,
// quadrature encoders and the idle time-out.
//
// Threads: "eventTasks" only (the board's event loop); the state needs no lock.
#pragma once

#include <cstdint>

// The PRO controls: three footswitches, two footswitch pairs, five push-button encoders.
class ProInputScan {
 public:
  // Processes every frame the IO array has received since the last call.
  void run(bool ccw, int idle_time);
};

// The CORE controls: one footswitch and three encoders, whose push buttons are SoC GPIO lines read from the
// mapped register block `gpio` (null when the mapping failed: the buttons then read 0).
class CoreInputScan {
 public:
  void run(volatile uint32_t* gpio, bool ccw, int idle_time);
};

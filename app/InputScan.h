// Turns the board's input frames into event codes: debounced buttons with long presses, footswitch pairs,
// quadrature encoders and the idle time-out.
//
// Threads: "eventTasks" only (the board's event loop); the state needs no lock. A frame's processing reads
// levels and the clock and queues codes; it allocates nothing of its own.
#pragma once

#include <cstdint>

#include "app/InputScanParts.h"

// Idle threshold meaning "no idle detection" (the board's idle time is 0 or less).
constexpr int kIdleOff = -1;
// Frames of unchanged idle inputs after which the scan queues EVENT_IDLE, for the board's idle time in seconds;
// kIdleOff for 0 or less.
int idle_threshold(int idle_time);

// The PRO controls: three footswitches, two footswitch pairs, five push-button encoders.
class ProInputScan {
 public:
  // Processes every frame the IO array has received since the last call.
  void run(bool ccw, int idle_time);
  // One received frame. `idle_frames`: frames without change before EVENT_IDLE, or kIdleOff.
  void processFrame(const ScanInput& in, bool ccw, int idle_frames);

 private:
  static constexpr int kFootswitches = 3;
  static constexpr int kEncoders = 5;

  void start(const ScanInput& in, bool ccw);

  // The scan state comes into being at the first frame; its levels define "released" for the whole run.
  bool started = false;
  PairLatch pair12;
  PairLatch pair23;
  ScanButton pair12Button;
  ScanButton pair23Button;
  ScanButton footswitch[kFootswitches];
  ScanButton encoderButton[kEncoders];
  QuadratureEncoder encoder[kEncoders];
  IdleCounter idle;
};

// The CORE controls: one footswitch and three encoders, whose push buttons are SoC GPIO lines read from the
// mapped register block `gpio` (null when the mapping failed: the buttons then read 0).
class CoreInputScan {
 public:
  // The GPIO level registers as read once per frame.
  struct GpioLevels {
    uint32_t lev0 = 0;  // GPLEV0: GPIO 0 to 31
    uint32_t lev1 = 0;  // GPLEV1: GPIO 32 to 57
  };
  // Word indexes of GPLEV0 (offset 0x34) and GPLEV1 (offset 0x38) in the block of 32-bit registers.
  static constexpr int kGplev0 = 0x34 / 4;
  static constexpr int kGplev1 = 0x38 / 4;
  // Both registers of the block, or zeros without one.
  static GpioLevels readLevels(volatile uint32_t* gpio);

  void run(volatile uint32_t* gpio, bool ccw, int idle_time);
  // One received frame with the GPIO levels read for it. `idle_frames` as for ProInputScan.
  void processFrame(const ScanInput& in, GpioLevels levels, bool ccw, int idle_frames);

 private:
  static constexpr int kEncoders = 3;

  void start(const ScanInput& in, GpioLevels levels, bool ccw);

  bool started = false;
  ScanButton footswitch;
  ScanButton encoderButton[kEncoders];
  QuadratureEncoder encoder[kEncoders];
  IdleCounter idle;
};

// The PRO board: display with its splash, expression pedal through the ADS1115 converter, and the PRO input
// scan.
//
// Threads: constructed on the main thread; initialize() and eventLoop() run on "eventTasks", the pedal reader on
// "controlLoop". Fields are written whole by "compileLoop" (ccw, heel, toe) and by "controlLoop" (pedalValue)
// and read by the others, so each is an atomic.
#pragma once

#include <atomic>

#include "app/Cm4Bsp.h"
#include "app/InputScan.h"

class Ads1115;

class PlenxProBsp : public Cm4Bsp {
 public:
  // The unit's board: the converter on "/dev/i2c-5" at 0x48.
  PlenxProBsp();
  // The same board reading the pedal through a given converter (tests, simulated devices); kept for ever.
  explicit PlenxProBsp(Ads1115* converter);
  void initialize() override;
  void eventLoop() override;
  // Draws the board's splash; called by LCD::splash on "eventTasks".
  static void splash();

  // Pedal reader of the "ctrl" control source: the pedal position as 0 to 4095 ("controlLoop").
  int readPedal(int channel);
  // The position for a reading of `fraction` of the converter's span with the calibration heel_end..toe_end: 0 to 1,
  // and 0 when the two ends are closer than 0.01.
  static float pedalPosition(float fraction, float heel_end, float toe_end);

  std::atomic<int> idleTime{30};
  Ads1115* pedal = nullptr;
  std::atomic<bool> ccw{false};
  std::atomic<float> heel{1.0f};
  std::atomic<float> toe{0.0f};
  std::atomic<float> pedalValue{0.0f};

 private:
  ProInputScan scan;
};

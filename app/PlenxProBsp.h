// The PRO board: display with its splash, expression pedal through the ADS1115 converter, and the PRO input
// scan.
//
// Threads: fields are written whole by "compileLoop" (ccw, heel, toe) and by "controlLoop" (pedalValue) and
// read by the others, so each is an atomic.
#pragma once

#include <atomic>

#include "Cm4Bsp.h"
#include "InputScan.h"

class Ads1115;

class PlenxProBsp : public Cm4Bsp {
 public:
  PlenxProBsp();
  void initialize() override;
  void eventLoop() override;
  // Draws the board's splash; called by LCD::splash on "eventTasks".
  static void splash();

  // Pedal reader of the "ctrl" control source: the pedal position as 0 to 4095 ("controlLoop").
  int readPedal(int channel);

  std::atomic<int> idleTime{30};
  Ads1115* pedal = nullptr;
  std::atomic<bool> ccw{false};
  std::atomic<float> heel{1.0f};
  std::atomic<float> toe{0.0f};
  std::atomic<float> pedalValue{0.0f};

 private:
  ProInputScan scan;
};

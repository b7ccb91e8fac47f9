// The CORE board: display with its splash, three encoder push buttons on SoC GPIO lines, the CORE input scan,
// and all four CPU cores fixed at 1.5 GHz.
//
// Threads: as PlenxProBsp; `gpio` is set once by initialize() on "eventTasks" before the scan reads it there.
#pragma once

#include <atomic>
#include <cstdint>

#include "Cm4Bsp.h"
#include "InputScan.h"

class PlenxProCoreBsp : public Cm4Bsp {
 public:
  PlenxProCoreBsp();
  void initialize() override;
  void eventLoop() override;
  static void splash();

  std::atomic<int> idleTime{30};
  std::atomic<bool> ccw{false};
  volatile uint32_t* gpio = nullptr;
  std::atomic<float> heel{1.0f};
  std::atomic<float> toe{0.0f};
  std::atomic<float> pedalValue{0.0f};

 private:
  CoreInputScan scan;
};

// The CORE board: display with its splash, three encoder push buttons on SoC GPIO lines, the CORE input scan,
// and all four CPU cores fixed at 1.5 GHz.
//
// Threads: constructed on the main thread; initialize() and eventLoop() run on "eventTasks". `gpio` is set once
// by initialize() on "eventTasks" before the scan reads it there; the other fields are atomics for the reasons
// given at PlenxProBsp.
#pragma once

#include <atomic>
#include <cstdint>

#include "app/Cm4Bsp.h"
#include "app/InputScan.h"

class PlenxProCoreBsp : public Cm4Bsp {
 public:
  // The SoC's GPIO registers (BCM2711) and the offsets of the ones the board sets up.
  static constexpr uint32_t kGpioBase = 0xFE200000;
  static constexpr uint32_t kGpioLength = 256;
  static constexpr uint32_t kGpfsel0 = 0x00, kGpfsel1 = 0x04, kGpfsel4 = 0x10;
  static constexpr uint32_t kPupPdnCntrl0 = 0xE4, kPupPdnCntrl2 = 0xEC;

  PlenxProCoreBsp();
  void initialize() override;
  void eventLoop() override;
  // Draws the board's splash; called by LCD::splash on "eventTasks".
  static void splash();

  std::atomic<int> idleTime{30};
  std::atomic<bool> ccw{false};
  volatile uint32_t* gpio = nullptr;
  std::atomic<float> heel{1.0f};
  std::atomic<float> toe{0.0f};
  std::atomic<float> pedalValue{0.0f};

 private:
  static void pinCpuClocks();
  void setUpButtonLines();

  CoreInputScan scan;
};

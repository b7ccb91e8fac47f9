#include "app/PlenxProBsp.h"

#include <cmath>

#include "app/BoardSplash.h"
#include "remote/SourceCtrl.h"
#include "ui/LCD.h"
#include "zuro/DisplayPort.h"
#include "zuro/driver/Ads1115.h"

namespace {
// Millivolts to a fraction of the converter's span (1 / 3299.2 mV).
constexpr float kMillivoltsToFraction = 0.0003031038f;
}  // namespace

PlenxProBsp::PlenxProBsp() : PlenxProBsp(nullptr) {}

PlenxProBsp::PlenxProBsp(Ads1115* converter) {
  ccw = false;
  heel = 1.0f;
  toe = 0.0f;
  pedalValue = 0.0f;
  pedal = converter != nullptr ? converter : new Ads1115("/dev/i2c-5", 0x48);
  idleTime = 30;
  // Registers itself with the control sources and is polled on "controlLoop" for the life of the process.
  new SourceCtrl("ctrl", "Ctrl", 0, [this](int channel) { return readPedal(channel); });
  // "systemTasks" must wait for the splash before it touches the display.
  DisplayPort::expect();
}

void PlenxProBsp::initialize() {
  Cm4Bsp::initialize();
  LCD::initialize();
  LCD::set_custom_splash(PlenxProBsp::splash);
  LCD::splash();
}

void PlenxProBsp::eventLoop() {
  scan.run(ccw.load(std::memory_order_relaxed), idleTime.load());
}

void PlenxProBsp::splash() {
  board_splash("PRO", 179);
}

float PlenxProBsp::pedalPosition(float fraction, float heel_end, float toe_end) {
  if (std::fabs(toe_end - heel_end) < 0.01f) return 0.0f;
  float v = (fraction - heel_end) / (toe_end - heel_end);
  if (v < 0.0f) v = 0.0f;
  if (v > 1.0f) v = 1.0f;
  return v;
}

int PlenxProBsp::readPedal(int) {
  int mv = pedal->read_value_mv();
  float v = pedalPosition(static_cast<float>(mv) * kMillivoltsToFraction, heel.load(), toe.load());
  pedalValue = v;
  return static_cast<int>(v * 4095.0f);
}

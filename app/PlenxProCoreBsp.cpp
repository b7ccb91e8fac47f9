#include "PlenxProCoreBsp.h"

#include "LCD.h"

PlenxProCoreBsp::PlenxProCoreBsp() = default;

void PlenxProCoreBsp::initialize() {
  Cm4Bsp::initialize();
  LCD::initialize();
  LCD::set_custom_splash(PlenxProCoreBsp::splash);
  LCD::splash();
}

void PlenxProCoreBsp::eventLoop() { scan.run(gpio, ccw.load(std::memory_order_relaxed), idleTime.load()); }

void PlenxProCoreBsp::splash() {}

#include "PlenxProBsp.h"

#include "LCD.h"

PlenxProBsp::PlenxProBsp() = default;

void PlenxProBsp::initialize() {
  Cm4Bsp::initialize();
  LCD::initialize();
  LCD::set_custom_splash(PlenxProBsp::splash);
  LCD::splash();
}

void PlenxProBsp::eventLoop() { scan.run(ccw.load(std::memory_order_relaxed), idleTime.load()); }

void PlenxProBsp::splash() {}

int PlenxProBsp::readPedal(int) { return 0; }

#include "Cm4Bsp.h"

#include "Codec.h"
#include "IOArray.h"

// Placeholder start-up: the full sequence comes with the set-up script.
Cm4Bsp::Cm4Bsp() = default;

void Cm4Bsp::initialize() {
  Codec::initialize();
  IOArray::initialize(24, 5000, 100, 32, -2, -2, -2, -2);
}

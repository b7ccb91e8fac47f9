#include "InputScan.h"

// Placeholder until the scans are written: no frame is consumed, no code queued.
void ProInputScan::run(bool, int) {}
void CoreInputScan::run(volatile uint32_t*, bool, int) {}

// The PRO unit's expression-pedal converter: an ADS1115 on an I2C bus, configured once for continuous
// conversions of AIN0 at +-4.096 V full scale and read as millivolts.
//
// Threads: constructed on the main thread, then read only by the thread that polls the control sources.
// Owner: the PRO board support, which creates it with new and keeps it for the life of the process.
#pragma once

#include <string>

#include "zuro/driver/I2cBus.h"

class Ads1115 {
 public:
  // Opens the bus at `path` (a unit path such as "/dev/i2c-5") on this platform's bus and configures the
  // converter at the 7-bit `address`.
  Ads1115(std::string path, int address);
  // The same on a given bus (tests, simulated devices).
  Ads1115(std::string path, int address, I2cBus& bus);

  // The latest conversion in millivolts (0 to 4095), or -1 when the device is not ready or the read failed.
  int read_value_mv();

  bool isReady() const { return ready; }

 private:
  std::string path;
  int fd = -1;
  int address;
  bool ready = false;
  I2cBus& bus_;
};

// The i2c-dev calls a bus client makes. On the unit they reach the kernel's i2c-dev driver; in the host simulation
// they reach simulated devices (I2cSimBus), so the host never opens one of the machine's own buses.
//
// Threads: whichever thread owns the client object; an implementation keeps no per-thread state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

class I2cBus {
 public:
  virtual ~I2cBus() = default;
  // A file for the bus at the unit path ("/dev/i2c-5"), or -1 with errno set.
  virtual int open(const char* path) = 0;
  // Addresses the 7-bit slave for the following transfers (the I2C_SLAVE ioctl); 0 or -1.
  virtual int selectSlave(int fd, int address) = 0;
  // One write or read transfer; the number of bytes moved, or -1.
  virtual ssize_t write(int fd, const uint8_t* data, size_t length) = 0;
  virtual ssize_t read(int fd, uint8_t* data, size_t length) = 0;
  virtual int close(int fd) = 0;
};

// The kernel's i2c-dev driver (the unit).
I2cBus& i2c_dev_bus();
// The bus of this platform: i2c-dev on the unit, the simulated buses on the host.
I2cBus& i2c_platform_bus();

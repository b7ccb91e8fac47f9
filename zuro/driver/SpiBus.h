// The spidev calls the IO array makes. On the unit they reach the kernel's spidev driver; in the host simulation
// they reach a simulated shift-register chain (SpiSimBus), so the host never opens one of the machine's own
// devices.
//
// Threads: the IO array's SPI thread; an implementation keeps no per-thread state.
#pragma once

#include <linux/spi/spidev.h>

#include <cstdint>

class SpiBus {
 public:
  virtual ~SpiBus() = default;
  // A file for the device at the unit path ("/dev/spidev0.0"), opened read-write, or -1 with errno set.
  virtual int open(const char* path) = 0;
  // SPI_IOC_WR_MODE and SPI_IOC_RD_MODE: 0, or -1 with errno set.
  virtual int writeMode(int fd, uint8_t mode) = 0;
  virtual int readMode(int fd, uint8_t* mode) = 0;
  // SPI_IOC_MESSAGE(1) on one transfer record: the bytes moved, or -1 with errno set.
  virtual int transfer(int fd, spi_ioc_transfer* transfer) = 0;
  virtual int close(int fd) = 0;
};

// The kernel's spidev driver (the unit).
SpiBus& spi_dev_bus();
// The bus of this platform: spidev on the unit, the simulated chain on the host.
SpiBus& spi_platform_bus();

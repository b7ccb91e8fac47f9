// The unit's spidev access. Compiled on both platforms so that it cannot rot; the host never calls it.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "zuro/driver/SpiBus.h"
#if defined(QV_PLATFORM_HOST)
#include "zuro/driver/SpiSimBus.h"
#endif

namespace {

class SpiDevBus final : public SpiBus {
 public:
  int open(const char* path) override { return ::open(path, O_RDWR); }
  int writeMode(int fd, uint8_t mode) override { return ::ioctl(fd, SPI_IOC_WR_MODE, &mode) < 0 ? -1 : 0; }
  int readMode(int fd, uint8_t* mode) override { return ::ioctl(fd, SPI_IOC_RD_MODE, mode) < 0 ? -1 : 0; }
  int transfer(int fd, spi_ioc_transfer* t) override { return ::ioctl(fd, SPI_IOC_MESSAGE(1), t); }
  int close(int fd) override { return ::close(fd); }
};

}  // namespace

SpiBus& spi_dev_bus() {
  static SpiDevBus bus;
  return bus;
}

SpiBus& spi_platform_bus() {
#if defined(QV_PLATFORM_HOST)
  return SpiSimBus::instance();
#else
  return spi_dev_bus();
#endif
}

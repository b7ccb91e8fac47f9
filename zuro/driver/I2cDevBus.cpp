// The unit's i2c-dev access. Compiled on both platforms so that it cannot rot; the host never calls it.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "zuro/driver/I2cBus.h"
#include "zuro/driver/I2cSimBus.h"

namespace {

class I2cDevBus final : public I2cBus {
 public:
  int open(const char* path) override { return ::open(path, O_RDWR); }
  int selectSlave(int fd, int address) override { return ::ioctl(fd, I2C_SLAVE, address) < 0 ? -1 : 0; }
  ssize_t write(int fd, const uint8_t* data, size_t length) override { return ::write(fd, data, length); }
  ssize_t read(int fd, uint8_t* data, size_t length) override { return ::read(fd, data, length); }
  int close(int fd) override { return ::close(fd); }
};

}  // namespace

I2cBus& i2c_dev_bus() {
  static I2cDevBus bus;
  return bus;
}

I2cBus& i2c_platform_bus() {
#if defined(QV_PLATFORM_HOST)
  return I2cSimBus::instance();
#else
  return i2c_dev_bus();
#endif
}

/*
 * Turns an ADS1115's conversions into whole millivolts over I2C. The constructor opens the bus,
 * selects the address and writes the configuration; a failure at any step leaves `ready` false,
 * and readings then return -1 without touching the bus.
 */
#include "zuro/driver/Ads1115.h"

#include <cstdint>

#include "porting/port_log.h"

namespace {

constexpr const char* TAG = "Ads1115";
// Pointer 0x01 (config), then 0xC283: AIN0 against GND, +-4.096 V, continuous, 128 samples/s, no comparator.
constexpr uint8_t kConfig[3] = {0x01, 0xC2, 0x83};
constexpr uint8_t kConversionPointer = 0x00;
constexpr double kMillivoltsPerCount = 0.125;  // 4.096 V / 32768

}  // namespace

Ads1115::Ads1115(std::string path_, int address_) : Ads1115(std::move(path_), address_, i2c_platform_bus()) {}

Ads1115::Ads1115(std::string path_, int address_, I2cBus& bus) : path(std::move(path_)), address(address_), bus_(bus) {
  fd = bus_.open(path.c_str());
  if (fd < 0) {
    qv_printf("ERROR (%s): Failed to open device %s\n", TAG, path.c_str());
    return;
  }
  if (bus_.selectSlave(fd, address) < 0) {
    qv_printf("ERROR (%s): Failed to open address %d\n", TAG, address);
    return;
  }
  qv_printf("I (%s): Device initialized %s - %d\n", TAG, path.c_str(), address);
  ready = true;
  if (bus_.write(fd, kConfig, sizeof kConfig) < static_cast<ssize_t>(sizeof kConfig)) {
    qv_printf("ERROR (%s): Failed to write config\n", TAG);
    ready = false;
  }
}

int Ads1115::read_value_mv() {
  if (!ready) return -1;
  // The configuration write left the chip's pointer on register 0x01, so it is moved to the
  // conversion register before reading.
  bus_.write(fd, &kConversionPointer, 1);
  uint8_t data[2] = {0, 0};
  if (bus_.read(fd, data, 2) != 2) {
    qv_printf("ERROR (%s): read error\n", TAG);
    return -1;
  }
  // The high byte comes first: 0x40 0x00 is 16384 counts, or 2048 mV.
  int16_t raw = static_cast<int16_t>(static_cast<uint16_t>(data[0] << 8 | data[1]));
  double mv = raw * kMillivoltsPerCount;
  // Small negative readings around ground become 0, which keeps -1 for failures.
  if (mv < 0) mv = 0;
  return static_cast<int>(mv);
}

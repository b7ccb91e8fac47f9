// Simulated I2C buses of the host: devices attached by unit path and address answer the transfers that a bus
// client makes. Used by the host build in place of i2c-dev and by tests with their own bus and devices.
//
// Threads: any; the bus guards its tables with a lock, a device is driven by one client at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zuro/driver/I2cBus.h"

class I2cSimDevice {
 public:
  virtual ~I2cSimDevice() = default;
  virtual ssize_t write(const uint8_t* data, size_t length) = 0;
  virtual ssize_t read(uint8_t* data, size_t length) = 0;
};

class I2cSimBus final : public I2cBus {
 public:
  // The host's buses: "/dev/i2c-5" with the pedal converter at 0x48, its input from the data folder's
  // "sim/pedal_mv" (millivolts at AIN0, as text; 0 when missing).
  static I2cSimBus& instance();

  void attach(const std::string& path, int address, std::shared_ptr<I2cSimDevice> device);

  int open(const char* path) override;
  int selectSlave(int fd, int address) override;
  ssize_t write(int fd, const uint8_t* data, size_t length) override;
  ssize_t read(int fd, uint8_t* data, size_t length) override;
  int close(int fd) override;

 private:
  std::shared_ptr<I2cSimDevice> device(int fd);

  struct Handle {
    std::string path;
    int address = -1;
  };
  std::mutex mutex_;
  std::map<std::pair<std::string, int>, std::shared_ptr<I2cSimDevice>> devices_;
  std::map<int, Handle> handles_;
  int next_fd_ = 1000;
};

// An ADS1115 converter as its data sheet describes it to a bus client: a pointer register selects the
// conversion (0), config (1), low-threshold (2) or high-threshold (3) register; writes of 3 bytes set a register,
// a write of 1 byte only moves the pointer, reads return the selected register big-endian. Only AIN0 against
// GND is wired; it reads `input()` in millivolts, converted with the gain of the config register. Conversions
// run continuously in continuous mode and once per start bit in single-shot mode (the power-up default).
class Ads1115Sim final : public I2cSimDevice {
 public:
  struct Transfer {
    bool write;
    std::vector<uint8_t> bytes;
    bool operator==(const Transfer&) const = default;
  };

  explicit Ads1115Sim(std::function<double()> input_mv);

  ssize_t write(const uint8_t* data, size_t length) override;
  ssize_t read(uint8_t* data, size_t length) override;

  // The converter of the running program is read every 10 ms for as long as the unit runs: only the latest
  // transfers are kept.
  static constexpr size_t kTransferHistory = 256;

  // Test hooks: the latest transfers (at most kTransferHistory, oldest first) and how many there were in all, a
  // raw conversion result that replaces the analogue input, and a failing read.
  std::vector<Transfer> transfers() const;
  uint64_t transferCount() const;
  void setRawConversion(int16_t raw);
  void failReads(bool fail);
  uint16_t config() const;

 private:
  void convert();

  mutable std::mutex mutex_;
  std::function<double()> input_mv_;
  uint8_t pointer_ = 0;
  uint16_t registers_[4] = {0x0000, 0x8583, 0x8000, 0x7FFF};
  bool raw_set_ = false;
  int16_t raw_ = 0;
  bool fail_reads_ = false;
  void record(Transfer transfer);

  std::deque<Transfer> transfers_;
  uint64_t transfer_count_ = 0;
};

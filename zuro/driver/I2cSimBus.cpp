/*
 * Answers i2c-dev style calls in memory, so a bus client runs unchanged without hardware. A client
 * opens a path, selects an address, then transfers; each transfer looks up the handle and its
 * device under the bus lock, then runs on the device under the device's own lock. Ads1115Sim keeps
 * four registers that writes set and conversions refresh, and logs its transfers for inspection.
 * Bus failures are reported as -1 with errno set.
 */
#include "zuro/driver/I2cSimBus.h"

#include <cerrno>
#include <cmath>
#include <fstream>

#include "porting/host/port_host.h"

namespace {

double pedal_file_mv() {
  std::ifstream in(port::host::sim_file("sim/pedal_mv"));
  double mv = 0;
  // Missing, unparsable or non-finite content counts as 0 mV. The file is reopened for each
  // conversion, so an edit shows up in the next one.
  if (!(in >> mv) || !std::isfinite(mv)) return 0;
  return mv;
}

}  // namespace

I2cSimBus& I2cSimBus::instance() {
  static I2cSimBus* bus = [] {
    auto* b = new I2cSimBus();
    b->attach("/dev/i2c-5", 0x48, std::make_shared<Ads1115Sim>(pedal_file_mv));
    return b;
  }();
  return *bus;
}

void I2cSimBus::attach(const std::string& path, int address, std::shared_ptr<I2cSimDevice> dev) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[{path, address}] = std::move(dev);
}

int I2cSimBus::open(const char* path) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool known = false;
  for (const auto& [key, dev] : devices_) known = known || key.first == path;
  if (!known) {
    errno = ENOENT;
    return -1;
  }
  int fd = next_fd_++;
  // Until selectSlave() sets an address, -1 matches no device attached at a 7-bit address, so
  // transfers fail with ENXIO.
  handles_[fd] = Handle{path, -1};
  return fd;
}

int I2cSimBus::selectSlave(int fd, int address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto h = handles_.find(fd);
  if (h == handles_.end()) {
    errno = EBADF;
    return -1;
  }
  if (address < 0 || address > 0x7F) {
    errno = EINVAL;
    return -1;
  }
  // An address without a device is accepted here; the error appears at the first transfer.
  h->second.address = address;
  return 0;
}

std::shared_ptr<I2cSimDevice> I2cSimBus::device(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto h = handles_.find(fd);
  if (h == handles_.end()) {
    errno = EBADF;
    return nullptr;
  }
  auto d = devices_.find({h->second.path, h->second.address});
  if (d == devices_.end()) {
    errno = ENXIO;  // no device acknowledges the address
    return nullptr;
  }
  // The returned shared_ptr keeps the device alive after the bus lock is released, even if
  // attach() replaces it meanwhile.
  return d->second;
}

ssize_t I2cSimBus::write(int fd, const uint8_t* data, size_t length) {
  auto d = device(fd);
  return d ? d->write(data, length) : -1;
}

ssize_t I2cSimBus::read(int fd, uint8_t* data, size_t length) {
  auto d = device(fd);
  return d ? d->read(data, length) : -1;
}

int I2cSimBus::close(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handles_.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

Ads1115Sim::Ads1115Sim(std::function<double()> input_mv) : input_mv_(std::move(input_mv)) {}

ssize_t Ads1115Sim::write(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  record({true, std::vector<uint8_t>(data, data + length)});
  if (length == 0) return 0;
  pointer_ = data[0] & 0x03;
  if (length >= 3 && pointer_ != 0) {
    uint16_t value = static_cast<uint16_t>(data[1] << 8 | data[2]);
    if (pointer_ == 1) {
      bool start = (value & 0x8000) != 0;
      // Stored before convert(), which takes the input selection and gain from this register.
      // Bytes 01 C3 83 select mux 4 and gain 1 (4096 mV), so 1000 mV converts to 8000.
      registers_[1] = value & 0x7FFF;
      bool single_shot = (value & 0x0100) != 0;
      if (single_shot && start) convert();
      // The status bit reads 1 when no conversion is in progress.
      registers_[1] |= 0x8000;
    } else {
      registers_[pointer_] = value;
    }
  }
  return static_cast<ssize_t>(length);
}

ssize_t Ads1115Sim::read(uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  record({false, std::vector<uint8_t>(length, 0)});
  if (fail_reads_) {
    errno = EIO;
    return -1;
  }
  bool continuous = (registers_[1] & 0x0100) == 0;
  // In single-shot mode the read returns the result of the last started conversion instead.
  if (pointer_ == 0 && continuous) convert();
  uint16_t value = registers_[pointer_];
  for (size_t i = 0; i < length; ++i) data[i] = i % 2 == 0 ? static_cast<uint8_t>(value >> 8) : value & 0xFF;
  // Replaces the zeros recorded above; a failed read keeps them in the history.
  transfers_.back().bytes.assign(data, data + length);
  return static_cast<ssize_t>(length);
}

void Ads1115Sim::convert() {
  if (raw_set_) {
    registers_[0] = static_cast<uint16_t>(raw_);
    return;
  }
  static constexpr double kFullScaleMv[8] = {6144, 4096, 2048, 1024, 512, 256, 256, 256};
  int mux = (registers_[1] >> 12) & 0x7;
  int pga = (registers_[1] >> 9) & 0x7;
  double mv = mux == 4 ? input_mv_() : 0.0;  // only AIN0 against GND is wired
  double counts = std::round(mv / kFullScaleMv[pga] * 32768.0);
  // Clamped before the cast, which is undefined for values outside int16_t: 4096 mV at gain 1
  // gives 32768 and becomes 32767.
  counts = std::fmin(32767.0, std::fmax(-32768.0, counts));
  registers_[0] = static_cast<uint16_t>(static_cast<int16_t>(counts));
}

// Callers hold mutex_. The newest entry is at the back, where read() fills in its bytes.
void Ads1115Sim::record(Transfer transfer) {
  if (transfers_.size() >= kTransferHistory) transfers_.pop_front();
  transfers_.push_back(std::move(transfer));
  ++transfer_count_;
}

std::vector<Ads1115Sim::Transfer> Ads1115Sim::transfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<Transfer>(transfers_.begin(), transfers_.end());
}

uint64_t Ads1115Sim::transferCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transfer_count_;
}

void Ads1115Sim::setRawConversion(int16_t raw) {
  std::lock_guard<std::mutex> lock(mutex_);
  raw_set_ = true;
  raw_ = raw;
}

void Ads1115Sim::failReads(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_reads_ = fail;
}

uint16_t Ads1115Sim::config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registers_[1];
}

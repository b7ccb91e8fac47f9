// The Compute Module 4's workaround for the USB serial gadget while the port is idle: the device interrupt of the
// gadget's bulk IN endpoint is masked whenever nothing is queued on it, and unmasked before the unit writes.
//
// Owned by the serial transport and run on "comTasks". The register window is shared with the kernel's USB driver,
// so every change is checked again afterwards and undone when the endpoint became busy in between. Set-up is tried
// once; any failure leaves the workaround off for good, silently. A handler at process exit restores the mask.
#pragma once

#include <cstdint>

class AcmIdleIrq {
 public:
  static constexpr uint32_t kBase = 0xFE980000;
  static constexpr uint32_t kWindow = 4096;
  static constexpr uint32_t kDaintMsk = 0x81C;
  static constexpr uint32_t diepctl(unsigned n) { return 0x900 + 0x20 * n; }
  static constexpr uint32_t diepint(unsigned n) { return 0x908 + 0x20 * n; }

  AcmIdleIrq();
  ~AcmIdleIrq();
  AcmIdleIrq(const AcmIdleIrq&) = delete;
  AcmIdleIrq& operator=(const AcmIdleIrq&) = delete;

  // Sets the masked endpoint's bit again (when it still reads active bulk) and forgets it.
  void restore();
  // One step while the port `fd` is open and the unit has nothing to send.
  void step(int fd);

  bool enabled() const { return regs_ != nullptr; }
  unsigned maskedEndpoint() const { return masked_; }

 private:
  bool setUp();
  uint32_t read(uint32_t offset) const { return regs_[offset / 4]; }
  void write(uint32_t offset, uint32_t value) { regs_[offset / 4] = value; }
  bool activeBulk(unsigned n) const { return (read(diepctl(n)) & 0xC8000) == 0x88000; }
  bool armed(unsigned n) const { return (read(diepctl(n)) & 0x80000000u) != 0; }
  bool pending(unsigned n) const { return (read(diepint(n)) & 0x3) != 0; }
  void setMaskBit(unsigned n);
  void clearMaskBit(unsigned n);
  // The gadget has no request queued on endpoint n (its debugfs file lists none).
  bool requestListEmpty(unsigned n) const;

  volatile uint32_t* regs_ = nullptr;
  bool tried_ = false;
  unsigned masked_ = 0;
};

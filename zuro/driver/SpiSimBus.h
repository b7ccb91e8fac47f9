// The host's stand-in for the unit's SPI port and the shift registers behind it. Host builds only.
//
// SpiSimBus answers the spidev calls of the IO array from simulated devices attached by unit path. The device on
// "/dev/spidev0.0" of the running program is a 3-byte chain (24 inputs, 24 outputs) driven from the data folder
// (ShiftRegisterFileSim); tests attach chains of their own and set inputs and read outputs directly.
//
// Threads: the bus and the chains guard their state with a lock: the SPI thread transfers while a test (or the
// file front) sets inputs and reads outputs. None of this runs on a real-time thread of the unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zuro/driver/SpiBus.h"

// A daisy chain of `bytes` shift-register bytes as an SPI master sees it. Each transfer latches the last `bytes`
// transmitted bytes into the outputs (output n is bit n mod 8 of the latched byte bytes - 1 - n / 8: the last
// byte shifted in stays in the first register) and returns the input levels sampled at the start of the
// transfer (input n is bit n mod 8 of received byte n / 8); bytes clocked beyond the chain read 0.
class ShiftRegisterChainSim {
 public:
  explicit ShiftRegisterChainSim(int bytes);
  virtual ~ShiftRegisterChainSim() = default;

  int bytes() const { return bytes_; }

  // The input levels, received order (byte 0 first); missing bytes read 0, extra bytes are dropped.
  void setInputs(const std::vector<uint8_t>& levels);
  std::vector<uint8_t> inputs() const;
  // The latched output frame, transmitted order (all zero until the first transfer).
  std::vector<uint8_t> outputs() const;
  // Level of output n in the latched frame (0 for n outside the chain).
  int output(int n) const;

  // Every frame transmitted since the last call (the oldest dropped beyond `limit` frames), transmitted order.
  std::vector<std::vector<uint8_t>> takeFrames();
  void setFrameLogLimit(size_t frames);
  uint64_t frameCount() const;

  // What the master programmed: the mode of SPI_IOC_WR_MODE and the clock, word size and length of the last
  // transfer.
  uint8_t mode() const;
  uint32_t lastSpeedHz() const;
  uint8_t lastBitsPerWord() const;
  uint32_t lastLength() const;

  // Makes every transfer fail with EIO while set.
  void failTransfers(bool fail);

  // Called by the bus.
  void setMode(uint8_t mode);
  int transfer(spi_ioc_transfer* t);

 protected:
  // Hooks of a front around the chain, called by transfer() on the SPI thread outside the chain's lock: before
  // the inputs are sampled, and with the frame just latched.
  virtual void beforeFrame(const spi_ioc_transfer&) {}
  virtual void afterFrame(const std::vector<uint8_t>&) {}

 private:
  const int bytes_;
  mutable std::mutex mutex_;
  std::vector<uint8_t> inputs_;
  std::vector<uint8_t> outputs_;
  std::vector<uint8_t> log_;  // frames of bytes_ bytes each
  size_t log_limit_ = 65536;
  uint64_t frames_ = 0;
  uint8_t mode_ = 0;
  uint32_t speed_hz_ = 0;
  uint8_t bits_per_word_ = 0;
  uint32_t length_ = 0;
  bool fail_ = false;
};

// How long simulated transfers take: each as long as its bits take at the programmed clock, as on the unit, but the
// thread that transfers is put to sleep at most once per kWakeNs (the unit's chain runs 5000 frames a second; a
// sleep per frame would cost the computer a fifth of a CPU). After a sleep the transfers whose time has come run
// one after another; none ends before its bits would have. Clock-free, for tests: the caller passes the time.
class TransferPacer {
 public:
  static constexpr int64_t kWakeNs = 5000000;  // 5 ms, the inputs file's polling period

  // At `now_ns`, a transfer lasting `duration_ns` starts: the time until which to sleep before it ends (at most
  // `now_ns`: none). A master that wakes late, or paused, runs the transfers it owes one after another; one that
  // comes more than kWakeNs after the end of its schedule (its last transfer or sleep) starts a fresh schedule
  // instead, so that a long stall ends in a burst of at most two stretches.
  int64_t next(int64_t now_ns, int64_t duration_ns);

 private:
  int64_t due_ = 0;   // end of the last transfer on the schedule
  int64_t wake_ = 0;  // end of the last sleep asked for
  bool started_ = false;
};

// The chain of the running program, driven by a person through two files of the data folder:
// - "sim/spi/inputs": the input levels as hexadecimal bytes, byte 0 first ("#" starts a comment); looked at no
//   more than once every kInputPollMs and parsed again only when it changed; a file that does not parse is
//   reported once and the levels stay as they were.
// - "sim/spi/outputs": the last frame and, per output, its level and the share of frames it was on since the
//   previous write (the software PWM of the LEDs shows as that share); rewritten whole when it changes, at most
//   once every kOutputWriteMs.
// With pacing on, each transfer takes as long as its bits take at the programmed clock, as on the unit, in
// stretches of TransferPacer::kWakeNs.
class ShiftRegisterFileSim final : public ShiftRegisterChainSim {
 public:
  static constexpr int kInputPollMs = 5;
  static constexpr int kOutputWriteMs = 100;

  ShiftRegisterFileSim(int bytes, bool paced);

  // Parses the text of an inputs file; false when a token is not a hexadecimal byte.
  static bool parseInputs(const std::string& text, std::vector<uint8_t>* levels);
  // The text of an outputs file for a latched frame and the on-counts per output over `frames` frames.
  static std::string formatOutputs(const std::vector<uint8_t>& frame, const std::vector<uint32_t>& on_counts,
                                   uint32_t frames);

 private:
  void beforeFrame(const spi_ioc_transfer& t) override;
  void afterFrame(const std::vector<uint8_t>& frame) override;
  void pollInputs(std::chrono::steady_clock::time_point now);
  void writeOutputs(std::chrono::steady_clock::time_point now, const std::vector<uint8_t>& frame);
  void pace(const spi_ioc_transfer& t);

  // SPI thread only.
  const bool paced_;
  std::chrono::steady_clock::time_point next_poll_{};
  std::chrono::steady_clock::time_point next_write_{};
  TransferPacer pacer_;
  int64_t input_stamp_ = -1;  // modification time and size of the inputs file last parsed
  int64_t input_size_ = -1;
  bool input_warned_ = false;
  std::vector<uint32_t> on_counts_;
  uint32_t counted_ = 0;
  std::string written_;
  std::string outputs_refused_;  // the refusal last said of the outputs file's folder, said once
};

class SpiSimBus final : public SpiBus {
 public:
  // The host's bus: "/dev/spidev0.0" with a paced 3-byte ShiftRegisterFileSim.
  static SpiSimBus& instance();

  void attach(const std::string& path, std::shared_ptr<ShiftRegisterChainSim> chain);

  int open(const char* path) override;
  int writeMode(int fd, uint8_t mode) override;
  int readMode(int fd, uint8_t* mode) override;
  int transfer(int fd, spi_ioc_transfer* t) override;
  int close(int fd) override;

 private:
  std::shared_ptr<ShiftRegisterChainSim> chain(int fd);

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ShiftRegisterChainSim>> chains_;
  std::map<int, std::string> handles_;
  int next_fd_ = 2000;
};

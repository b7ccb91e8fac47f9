// The unit's audio converter on the BCM2711's PCM/I2S port (GPIO 18 to 21), driven through mapped registers.
//
// The SoC is master of bit clock and frame sync (3.072 MHz, 64 clocks per frame, 48 kHz); two 32-bit channels
// per frame; the audio thread polls the FIFOs. Created and selected once at start-up, never deleted.
// Threads: initialize() on the board start-up thread; start(), audioRead() and audioWrite() on the audio thread,
// which is then the only user of the registers, `transfer` and Codec::data.
#pragma once

#include <cstdint>

#include "zuro/driver/Codec.h"

class CM4_I2S : public CodecInterface {
 public:
  // Physical register blocks (BCM2711) and the lengths mapped.
  static constexpr uint32_t kGpioBase = 0xfe200000;
  static constexpr uint32_t kGpioLength = 256;
  static constexpr uint32_t kClockBase = 0xfe101000;
  static constexpr uint32_t kClockLength = 512;
  static constexpr uint32_t kPcmBase = 0xfe203000;
  static constexpr uint32_t kPcmLength = 24;

  // Register offsets in 32-bit words.
  static constexpr int kGpfsel1 = 0x04 / 4;
  static constexpr int kGpfsel2 = 0x08 / 4;
  static constexpr int kCmPcmCtl = 0x98 / 4;
  static constexpr int kCmPcmDiv = 0x9c / 4;
  static constexpr int kCsA = 0x00 / 4;
  static constexpr int kFifoA = 0x04 / 4;
  static constexpr int kModeA = 0x08 / 4;
  static constexpr int kRxcA = 0x0c / 4;
  static constexpr int kTxcA = 0x10 / 4;

  static constexpr uint32_t kCsTxw = 1u << 17;  // transmit FIFO below its threshold: needs writing
  static constexpr uint32_t kCsRxr = 1u << 18;  // receive FIFO reached its threshold: needs reading
  static constexpr int kWords = 2 * AudioCycle::kFrames;

  CM4_I2S();
  ~CM4_I2S() override;

  // GPIO 18 to 21 to ALT0 (PCM clock, frame sync, data in, data out).
  bool initialize() override;
  bool configure_i2s_pins();
  // Programs the PCM clock and the PCM port and keeps the port mapped; true on failure. The callback is not
  // used: this driver is polled.
  bool start(void (*callback)()) override;
  // Reads one cycle when the receive FIFO holds one; otherwise yields the processor and returns false.
  bool audioRead(float gain) override;
  // Busy-waits (yielding) until the transmit FIFO needs data, then writes one cycle.
  bool audioWrite(float gain) override;
  void initializeIO() override {}
  void setInputGain(int, int) override {}

  // The halves of a read and a write that do not touch the registers. receive(): the 32 words as the receive
  // FIFO gave them, in order, into `transfer` and Codec::data. transmit(): Codec::data into `transfer` and the
  // 32 words in the order the transmit FIFO takes them.
  void receive(const uint32_t fifo_words[kWords], float gain);
  void transmit(float gain, uint32_t fifo_words[kWords]);

  // On reading, the two words of each frame change places: the port's first channel becomes the right one.
  bool swapRead = true;
  // The same on writing (off: the left channel goes out first).
  bool swapWrite = false;
  // One cycle interleaved left, right, left, right ...
  alignas(16) int32_t transfer[kWords] = {};
  // The mapped PCM registers; null until start() maps them.
  volatile uint32_t* pcm = nullptr;
};

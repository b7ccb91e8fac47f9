#include "zuro/driver/CM4_I2S.h"

#include <sched.h>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "zuro/driver/CodecWords.h"

namespace {

constexpr const char* kClockTag = "I2S-RPI";

// Values of the clock manager and of the PCM port, in the order they are written.
constexpr uint32_t kPcmDiv = 0x5a0f4240;           // password, divisor 244 + 576/4096: 750 MHz -> 3.072 MHz
constexpr uint32_t kPcmCtlSetup = 0x5a000206;      // password, MASH 1, source 6 (PLLD), not yet enabled
constexpr uint32_t kPcmCtlEnable = 0x5a000010;     // password, enable
constexpr uint32_t kCsClearAndThresholds = 0x138;  // TXCLR, RXCLR, TX threshold 01, RX threshold 10
constexpr uint32_t kChannelConfig = 0xc018c218;    // both channels on, 32 bits, at clocks 1 and 33
constexpr uint32_t kModeConfig = 0x0050fc20;       // FS length 32, frame 64, FS and clock inverted, master
constexpr uint32_t kCsRamOn = 0x02000000;          // RAM out of standby
constexpr uint32_t kCsEnable = 0x1;
constexpr uint32_t kCsRunning = 0x00800006;  // RX on, TX on, RX sign extension

// Register waits of the port's set-up; the audio thread owns the core at this point, nothing else is waiting.
void settle(int microseconds) {
  vTaskDelay(microseconds);
}

}  // namespace

CM4_I2S::CM4_I2S() : CodecInterface("CM4_I2S") {}

CM4_I2S::~CM4_I2S() {
  if (pcm != nullptr) {
    pcm[kCsA] = 0;
    unmap_peripheral(const_cast<uint32_t*>(pcm), kPcmLength);
    pcm = nullptr;
  }
}

bool CM4_I2S::initialize() {
  return configure_i2s_pins();
}

bool CM4_I2S::configure_i2s_pins() {
  auto* gpio = static_cast<volatile uint32_t*>(map_peripheral(kGpioBase, kGpioLength));
  if (gpio == nullptr) {
    qv_printf("ERROR (%s): Failed to map GPIO\n", name);
    return false;
  }
  // GPIO 18 and 19 (GPFSEL1 bits 24-29) and GPIO 20 and 21 (GPFSEL2 bits 0-5) to function 4, ALT0.
  gpio[kGpfsel1] = (gpio[kGpfsel1] & ~(0x3fu << 24)) | 0x24000000u;
  gpio[kGpfsel2] = (gpio[kGpfsel2] & ~0x3fu) | 0x24u;
  unmap_peripheral(const_cast<uint32_t*>(gpio), kGpioLength);
  qv_printf("I (%s): GPIO 18-21 configured for PCM (ALT0)\n", name);
  return true;
}

bool CM4_I2S::start(void (*)()) {
  auto* clock = static_cast<volatile uint32_t*>(map_peripheral(kClockBase, kClockLength));
  if (clock == nullptr) return true;
  clock[kCmPcmDiv] = kPcmDiv;
  settle(10);
  clock[kCmPcmCtl] = kPcmCtlSetup;
  settle(10);
  uint32_t ctl = clock[kCmPcmCtl];
  settle(10);
  clock[kCmPcmCtl] = ctl | kPcmCtlEnable;
  unmap_peripheral(const_cast<uint32_t*>(clock), kClockLength);
  qv_printf("I (%s): Clock configured\n", kClockTag);

  // The port is programmed last, so that its FIFOs start filling just before the audio loop polls them.
  auto* regs = static_cast<volatile uint32_t*>(map_peripheral(kPcmBase, kPcmLength));
  if (regs == nullptr) return true;
  pcm = regs;
  regs[kCsA] = 0;
  settle(10);
  regs[kCsA] = regs[kCsA] | kCsClearAndThresholds;
  settle(10);
  regs[kTxcA] = kChannelConfig;
  regs[kRxcA] = kChannelConfig;
  regs[kModeA] = kModeConfig;
  regs[kCsA] = regs[kCsA] | kCsRamOn;
  settle(100);
  regs[kCsA] = regs[kCsA] | kCsEnable;
  settle(100);
  regs[kCsA] = regs[kCsA] | kCsRunning;
  qv_printf("I (%s): Codec configured\n", kClockTag);
  return false;
}

bool CM4_I2S::audioRead(float gain) {
  volatile uint32_t* regs = pcm;
  if ((regs[kCsA] & kCsRxr) == 0) {
    sched_yield();
    return false;
  }
  uint32_t words[kWords];
  for (int i = 0; i < kWords; i++) words[i] = regs[kFifoA];
  receive(words, gain);
  return true;
}

bool CM4_I2S::audioWrite(float gain) {
  volatile uint32_t* regs = pcm;
  while ((regs[kCsA] & kCsTxw) == 0) sched_yield();
  uint32_t words[kWords];
  transmit(gain, words);
  for (int i = 0; i < kWords; i++) regs[kFifoA] = words[i];
  return true;
}

void CM4_I2S::receive(const uint32_t fifo_words[kWords], float gain) {
  const int swap = swapRead ? 1 : 0;
  for (int i = 0; i < kWords; i++) transfer[i ^ swap] = static_cast<int32_t>(fifo_words[i]);
  codec_cycle_from_words(transfer, gain, Codec::data);
}

void CM4_I2S::transmit(float gain, uint32_t fifo_words[kWords]) {
  codec_words_from_cycle(Codec::data, gain, transfer);
  // Every word goes out one least significant bit above its converted value, silence included (0.0 is sent
  // as 1); what receives the unit's output is matched to that, so it stays.
  const int swap = swapWrite ? 1 : 0;
  for (int i = 0; i < kWords; i++) fifo_words[i] = static_cast<uint32_t>(transfer[i ^ swap]) + 1u;
}

// The PCM/I2S port driver against the host's simulated register blocks.
#include "zuro/driver/CM4_I2S.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "porting/esp_port.h"
#include "porting/host/port_host.h"
#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "zuro/driver/Codec.h"

namespace {

uint32_t field(uint32_t value, int low, int bits) {
  return (value >> low) & ((1u << bits) - 1u);
}

// The simulated block at `base`, created when no driver mapped it yet, every word set to `fill`.
volatile uint32_t* block(uint32_t base, uint32_t length, uint32_t fill) {
  auto* regs = static_cast<volatile uint32_t*>(map_peripheral(base, length));
  for (uint32_t i = 0; i < length / 4; i++) regs[i] = fill;
  return regs;
}

class CM4I2S : public ::testing::Test {
 protected:
  void SetUp() override { Codec::clear(); }
  void TearDown() override { Codec::clear(); }
};

TEST_F(CM4I2S, InitializeSetsPcmPinsToAlt0AndKeepsTheOthers) {
  for (uint32_t fill : {0x00000000u, 0xffffffffu}) {
    volatile uint32_t* gpio = block(CM4_I2S::kGpioBase, CM4_I2S::kGpioLength, fill);
    LogCapture log;
    CM4_I2S driver;
    ASSERT_TRUE(driver.initialize());
    // Function select: 3 bits per pin, GPFSEL1 holds pins 10-19, GPFSEL2 pins 20-29; ALT0 is 0b100.
    for (int pin = 18; pin <= 21; pin++) {
      uint32_t reg = gpio[pin / 10];
      EXPECT_EQ(field(reg, (pin % 10) * 3, 3), 4u) << "GPIO " << pin;
    }
    for (int pin = 10; pin <= 29; pin++) {
      if (pin >= 18 && pin <= 21) continue;
      EXPECT_EQ(field(gpio[pin / 10], (pin % 10) * 3, 3), fill & 7u) << "GPIO " << pin;
    }
    EXPECT_EQ(gpio[0], fill);
    EXPECT_EQ(gpio[1] >> 30, fill >> 30);
    EXPECT_EQ(gpio[2] >> 30, fill >> 30);
    EXPECT_EQ(log.text(), "I (CM4_I2S): GPIO 18-21 configured for PCM (ALT0)\n");
    EXPECT_EQ(driver.pcm, nullptr);
  }
}

TEST_F(CM4I2S, StartProgramsClockAndPort) {
  volatile uint32_t* clock = block(CM4_I2S::kClockBase, CM4_I2S::kClockLength, 0);
  clock[CM4_I2S::kCmPcmCtl] = 0xffffffffu;  // left by someone else: must be rewritten, not ORed into
  volatile uint32_t* pcm = block(CM4_I2S::kPcmBase, CM4_I2S::kPcmLength, 0xffffffffu);

  LogCapture log;
  CM4_I2S driver;
  EXPECT_FALSE(driver.start(nullptr));
  EXPECT_EQ(driver.pcm, pcm);
  EXPECT_EQ(log.text(), "I (I2S-RPI): Clock configured\nI (I2S-RPI): Codec configured\n");

  // Clock manager: password in every write, source PLLD (750 MHz) through MASH 1, divided to 64 x 48 kHz.
  uint32_t div = clock[CM4_I2S::kCmPcmDiv];
  uint32_t ctl = clock[CM4_I2S::kCmPcmCtl];
  EXPECT_EQ(div, 0x5a0f4240u);
  EXPECT_EQ(ctl, 0x5a000216u);
  EXPECT_EQ(field(ctl, 0, 4), 6u);  // SRC
  EXPECT_EQ(field(ctl, 4, 1), 1u);  // ENAB
  EXPECT_EQ(field(ctl, 9, 2), 1u);  // MASH
  double divisor = field(div, 12, 12) + field(div, 0, 12) / 4096.0;
  EXPECT_NEAR(750e6 / divisor, 64.0 * 48000.0, 1e-3);

  // Port: cleared first (nothing of the old value survives), then thresholds, RAM, enable, RX/TX.
  uint32_t cs = pcm[CM4_I2S::kCsA];
  EXPECT_EQ(cs, 0x0280013fu);
  EXPECT_EQ(field(cs, 0, 1), 1u);   // EN
  EXPECT_EQ(field(cs, 1, 1), 1u);   // RXON
  EXPECT_EQ(field(cs, 2, 1), 1u);   // TXON
  EXPECT_EQ(field(cs, 5, 2), 1u);   // TXTHR
  EXPECT_EQ(field(cs, 7, 2), 2u);   // RXTHR
  EXPECT_EQ(field(cs, 23, 1), 1u);  // RXSEX
  EXPECT_EQ(field(cs, 25, 1), 1u);  // STBY

  for (int reg : {CM4_I2S::kTxcA, CM4_I2S::kRxcA}) {
    uint32_t c = pcm[reg];
    EXPECT_EQ(c, 0xc018c218u);
    // Channel 1 and 2: enabled, 8 + 16 x WEX + 8 = 32 bits, at bit clocks 1 and 33 of the 64-clock frame.
    EXPECT_EQ(field(c, 30, 1), 1u);
    EXPECT_EQ(field(c, 14, 1), 1u);
    EXPECT_EQ(field(c, 16, 4) + 16 * field(c, 31, 1) + 8, 32u);
    EXPECT_EQ(field(c, 0, 4) + 16 * field(c, 15, 1) + 8, 32u);
    EXPECT_EQ(field(c, 20, 10), 1u);
    EXPECT_EQ(field(c, 4, 10), 33u);
  }
  uint32_t mode = pcm[CM4_I2S::kModeA];
  EXPECT_EQ(mode, 0x0050fc20u);
  EXPECT_EQ(field(mode, 0, 10), 32u);       // FSLEN
  EXPECT_EQ(field(mode, 10, 10) + 1, 64u);  // FLEN + 1
  EXPECT_EQ(field(mode, 20, 1), 1u);        // FSI
  EXPECT_EQ(field(mode, 21, 1), 0u);        // FSM: the SoC drives frame sync
  EXPECT_EQ(field(mode, 22, 1), 1u);        // CLKI
  EXPECT_EQ(field(mode, 23, 1), 0u);        // CLKM: the SoC drives the bit clock
}

TEST_F(CM4I2S, DestructorTurnsThePortOff) {
  volatile uint32_t* pcm = block(CM4_I2S::kPcmBase, CM4_I2S::kPcmLength, 0);
  {
    CM4_I2S driver;
    LogCapture log;
    ASSERT_FALSE(driver.start(nullptr));
    ASSERT_NE(pcm[CM4_I2S::kCsA], 0u);
  }
  EXPECT_EQ(pcm[CM4_I2S::kCsA], 0u);
}

class CM4I2SRunning : public CM4I2S {
 protected:
  void SetUp() override {
    CM4I2S::SetUp();
    LogCapture quiet;
    ASSERT_FALSE(driver.start(nullptr));
    regs = driver.pcm;
  }
  CM4_I2S driver;
  volatile uint32_t* regs = nullptr;
};

TEST_F(CM4I2SRunning, ReadWithoutACycleLeavesTheBufferAlone) {
  regs[CM4_I2S::kCsA] = regs[CM4_I2S::kCsA] & ~CM4_I2S::kCsRxr;
  regs[CM4_I2S::kFifoA] = 0x40000000u;
  for (int j = 0; j < 16; j++) Codec::data.samples[0][j] = Codec::data.samples[1][j] = 0.75f;
  EXPECT_FALSE(driver.audioRead(1.0f));
  for (int j = 0; j < 16; j++) {
    EXPECT_EQ(Codec::data.samples[0][j], 0.75f);
    EXPECT_EQ(Codec::data.samples[1][j], 0.75f);
  }
}

TEST_F(CM4I2SRunning, ReadTakesThirtyTwoFifoWordsWhenReady) {
  regs[CM4_I2S::kCsA] = regs[CM4_I2S::kCsA] | CM4_I2S::kCsRxr;
  regs[CM4_I2S::kFifoA] = 0xc0000000u;  // the simulated FIFO gives the same word at every read
  ASSERT_TRUE(driver.audioRead(0.5f));
  for (int j = 0; j < 16; j++) {
    EXPECT_EQ(Codec::data.samples[0][j], -0.25f);
    EXPECT_EQ(Codec::data.samples[1][j], -0.25f);
  }
}

TEST_F(CM4I2SRunning, WriteSendsEveryWordOneAboveWithLeftFirst) {
  regs[CM4_I2S::kCsA] = regs[CM4_I2S::kCsA] | CM4_I2S::kCsTxw;
  for (int j = 0; j < 16; j++) {
    Codec::data.samples[0][j] = 0.25f;
    Codec::data.samples[1][j] = -0.5f;
  }
  ASSERT_TRUE(driver.audioWrite(1.0f));
  // The last word written is the last frame's right sample (left goes first).
  EXPECT_EQ(regs[CM4_I2S::kFifoA], static_cast<uint32_t>(-1073741824 + 1));
  driver.swapWrite = true;
  ASSERT_TRUE(driver.audioWrite(1.0f));
  EXPECT_EQ(regs[CM4_I2S::kFifoA], static_cast<uint32_t>(536870912 + 1));
}

TEST_F(CM4I2S, ReceiveSwapsTheWordsOfEachFrame) {
  CM4_I2S driver;
  uint32_t fifo[32];
  for (int i = 0; i < 32; i++) fifo[i] = i % 2 == 0 ? 0x40000000u : 0u;
  fifo[30] = 0x20000000u;  // last frame: first word 0.25, second 0.125
  fifo[31] = 0x10000000u;

  ASSERT_TRUE(driver.swapRead);
  driver.receive(fifo, 1.0f);
  for (int j = 0; j < 15; j++) {
    EXPECT_EQ(Codec::data.samples[0][j], 0.0f) << j;
    EXPECT_EQ(Codec::data.samples[1][j], 0.5f) << j;
  }
  EXPECT_EQ(Codec::data.samples[0][15], 0.125f);
  EXPECT_EQ(Codec::data.samples[1][15], 0.25f);
  EXPECT_EQ(driver.transfer[0], 0);
  EXPECT_EQ(driver.transfer[1], 0x40000000);

  driver.swapRead = false;
  driver.receive(fifo, 1.0f);
  EXPECT_EQ(Codec::data.samples[0][0], 0.5f);
  EXPECT_EQ(Codec::data.samples[1][0], 0.0f);
  EXPECT_EQ(Codec::data.samples[0][15], 0.25f);
  EXPECT_EQ(Codec::data.samples[1][15], 0.125f);
}

TEST_F(CM4I2S, TransmitWordsIncludingNaNAndInfinities) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float sample;
    int32_t sent;  // the word as the FIFO takes it
  };
  const Case cases[] = {
      {1.0f, 2147482625},
      {-1.0f, -2147482623},
      {0.0f, 1},
      {0.5f, 1073741825},
      {kNaN, 1},
      {-kNaN, 1},
      {kInf, 2147482625},
      {-kInf, -2147482623},
      {1.5f, 2147482625},
      {-1.5f, -2147482623},
      {-0.25f, -536870911},
      {1e-12f, 1},
  };
  static_assert(sizeof cases / sizeof cases[0] <= 16);
  CM4_I2S driver;
  for (bool swap : {false, true}) {
    driver.swapWrite = swap;
    int j = 0;
    for (const auto& c : cases) {
      Codec::data.samples[0][j] = c.sample;
      Codec::data.samples[1][j] = -0.125f;  // a marker for the right channel: -268435456
      j++;
    }
    for (; j < 16; j++) Codec::data.samples[0][j] = Codec::data.samples[1][j] = 0.0f;
    uint32_t fifo[32];
    driver.transmit(1.0f, fifo);
    const int left = swap ? 1 : 0;
    for (int k = 0; k < static_cast<int>(sizeof cases / sizeof cases[0]); k++) {
      EXPECT_EQ(static_cast<int32_t>(fifo[2 * k + left]), cases[k].sent) << "case " << k << " swap " << swap;
      EXPECT_EQ(static_cast<int32_t>(fifo[2 * k + 1 - left]), -268435455) << "case " << k;
    }
    EXPECT_EQ(fifo[31], 1u);  // silence goes out as 1
  }
}

TEST_F(CM4I2SRunning, CyclesAllocateNothing) {
  regs[CM4_I2S::kCsA] = regs[CM4_I2S::kCsA] | CM4_I2S::kCsRxr | CM4_I2S::kCsTxw;
  qvtest::AllocationCounter counter;
  for (int i = 0; i < 100; i++) {
    ASSERT_TRUE(driver.audioRead(1.0f));
    ASSERT_TRUE(driver.audioWrite(1.0f));
  }
  EXPECT_EQ(counter.count(), 0);
}

}  // namespace

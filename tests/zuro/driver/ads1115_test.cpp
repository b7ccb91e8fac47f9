/*
 * Drives the pedal converter's driver over a simulated I2C bus. The rig supplies an input voltage,
 * the simulated device turns it into counts and records its transfers, and the tests compare the
 * bytes on the bus and the millivolts returned. A reading of -1 means failure, whether the setup
 * or the read itself went wrong. The last test uses the host's default bus instead, where a file
 * sets the voltage.
 */
#include "zuro/driver/Ads1115.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "porting/host/port_host.h"
#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "zuro/driver/I2cSimBus.h"

namespace {

using Transfer = Ads1115Sim::Transfer;

}  // namespace

// GoogleTest finds this printer through the namespace of the printed type, so it stays outside the
// anonymous namespace.
void PrintTo(const Ads1115Sim::Transfer& t, std::ostream* os) {
  *os << (t.write ? "W" : "R");
  // Without the cast a uint8_t would print as a character.
  for (uint8_t b : t.bytes) *os << ' ' << std::hex << int(b);
}

namespace {

struct Rig {
  std::atomic<double> input_mv{0};
  // The callback holds the rig's address and reads input_mv anew when called, so a test can change
  // the voltage between readings.
  std::shared_ptr<Ads1115Sim> device = std::make_shared<Ads1115Sim>([this] { return input_mv.load(); });
  I2cSimBus bus;
  Rig() { bus.attach("/dev/i2c-5", 0x48, device); }
};

TEST(Ads1115, ConfiguresOnceThenPointsAtConversionBeforeEveryRead) {
  Rig rig;
  Ads1115 adc("/dev/i2c-5", 0x48, rig.bus);
  ASSERT_TRUE(adc.isReady());
  rig.input_mv = 1000;
  EXPECT_EQ(adc.read_value_mv(), 1000);
  rig.input_mv = 2500.06;  // 20000.5 counts round to 20000
  EXPECT_EQ(adc.read_value_mv(), 2500);

  // Data sheet: AIN0/GND (MUX 100), PGA 001, continuous (MODE 0), 128 SPS (DR 100), comparator off (11).
  EXPECT_EQ(rig.device->config() & 0x7FFF, 0x4283);
  // 0xC283 is the 0x4283 checked above with bit 15 set, the bit the mask leaves out.
  std::vector<Transfer> expected = {
      {true, {0x01, 0xC2, 0x83}},
      {true, {0x00}},
      {false, {0x1F, 0x40}},  // 8000 counts x 0.125 mV
      {true, {0x00}},
      {false, {0x4E, 0x20}},  // 20000 counts
  };
  EXPECT_EQ(rig.device->transfers(), expected);
}

// Fractions are dropped: 7 counts are 0.875 mV and give 0, 0x7FFF is 4095.875 mV and gives 4095.
// Negative counts give 0, which keeps them apart from the -1 of a failed read.
TEST(Ads1115, RawReadingsToMillivolts) {
  struct Case {
    int16_t raw;
    int mv;
  } cases[] = {{0x7FFF, 4095}, {0x0008, 1}, {0x0007, 0}, {0, 0}, {-1, 0}, {-32768, 0}, {0x4000, 2048}};
  Rig rig;
  Ads1115 adc("/dev/i2c-5", 0x48, rig.bus);
  for (const Case& c : cases) {
    rig.device->setRawConversion(c.raw);
    EXPECT_EQ(adc.read_value_mv(), c.mv) << "raw " << c.raw;
  }
}

// Each case fails one step later: no bus at the path, an address beyond the 7-bit range, then a
// valid address where no device answers.
TEST(Ads1115, MissingDeviceLogsOnceAndReadsFailSilently) {
  struct Case {
    const char* path;
    int address;
    const char* error;
  } cases[] = {{"/dev/i2c-7", 0x48, "ERROR (Ads1115): Failed to open device /dev/i2c-7\n"},
               {"/dev/i2c-5", 200, "ERROR (Ads1115): Failed to open address 200\n"},
               {"/dev/i2c-5", 0x49, "ERROR (Ads1115): Failed to write config\n"}};
  for (const Case& c : cases) {
    Rig rig;
    LogCapture log;
    Ads1115 adc(c.path, c.address, rig.bus);
    EXPECT_FALSE(adc.isReady());
    EXPECT_TRUE(log.contains(c.error)) << log.text();
    // Drops the setup error, so that the check below sees only what the reads log.
    log.clear();
    uint64_t before = rig.device->transferCount();
    EXPECT_EQ(adc.read_value_mv(), -1);
    EXPECT_EQ(adc.read_value_mv(), -1);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(rig.device->transferCount(), before);
  }
}

TEST(Ads1115, FailedReadIsLoggedEachTimeAndRetried) {
  Rig rig;
  Ads1115 adc("/dev/i2c-5", 0x48, rig.bus);
  rig.input_mv = 3000;
  LogCapture log;
  rig.device->failReads(true);
  EXPECT_EQ(adc.read_value_mv(), -1);
  EXPECT_EQ(adc.read_value_mv(), -1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR (Ads1115): read error", "ERROR (Ads1115): read error"}));
  // Unlike a failed setup, a failed read is not final: the same converter object works again once
  // the device answers.
  rig.device->failReads(false);
  EXPECT_EQ(adc.read_value_mv(), 3000);
}

// The host's own converter is simulated and driven by the pedal file of the data folder.
using Ads1115Host = qvtest::DataDirTest;

TEST_F(Ads1115Host, PedalFollowsDataFile) {
  Ads1115 adc("/dev/i2c-5", 0x48);
  ASSERT_TRUE(adc.isReady());
  EXPECT_EQ(adc.read_value_mv(), 0);
  ASSERT_TRUE(port::host::write_sim_file("sim/pedal_mv", "1650\n"));
  EXPECT_EQ(adc.read_value_mv(), 1650);
  // 5000 mV would need 40000 counts, more than the 32767 a signed 16-bit reading can hold.
  ASSERT_TRUE(port::host::write_sim_file("sim/pedal_mv", "5000\n"));  // beyond full scale
  EXPECT_EQ(adc.read_value_mv(), 4095);
}

}  // namespace

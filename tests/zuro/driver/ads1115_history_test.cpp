// The pedal converter of the running program is read every 10 ms for as long as the unit runs: what its stand-in
// keeps of the transfers must not grow with the running time.
#include <gtest/gtest.h>

#include <memory>

#include "zuro/driver/Ads1115.h"
#include "zuro/driver/I2cSimBus.h"

namespace {

TEST(Ads1115History, TenMinutesOfPedalReadsKeepOnlyTheLatestTransfers) {
  double input_mv = 0;
  auto device = std::make_shared<Ads1115Sim>([&] { return input_mv; });
  I2cSimBus bus;
  bus.attach("/dev/i2c-5", 0x48, device);
  Ads1115 adc("/dev/i2c-5", 0x48, bus);
  ASSERT_TRUE(adc.isReady());

  // Ten minutes of the control loop's pace; each read points at the conversion register, then reads it.
  const int kReads = 10 * 60 * 100;
  for (int i = 0; i < kReads; i++) {
    input_mv = i % 4096;
    ASSERT_EQ(adc.read_value_mv(), i % 4096);
  }
  const uint64_t made = 1 + 2ull * kReads;  // the configuration, then a pointer write and a read per reading
  EXPECT_EQ(device->transferCount(), made);

  const auto kept = device->transfers();
  EXPECT_LE(kept.size(), Ads1115Sim::kTransferHistory);
  ASSERT_GE(kept.size(), 4u);
  // The newest are kept, oldest first: the last two readings (1 count = 0.125 mV).
  const auto reading = [](int mv) {
    const int counts = mv * 8;
    return Ads1115Sim::Transfer{false, {static_cast<uint8_t>(counts >> 8), static_cast<uint8_t>(counts & 0xFF)}};
  };
  const size_t n = kept.size();
  EXPECT_EQ(kept[n - 4], (Ads1115Sim::Transfer{true, {0x00}}));
  EXPECT_EQ(kept[n - 3], reading((kReads - 2) % 4096));
  EXPECT_EQ(kept[n - 2], (Ads1115Sim::Transfer{true, {0x00}}));
  EXPECT_EQ(kept[n - 1], reading((kReads - 1) % 4096));
}

}  // namespace

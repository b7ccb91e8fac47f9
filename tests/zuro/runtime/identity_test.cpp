// Device identity and the wall clock.
#include <sys/time.h>

#include "porting/host/port_host.h"
#include "tests/support/TestSupport.h"
#include "zuro/DeviceIdentity.h"
#include "zuro/Time.h"

namespace {

using Identity = qvtest::DataDirTest;

// The id is 28 hex digits: the serial's eight bytes in reverse order, then the six adapter bytes
// as written. Serial 10000000abcdef01 gives 01efcdab00000010, and DC:A6:32:01:02:03 gives
// dca632010203. The MAC is the adapter address with 2 added to its last byte, so 03 becomes 05.
TEST_F(Identity, IdIsSerialThenAdapterAddressAndMacAddsTwo) {
  port::host::write_sim_file("proc/cpuinfo", "processor\t: 0\nSerial\t\t: 10000000abcdef01\n");
  port::host::write_sim_file("sim/bt_address", "DC:A6:32:01:02:03\n");
  DeviceIdentity::fill();
  EXPECT_STREQ(DeviceIdentity::getID(), "01efcdab00000010dca632010203");
  EXPECT_STREQ(DeviceIdentity::getMAC_str(), "DC:A6:32:01:02:05");
  EXPECT_EQ(DeviceIdentity::getMAC()[5], 0x05);
}

// With no address to start from, the MAC's last byte stays 00 rather than becoming 02.
TEST_F(Identity, MissingSourcesLeaveZeros) {
  port::host::write_sim_file("proc/cpuinfo", "processor\t: 0\n");
  port::host::write_sim_file("sim/bt_address", "none\n");
  DeviceIdentity::fill();
  EXPECT_STREQ(DeviceIdentity::getID(), "0000000000000000000000000000");
  EXPECT_STREQ(DeviceIdentity::getMAC_str(), "00:00:00:00:00:00");
}

TEST(Clock, WallClockAndTasks) {
  Time::initialized = false;
  Time::tasks();
  EXPECT_TRUE(Time::initialized);
  EXPECT_FALSE(Time::hasTime());
  timeval before{};
  gettimeofday(&before, nullptr);
  int64_t t = Time::getTime();
  EXPECT_GE(t, static_cast<int64_t>(before.tv_sec) * 1000000 + before.tv_usec);
}

}  // namespace

// The host's simulated shift-register chain and its files in the data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "porting/host/port_host.h"
#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/driver/IOArrayRig.h"
#include "zuro/driver/SpiSimBus.h"

namespace {

using iotest::wait_until;

// One 3-byte frame through the chain as the IO array sends it; returns the received bytes.
std::vector<uint8_t> exchange(ShiftRegisterChainSim& chain, std::vector<uint8_t> tx) {
  // The 0xEE fill matches no byte the callers expect, so a position the chain leaves unwritten
  // shows up as a mismatch.
  std::vector<uint8_t> rx(tx.size(), 0xEE);
  spi_ioc_transfer t{};
  // The transfer carries the buffers as plain integers and owns nothing: tx and rx must stay alive
  // and keep their size until transfer returns.
  t.tx_buf = reinterpret_cast<uintptr_t>(tx.data());
  t.rx_buf = reinterpret_cast<uintptr_t>(rx.data());
  t.len = static_cast<uint32_t>(tx.size());
  t.speed_hz = 120000;
  t.bits_per_word = 8;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
  // returns the bytes. Success is the byte count, as with the spidev ioctl.
  EXPECT_EQ(chain.transfer(&t), static_cast<int>(tx.size()));
  return rx;
}

// Sending and receiving are one movement: the inputs come out from the first byte on while the
// frame goes in behind the old outputs. Four bytes into a chain of three push 01 out at the far
// end and leave 02 03 04.
TEST(SpiSim, ChainLatchesTheLastBytesShiftedIn) {
  struct Case {
    std::vector<uint8_t> tx;
    std::vector<uint8_t> rx;       // inputs 11 22 33
    std::vector<uint8_t> latched;  // starting from 00 00 00
  } cases[] = {
      {{0xA1, 0xB2, 0xC3}, {0x11, 0x22, 0x33}, {0xA1, 0xB2, 0xC3}},
      {{0x01}, {0x11}, {0x00, 0x00, 0x01}},  // a short frame moves the older bytes along
      {{0x01, 0x02, 0x03, 0x04}, {0x11, 0x22, 0x33, 0x00}, {0x02, 0x03, 0x04}},  // beyond the chain reads 0
  };
  for (const auto& c : cases) {
    // A new chain for each case, since the short frame's result depends on the zeros latched
    // before it.
    ShiftRegisterChainSim chain(3);
    chain.setInputs({0x11, 0x22, 0x33});
    EXPECT_EQ(exchange(chain, c.tx), c.rx);
    EXPECT_EQ(chain.outputs(), c.latched);
  }
}

TEST(SpiSim, BusRefusesUnknownDevicesAndBadHandles) {
  SpiSimBus bus;
  auto chain = std::make_shared<ShiftRegisterChainSim>(3);
  bus.attach("/dev/spidev0.0", chain);
  EXPECT_EQ(bus.open("/dev/spidev0.1"), -1);
  // errno is read straight after the refused call, before another call can overwrite it.
  EXPECT_EQ(errno, ENOENT);
  int fd = bus.open("/dev/spidev0.0");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(bus.writeMode(fd, SPI_MODE_2), 0);
  uint8_t mode = 0;
  EXPECT_EQ(bus.readMode(fd, &mode), 0);
  EXPECT_EQ(mode, SPI_MODE_2);
  EXPECT_EQ(bus.writeMode(-1, SPI_MODE_2), -1);
  EXPECT_EQ(errno, EBADF);
  // The bus and the test share this chain, so the failure takes effect on the handle that is
  // already open.
  chain->failTransfers(true);
  spi_ioc_transfer t{};
  uint8_t byte = 0;
  t.tx_buf = reinterpret_cast<uintptr_t>(&byte);
  t.len = 1;
  EXPECT_EQ(bus.transfer(fd, &t), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(bus.close(fd), 0);
  EXPECT_EQ(bus.transfer(fd, &t), -1);
}

// Levels are hexadecimal bytes separated by blanks or line ends, with or without 0x, and # drops
// the rest of its line. 100 is refused because 0x100 = 256 does not fit a byte; 0x alone has no
// digit.
TEST(SpiSim, ParsesInputFiles) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint8_t> levels;
  } cases[] = {
      {"00 00 00\n", true, {0, 0, 0}},
      {"# comment\n01 ff 80 # footswitch\n", true, {0x01, 0xFF, 0x80}},
      {"0x7f\n\n  A\n", true, {0x7F, 0x0A}},
      {"", true, {}},
      {"100\n", false, {}},
      {"zz\n", false, {}},
      {"0x\n", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The old entry must be gone after a successful parse: the empty text expects an empty vector,
    // not 0x99. What a refused text leaves here is not judged.
    std::vector<uint8_t> levels{0x99};
    EXPECT_EQ(ShiftRegisterFileSim::parseInputs(c.text, &levels), c.ok);
    if (c.ok) {
      EXPECT_EQ(levels, c.levels);
    }
  }
}

// The level comes from the frame, whose last byte holds output 0 (0x01) and whose first holds
// output 23 (0x80). The share comes from the counts and is rounded: 15 of 32 is 46.875, shown as
// 47%.
TEST(SpiSim, OutputsFileShowsLevelsAndShares) {
  std::vector<uint32_t> on(24, 0);
  on[0] = 15;  // a PWM output on in 15 of 32 frames
  on[23] = 32;
  std::string text = ShiftRegisterFileSim::formatOutputs({0x80, 0x00, 0x01}, on, 32);
  EXPECT_NE(text.find("frame 80 00 01\n"), std::string::npos) << text;
  EXPECT_NE(text.find("out 0 1 47%\n"), std::string::npos) << text;
  EXPECT_NE(text.find("out 1 0 0%\n"), std::string::npos);
  EXPECT_NE(text.find("out 23 1 100%\n"), std::string::npos);
}

TEST(SpiSim, FileFrontFollowsTheInputsFileAndWritesTheOutputs) {
  qvtest::TempDataDir data;
  LogCapture log;
  ShiftRegisterFileSim chain(3, false);

  // A missing inputs file is created with all levels low.
  EXPECT_EQ(exchange(chain, {0x00, 0x00, 0x00}), std::vector<uint8_t>(3, 0));
  EXPECT_NE(data.read("sim/spi/inputs").find("00 00 00"), std::string::npos);

  ASSERT_TRUE(port::host::write_sim_file("sim/spi/inputs", "81 00 7e\n"));
  // Each try sends a frame of its own, because the new levels need not be there in the first frame
  // after the file is written.
  ASSERT_TRUE(wait_until([&] {
    return exchange(chain, {0x00, 0x00, 0x01}) == std::vector<uint8_t>{0x81, 0x00, 0x7E};
  }));
  ASSERT_TRUE(wait_until([&] {
    exchange(chain, {0x00, 0x00, 0x01});
    return data.read("sim/spi/outputs").find("frame 00 00 01\n") != std::string::npos;
  }));
  EXPECT_NE(data.read("sim/spi/outputs").find("out 0 1 100%\n"), std::string::npos) << data.read("sim/spi/outputs");

  // A file that does not parse is reported once and changes nothing.
  ASSERT_TRUE(port::host::write_sim_file("sim/spi/inputs", "on off\n"));
  ASSERT_TRUE(wait_until([&] {
    exchange(chain, {0x00, 0x00, 0x00});
    return log.contains("sim/spi/inputs does not parse");
  }));
  // The bad file is still in place during these frames: the last levels that parsed stay in force,
  // and the line count below shows that the complaint is not repeated.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(exchange(chain, {0x00, 0x00, 0x00}), (std::vector<uint8_t>{0x81, 0x00, 0x7E}));
  EXPECT_EQ(log.lines().size(), 1u) << log.text();
}

// The outputs file's folder is the data folder's own: when "sim/spi" is a link (to a folder outside, to a name not
// there) nothing is written or renamed through it, and the refusal is one line naming the link.
TEST(SpiSim, TheOutputsAreNeverWrittenThroughALinkAtTheirFolder) {
  const struct Case {
    const char* what;
    bool leads_to_a_folder;
  } cases[] = {{"a link to a folder outside", true}, {"a link to a name not there", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::TempDataDir data;
    const std::string outside = data.file("outside");
    if (c.leads_to_a_folder) std::filesystem::create_directory(outside);
    // The name has to be free, or creating the link fails.
    std::filesystem::remove_all(data.file("sim/spi"));
    std::filesystem::create_directories(data.file("sim"));
    std::filesystem::create_directory_symlink(outside, data.file("sim/spi"));
    // Capturing starts after the folders are set up and before the chain exists, so the count of
    // one line at the end covers everything the chain says from its construction on.
    LogCapture log;
    ShiftRegisterFileSim chain(3, false);
    const std::string said = "ERROR (SpiSim): " + data.file("sim/spi") + " is a symbolic link (to " + outside +
                             "), where the chain's outputs file belongs: nothing is written there\n";
    ASSERT_TRUE(wait_until([&] {
      exchange(chain, {0x00, 0x00, 0x01});
      return log.contains(said);
    })) << log.text();
    // A different frame changes the outputs, which gives the chain something new to write after
    // its refusal.
    for (int i = 0; i < 50; ++i) exchange(chain, {0x00, 0x00, 0x02});
    if (c.leads_to_a_folder) {
      // Empty also rules out an inputs file, which the chain otherwise creates when it is missing.
      EXPECT_TRUE(std::filesystem::is_empty(outside)) << "written in the folder the link leads to";
    } else {
      // symlink_status does not follow links, so anything made under that name counts, even
      // another dangling link.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside))) << "made through the link";
    }
    EXPECT_TRUE(std::filesystem::is_symlink(data.file("sim/spi"))) << "the link is left as it is";
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
  }
}

TEST(SpiSim, ProgramSeesTheFileDrivenChainThroughTheIOArray) {
  qvtest::TempDataDir data;
  SpiSimBus bus;
  auto chain = std::make_shared<ShiftRegisterFileSim>(3, true);
  bus.attach("/dev/spidev0.0", chain);
  IOArray::resetForTest(&bus);
  // Byte 2 with bit 7 set is input 2 * 8 + 7 = 23.
  ASSERT_TRUE(port::host::write_sim_file("sim/spi/inputs", "00 00 80\n"));  // input 23
  IOArray::initialize(24, 5000, 100, 32, -2, -2, -2, -2);
  IOArray::set_bit(8, 1);
  bool seen = wait_until([&] {
    // The test thread plays the event task: tasks() fills the ring with frames, and has_data()
    // takes one returned frame per call until it gives 0, which is why the loop needs no body.
    // Without collecting, the ring would stay full and no further frames would go out.
    IOArray::tasks();
    while (IOArray::has_data() != 0) {
    }
    return IOArray::get_bit(23) == 1 && data.read("sim/spi/outputs").find("out 8 1 100%") != std::string::npos;
  });
  // The array must let go of the bus before this function's locals are destroyed. The result is
  // judged only afterwards, so a failed wait is cleaned up too.
  IOArray::resetForTest();
  EXPECT_TRUE(seen) << data.read("sim/spi/outputs");
}

}  // namespace

namespace {

TEST(SpiSim, HostBuildTransfersOnTheSimulatedChain) {
  qvtest::TempDataDir data;
  // Captured from before the array starts, so that a failure to open the device, set its mode or
  // transfer a frame is caught by the ERROR check at the end.
  LogCapture log;
  IOArray::resetForTest(nullptr);  // this platform's bus
  ASSERT_TRUE(port::host::write_sim_file("sim/spi/inputs", "01 00 00\n"));
  IOArray::initialize(24, 5000, 100, 32, -2, -2, -2, -2);
  IOArray::set_bit(9, 1);
  bool seen = wait_until([&] {
    IOArray::tasks();
    while (IOArray::has_data() != 0) {
    }
    return IOArray::get_bit(0) == 1 && data.read("sim/spi/outputs").find("out 9 1 100%") != std::string::npos;
  });
  // Resetting first ends the SPI thread, so the log is complete when it is searched and outlives
  // its writer.
  IOArray::resetForTest();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(log.contains("ERROR")) << log.text();
}

}  // namespace

// The gadget's idle-interrupt workaround against simulated controller registers and debugfs files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>

#include "porting/host/port_host.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "remote/AcmIdleIrq.h"
#include "remote/Serial.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

// The "transfer armed" case and the serial test OR 0x80000000 onto this value to make the endpoint
// look busy.
constexpr uint32_t kActiveBulk = 0x88000;
// Nothing but a blank line follows the request list header, so no request is queued; the "request
// queued" case puts a "req" line there.
constexpr const char* kIdleList = "ep1in: state\nrequest list (ffffffc0):\n  \n";

// A fresh data folder with a CM4's files, the controller with bulk IN endpoint 1 active and idle, and a tty.
struct Rig {
  // The data folder already exists here, since members are initialised before this body runs, and
  // it goes only after the destructor has closed both terminal ends.
  Rig() {
    // A value inherited from the caller's environment would otherwise decide the cases.
    unsetenv("MELDRIX_ACM_IDLE_IRQ");
    regs = static_cast<volatile uint32_t*>(map_peripheral(AcmIdleIrq::kBase, AcmIdleIrq::kWindow));
    for (uint32_t i = 0; i < AcmIdleIrq::kWindow / 4; i++) regs[i] = 0;
    // Bit 1 is endpoint 1's interrupt, the one to be masked; bit 0 is set as well to show that
    // masking leaves its neighbours alone.
    reg(AcmIdleIrq::kDaintMsk) = 0x3;
    reg(AcmIdleIrq::diepctl(1)) = kActiveBulk;
    // The explicit length carries the embedded NULs into the file; a plain literal would end after
    // the first entry.
    file("proc/device-tree/compatible", std::string("raspberrypi,4-compute-module\0brcm,bcm2711\0", 43));
    file("sys/kernel/debug/usb/fe980000.usb/state", "configured\n");
    file("sys/kernel/debug/usb/fe980000.usb/ep1in", kIdleList);
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    grantpt(master);
    unlockpt(master);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  ~Rig() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
    unsetenv("MELDRIX_ACM_IDLE_IRQ");
  }
  // Offsets are in bytes and registers are 32 bits wide, so offset 0x10 is regs[4].
  volatile uint32_t& reg(uint32_t offset) { return regs[offset / 4]; }
  void file(const std::string& relative, const std::string& content) { port::host::write_sim_file(relative, content); }

  qvtest::TempDataDir data;
  volatile uint32_t* regs = nullptr;
  int master = -1;
  int slave = -1;
};

// Each case gets a fresh Rig, changes at most one condition and runs a single step. A masked case
// takes the mask from 0x3 to 0x1, and restore() must end at 0x3 whether or not anything was
// masked.
TEST(AcmIdleIrqTest, ConditionsUnderWhichTheInterruptIsMasked) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    bool masked;
  } cases[] = {
      {"idle endpoint", [](Rig&) {}, true},
      {"variable 00 does not disable", [](Rig&) { setenv("MELDRIX_ACM_IDLE_IRQ", "00", 1); }, true},
      {"variable 0 disables", [](Rig&) { setenv("MELDRIX_ACM_IDLE_IRQ", "0", 1); }, false},
      {"other hardware", [](Rig& t) { t.file("proc/device-tree/compatible", "brcm,bcm2837"); }, false},
      {"no debugfs", [](Rig&) { unlink(port::path("/sys/kernel/debug/usb/fe980000.usb/state").c_str()); }, false},
      {"second active bulk endpoint", [](Rig& t) { t.reg(AcmIdleIrq::diepctl(3)) = kActiveBulk; }, false},
      {"transfer armed", [](Rig& t) { t.reg(AcmIdleIrq::diepctl(1)) = kActiveBulk | 0x80000000u; }, false},
      {"interrupt pending", [](Rig& t) { t.reg(AcmIdleIrq::diepint(1)) = 0x1; }, false},
      {"request queued",
       [](Rig& t) { t.file("sys/kernel/debug/usb/fe980000.usb/ep1in", "request list (ffffffc0):\n  req 00 len 64\n"); },
       false},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.arrange(rig);
    AcmIdleIrq irq;
    irq.step(rig.slave);
    auto reg = [&rig](uint32_t offset) -> volatile uint32_t& {
      return rig.reg(offset);
    };
    EXPECT_EQ((reg(AcmIdleIrq::kDaintMsk) & 0x2) == 0, c.masked) << c.name;
    EXPECT_EQ(irq.maskedEndpoint(), c.masked ? 1u : 0u) << c.name;
    EXPECT_EQ(reg(AcmIdleIrq::kDaintMsk) & 0x1, 0x1u) << c.name;  // other bits untouched
    irq.restore();
    EXPECT_EQ(reg(AcmIdleIrq::kDaintMsk), 0x3u) << c.name;
  }
}

// Follows one connection: masked while idle, unmasked for a reply, masked again, then unmasked
// when the host end closes.
TEST(AcmIdleIrqTest, SerialUnmasksBeforeWritingAndOnDisconnect) {
  Rig rig;
  // A reference, so that setting it to -1 after the close below keeps the Rig's destructor from
  // closing that descriptor number again.
  int& master = rig.master;
  auto reg = [&rig](uint32_t offset) -> volatile uint32_t& {
    return rig.reg(offset);
  };
  LogCapture log;
  termios raw{};
  tcgetattr(master, &raw);
  // In line mode the request, which has no newline, would be held back by the terminal.
  cfmakeraw(&raw);
  tcsetattr(master, TCSANOW, &raw);
  int cable = remotetest::take_cable(master);
  ASSERT_GE(cable, 0);
  close(rig.slave);
  rig.slave = -1;

  remotetest::FakeCommands tree;
  Serial serial(nullptr, "/dev/ttyGS0", 0, 0);
  serial.serveWith(&tree);
  serial.initialize();
  auto pass = [&] { serial.tasks(); };
  // Connecting and masking may take several passes, hence the pumping.
  ASSERT_TRUE(remotetest::pump_until(pass, [&] { return serial.idleIrq().maskedEndpoint() == 1; }));
  EXPECT_TRUE(log.contains("W (Serial): Experimental CM4 ACM idle IRQ workaround enabled\n"));
  EXPECT_EQ(reg(AcmIdleIrq::kDaintMsk), 0x1u);

  // The controller arms the endpoint for the reply: the interrupt is given back before the write and stays so.
  reg(AcmIdleIrq::diepctl(1)) = kActiveBulk | 0x80000000u;
  ASSERT_EQ(write(master, "write a", 8), 8);  // with its NUL
  // Exactly one pass: the request must be read, the interrupt unmasked and the reply written
  // within it.
  serial.tasks();
  EXPECT_EQ(reg(AcmIdleIrq::kDaintMsk), 0x3u);
  EXPECT_EQ(serial.idleIrq().maskedEndpoint(), 0u);
  // With the transfer over the endpoint counts as idle again, so later passes may mask it.
  reg(AcmIdleIrq::diepctl(1)) = kActiveBulk;
  char b[16];
  // The master is non-blocking, so a reply not yet written would give -1 here instead of waiting.
  EXPECT_EQ(read(master, b, sizeof b), 4);
  ASSERT_TRUE(remotetest::pump_until(pass, [&] { return serial.idleIrq().maskedEndpoint() == 1; }));

  close(master);
  close(cable);
  master = -1;
  // The mask stood at 0x1 before the close, so 0x3 afterwards shows that disconnecting gave the
  // interrupt back.
  ASSERT_TRUE(remotetest::pump_until(pass, [&] { return log.contains("I (Serial): Disconnected\n"); }));
  EXPECT_EQ(reg(AcmIdleIrq::kDaintMsk), 0x3u);
}

}  // namespace

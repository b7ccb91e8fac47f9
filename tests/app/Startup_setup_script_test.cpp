// The root shell's set-up script, run for real by bash against a made-up configfs, debugfs, /proc and UDC class
// folder inside the test's data folder. Only the block of path definitions at the top of the script is moved
// under that folder; modprobe, mount and rm are stand-ins of the test that log what they were asked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/Cm4Bsp.h"
#include "tests/support/TestSupport.h"

namespace {

const std::regex kPathDefinition("^(HCI|CONFIGFS|UDC_CLASS|DT_SERIAL|CPUINFO)=(/.*)$");

// The script with its five unit paths moved under `root`. Fails the test when a path of the machine would be
// left anywhere else in the text.
std::string script_under(const std::string& root) {
  std::istringstream in(Cm4Bsp::usbGadgetScript);
  std::ostringstream out;
  std::string line;
  int definitions = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kPathDefinition)) {
      line = m[1].str() + "=" + root + m[2].str();
      ++definitions;
    } else {
      EXPECT_EQ(line.find("/sys"), std::string::npos) << line;
      EXPECT_EQ(line.find("/proc"), std::string::npos) << line;
    }
    out << line << "\n";
  }
  EXPECT_EQ(definitions, 5);
  return out.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

void make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

bool is_link(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string link_target(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  std::string listing = dir + "/.listing";
  std::system(("ls -A '" + dir + "' > '" + listing + "'").c_str());
  std::ifstream in(listing);
  for (std::string name; std::getline(in, name);) {
    if (name != ".listing") names.insert(name);
  }
  unlink(listing.c_str());
  return names;
}

class SetupScript : public qvtest::DataDirTest {
 protected:
  SetupScript() {
    root = data.file("machine");
    gadget = root + "/sys/kernel/config/usb_gadget/pi_gadget";
    make_dirs(root + "/sys/kernel/config");
    make_dirs(root + "/sys/kernel/debug/bluetooth/hci0");
    make_dirs(root + "/sys/class/udc");
    write_file(root + "/sys/class/udc/fe980000.usb", "");
    make_dirs(root + "/proc");
    write_file(root + "/proc/cpuinfo", "processor\t: 0\nSerial\t\t: 10000000c0ffee01\nModel\t\t: CM4\n");
    // Stand-ins of the test: they log their arguments.
    stubs = data.file("stubs");
    make_dirs(stubs);
    calls = data.file("calls.log");
    for (const char* name : {"modprobe", "mount"}) {
      write_file(stubs + "/" + name, std::string("#!/bin/sh\necho \"") + name + " $*\" >> '" + calls + "'\n");
      chmod((stubs + "/" + name).c_str(), 0755);
    }
    // rm removes the configuration's links; it logs what the gadget's UDC held then (empty once unbound).
    write_file(stubs + "/rm",
               "#!/bin/sh\nudc=\"${1%/configs/c.1/*}/UDC\"\nprintf 'rm %s with UDC [%s]\\n' \"${1##*/}\" "
               "\"$(cat \"$udc\")\" >> '" +
                   calls + "'\nexec /bin/rm \"$@\"\n");
    chmod((stubs + "/rm").c_str(), 0755);
  }

  // Runs the preamble line and the script with bash; the exit status.
  int run(int recovery) {
    std::string file = data.file("setup.sh");
    write_file(file, "RECOVERY=" + std::to_string(recovery) + "\n" + script_under(root));
    unlink(calls.c_str());
    std::string command = "PATH='" + stubs + "':\"$PATH\" bash '" + file + "' > '" + data.file("out") + "' 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string calls_log() const { return read(calls); }

  std::string root, gadget, stubs, calls;
};

TEST_F(SetupScript, UnitPathsStandInOneBlock) {
  std::istringstream in(Cm4Bsp::usbGadgetScript);
  std::set<std::string> definitions;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, kPathDefinition)) definitions.insert(line);
  }
  EXPECT_EQ(definitions, (std::set<std::string>{"HCI=/sys/kernel/debug/bluetooth/hci0", "CONFIGFS=/sys/kernel/config",
                                                "UDC_CLASS=/sys/class/udc", "DT_SERIAL=/proc/device-tree/serial-number",
                                                "CPUINFO=/proc/cpuinfo"}));
  EXPECT_NE(std::string(Cm4Bsp::usbGadgetScript).find("G=\"$CONFIGFS/usb_gadget/pi_gadget\"\n"), std::string::npos);
}

TEST_F(SetupScript, RecoveryLinksOnlyTheSerialFunction) {
  ASSERT_EQ(run(1), 0) << read(data.file("out"));
  EXPECT_EQ(calls_log(), "modprobe libcomposite\nmodprobe usb_f_uac2\nmodprobe usb_f_acm\n");

  std::string bt = root + "/sys/kernel/debug/bluetooth/hci0/";
  EXPECT_EQ(read(bt + "conn_min_interval"), "8\n");
  EXPECT_EQ(read(bt + "conn_max_interval"), "24\n");
  EXPECT_EQ(read(bt + "supervision_timeout"), "300\n");
  EXPECT_EQ(read(bt + "conn_latency"), "0\n");

  struct Attribute {
    const char* file;
    const char* value;
  } attributes[] = {
      {"idVendor", "0x1d6b\n"},
      {"idProduct", "0x0104\n"},
      {"bcdDevice", "0x0101\n"},
      {"bcdUSB", "0x0200\n"},
      {"bDeviceClass", "0xEF\n"},
      {"bDeviceSubClass", "0x02\n"},
      {"bDeviceProtocol", "0x01\n"},
      {"bMaxPacketSize0", "0x40\n"},
      {"strings/0x409/serialnumber", "PLENXPRO-10000000c0ffee01\n"},
      {"strings/0x409/manufacturer", "MELDRIX\n"},
      {"strings/0x409/product", "Quintarvello PRO\n"},
      {"configs/c.1/strings/0x409/configuration", "PlenxPRO\n"},
      {"configs/c.1/MaxPower", "250\n"},
      {"functions/acm.usb0/protocol", "0\n"},
      {"functions/uac2.usb0/function_name", "PlenxPRO Audio\n"},
      {"functions/uac2.usb0/c_srate", "48000\n"},
      {"functions/uac2.usb0/c_chmask", "3\n"},
      {"functions/uac2.usb0/c_ssize", "4\n"},
      {"functions/uac2.usb0/c_hs_bint", "4\n"},
      {"functions/uac2.usb0/c_sync", "async\n"},
      {"functions/uac2.usb0/p_srate", "48000\n"},
      {"functions/uac2.usb0/p_chmask", "3\n"},
      {"functions/uac2.usb0/p_ssize", "4\n"},
      {"functions/uac2.usb0/p_hs_bint", "4\n"},
      {"functions/uac2.usb0/fb_max", "1\n"},
      {"UDC", "fe980000.usb\n"},
  };
  for (const auto& a : attributes) EXPECT_EQ(read(gadget + "/" + a.file), a.value) << a.file;

  // The audio function is configured but left out of the configuration.
  EXPECT_EQ(entries(gadget + "/configs/c.1"), (std::set<std::string>{"MaxPower", "acm.usb0", "strings"}));
  EXPECT_TRUE(is_link(gadget + "/configs/c.1/acm.usb0"));
  EXPECT_EQ(link_target(gadget + "/configs/c.1/acm.usb0"), gadget + "/functions/acm.usb0");
}

TEST_F(SetupScript, NormalStartAfterRecoveryUnbindsAndRelinks) {
  ASSERT_EQ(run(1), 0) << read(data.file("out"));
  // Whatever the serial link pointed at before, it is made again.
  std::string acm = gadget + "/configs/c.1/acm.usb0";
  unlink(acm.c_str());
  ASSERT_EQ(symlink("stale", acm.c_str()), 0);

  ASSERT_EQ(run(0), 0) << read(data.file("out"));
  EXPECT_EQ(
      calls_log(),
      "modprobe libcomposite\nmodprobe usb_f_uac2\nmodprobe usb_f_acm\nrm acm.usb0 with UDC []\n");  // unbound first
  EXPECT_EQ(entries(gadget + "/configs/c.1"), (std::set<std::string>{"MaxPower", "acm.usb0", "strings", "uac2.usb0"}));
  EXPECT_EQ(link_target(acm), gadget + "/functions/acm.usb0");
  EXPECT_EQ(link_target(gadget + "/configs/c.1/uac2.usb0"), gadget + "/functions/uac2.usb0");
  EXPECT_EQ(read(gadget + "/UDC"), "fe980000.usb\n");
}

TEST_F(SetupScript, FormerLayoutFunctionsAreRemoved) {
  for (const char* f : {"uac2.usb_in", "uac2.usb_out"}) {
    make_dirs(gadget + "/functions/" + f);
    make_dirs(gadget + "/configs/c.1");
    ASSERT_EQ(symlink((gadget + "/functions/" + f).c_str(), (gadget + "/configs/c.1/" + f).c_str()), 0);
  }
  ASSERT_EQ(run(0), 0) << read(data.file("out"));
  for (const char* f : {"uac2.usb_in", "uac2.usb_out"}) {
    EXPECT_FALSE(exists(gadget + "/configs/c.1/" + f)) << f;
    EXPECT_FALSE(exists(gadget + "/functions/" + f)) << f;
  }
  EXPECT_EQ(entries(gadget + "/functions"), (std::set<std::string>{"acm.usb0", "uac2.usb0"}));
  EXPECT_EQ(entries(gadget + "/configs/c.1"), (std::set<std::string>{"MaxPower", "acm.usb0", "strings", "uac2.usb0"}));
}

TEST_F(SetupScript, SerialNumberSources) {
  const char* kNone = nullptr;
  struct Case {
    const char* device_tree;  // content of the device-tree file, or none
    size_t device_tree_size;
    const char* cpuinfo;  // content of cpuinfo, or none
    const char* expected;
  } cases[] = {
      {"100000001234abcd\0", 17, "Serial\t: 99\n", "PLENXPRO-100000001234abcd\n"},  // the string's NUL dropped
      {"abcd\r\n", 6, kNone, "PLENXPRO-abcd\n"},
      {kNone, 0, "processor\t: 0\nSerial\t\t: 10000000c0ffee01\n", "PLENXPRO-10000000c0ffee01\n"},
      {kNone, 0, "processor\t: 0\nSerialNo: 5\n", "PLENXPRO-00000000\n"},  // no "Serial :" line
      {kNone, 0, kNone, "PLENXPRO-00000000\n"},
      {"", 0, kNone, "PLENXPRO-00000000\n"},  // an empty device-tree text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string dt = root + "/proc/device-tree/serial-number";
    unlink(dt.c_str());
    unlink((root + "/proc/cpuinfo").c_str());
    if (c.device_tree != nullptr) {
      make_dirs(root + "/proc/device-tree");
      write_file(dt, std::string(c.device_tree, c.device_tree_size));
    }
    if (c.cpuinfo != nullptr) write_file(root + "/proc/cpuinfo", c.cpuinfo);
    ASSERT_EQ(run(0), 0) << read(data.file("out"));
    EXPECT_EQ(read(gadget + "/strings/0x409/serialnumber"), c.expected);
  }
}

TEST_F(SetupScript, StopsWhenTheGadgetCannotBeMade) {
  // No configfs folder: it is mounted; here the mount changes nothing and a file stands in the way.
  rmdir((root + "/sys/kernel/config").c_str());
  write_file(root + "/sys/kernel/config", "");
  EXPECT_EQ(run(0), 1);
  EXPECT_EQ(calls_log(), "modprobe libcomposite\nmodprobe usb_f_uac2\nmodprobe usb_f_acm\nmount -t configfs none " +
                             root + "/sys/kernel/config\n");
}

TEST_F(SetupScript, MissingBluetoothControllerIsIgnored) {
  std::system(("rm -rf '" + root + "/sys/kernel/debug'").c_str());
  ASSERT_EQ(run(0), 0) << read(data.file("out"));
  EXPECT_EQ(read(gadget + "/UDC"), "fe980000.usb\n");
  EXPECT_EQ(read(data.file("out")), "");  // and says nothing about it
}

TEST_F(SetupScript, LinkFailureStopsBeforeBinding) {
  ASSERT_EQ(run(0), 0);
  // A plain file where the audio link goes: the link cannot be made (the script removes only links).
  std::string audio = gadget + "/configs/c.1/uac2.usb0";
  unlink(audio.c_str());
  write_file(audio, "");
  write_file(gadget + "/UDC", "");
  EXPECT_EQ(run(0), 1);
  EXPECT_EQ(read(gadget + "/UDC"), "");
}

}  // namespace

// The mDNS service file and the network commands of the Wi-Fi transport, against the host's stand-ins.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "porting/host/port_host.h"
#include "porting/port_exec.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "remote/WifiNetwork.h"
#include "tests/support/TestSupport.h"

namespace {

// The project's stand-ins, with an nmcli that also keeps what it was fed on its standard input.
class WifiNetworkTest : public qvtest::DataDirTest {
 protected:
  WifiNetworkTest() {
    standins = data.file("standins");
    mkdir(standins.c_str(), 0755);
    std::string source = qvtest::source_dir() + "/platform/syscmd/bin";
    for (const char* name :
         {"_standin.sh", "gpioget", "gpioset", "hcitool", "sudo", "systemctl", "taskset", "vcgencmd"}) {
      std::ifstream in(source + "/" + name);
      std::ofstream out(standins + "/" + name);
      out << in.rdbuf();
      out.close();
      chmod((standins + "/" + name).c_str(), 0755);
    }
    std::ofstream nmcli(standins + "/nmcli");
    nmcli << "#!/usr/bin/env bash\n. \"$(dirname \"$0\")/_standin.sh\"\nstandin_log \"$@\"\n"
             "cat >> \"$SIM/nmcli.stdin\"\n[ -f \"$SIM/nmcli.out\" ] && cat \"$SIM/nmcli.out\"\nexit 0\n";
    nmcli.close();
    chmod((standins + "/nmcli").c_str(), 0755);
    setenv(port::kStandinDirEnv, standins.c_str(), 1);
    port::set_data_dir(data.path());
  }
  ~WifiNetworkTest() override {
    unsetenv(port::kStandinDirEnv);
    port::set_data_dir(data.path());
  }

  std::string standins;
  LogCapture log;
};

TEST_F(WifiNetworkTest, ServiceDocumentAndFile) {
  std::string doc = wifi_network::service_document("0123456789abcdef0123456789ab", 8080, "02:51:56:00:00:01", "Stage");
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\" standalone='no'?>\n"
            "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
            "<service-group>\n"
            "  <name replace-wildcards=\"yes\">quobe0123456789abcdef0123456789ab</name>\n"
            "  <service>\n"
            "    <type>_http._tcp</type>\n"
            "    <port>8080</port>\n"
            "    <txt-record>id=quobe</txt-record>\n"
            "    <txt-record>MAC=02:51:56:00:00:01</txt-record>\n"
            "    <txt-record>name=Stage</txt-record>\n"
            "  </service>\n"
            "</service-group>");
  EXPECT_TRUE(wifi_network::write_service_file(doc));
  EXPECT_EQ(data.read("etc/avahi/services/http.service"), doc + "\n");
  EXPECT_TRUE(log.contains("I (Wifi MDNS): Service file written successfully\n"));
  wifi_network::restart_mdns();
  EXPECT_EQ(data.read("sim/commands.log"), "systemctl restart avahi-daemon\n");
  EXPECT_TRUE(log.contains("I (Wifi MDNS): Avahi daemon restarted\n"));
}

// A service file that cannot be written (here its folder is taken by a file) is a failure, logged as an error.
TEST_F(WifiNetworkTest, ServiceFileThatCannotBeWrittenIsLoggedAsAnError) {
  ASSERT_TRUE(port::host::write_sim_file("etc/avahi/services", "not a folder\n"));
  EXPECT_FALSE(wifi_network::write_service_file(
      wifi_network::service_document("0123456789abcdef0123456789ab", 8080, "02:51:56:00:00:01", "Stage")));
  EXPECT_TRUE(log.contains("ERROR (Wifi MDNS): Failed to write service file\n")) << log.text();
  EXPECT_FALSE(log.contains("I (Wifi MDNS): Failed")) << log.text();
}

// The service file is written through a temporary file in its folder of the data folder; a link at that name (to a
// file outside, to a name not there) or at a folder on the way (to a folder outside) is never written through: what
// it leads to is left as it was, and the write is refused, said as an error.
TEST_F(WifiNetworkTest, TheServiceFileIsNeverWrittenThroughALink) {
  enum Link { TemporaryToAFile, TemporaryToNothing, FolderToAFolder };
  const struct Case {
    const char* what;
    Link link;
  } cases[] = {
      {"a link to a file outside at the temporary file", TemporaryToAFile},
      {"a link to a name not there at the temporary file", TemporaryToNothing},
      {"etc/avahi a link to a folder outside", FolderToAFolder},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string outside = data.file("outside" + std::to_string(n++));
    std::filesystem::remove_all(data.file("etc"));
    if (c.link == FolderToAFolder) {
      std::filesystem::create_directories(data.file("etc"));
      std::filesystem::create_directory(outside);
      std::filesystem::create_directory_symlink(outside, data.file("etc/avahi"));
    } else {
      std::filesystem::create_directories(data.file("etc/avahi/services"));
      if (c.link == TemporaryToAFile) std::ofstream(outside) << "theirs";
      std::filesystem::create_symlink(outside, data.file("etc/avahi/services/http.service.tmp"));
    }
    LogCapture log;
    EXPECT_FALSE(wifi_network::write_service_file(
        wifi_network::service_document("0123456789abcdef0123456789ab", 8080, "02:51:56:00:00:01", "Stage")));
    if (c.link == FolderToAFolder) {
      EXPECT_TRUE(std::filesystem::is_empty(outside)) << "written in the folder a link leads to";
    } else if (c.link == TemporaryToAFile) {
      EXPECT_EQ(data.read(std::filesystem::path(outside).filename().string()), "theirs");
    } else {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside))) << "made through the link";
    }
    EXPECT_EQ(qvtest::count_of(log.text(), "ERROR (Wifi MDNS): Failed to write service file\n"), 1u) << log.text();
  }
}

TEST_F(WifiNetworkTest, NetworkNameIsOneArgumentAndThePasswordTravelsOnStandardInput) {
  const std::string ssid = "it's; $(touch pwned) `touch pwned2`";
  const std::string password = "pa'ss $(word)";
  wifi_network::launch_connect(ssid, password);
  EXPECT_EQ(data.read("sim/commands.log"),
            "nmcli device disconnect wlan0\n"
            "nmcli connection delete id " +
                ssid +
                "\n"
                "nmcli --ask --wait 10 device wifi connect " +
                ssid + " ifname wlan0\n");
  EXPECT_EQ(data.read("sim/nmcli.stdin"), password + "\n");
  EXPECT_FALSE(log.contains("pa'ss"));
  struct stat st {};
  EXPECT_NE(stat(data.file("pwned").c_str(), &st), 0);
  EXPECT_NE(stat("pwned", &st), 0);
}

TEST_F(WifiNetworkTest, ConnectionStateFromTheDeviceList) {
  struct Case {
    const char* listing;
    bool connected;
  } cases[] = {
      {"eth0:connected\nwlan0:connected\n", true},
      {"wlan0:disconnected\n", false},
      {"wlan0:connecting (configuring)\n", false},
      {"xwlan0:connected\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    port::host::write_sim_file("sim/nmcli.out", c.listing);
    EXPECT_EQ(wifi_network::wlan_connected(), c.connected) << c.listing;
  }
}

TEST_F(WifiNetworkTest, OnlyStandInsOfSystemCommandsRun) {
  EXPECT_EQ(port::command_exec({"sh", "-c", "true"}, "", nullptr), -1);
  EXPECT_EQ(port::command_exec({}, "", nullptr), -1);
  std::string out;
  port::host::write_sim_file("sim/nmcli.out", "hello\n");
  EXPECT_EQ(port::command_exec({"nmcli", "x"}, "", &out), 0);
  EXPECT_EQ(out, "hello\n");
}

}  // namespace

namespace {

int count_lines(const std::string& text, const std::string& line) {
  int n = 0;
  size_t pos = 0;
  while ((pos = text.find(line + "\n", pos)) != std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') n++;
    pos += line.size();
  }
  return n;
}

TEST_F(WifiNetworkTest, JoinerConnectsAtOnceRetriesEvery30SecondsAndFollowsChanges) {
  wifi_network::NetworkJoiner joiner;
  const std::string connect = "nmcli device disconnect wlan0";
  const int64_t s = 1000000;
  struct Step {
    int64_t at;
    const char* ssid;
    int connects;  // connect attempts so far
  } steps[] = {
      {1 * s, "", 1},                            // the first pass tries at once, even without a network name
      {6 * s, "", 1},      {31 * s, "", 1},      // exactly 30 s: not yet
      {32 * s, "", 2},     {37 * s, "home", 3},  // a changed name connects at once
      {42 * s, "home", 3},
  };
  for (const auto& st : steps) {
    joiner.step(st.ssid, "pw", st.at);
    EXPECT_EQ(count_lines(data.read("sim/commands.log"), connect), st.connects) << "at " << st.at;
  }
  // Polled at 1, 31 and 42 s: an attempt shows CONNECTING until the next poll finds no network.
  EXPECT_EQ(joiner.state(), wifi_network::NetworkJoiner::kDisconnected);
  EXPECT_STREQ(wifi_network::NetworkJoiner::stateText(joiner.state()), "DISCONNECTED");
}

TEST_F(WifiNetworkTest, BecomingConnectedRestartsTheMdnsDaemonOnce) {
  wifi_network::NetworkJoiner joiner;
  port::host::write_sim_file("sim/nmcli.out", "wlan0:connected\n");
  const int64_t s = 1000000;
  for (int64_t t = 1; t < 60; t += 5) joiner.step("home", "pw", t * s);
  EXPECT_EQ(joiner.state(), wifi_network::NetworkJoiner::kConnected);
  EXPECT_STREQ(wifi_network::NetworkJoiner::stateText(joiner.state()), "CONNECTED");
  std::string commands = data.read("sim/commands.log");
  EXPECT_EQ(count_lines(commands, "systemctl restart avahi-daemon"), 1);
  EXPECT_EQ(count_lines(commands, "nmcli device disconnect wlan0"), 1);  // connected: no retries
  EXPECT_EQ(count_lines(commands, "nmcli -g DEVICE,STATE device"), 4);   // at 1, 16, 31 and 46 s
}

}  // namespace

// The remote protocol over the real parameter tree: the TCP server of the Wi-Fi transport and the serial
// transport, with the login password node and the Wi-Fi settings nodes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "app/Update/Update.h"
#include "app/UpdateHooks.h"
#include "porting/host/port_host.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "remote/Security.h"
#include "remote/Serial.h"
#include "remote/Wifi.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"
#include "zuro/DeviceIdentity.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/Storage.h"
#include "zuro/TreeAnchors.h"

using remotetest::after_token;
using remotetest::login_state;
using remotetest::pump_until;
using remotetest::TcpClient;
using remotetest::token_of;

namespace {

using qvtest::name_area_hex;

// What the joining thread does goes through the stand-ins of the system commands (shell scripts), slow to start on
// a busy machine: waits for them are bounded generously.
constexpr int kStandinLimitMs = 60000;

class TreeRemoteTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    Storage::resetForTest();
    tree_anchors::publish(&root, &app, &sys);
    Security::initialize(&sys);
    wifi = std::make_unique<Wifi>(&root, &name, 0);
    pass = [this] { wifi->tasks(); };
    ASSERT_TRUE(pump_until(pass, [this] { return wifi->server().state() == TcpServer::State::kServe; }));
  }
  void TearDown() override {
    Storage::resetForTest();
    wifi.reset();
    Security::initializeWith(nullptr, "");
    // The password node that Security::initialize made; the unit keeps it for the whole process.
    delete Security::password;
    Security::password = nullptr;
    tree_anchors::publish(nullptr, nullptr, nullptr);
  }
  std::unique_ptr<TcpClient> connect() {
    auto client = std::make_unique<TcpClient>(wifi->server().boundPort());
    client->pump = pass;
    EXPECT_TRUE(client->waitConnected(pass));
    return client;
  }
  std::string exchange(TcpClient& client, const std::string& request) {
    client.send(request + std::string(1, '\0'));
    std::string r;
    EXPECT_TRUE(pump_until(pass, [&] {
      client.poll();
      return client.take(&r);
    }));
    return r;
  }

  LogCapture log;
  NodeItem root{nullptr, "root", "Root", "", "vfolder"};
  NodeItem app{&root, "app", "App", "", "vfolder"};
  NodeItem sys{&root, "sys", "System", "", "vfolder"};
  NodeItem name{&sys, "_name", "Name", "Stage unit", "system"};
  NodeFloat gain{&app, "gain", "Gain", 0.0f, 10.0f, 1.0f, "", 0.5f, false, 2};
  std::unique_ptr<Wifi> wifi;
  std::function<void()> pass;
};

// The names the kernel shows for this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(dir);
  return names;
}

// The joining thread runs, and shows under (the first 15 characters of) its name, not under its creator's.
TEST_F(TreeRemoteTest, JoiningThreadRunsUnderItsName) {
  wifi->initialize();
  EXPECT_TRUE(log.contains("I (Thread): wifiConnectionsHandler create success size = "));
  // Its first pass tries to join at once.
  EXPECT_TRUE(pump_until(
      pass, [this] { return data.read("sim/commands.log").find("nmcli device disconnect wlan0") != std::string::npos; },
      kStandinLimitMs));
  std::vector<std::string> names = thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "wifiConnections"), 1);
}

TEST_F(TreeRemoteTest, BrowseReadAndWriteOverTcp) {
  auto client = connect();
  std::string all = exchange(*client, "browse root");
  EXPECT_EQ(all.rfind("root:{\"desc\":\"Root\"", 0), 0u) << all;
  for (const char* path : {"root\\app\\gain:", "root\\sys\\pwd:", "root\\sys\\wifi:", "root\\sys\\wifi\\ssid:",
                           "root\\sys\\wifi\\password:", "root\\sys\\wifi\\state:"}) {
    EXPECT_NE(all.find(std::string("\r\n") + path), std::string::npos) << path;
  }
  EXPECT_EQ(exchange(*client, "read root"), "\r\n");
  EXPECT_EQ(exchange(*client, "write root\\app\\gain:{\"value\":2.5}"), "root\\app\\gain:{\"value\":2.5}\r\n");
  EXPECT_FLOAT_EQ(gain.getValue(), 2.5f);
  EXPECT_EQ(exchange(*client, "read root"), "root\\app\\gain:{\"value\":2.500000}");
  EXPECT_EQ(exchange(*client, "read root"), "\r\n");
  // Ids beginning with "_" are refused, and still echoed.
  EXPECT_EQ(exchange(*client, "write root\\sys\\_name:{\"value\":\"x\"}"),
            "root\\sys\\_name:{\"value\":\"x\"}\r\nerror node_read_only\r\n");
  EXPECT_EQ(name.getValue(), "Stage unit");
  EXPECT_EQ(exchange(*client, "browse root\\nowhere"), "\r\n");
  // List commands need a list node; the folder is none, and a path without ":" names nothing.
  EXPECT_EQ(exchange(*client, "dswap root\\app:{\"index\":1,\"index2\":2}\r\ndwrite root\\app"), "\r\n");
}

TEST_F(TreeRemoteTest, ListTransferCommandsReachTheList) {
  NodeList presets(&app, "presets", "Presets", "pst_pst", 16, 4, 16, false);
  auto client = connect();
  const std::string path = "root\\app\\presets";
  std::string reply =
      exchange(*client, "dwrite " + path + ":{\"index\":0,\"chunk\":0,\"value\":\"" + name_area_hex("clean") + "\"}");
  // The status of the client's own transfer: the position and the chunk the list expects next.
  EXPECT_EQ(reply, "dwrite " + path + ":{\"index\":0,\"chunk\":1}");
  exchange(*client, "dwrite " + path + ":{\"index\":0,\"chunk\":1,\"value\":\"00112233445566778899aabbccddeeff\"}");
  EXPECT_EQ(presets.nameAt(0), "clean");

  reply = exchange(*client, "dread " + path + ":{\"index\":0,\"chunk\":1}");
  EXPECT_EQ(reply.rfind("dread " + path + ":{", 0), 0u) << reply;
  EXPECT_NE(reply.find("00112233445566778899aabbccddeeff"), std::string::npos) << reply;

  const std::string swap = "dswap " + path + ":{\"index\":0,\"index2\":2}";
  const std::string move = "dmove " + path + ":{\"index\":2,\"index2\":1}";
  EXPECT_EQ(exchange(*client, swap + "\r\n" + move), swap + move);
  EXPECT_EQ(presets.nameAt(1), "clean");
  // A failed swap adds nothing.
  EXPECT_EQ(exchange(*client, "dswap " + path + ":{\"index\":0,\"index2\":9}"), "\r\n");

  // Locked requests carry out no list command.
  exchange(*client, "write root\\sys\\pwd:{\"value\":\"secret\"}");
  std::string locked = exchange(
      *client, swap + "\r\ndwrite " + path + ":{\"index\":3,\"chunk\":0,\"value\":\"" + name_area_hex("x") + "\"}");
  EXPECT_EQ(login_state(locked), 'n');
  EXPECT_EQ(after_token(locked), "");
  EXPECT_EQ(presets.nameAt(1), "clean");
  EXPECT_EQ(presets.nameAt(3), "");
}

TEST_F(TreeRemoteTest, ImageUploadCommandsReachTheUpdate) {
  port::host::write_sim_file("sim/gpio/40", "0\n");  // no launcher child in tests
  install_image_upload_hook();
  auto client = connect();
  // The first start of an upload sets the update up (the unit does so at start-up), which can take the whole
  // time budget of its request.
  EXPECT_EQ(exchange(*client, "supd 10"), "0");
  // Too small to hold a signed image: refused with "0" (the update's own answer).
  EXPECT_EQ(exchange(*client, "supd 10\r\nupd 00ff"), "00");
  exchange(*client, "write root\\sys\\pwd:{\"value\":\"secret\"}");
  EXPECT_EQ(after_token(exchange(*client, "supd 10\r\nupd 00ff")), "");
  Update::reset();
}

TEST_F(TreeRemoteTest, PasswordSetOverTheProtocolLocksWritesUntilTheDigestAnswers) {
  auto client = connect();
  EXPECT_EQ(exchange(*client, "write root\\sys\\pwd:{\"value\":\"secret\"}"),
            "root\\sys\\pwd:{\"value\":\"secret\"}\r\n");
  ASSERT_TRUE(Security::hasPassword());

  std::string locked = exchange(*client, "write root\\app\\gain:{\"value\":7}\r\nread root\\app\\gain");
  EXPECT_EQ(login_state(locked), 'n');
  EXPECT_EQ(after_token(locked), "root\\app\\gain:{\"value\":1.000000}");
  EXPECT_FLOAT_EQ(gain.getValue(), 1.0f);

  std::string answer = "token " + Security::answer("secret", Security::salt(), token_of(locked));
  std::string unlocked = exchange(*client, answer + "\r\nwrite root\\app\\gain:{\"value\":7}");
  EXPECT_EQ(login_state(unlocked), 'y');
  EXPECT_FLOAT_EQ(gain.getValue(), 7.0f);
  EXPECT_EQ(login_state(exchange(*client, answer + "\r\nwrite root\\app\\gain:{\"value\":8}")), 'n');
  EXPECT_FLOAT_EQ(gain.getValue(), 7.0f);

  // The default password of the unit does not open it.
  std::string fresh = exchange(*client, "\r\n");
  std::string by_default = Security::generateHash(Security::default_pwd + token_of(fresh));
  EXPECT_EQ(login_state(exchange(*client, "token " + by_default + "\r\nwrite root\\app\\gain:{\"value\":9}")), 'n');
  EXPECT_FLOAT_EQ(gain.getValue(), 7.0f);
  // No form of the reply shows the password.
  std::string all = exchange(*client, "browse root");
  EXPECT_EQ(all.find("secret"), std::string::npos);
}

TEST_F(TreeRemoteTest, WifiPasswordIsNeitherShownNorLoggedAndTheStateIsMirrored) {
  auto client = connect();
  exchange(*client, "write root\\sys\\wifi\\password:{\"value\":\"hunter2-wifi\"}");
  EXPECT_EQ(wifi->passwordNode()->toString(), "hunter2-wifi");
  std::string all = exchange(*client, "browse root\\sys\\wifi");
  EXPECT_NE(all.find("root\\sys\\wifi\\password:{\"desc\":\"Password\",\"value\":\"\""), std::string::npos) << all;
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
  EXPECT_EQ(exchange(*client, "read root\\sys\\wifi\\password"), "root\\sys\\wifi\\password:{\"value\":\"\"}");
  EXPECT_FALSE(log.contains("hunter2"));
  EXPECT_EQ(wifi->stateNode()->getValue(), "DISCONNECTED");
}

TEST_F(TreeRemoteTest, InitializeAnnouncesTheUnitAndJoinsWithoutShowingThePassword) {
  std::snprintf(DeviceIdentity::identifier, sizeof DeviceIdentity::identifier, "0123456789abcdef0123456789ab");
  std::snprintf(DeviceIdentity::mac_id_str, sizeof DeviceIdentity::mac_id_str, "02:51:56:00:00:03");
  wifi->ssidNode()->setValue("home");
  wifi->passwordNode()->setValue("hunter2-wifi");
  wifi->initialize();
  std::string service = data.read("etc/avahi/services/http.service");
  EXPECT_NE(service.find("<name replace-wildcards=\"yes\">quobe0123456789abcdef0123456789ab</name>"),
            std::string::npos);
  EXPECT_NE(service.find("<port>0</port>"), std::string::npos);
  EXPECT_NE(service.find("<txt-record>name=Stage unit</txt-record>"), std::string::npos);
  EXPECT_NE(service.find("<txt-record>MAC=02:51:56:00:00:03</txt-record>"), std::string::npos);
  // The joining thread's first pass connects at once.
  ASSERT_TRUE(pump_until(
      pass,
      [this] {
        return data.read("sim/commands.log").find("device wifi connect home ifname wlan0") != std::string::npos;
      },
      kStandinLimitMs));
  wifi.reset();  // stops the joining thread
  EXPECT_EQ(data.read("sim/commands.log").find("hunter2"), std::string::npos);
  EXPECT_FALSE(log.contains("hunter2"));
}

TEST_F(TreeRemoteTest, SerialClientBrowsesReadsAndWrites) {
  int master = remotetest::open_host_terminal();
  int cable = remotetest::take_cable(master);
  ASSERT_GE(cable, 0);
  Serial serial(&root, "/dev/ttyGS0", 0, 0);
  serial.initialize();
  auto serial_pass = [&] { serial.tasks(); };
  std::string received;
  auto exchange_serial = [&](const std::string& request) {
    std::string bytes = request + std::string(1, '\0');
    EXPECT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::string reply;
    EXPECT_TRUE(pump_until(serial_pass, [&] {
      char b[65536];
      ssize_t n = read(master, b, sizeof b);
      if (n > 0) received.append(b, static_cast<size_t>(n));
      size_t nul = received.find('\0');
      if (nul == std::string::npos) return false;
      reply = received.substr(0, nul);
      received.erase(0, nul + 1);
      return true;
    }));
    return reply;
  };
  ASSERT_TRUE(pump_until(serial_pass, [&] { return log.contains("load complete"); }));
  EXPECT_NE(exchange_serial("browse root").find("root\\app\\gain:"), std::string::npos);
  EXPECT_EQ(exchange_serial("read root"), "\r\n");
  auto client = connect();
  exchange(*client, "browse root");
  EXPECT_EQ(exchange_serial("write root\\app\\gain:{\"value\":3}"), "root\\app\\gain:{\"value\":3}\r\n");
  EXPECT_EQ(exchange_serial("read root"), "root\\app\\gain:{\"value\":3.000000}");

  // The TCP client keeps its own read time: the serial client's read did not consume the change for it.
  EXPECT_EQ(exchange(*client, "read root\\app"), "root\\app\\gain:{\"value\":3.000000}");
  close(master);
  close(cable);
}

}  // namespace

namespace {

// The joining thread reads the network nodes while "comTasks" writes them through the protocol and mirrors the
// connection state into its node.
class WifiJoiningConcurrent : public TreeRemoteTest {};

TEST_F(WifiJoiningConcurrent, JoiningThreadAndProtocolShareTheNetworkNodes) {
  port::host::write_sim_file("sim/nmcli.out", "wlan0:connected\n");
  wifi->initialize();  // the server starts over (on another free port here)
  ASSERT_TRUE(pump_until(pass, [this] { return wifi->server().state() == TcpServer::State::kServe; }));
  auto client = connect();
  for (int i = 0; i < 20; i++) {
    std::string ssid = "net" + std::to_string(i);
    exchange(*client, "write root\\sys\\wifi\\ssid:{\"value\":\"" + ssid +
                          "\"}\r\n"
                          "write root\\sys\\wifi\\password:{\"value\":\"pw" +
                          std::to_string(i) + "\"}");
    vTaskDelay(5000);
  }
  ASSERT_TRUE(pump_until(
      pass, [this] { return wifi->stateNode()->getValue() == "CONNECTED"; }, kStandinLimitMs));
  wifi.reset();
  EXPECT_NE(data.read("sim/commands.log").find("systemctl restart avahi-daemon"), std::string::npos);
}

}  // namespace

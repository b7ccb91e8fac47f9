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
#include <random>

#include "app/Update/ImageSignature.h"
#include "app/Update/Update.h"
#include "app/UpdateHooks.h"
#include "porting/host/port_host.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "remote/Security.h"
#include "remote/Serial.h"
#include "remote/UploadTurn.h"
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

namespace upload_turns {

// An upload as the unit's keeps it, without the signature: a start of N bytes, then pieces of hex; the piece that
// completes it puts its bytes in place ("installed") and answers N. A start drops the upload in progress. A piece of
// an odd number of digits or with a character that is no hex digit is refused, nothing of it taken, as the unit's.
struct FakeUpload {
  static inline size_t size = 0;
  static inline std::string received;
  static inline std::string installed;
  static std::string start(const std::string& text, bool) {
    size = std::strtoul(text.c_str(), nullptr, 10);
    received.clear();
    return size > 0 ? "2048" : "0";
  }
  static std::string data(const std::string& hex, int* taken) {
    *taken = 0;
    if (received.size() >= size) return "0";
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return std::to_string(received.size());
    }
    for (size_t i = 0; i + 1 < hex.size() && received.size() < size; i += 2) {
      received.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      ++*taken;
    }
    if (received.size() < size) return std::to_string(received.size());
    installed = received;
    size = 0;
    return std::to_string(installed.size());
  }
  static bool inProgress() { return size > 0 && received.size() < size; }
};

int64_t g_now = 0;
int64_t test_clock() {
  return g_now;
}

// The fake upload and the test's clock in place of the unit's for a scope.
struct FakeUploadInPlace {
  FakeUploadInPlace() {
    ImageUpload fake;
    fake.start = &FakeUpload::start;
    fake.data = &FakeUpload::data;
    fake.inProgress = &FakeUpload::inProgress;
    set_image_upload(fake);
    set_upload_clock_for_test(&test_clock);
  }
  ~FakeUploadInPlace() {
    set_upload_clock_for_test(nullptr);
    set_image_upload(ImageUpload{});
  }
  FakeUploadInPlace(const FakeUploadInPlace&) = delete;
  FakeUploadInPlace& operator=(const FakeUploadInPlace&) = delete;
};

// The unit's own upload (app/Update, as the program hands it in) with an update key of the test's, and the test's
// clock, for a scope: what it holds and when an upload is in progress are the unit's, and an image is installed only
// when it is whole and signed with that key.
struct RealUploadInPlace {
  RealUploadInPlace() {
    setenv("APP_CALLED", "1", 1);  // the unit's application: no launcher step
    Update::reset();
    Update::initialize();
    EXPECT_TRUE(image_signature::make_key_pair(publicKey, secretKey));
    mkdir(port::path("/etc").c_str(), 0755);
    mkdir(port::path("/etc/quintarvello").c_str(), 0755);
    EXPECT_TRUE(image_signature::write_key_file(port::path(Update::kPublicKeyPath), publicKey, sizeof publicKey, 0644));
    mkdir(port::path("/home").c_str(), 0755);
  }
  // The unit's upload serves from now on (in place of another the scope put there).
  void serve() const {
    install_image_upload_hook();
    set_upload_clock_for_test(&test_clock);
  }
  ~RealUploadInPlace() {
    set_upload_clock_for_test(nullptr);
    set_image_upload(ImageUpload{});
    Update::reset();
    unsetenv("APP_CALLED");
  }
  RealUploadInPlace(const RealUploadInPlace&) = delete;
  RealUploadInPlace& operator=(const RealUploadInPlace&) = delete;

  // `size` bytes in all: `fill` and the signature of the key.
  std::string signedImage(size_t size, char fill) const {
    std::string image(size - image_signature::kSignatureBytes, fill);
    uint8_t signature[image_signature::kSignatureBytes];
    EXPECT_TRUE(
        image_signature::sign(reinterpret_cast<const uint8_t*>(image.data()), image.size(), secretKey, signature));
    return image + std::string(reinterpret_cast<const char*>(signature), sizeof signature);
  }

  uint8_t publicKey[image_signature::kPublicKeyBytes];
  uint8_t secretKey[image_signature::kSecretKeyBytes];
};

std::string hex_of(const std::string& bytes) {
  return qvtest::hex_of(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace upload_turns

// An image upload belongs to the connection whose start began it: another's start and pieces meanwhile are answered
// "0" and upload_busy and never go into it; a connection that has gone, or for more than 10 s sent no piece that
// carries bytes into it, holds it no longer; its own start again begins anew. Judged by what was installed and by
// what each client was answered: a client is told its size (installed) only when its own image was put in place.
// Each row runs with a stand-in of the upload and with the unit's own (app/Update), whose word on whether an upload
// is in progress decides whether another's start is refused.
TEST_F(TreeRemoteTest, AnImageUploadBelongsToTheConnectionThatBeganIt) {
  using namespace upload_turns;
  const RealUploadInPlace real;
  const std::string imageA = real.signedImage(5000, 'A');
  const std::string imageB = real.signedImage(4001, 'B');
  const std::string busy = "0\r\nerror upload_busy\r\n";
  // 'A' / 'B' a start, 'a' / 'b' the next piece, 'x' A's connection closed (seen by the server), 's' 11 s pass, 't'
  // 3 s pass; of A: 'e' an empty piece, 'z' a piece of two digits that are not hex, 'o' one of three hex digits.
  struct Row {
    const char* name;
    const char* steps;
    std::vector<std::string> answersA;
    std::vector<std::string> answersB;
    char installed;  // 'A', 'B' or '-' (none)
  } rows[] = {
      {"B starts while A sends, then A ends", "AaBaa", {"2048", "2048", "4096", "5000"}, {busy}, 'A'},
      {"B's pieces meanwhile are not taken", "AaBbbaa", {"2048", "2048", "4096", "5000"}, {busy, busy, busy}, 'A'},
      {"B sends again once A is done", "AaaaBbb", {"2048", "2048", "4096", "5000"}, {"2048", "2048", "4001"}, 'B'},
      {"A's connection closed, then B", "AaxBbb", {"2048", "2048"}, {"2048", "2048", "4001"}, 'B'},
      {"A silent for 11 s, then B; A's piece after it is not taken",
       "AasBbab",
       {"2048", "2048", busy},
       {"2048", "2048", "4001"},
       'B'},
      {"A's own start again begins anew", "AaAaaa", {"2048", "2048", "2048", "2048", "4096", "5000"}, {}, 'A'},
      // A piece that carries no bytes into the upload keeps nothing: 12 s of them are silence.
      {"A sends only empty pieces for 12 s, then B",
       "AaetetetetBbb",
       {"2048", "2048", "2048", "2048", "2048", "2048"},
       {"2048", "2048", "4001"},
       'B'},
      {"A sends only refused pieces for 12 s, then B",
       "AaztotztotBbb",
       {"2048", "2048", "2048", "2048", "2048", "2048"},
       {"2048", "2048", "4001"},
       'B'},
      {"a piece of A that is not hex takes nothing, and A's upload goes on",
       "Aazaa",
       {"2048", "2048", "2048", "4096", "5000"},
       {},
       'A'},
      // Each piece that carries bytes renews its time: 12 s in all, never 10 s without one.
      {"A sends for 12 s in all; B's start meanwhile is refused",
       "AatttatttBaB",
       {"2048", "2048", "4096", "5000"},
       {busy, "2048"},
       'A'},
  };
  for (const bool unitsOwn : {false, true}) {
    SCOPED_TRACE(unitsOwn ? "the unit's own upload" : "a stand-in of the upload");
    std::unique_ptr<FakeUploadInPlace> fake;
    if (unitsOwn) {
      real.serve();
    } else {
      fake = std::make_unique<FakeUploadInPlace>();
    }
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      FakeUpload::size = 0;
      FakeUpload::installed.clear();
      Update::update_abort();
      std::ofstream(port::path(Update::kImagePath)) << "old image";
      g_now = 1000000;
      ASSERT_TRUE(pump_until(pass, [&] { return wifi->server().clientCount() == 0; })) << "the last row's connections";
      auto a = connect();
      auto b = connect();
      size_t atA = 0;
      size_t atB = 0;
      std::vector<std::string> answersA;
      std::vector<std::string> answersB;
      for (const char* step = row.steps; *step != '\0'; step++) {
        switch (*step) {
          case 'A':
            atA = 0;
            answersA.push_back(exchange(*a, "supd " + std::to_string(imageA.size())));
            break;
          case 'B':
            atB = 0;
            answersB.push_back(exchange(*b, "supd " + std::to_string(imageB.size())));
            break;
          case 'a':
            answersA.push_back(exchange(*a, "upd " + hex_of(imageA.substr(atA, 2048))));
            atA += 2048;
            break;
          case 'b':
            answersB.push_back(exchange(*b, "upd " + hex_of(imageB.substr(atB, 2048))));
            atB += 2048;
            break;
          case 'e':
            answersA.push_back(exchange(*a, "upd "));
            break;
          case 'z':
            answersA.push_back(exchange(*a, "upd zz"));
            break;
          case 'o':
            answersA.push_back(exchange(*a, "upd 0ff"));
            break;
          case 'x':
            a.reset();
            ASSERT_TRUE(pump_until(pass, [&] { return wifi->server().clientCount() == 1; }));
            break;
          case 's':
            g_now += 11000000;
            break;
          case 't':
            g_now += 3000000;
            break;
        }
      }
      EXPECT_EQ(answersA, row.answersA);
      EXPECT_EQ(answersB, row.answersB);
      const std::string expected = row.installed == 'A' ? imageA : row.installed == 'B' ? imageB : "";
      const std::string installed = unitsOwn ? data.read("home/app_run") : FakeUpload::installed;
      const std::string none = unitsOwn ? "old image" : "";
      EXPECT_TRUE(installed == (row.installed == '-' ? none : expected))
          << "installed " << installed.size() << " bytes, beginning " << installed.substr(0, 1);
    }
  }
  EXPECT_TRUE(log.contains("refused: another client's upload is in progress")) << log.text();
}

// The unit's upload ends an upload whose count reaches the size of one that its start dropped only when both are
// one link's: pieces of the dropped upload may still come that way. An upload of a link that has gone (or fell silent)
// never ends the next link's, whose pieces alone go into it: that one is taken to its end.
TEST_F(TreeRemoteTest, AGoneLinksUploadNeverEndsTheNextLinksUpload) {
  using namespace upload_turns;
  const RealUploadInPlace real;
  real.serve();
  // A gives an upload of whole pieces up (its connection closes, or it falls silent), B uploads a larger image.
  const std::string small = real.signedImage(8192, 'S');
  const std::string large = real.signedImage(16384, 'L');
  std::vector<std::string> whole{"2048"};  // the start, then each piece's count up to the size
  for (size_t at = 2048; at <= large.size(); at += 2048) whole.push_back(std::to_string(at));
  // 'A' A's start of the small image, 'a' its next piece; 'L' A's start of the large image, 'l' its next piece; 'B'
  // B's start of the large image, 'b' its next piece; 'x' A's connection closed (seen by the server), 's' 11 s pass.
  struct Row {
    const char* name;
    const char* steps;
    std::vector<std::string> answersA;
    std::vector<std::string> answersB;
    bool installed;  // the large image
  } rows[] = {
      {"A's connection closed after a piece, then B", "AaxBbbbbbbbb", {"2048", "2048"}, whole, true},
      {"A silent for 11 s after a piece, then B", "AasBbbbbbbbb", {"2048", "2048"}, whole, true},
      // Within one link the size it gave up still ends its next upload there.
      {"A gives its own upload up for a larger one",
       "AaLllll",
       {"2048", "2048", "2048", "2048", "4096", "6144", "0"},
       {},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Update::update_abort();
    std::ofstream(port::path(Update::kImagePath)) << "old image";
    log.clear();
    g_now = 1000000;
    ASSERT_TRUE(pump_until(pass, [&] { return wifi->server().clientCount() == 0; })) << "the last row's connections";
    auto a = connect();
    auto b = connect();
    size_t atA = 0;
    size_t atB = 0;
    const std::string* imageA = &small;
    std::vector<std::string> answersA;
    std::vector<std::string> answersB;
    for (const char* step = row.steps; *step != '\0'; step++) {
      switch (*step) {
        case 'A':
        case 'L':
          imageA = *step == 'A' ? &small : &large;
          atA = 0;
          answersA.push_back(exchange(*a, "supd " + std::to_string(imageA->size())));
          break;
        case 'a':
        case 'l':
          answersA.push_back(exchange(*a, "upd " + hex_of(imageA->substr(atA, 2048))));
          atA += 2048;
          break;
        case 'B':
          atB = 0;
          answersB.push_back(exchange(*b, "supd " + std::to_string(large.size())));
          break;
        case 'b':
          answersB.push_back(exchange(*b, "upd " + hex_of(large.substr(atB, 2048))));
          atB += 2048;
          break;
        case 'x':
          a.reset();
          ASSERT_TRUE(pump_until(pass, [&] { return wifi->server().clientCount() == 1; }));
          break;
        case 's':
          g_now += 11000000;
          break;
      }
    }
    EXPECT_EQ(answersA, row.answersA);
    EXPECT_EQ(answersB, row.answersB);
    EXPECT_EQ(data.read("home/app_run") == large, row.installed);
    EXPECT_EQ(log.contains("pieces of two uploads may be mixed"), !row.installed) << log.text();
  }
}

// A client that sends a refused upload line again at once, not after the second its reply asks for, is logged once
// for the run of them, with their number when the run ends: it waits before it sends again, it is taken, or it has
// gone. A client that waits is logged each time, as before.
TEST_F(TreeRemoteTest, UploadRefusalsSentAgainAtOnceAreLoggedOncePerRun) {
  using namespace upload_turns;
  const FakeUploadInPlace inPlace;
  FakeUpload::size = 0;
  g_now = 1000000;
  const std::string busy = "0\r\nerror upload_busy\r\n";
  auto a = connect();
  auto b = connect();
  auto c = connect();
  ASSERT_EQ(exchange(*a, "supd 5000"), "2048");
  ASSERT_EQ(exchange(*a, "upd " + hex_of(std::string(2048, 'A'))), "2048");
  for (int i = 0; i < 200; i++) ASSERT_EQ(exchange(*b, "supd 4001"), busy);
  g_now += UploadTurn::kRetryUs;  // B waits as it is told
  EXPECT_EQ(exchange(*b, "supd 4001"), busy);
  for (int i = 0; i < 4; i++) EXPECT_EQ(exchange(*b, "supd 4001"), busy);
  b.reset();
  ASSERT_TRUE(pump_until(pass, [&] { return wifi->server().clientCount() == 2; }));
  // A falls silent; C's upload takes the unit, and C goes: A's pieces find another client's upload.
  g_now += 11000000;
  ASSERT_EQ(exchange(*c, "supd 3000"), "2048");
  c.reset();
  ASSERT_TRUE(pump_until(pass, [&] { return wifi->server().clientCount() == 1; }));
  for (int i = 0; i < 3; i++) EXPECT_EQ(exchange(*a, "upd " + hex_of(std::string(2048, 'A'))), "0");
  EXPECT_EQ(exchange(*a, "supd 5000"), "2048");

  std::vector<std::string> said;
  for (const std::string& line : log.lines()) {
    if (line.find("(Tree): Upload") != std::string::npos) said.push_back(line);
  }
  ASSERT_LE(said.size(), 10u) << "a line for each of 208 refusals: " << said.size() << " lines";
  const std::string refusedB =
      "ERROR (Tree): Upload of an image of 4001 bytes from TCP from 127.0.0.1 refused: another client's upload is in "
      "progress; nothing of this one is taken, send it again from its start in 1 s";
  EXPECT_EQ(said, (std::vector<std::string>{
                      refusedB,
                      "W (Tree): Upload start from TCP from 127.0.0.1 refused 199 more times, each sent again within "
                      "1 s of the one before",
                      refusedB,
                      "W (Tree): Upload start from TCP from 127.0.0.1 refused 4 more times, each sent again within 1 s "
                      "of the one before",
                      "ERROR (Tree): Upload piece from TCP from 127.0.0.1 refused: the upload in progress is another "
                      "client's; send the image from its start",
                      "W (Tree): Upload piece from TCP from 127.0.0.1 refused 2 more times, each sent again within 1 s "
                      "of the one before",
                  }));
}

// Generated mixes of two or three clients uploading at once, one piece a request, each sending its image again from
// its start a second after it is told busy (or after its piece is not taken), and at times a client that starts and
// then falls silent: a client is told installed only when its own image, whole, was put in place; nothing else is
// ever installed; every honest client's image is installed within a bounded number of tries.
TEST_F(TreeRemoteTest, ClientsThatSendAgainWhenToldAreEachInstalledWhole) {
  using namespace upload_turns;
  const FakeUploadInPlace inPlace;
  const unsigned seed = qvtest::search_number("QV_TURN_SEED", 87);
  std::mt19937 rng(seed);
  const int rounds = static_cast<int>(qvtest::search_number("QV_TURN_ROUNDS", 60));
  constexpr int kMostTries = 40;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    FakeUpload::size = 0;
    FakeUpload::installed.clear();
    g_now = 1000000;
    ASSERT_TRUE(pump_until(pass, [&] { return wifi->server().clientCount() == 0; }));
    const size_t clients = 2 + rng() % 2;
    const bool silentOne = rng() % 3 == 0;  // the last client starts, sends a piece, and says nothing more
    struct Client {
      std::unique_ptr<TcpClient> link;
      std::string image;
      size_t at = 0;
      bool started = false;
      bool done = false;
      int tries = 0;
    };
    std::vector<Client> all(clients);
    for (size_t i = 0; i < clients; i++) {
      all[i].link = connect();
      all[i].image = std::string(2049 + rng() % 6000, static_cast<char>('A' + i));
    }
    auto honest = [&](size_t i) { return !(silentOne && i == clients - 1); };
    if (silentOne) {
      Client& s = all[clients - 1];
      ASSERT_EQ(exchange(*s.link, "supd " + std::to_string(s.image.size())), "2048");
      ASSERT_EQ(exchange(*s.link, "upd " + hex_of(s.image.substr(0, 2048))), "2048");
    }
    for (int step = 0; step < 5000; step++) {
      std::vector<size_t> open;
      for (size_t i = 0; i < clients; i++) {
        if (honest(i) && !all[i].done) open.push_back(i);
      }
      if (open.empty()) break;
      Client& c = all[open[rng() % open.size()]];
      const std::string size = std::to_string(c.image.size());
      if (!c.started) {
        const std::string answer = exchange(*c.link, "supd " + size);
        if (answer == "2048") {
          c.started = true;
          c.at = 0;
        } else {
          ASSERT_EQ(answer, "0\r\nerror upload_busy\r\n");
          c.tries++;
          // It waits a second, as it is told; an honest client whose upload is under way sends within that second
          // (its pieces come in the steps drawn meanwhile), so only the silent one's hold ages.
          const bool sending =
              std::any_of(all.begin(), all.end(), [](const Client& o) { return o.started && !o.done; });
          if (!sending) g_now += UploadTurn::kRetryUs;
        }
        continue;
      }
      const std::string piece = c.image.substr(c.at, 2048);
      const std::string answer = exchange(*c.link, "upd " + hex_of(piece));
      c.at += piece.size();
      if (answer == size) {
        EXPECT_TRUE(FakeUpload::installed == c.image) << "told installed, but its image is not what was installed";
        c.done = true;
      } else if (answer == std::to_string(c.at)) {
        EXPECT_FALSE(c.at == c.image.size()) << "its last piece was not answered with its size";
      } else {
        // Not taken: it sends its image again, from its start, a second later.
        ADD_FAILURE() << "a piece of an upload it began was not taken: " << answer;
        c.started = false;
        c.tries++;
        g_now += UploadTurn::kRetryUs;
      }
      // Nothing but one client's whole image is ever installed.
      bool whole = FakeUpload::installed.empty();
      for (const Client& other : all) whole = whole || FakeUpload::installed == other.image;
      ASSERT_TRUE(whole) << "installed " << FakeUpload::installed.size() << " bytes of no client's image";
    }
    for (size_t i = 0; i < clients; i++) {
      if (!honest(i)) continue;
      EXPECT_TRUE(all[i].done) << "client " << i << " never installed";
      EXPECT_LE(all[i].tries, kMostTries) << "client " << i;
    }
  }
}

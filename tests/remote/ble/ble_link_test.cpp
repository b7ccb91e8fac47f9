#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "porting/esp_port.h"
#include "porting/host/port_host.h"
#include "porting/port_log.h"
#include "remote/BleUartLink.h"
#include "tests/platform/binc/bluez_standin_fixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace {

constexpr const char* kCentral = "AA:BB:CC:DD:EE:01";

// The bound only ends a failure: the stand-in of BlueZ is a Python process, slow to answer on a busy machine.
bool eventually(const std::function<bool()>& condition) {
  return qvtest::wait_until(condition, std::chrono::seconds(60), std::chrono::milliseconds(1));
}

std::string with_nul(std::string s) {
  s.push_back('\0');
  return s;
}

std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// The link is one per process: every test starts it and ends it with SIGINT, as the unit would.
class BleLink : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    ble_reset_for_tests();
    ble_set_sigint_ends_process(false);
    unsetenv(kBlueZBusEnv);
  }
  void TearDown() override {
    stopLink();
    bluez.reset();
    unsetenv(kBlueZBusEnv);
  }

  void startStandin() {
    bluez = std::make_unique<BluezStandin>(data.path());
    ASSERT_TRUE(bluez->ok());
    setenv(kBlueZBusEnv, bluez->address().c_str(), 1);
  }

  // Starts the link and waits until the stand-in has read back its advertisement and GATT application.
  void startServing(const char* name = "Quinta") {
    ASSERT_NO_FATAL_FAILURE(startStandin());
    ble_start(name);
    ASSERT_TRUE(eventually([] { return ble_started.load(); }));
    ASSERT_TRUE(bluez->waitFor([](const nlohmann::json& s) {
      return s["advertisements"].size() == 1 && !s["advertisements"].begin()->is_null() &&
             s["applications"].size() == 1 && s["applications"].begin()->at("characteristics").size() == 2;
    }));
  }

  std::string connectCentral() {
    std::string device = bluez->setCentralConnected(kCentral, true);
    EXPECT_TRUE(eventually([] { return !ble_advertisment.load(); }));
    EXPECT_TRUE(bluez->waitFor([](const nlohmann::json& s) { return s["advertisements"].empty(); }));
    return device;
  }

  std::string nextRx() {
    std::string m;
    eventually([&] { return !(m = ble_get_rx()).empty(); });
    return m;
  }

  std::vector<std::string> waitNotifications(size_t count) {
    std::vector<std::string> got;
    bluez->waitFor([&](const nlohmann::json& s) { return (got = notifications_of(s, BLE_TX_UUID)).size() >= count; });
    bluez->clearNotifications();
    return got;
  }

  void stopLink() {
    if (!ble_thread_alive()) return;
    ASSERT_TRUE(eventually([] { return ble_started.load(); }));
    raise(SIGINT);
    ASSERT_TRUE(eventually([] { return !ble_thread_alive(); }));
  }

  LogCapture log;
  std::unique_ptr<BluezStandin> bluez;
};

TEST_F(BleLink, AdvertisesTheUnitAndPublishesTheUartService) {
  // "ü" takes bytes 19 and 20: the name is cut before it, not through it.
  ASSERT_NO_FATAL_FAILURE(startServing("Quintarvello Pro X\xC3\xBC!"));
  EXPECT_STREQ(ble_device_name, "Quintarvello Pro X");
  EXPECT_TRUE(log.contains("I (BLE): Quintarvello Pro X\n"));
  EXPECT_TRUE(ble_advertisment);

  nlohmann::json s = bluez->state();
  const auto& ad = *s["advertisements"].begin();
  EXPECT_EQ(ad["LocalName"], "Quintarvello Pro X");
  EXPECT_EQ(ad["Discoverable"], true);
  EXPECT_EQ(ad["MinInterval"], 100);
  EXPECT_EQ(ad["MaxInterval"], 200);
  // The simulated adapter is 02:51:56:00:00:01; MAC type 2 adds 2 to the last byte.
  EXPECT_EQ(ad["ManufacturerData"]["65535"], (std::vector<int>{0x02, 0x51, 0x56, 0x00, 0x00, 0x03}));
  GVariant* alias = bluez->adapterProperty("Alias");
  GVariant* pairable = bluez->adapterProperty("Pairable");
  ASSERT_TRUE(alias && pairable);
  EXPECT_STREQ(g_variant_get_string(alias, nullptr), "Quintarvello Pro X");
  EXPECT_FALSE(g_variant_get_boolean(pairable));
  g_variant_unref(alias);
  g_variant_unref(pairable);

  const auto& app = *s["applications"].begin();
  ASSERT_EQ(app["services"].size(), 1u);
  EXPECT_EQ(app["services"][0]["uuid"], BLE_SERVICE_UUID);
  std::map<std::string, std::vector<std::string>> flags;
  for (const auto& c : app["characteristics"]) flags[c["uuid"]] = c["flags"].get<std::vector<std::string>>();
  EXPECT_EQ(flags[BLE_RX_UUID], (std::vector<std::string>{"write-without-response", "write"}));
  EXPECT_EQ(flags[BLE_TX_UUID], (std::vector<std::string>{"read", "notify"}));

  bluez->read(BLE_TX_UUID);
  ASSERT_TRUE(bluez->waitFor([](const nlohmann::json& st) { return st["reads"].size() == 1; }));
  EXPECT_EQ(bluez->state()["reads"][0][1], "org.bluez.Error.Rejected");
}

TEST_F(BleLink, RequestsArriveWholeAndRepliesGoOutInMtuSizedNotifications) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  std::string device = connectCentral();

  // A request in 20-byte writes at the minimum ATT MTU.
  std::string request = "get root\\app\\amp:{\"value\":0} " + pattern(75);
  std::string bytes = with_nul(request);
  for (size_t i = 0; i < bytes.size(); i += 20) bluez->write(BLE_RX_UUID, bytes.substr(i, 20), 23, device);
  EXPECT_EQ(nextRx(), request);
  EXPECT_EQ(ble_mtu, 128);  // the reported 23 is raised

  std::string reply = pattern(300);
  ble_set_tx(reply, ble_disconnects.load());
  std::vector<std::string> got = waitNotifications(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), 120u);
  EXPECT_EQ(got[1].size(), 120u);
  EXPECT_EQ(got[0] + got[1] + got[2], with_nul(reply));

  // Two messages in one write at a larger MTU; replies follow the new MTU.
  bluez->write(BLE_RX_UUID, with_nul("first") + with_nul("second"), 247, device);
  EXPECT_EQ(nextRx(), "first");
  EXPECT_EQ(nextRx(), "second");
  EXPECT_EQ(ble_mtu, 247);
  ble_set_tx(pattern(500), ble_disconnects.load());
  got = waitNotifications(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), 239u);
  EXPECT_EQ(got[2].size(), 501u - 2 * 239u);

  // 65,537 bytes and a NUL: answered by the link itself; the next message is received normally.
  std::string overlong = pattern(65537);
  for (size_t i = 0; i < overlong.size(); i += 509) bluez->write(BLE_RX_UUID, overlong.substr(i, 509), 517, device);
  bluez->write(BLE_RX_UUID, std::string(1, '\0') + with_nul("after"), 517, device);
  EXPECT_EQ(nextRx(), "after");
  EXPECT_EQ(ble_get_rx(), "");
  ble_supervisor();
  EXPECT_EQ(waitNotifications(1), std::vector<std::string>{with_nul("error message_too_long\r\n")});
  EXPECT_TRUE(log.contains("ERROR (BLE): RX message too long, discarding until terminator\n"));
}

TEST_F(BleLink, ConnectionLifeDisconnectMidMessageSupervisorAndConnectionParameters) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  std::string device = connectCentral();

  // Subscribing asks for the short interval on the central's own connection handle; while "hcitool con"
  // does not list the central, nothing is run.
  bluez->callNotify(BLE_TX_UUID, "StartNotify");
  ASSERT_TRUE(eventually([&] { return log.contains("no connection handle for the central"); }));
  std::string args_file = data.file("sim/sudo/0.args");
  struct stat st {};
  EXPECT_NE(stat(args_file.c_str(), &st), 0);
  ASSERT_TRUE(port::host::write_sim_file("sim/hcitool.out",
                                         "Connections:\n"
                                         "\t< LE 11:22:33:44:55:66 handle 64 state 1 lm SLAVE \n"
                                         "\t< LE aa:bb:cc:dd:ee:01 handle 71 state 1 lm SLAVE \n"));
  bluez->callNotify(BLE_TX_UUID, "StartNotify");
  ASSERT_TRUE(eventually([&] { return stat(args_file.c_str(), &st) == 0 && st.st_size > 0; }));
  EXPECT_EQ(data.read("sim/sudo/0.args"), "hcitool lecup --handle=71 --min=12 --max=12 --latency=0 --timeout=500\n");

  // Half a message, then the central leaves: advertising resumes and the half is gone.
  bluez->write(BLE_RX_UUID, "stale-half", 128, device);
  bluez->setCentralConnected(kCentral, false);
  ASSERT_TRUE(eventually([] { return ble_advertisment.load(); }));
  ASSERT_TRUE(bluez->waitFor([](const nlohmann::json& s) { return s["advertisements"].size() == 1; }));
  device = connectCentral();
  bluez->write(BLE_RX_UUID, with_nul("fresh"), 128, device);
  EXPECT_EQ(nextRx(), "fresh");

  // Quiet for more than 5 s while not advertising: the supervisor restarts advertising on the link's loop.
  supervisor_time = static_cast<uint64_t>(esp_timer_get_time()) - 6000000;
  ble_supervisor();
  ASSERT_TRUE(eventually([&] { return log.contains("W (Ble Supervisor): Started advertising\n"); }));
  EXPECT_TRUE(bluez->waitFor([](const nlohmann::json& s) { return s["advertisements"].size() == 1; }));
  EXPECT_TRUE(ble_advertisment);
}

// The host without a BlueZ stand-in: the loop runs without a service, the supervisor reports it, the rest goes on.
TEST_F(BleLink, WithoutAdapterTheLinkRunsAndTheSupervisorReports) {
  ble_start("Quinta");
  ASSERT_TRUE(eventually([] { return ble_started.load(); }));
  ble_set_tx("nothing to send it with", ble_disconnects.load());
  supervisor_time = static_cast<uint64_t>(esp_timer_get_time()) - 6000000;
  ble_supervisor();
  EXPECT_TRUE(eventually([&] { return log.contains("ERROR (Ble Supervisor): Error in adapter or advertisment\n"); }));
  EXPECT_EQ(ble_get_rx(), "");
  // Later supervisor rounds find the same fault: it was reported when it began, not at every retry.
  for (int round = 0; round < 3; round++) {
    supervisor_time = static_cast<uint64_t>(esp_timer_get_time()) - 6000000;
    ble_supervisor();
  }
  ble_stop();  // the link's loop runs every restart handed to it before it ends
  std::vector<std::string> lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR (Ble Supervisor): Error in adapter or advertisment"), 1);
}

TEST_F(BleLink, NamesAreCutOnCharacterBoundaries) {
  struct Case {
    const char* name;
    const char* advertised;
  } cases[] = {
      {"Quinta", "Quinta"},
      {"ABCDEFGHIJKLMNOPQRS", "ABCDEFGHIJKLMNOPQRS"},                          // 19 bytes: kept whole
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRS"},                   // cut to 19
      {"Quintarvello Pro \xE2\x82\xAC", "Quintarvello Pro "},                  // a 3-byte character over the limit
      {"Quintarvello Pr\xF0\x9F\x8E\xB8", "Quintarvello Pr\xF0\x9F\x8E\xB8"},  // 4-byte character ending at 19
  };
  for (const Case& c : cases) {
    ble_start(c.name);
    EXPECT_STREQ(ble_device_name, c.advertised);
    stopLink();
    ble_reset_for_tests();
  }
}

TEST_F(BleLink, StartsOnlyOnce) {
  ble_start(nullptr);
  EXPECT_FALSE(ble_initialized);
  ble_start("Quinta");
  ble_start("Other");
  EXPECT_STREQ(ble_device_name, "Quinta");
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR (BLE): Already initialized"), 2);  // null, then second
}

// SIGINT while "comTasks" keeps sending replies: the teardown runs on the link's loop, sends after it are
// dropped, and nothing touches a released object (run under AddressSanitizer).
TEST_F(BleLink, SigintWhileRepliesAreBeingSent) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  connectCentral();
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  // A reply every millisecond, twenty times the rate of the unit's "comTasks" passes: with no pause at all the
  // sender outruns the bus under the sanitizers, and the teardown waits behind a backlog that only grows.
  std::thread com([&] {
    while (!stop) {
      ble_set_tx(pattern(1500), ble_disconnects.load());
      ble_supervisor();
      sent++;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // A failed assertion below still stops and joins the sender.
  struct JoinOnExit {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~JoinOnExit() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joinOnExit{stop, com};
  ASSERT_TRUE(bluez->waitFor([](const nlohmann::json& s) { return s["notifications"].size() > 20; }));
  raise(SIGINT);
  ASSERT_TRUE(eventually([] { return !ble_thread_alive(); }));
  int before = sent.load();
  ASSERT_TRUE(eventually([&] { return sent.load() > before + 100; }));
  stop = true;
  com.join();

  EXPECT_TRUE(log.contains("E (Binc): received SIGINT\n"));
  EXPECT_TRUE(log.contains("I (BLE): Terminated\n"));
  EXPECT_FALSE(log.contains("ERROR (BLE): Terminated"));
  EXPECT_FALSE(ble_started);
  EXPECT_FALSE(ble_advertisment);
  EXPECT_TRUE(bluez->waitFor([](const nlohmann::json& s) { return s["applications"].empty(); }));
  ble_start("Again");
  EXPECT_TRUE(log.contains("ERROR (BLE): Already initialized\n"));
}

std::atomic<int> g_process_sigints{0};
void process_sigint(int) {
  g_process_sigints++;
}

// A process with its own stop handling keeps SIGINT: the link leaves the process's handler in place and is taken
// down by ble_stop(), as SIGINT would.
TEST_F(BleLink, StopWithoutCatchingSigint) {
  g_process_sigints = 0;  // also when the test is repeated in one process
  struct sigaction mine {};
  struct sigaction previous {};
  mine.sa_handler = process_sigint;
  sigemptyset(&mine.sa_mask);
  sigaction(SIGINT, &mine, &previous);
  ble_set_catch_sigint(false);
  ASSERT_NO_FATAL_FAILURE(startServing());
  raise(SIGINT);
  EXPECT_EQ(g_process_sigints.load(), 1);
  EXPECT_TRUE(ble_thread_alive());
  EXPECT_TRUE(ble_started);

  ble_stop();  // returns once the link has ended
  EXPECT_FALSE(ble_thread_alive());
  EXPECT_FALSE(ble_started);
  EXPECT_FALSE(ble_advertisment);
  EXPECT_TRUE(log.contains("I (BLE): Terminated\n"));
  EXPECT_FALSE(log.contains("ERROR (BLE): Terminated"));
  EXPECT_FALSE(log.contains("received SIGINT"));
  EXPECT_TRUE(
      bluez->waitFor([](const nlohmann::json& s) { return s["applications"].empty() && s["advertisements"].empty(); }));
  ble_stop();  // nothing left to stop
  sigaction(SIGINT, &previous, nullptr);
}

}  // namespace

namespace {

// On the unit, Ctrl-C still ends the process: once the link has torn itself down, SIGINT takes its default action.
TEST(BleLinkDeathTest, SigintEndsTheProcessAfterTheTeardown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qvtest::TempDataDir dir;
        ble_reset_for_tests();
        ble_set_sigint_ends_process(true);
        ble_start("Quinta");
        qvtest::wait_until([] { return ble_started.load(); });
        raise(SIGINT);
        // Only a bound: the signal ends the process long before, and reaching _exit(0) fails the expectation.
        std::this_thread::sleep_for(std::chrono::seconds(20));
        _exit(0);
      },
      testing::KilledBySignal(SIGINT), "");
}

}  // namespace

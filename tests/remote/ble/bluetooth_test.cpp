// The Bluetooth command interface end to end: a central of the BlueZ stand-in writes requests, the interface
// answers them through the protocol on the test thread (standing in for "comTasks"), the central receives the
// notifications.
#include "remote/Bluetooth.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "remote/BleFraming.h"
#include "remote/BleUartLink.h"
#include "tests/platform/binc/bluez_standin_fixture.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "zuro/ChangeSource.h"
#include "zuro/NodeItem.h"

using remotetest::FakeCommands;

namespace {

constexpr const char* kCentral = "AA:BB:CC:DD:EE:02";

std::string with_nul(std::string s) {
  s.push_back('\0');
  return s;
}

class BluetoothIface : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    ble_reset_for_tests();
    ble_set_sigint_ends_process(false);
    bluez = std::make_unique<BluezStandin>(data.path());
    ASSERT_TRUE(bluez->ok());
    setenv(kBlueZBusEnv, bluez->address().c_str(), 1);
    iface.serveWith(&tree);
  }
  void TearDown() override {
    if (ble_thread_alive()) {
      raise(SIGINT);
      qvtest::wait_until([] { return !ble_thread_alive(); }, std::chrono::seconds(60));
      EXPECT_FALSE(ble_thread_alive());
    }
    bluez.reset();
    unsetenv(kBlueZBusEnv);
  }

  // Starts the interface; true once the stand-in has its advertisement and its service's two characteristics (they
  // are registered one after the other: a central's write before the second finds no characteristic).
  bool initializeAndWaitForTheLink() { return initializeAndWaitForTheLink(iface); }
  bool initializeAndWaitForTheLink(Bluetooth& link) {
    link.initialize();
    return bluez->waitFor([](const nlohmann::json& s) {
      return s["advertisements"].size() == 1 && !s["advertisements"].begin()->is_null() &&
             s["applications"].size() == 1 && s["applications"].begin()->at("characteristics").size() == 2;
    });
  }

  // A central connects, and the link has seen it (it advertises no more), with passes of `link` meanwhile.
  std::string connectCentral(Bluetooth& link) {
    std::string device = bluez->setCentralConnected(kCentral, true);
    EXPECT_TRUE(
        bluez->waitFor([](const nlohmann::json& s) { return s["advertisements"].empty(); }, [&] { link.tasks(); }))
        << "the link did not see the central connect";
    return device;
  }
  // The central goes, and the link has seen it (it advertises again), with passes of `link` meanwhile.
  void disconnectCentral(Bluetooth& link) {
    const uint64_t disconnects = ble_disconnects.load();
    bluez->setCentralConnected(kCentral, false);
    EXPECT_TRUE(qvtest::wait_until([&] {
      link.tasks();
      return ble_disconnects.load() > disconnects && ble_advertisment.load();
    })) << "the link did not see the central go";
  }

  // "comTasks" passes on the test thread until the central has received one more whole reply (up to its NUL);
  // bytes of a later reply stay for the next call.
  std::string reply() { return reply(iface); }
  std::string reply(Bluetooth& link) {
    bluez->waitFor(
        [&](const nlohmann::json& s) {
          std::vector<std::string> all = notifications_of(s, BLE_TX_UUID);
          for (; seen < all.size(); seen++) received += all[seen];
          return received.find('\0') != std::string::npos;
        },
        [&] { link.tasks(); });
    size_t nul = received.find('\0');
    if (nul == std::string::npos) return "";
    std::string one = received.substr(0, nul + 1);
    received.erase(0, nul + 1);
    return one;
  }

  size_t seen = 0;
  std::string received;
  LogCapture log;
  std::unique_ptr<BluezStandin> bluez;
  FakeCommands tree;
  NodeItem name{nullptr, "_name", "Name", "Quinta Stage", "system"};
  Bluetooth iface{nullptr, &name};
};

TEST_F(BluetoothIface, AdvertisesTheNameNodeAndAnswersRequestsThroughTheProtocol) {
  EXPECT_EQ(iface.session().token.size(), 16u);  // a fresh random token, never the empty one
  ASSERT_TRUE(initializeAndWaitForTheLink());
  EXPECT_EQ((*bluez->state()["advertisements"].begin())["LocalName"], "Quinta Stage");
  EXPECT_TRUE(log.contains("I (BLE): Quinta Stage\n"));

  std::string device = bluez->setCentralConnected(kCentral, true);
  ASSERT_TRUE(
      bluez->waitFor([](const nlohmann::json& s) { return s["advertisements"].empty(); }, [this] { iface.tasks(); }));

  // A browse of the small tree in 20-byte writes: the whole listing comes back, cut at MTU - 8 = 120 bytes.
  tree.change("root\\sys\\name", std::string(200, 'n'));
  std::string request = with_nul("browse root");
  for (size_t i = 0; i < request.size(); i += 20) bluez->write(BLE_RX_UUID, request.substr(i, 20), 23, device);
  std::string expected = tree.collect("root", false, 0);
  ASSERT_GT(expected.size(), 240u);
  EXPECT_EQ(reply(), with_nul(expected));

  // A NUL alone is not answered; the next request is, and two in one write are answered in order.
  bluez->write(BLE_RX_UUID, std::string(1, '\0') + with_nul("browse root\\app\\gain"), 185, device);
  EXPECT_EQ(reply(), with_nul(FakeCommands::line(*tree.find("root\\app\\gain"))));
  bluez->write(BLE_RX_UUID, with_nul("write x") + with_nul("browse root\\sys\\name"), 185, device);
  EXPECT_EQ(reply(), with_nul("x\r\n"));
  EXPECT_EQ(reply(), with_nul(FakeCommands::line(*tree.find("root\\sys\\name"))));
  EXPECT_EQ(tree.writes, std::vector<std::string>{"x"});

  // An overlong request: the link's own error answer goes out on the next pass; the following request works.
  std::string overlong(65537, 'z');
  for (size_t i = 0; i < overlong.size(); i += 509) bluez->write(BLE_RX_UUID, overlong.substr(i, 509), 517, device);
  bluez->write(BLE_RX_UUID, std::string(1, '\0'), 517, device);
  EXPECT_EQ(reply(), with_nul("error message_too_long\r\n"));
  bluez->write(BLE_RX_UUID, with_nul("browse root\\app\\gain"), 517, device);
  EXPECT_EQ(reply(), with_nul(FakeCommands::line(*tree.find("root\\app\\gain"))));
}

// A central that disconnects ends its link: whatever it began (a list transfer) is let go, and the next central is a
// link of its own.
TEST_F(BluetoothIface, ACentralThatDisconnectsEndsItsLink) {
  std::vector<uint64_t> ended;
  add_source_end_hook(&ended, [&ended](uint64_t link) { ended.push_back(link); });
  ASSERT_TRUE(initializeAndWaitForTheLink());
  std::string device = bluez->setCentralConnected(kCentral, true);
  ASSERT_TRUE(
      bluez->waitFor([](const nlohmann::json& s) { return s["advertisements"].empty(); }, [this] { iface.tasks(); }));
  const uint64_t first = iface.session().sourceId;
  bluez->write(BLE_RX_UUID, with_nul("write x"), 185, device);
  EXPECT_EQ(reply(), with_nul("x\r\n"));
  EXPECT_TRUE(ended.empty());
  bluez->setCentralConnected(kCentral, false);
  const bool gone = qvtest::wait_until([&] {
    iface.tasks();
    return !ended.empty();
  });
  remove_source_end_hook(&ended);
  ASSERT_TRUE(gone) << "the link did not end within 20 s";
  EXPECT_EQ(ended, std::vector<uint64_t>{first});
  EXPECT_NE(iface.session().sourceId, first);
}

// Each central that connects starts as a new TCP connection does, a client of its own: its first read gives the
// subtree whole, not what changed since the central before it last read, and a login answer counts only for a token
// given to it, never for the last one the central before it was given.
TEST_F(BluetoothIface, EachCentralStartsAsANewClient) {
  using remotetest::after_token;
  using remotetest::login_state;
  ASSERT_TRUE(initializeAndWaitForTheLink());
  const std::string whole = with_nul(tree.collect("root\\app", false, 0));
  const struct Row {
    const char* what;
    bool password;
  } rows[] = {{"two centrals, each reading first", false},
              {"the next central answers the token the one before it was given, then reads and writes", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<remotetest::TestPassword> pwd;
    if (row.password) pwd = std::make_unique<remotetest::TestPassword>("secret");
    std::string token;  // the last one the first central was given
    for (const bool next : {false, true}) {
      SCOPED_TRACE(next ? "the next central" : "the first central");
      const std::string device = connectCentral(iface);
      seen = notifications_of(bluez->state(), BLE_TX_UUID).size();
      received.clear();
      std::string request = "read root\\app";
      if (row.password && next) request = "token " + pwd->answer(token) + "\r\n" + request + "\r\nwrite a";
      bluez->write(BLE_RX_UUID, with_nul(request), 185, device);
      const std::string answer = reply();
      if (row.password) {
        EXPECT_EQ(login_state(answer), 'n') << answer;
        token = remotetest::token_of(answer);
      }
      EXPECT_EQ(row.password ? after_token(answer) : answer, whole) << "its first read";
      disconnectCentral(iface);
    }
    EXPECT_TRUE(tree.writes.empty()) << "a write ran under the login of the central before";
  }
  EXPECT_EQ(iface.session().source, "Bluetooth");  // the interface's name in the log stays
}

// The fixture's reset between tests (the link taken down, the BlueZ stand-in and the link's state made anew) leaves
// the next test nothing of this one's centrals: one test's worth of them (centrals gone, a request left unanswered in
// the link's queue), the reset, then the next test's interface, made as its fixture makes it: its passes end no link
// before its first central goes, that central's request runs as the interface's first link, and nothing of the
// centrals before is run.
TEST_F(BluetoothIface, TheResetBetweenTestsLeavesTheNextTestNothingOfItsCentrals) {
  ASSERT_TRUE(initializeAndWaitForTheLink());
  for (int i = 0; i < 2; i++) {
    const std::string device = connectCentral(iface);
    bluez->write(BLE_RX_UUID, with_nul("write a"), 185, device);
    EXPECT_EQ(reply(), with_nul("a\r\n"));
    disconnectCentral(iface);
  }
  std::string device = connectCentral(iface);
  const size_t writes = bluez->state()["writes"].size();
  bluez->write(BLE_RX_UUID, with_nul("write b"), 185, device);
  ASSERT_TRUE(bluez->waitFor([&](const nlohmann::json& s) { return s["writes"].size() > writes; }));

  TearDown();
  SetUp();
  seen = 0;
  received.clear();
  log.clear();
  FakeCommands nextTree;
  Bluetooth next{nullptr, &name};
  next.serveWith(&nextTree);
  remotetest::LinkEvents links(&nextTree);
  const uint64_t first = next.session().sourceId;
  ASSERT_TRUE(initializeAndWaitForTheLink(next));
  device = connectCentral(next);
  bluez->write(BLE_RX_UUID, with_nul("write c"), 185, device);
  EXPECT_EQ(reply(next), with_nul("c\r\n"));
  EXPECT_EQ(links.events, std::vector<std::string>{"c " + std::to_string(first)})
      << "the first central's request ran as another link, or a link ended before it went";
  EXPECT_FALSE(log.contains("has gone")) << log.text();
}

// A request that came whole from a central just before it disconnected (a plain one, or a login answer held for its
// count's time) runs as that central's or not at all: never with the next central's link, and the next central's
// first reply is the answer to its own first request.
TEST_F(BluetoothIface, ARequestWholeAtItsCentralsDisconnectIsNeverTheNextCentrals) {
  using remotetest::after_token;
  remotetest::LinkEvents links(&tree);
  int64_t now_us = 1000000;
  iface.setClockForTest([&now_us] { return now_us; });
  ASSERT_TRUE(initializeAndWaitForTheLink());
  const struct Case {
    const char* what;
    bool password;
  } cases[] = {{"a request", false}, {"a login answer held for its time", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<remotetest::TestPassword> pwd;
    if (c.password) pwd = std::make_unique<remotetest::TestPassword>("secret");
    std::string device = bluez->setCentralConnected(kCentral, true);
    ASSERT_TRUE(
        bluez->waitFor([](const nlohmann::json& s) { return s["advertisements"].empty(); }, [this] { iface.tasks(); }));
    const uint64_t first = iface.session().sourceId;
    seen = notifications_of(bluez->state(), BLE_TX_UUID).size();  // each case alone
    received.clear();
    std::string last;  // its last request, whole as its central disconnects
    if (c.password) {
      for (int i = 0; i < ComInterface::kFreeLoginFailures; i++) {
        bluez->write(BLE_RX_UUID, with_nul("token 0123456789ABCDEF"), 185, device);
        EXPECT_EQ(remotetest::login_state(reply()), 'n');
      }
      last = "token 0123456789ABCDEF\r\nwrite a";
    } else {
      last = "write a";
    }
    const size_t writes = bluez->state()["writes"].size();
    bluez->write(BLE_RX_UUID, with_nul(last), 185, device);
    ASSERT_TRUE(bluez->waitFor([&](const nlohmann::json& s) { return s["writes"].size() > writes; }));
    // A login answer waits for its count's time on the interface's passes.
    if (c.password) {
      for (int i = 0; i < 5; i++) iface.tasks();
      ASSERT_EQ(notifications_of(bluez->state(), BLE_TX_UUID).size(), seen) << "the answer was not held";
    }
    const uint64_t disconnects = ble_disconnects.load();
    bluez->setCentralConnected(kCentral, false);
    ASSERT_TRUE(qvtest::wait_until([&] { return ble_disconnects.load() > disconnects; }));
    // What is notified from now on goes to the next central.
    seen = notifications_of(bluez->state(), BLE_TX_UUID).size();
    received.clear();
    now_us += ComInterface::kMaxLoginDelayUs;

    device = bluez->setCentralConnected(kCentral, true);
    ASSERT_TRUE(
        bluez->waitFor([](const nlohmann::json& s) { return s["advertisements"].empty(); }, [this] { iface.tasks(); }));
    bluez->write(BLE_RX_UUID, with_nul("browse root\\app\\gain"), 185, device);
    const std::string mine = FakeCommands::line(*tree.find("root\\app\\gain"));
    const std::string answer = reply();
    EXPECT_EQ(c.password ? after_token(answer) : answer, with_nul(mine)) << "the next central's first reply";
    links.expectRanOnlyAs("a", first);
    bluez->setCentralConnected(kCentral, false);
    ASSERT_TRUE(qvtest::wait_until([&] {
      iface.tasks();
      return ble_advertisment.load();
    }));
    links.events.clear();
  }
}

// What the unit makes for a central (the reply to its request, or the link's own answer to an overlong one) reaches
// that central or none: once it has disconnected, the next central, connected and writing at once, has the answer to
// its own first request first.
TEST_F(BluetoothIface, WhatIsMadeForAGoneCentralNeverReachesTheNext) {
  ASSERT_TRUE(initializeAndWaitForTheLink());
  // The central goes and the next connects, each seen by the link (it advertises again, then no more), with no pass
  // of the interface between.
  auto leave = [this] {
    const uint64_t disconnects = ble_disconnects.load();
    bluez->setCentralConnected(kCentral, false);
    EXPECT_TRUE(qvtest::wait_until([&] { return ble_disconnects.load() > disconnects && ble_advertisment.load(); }));
  };
  auto connect = [this] {
    std::string device = bluez->setCentralConnected(kCentral, true);
    EXPECT_TRUE(qvtest::wait_until([] { return !ble_advertisment.load(); }));
    return device;
  };
  const struct Case {
    const char* what;
    bool overlong;
    const char* dropped;  // the log line saying so
  } cases[] = {{"the reply to its request, made as it went", false,
                "W (BLE): A reply of 3 bytes to a central that has gone is not sent\n"},
               {"the link's answer to its overlong request, waiting for a pass", true,
                "W (BLE): A reply of 24 bytes to a central that has gone is not sent\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string device = connect();
    if (c.overlong) {
      const size_t writes = bluez->state()["writes"].size();
      const std::string overlong = std::string(BleFraming::kMaxMessage + 1, 'z') + std::string(1, '\0');
      size_t sent = 0;
      for (size_t i = 0; i < overlong.size(); i += 509, sent++) {
        bluez->write(BLE_RX_UUID, overlong.substr(i, 509), 517, device);
      }
      ASSERT_TRUE(bluez->waitFor([&](const nlohmann::json& s) { return s["writes"].size() == writes + sent; }));
      leave();
      device = connect();
    } else {
      tree.on_write = [&](const std::string&) {
        leave();
        device = connect();
      };
      bluez->write(BLE_RX_UUID, with_nul("write a"), 185, device);
      ASSERT_TRUE(qvtest::wait_until([&] {
        iface.tasks();
        return !tree.writes.empty();
      }));
      tree.on_write = nullptr;
    }
    const int next = bluez->state()["connections"].get<int>();
    bluez->write(BLE_RX_UUID, with_nul("browse root\\app\\gain"), 185, device);
    std::string got;  // what has reached the next central
    ASSERT_TRUE(bluez->waitFor(
        [&](const nlohmann::json& s) {
          got.clear();
          for (const std::string& n : notifications_of(s, BLE_TX_UUID, next)) got += n;
          return got.find('\0') != std::string::npos;
        },
        [this] { iface.tasks(); }));
    EXPECT_EQ(got.substr(0, got.find('\0') + 1), with_nul(FakeCommands::line(*tree.find("root\\app\\gain"))))
        << "the next central's first reply";
    EXPECT_TRUE(log.contains(c.dropped)) << log.text();
    leave();
    tree.writes.clear();
  }
}

// Without an adapter the interface keeps serving passes; the supervisor reports the missing adapter.
TEST_F(BluetoothIface, WithoutAdapterPassesGoOn) {
  bluez.reset();
  unsetenv(kBlueZBusEnv);
  iface.initialize();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ble_started && std::chrono::steady_clock::now() < until) iface.tasks();
  ASSERT_TRUE(ble_started);
  supervisor_time = static_cast<uint64_t>(esp_timer_get_time()) - 6000000;
  iface.tasks();
  qvtest::wait_until([&] { return log.contains("ERROR (Ble Supervisor): Error in adapter or advertisment\n"); },
                     std::chrono::seconds(60));
  EXPECT_TRUE(log.contains("ERROR (Ble Supervisor): Error in adapter or advertisment\n"));
}

}  // namespace

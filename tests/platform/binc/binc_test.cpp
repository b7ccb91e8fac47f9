#include "binc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "porting/port_log.h"
#include "tests/platform/binc/bluez_standin_fixture.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr const char* kService = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kRx = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kTx = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";

// What the kit's callbacks saw; they run on the test thread, which serves the objects.
struct Seen {
  // Filled before the characteristic is checked, so a write that on_write refuses is recorded here
  // too.
  std::vector<std::string> writes;
  std::vector<int> mtus;
  std::vector<std::string> addresses;
  std::vector<std::string> centrals;
  std::vector<std::string> notify_events;
  std::vector<std::string> updates;
  std::vector<bool> powered;
};
// The callbacks take no user data pointer, so what they see has to go into a global. It needs no
// lock because they run on the test thread.
Seen g_seen;

// A null result accepts the read, while a D-Bus error name refuses it. Refusing TX lets the test
// follow that name back to the central.
const char* on_read(const BincApplication*, const char*, const char*, const char* char_uuid) {
  return std::string(char_uuid) == kTx ? "org.bluez.Error.Rejected" : nullptr;
}

// Answers every write to RX with "echo:" and the written text, as two notifications of TX.
const char* on_write(const BincApplication* app, const char* address, const char*, const char* char_uuid,
                     GByteArray* bytes, int mtu) {
  // The byte array carries its own length and need not end in a NUL, so the length is passed
  // explicitly.
  std::string text(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_seen.writes.push_back(text);
  g_seen.mtus.push_back(mtu);
  g_seen.addresses.push_back(address);
  if (std::string(char_uuid) != kRx) return "org.bluez.Error.NotPermitted";
  // For "hello" the central gets "echo:" and then "hello". Both are sent before the write itself
  // is answered, and the test compares their order.
  for (const std::string& part : {std::string("echo:"), text}) {
    GByteArray* out = g_byte_array_new();
    g_byte_array_append(out, reinterpret_cast<const guint8*>(part.data()), part.size());
    EXPECT_EQ(binc_application_notify(app, kService, kTx, out), 0);
    g_byte_array_unref(out);
  }
  return nullptr;
}

// Start and stop share one list, with the kind as a prefix, so their order stays visible.
void on_start_notify(const BincApplication*, const char*, const char* char_uuid) {
  g_seen.notify_events.push_back(std::string("start ") + char_uuid);
}
void on_stop_notify(const BincApplication*, const char*, const char* char_uuid) {
  g_seen.notify_events.push_back(std::string("stop ") + char_uuid);
}
void on_updated(const BincApplication*, const char*, const char*, GByteArray* bytes) {
  g_seen.updates.emplace_back(reinterpret_cast<const char*>(bytes->data), bytes->len);
}
void on_powered(BincAdapter*, gboolean state) {
  g_seen.powered.push_back(state);
}

// The number is the connection state: the test expects "AA:BB:CC:DD:EE:01 1" after connecting and
// the same address with 0 after disconnecting.
void on_central(BincAdapter*, BincDevice* device) {
  g_seen.centrals.push_back(std::string(binc_device_get_address(device)) + " " +
                            std::to_string(binc_device_get_connection_state(device)));
}

// The test thread plays the kit's GLib thread: its own main context, pumped while the stand-in answers.
class BincKit : public qvtest::DataDirTest {
 protected:
  // The context must be the thread default before connect() runs, because GDBus delivers signals
  // and method calls to the context that was the default when they were registered. g_seen
  // outlives a test and is cleared here.
  void SetUp() override {
    g_seen = Seen{};
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
  }
  // Pumps once more after the connection is released, so that work queued by closing it still runs
  // while the context exists. The context is popped before its last reference held here is
  // dropped.
  void TearDown() override {
    pump();
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    pump();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Returns null on failure. The fixture keeps the reference and releases it in TearDown, so call
  // this once per test and do not unref the result.
  GDBusConnection* connect(const std::string& address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ != nullptr) g_dbus_connection_set_exit_on_close(connection_, FALSE);
    return connection_;
  }

  // Runs whatever is ready and returns without blocking once nothing is left.
  void pump() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
  std::function<void()> pumper() {
    return [this] { pump(); };
  }

  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

TEST_F(BincKit, RegistersServiceAndAdvertisementAndAnswersAWriteWithNotifications) {
  BluezStandin bluez(data.path());
  ASSERT_TRUE(bluez.ok());
  ASSERT_NE(connect(bluez.address()), nullptr);

  BincAdapter* adapter = binc_adapter_get_default(connection_);
  ASSERT_NE(adapter, nullptr);
  EXPECT_STREQ(binc_adapter_get_path(adapter), "/org/bluez/hci0");
  EXPECT_STREQ(binc_adapter_get_address(adapter), "00:01:02:03:04:05");
  binc_adapter_set_powered_state_cb(adapter, on_powered);
  // The change is made behind the kit's back, so the kit can learn of it only from a signal, which
  // needs pumping.
  bluez.setAdapterPowered(false);
  ASSERT_TRUE(bluez.waitFor([](const nlohmann::json&) { return !g_seen.powered.empty(); }, pumper()));
  EXPECT_EQ(g_seen.powered, std::vector<bool>{false});
  EXPECT_FALSE(binc_adapter_get_powered_state(adapter));
  binc_adapter_power_on(adapter);
  // Read without pumping in between: the new state must be in place when power_on returns.
  EXPECT_TRUE(binc_adapter_get_powered_state(adapter));
  // adapterProperty hands over a reference, so each value read here is unreferenced after its
  // check.
  GVariant* powered = bluez.adapterProperty("Powered");
  ASSERT_NE(powered, nullptr);
  EXPECT_TRUE(g_variant_get_boolean(powered));
  g_variant_unref(powered);
  binc_adapter_set_alias(adapter, "Quinta");
  binc_adapter_discoverable_on(adapter);
  binc_adapter_pairable_off(adapter);
  binc_adapter_set_remote_central_cb(adapter, on_central);
  GVariant* alias = bluez.adapterProperty("Alias");
  GVariant* discoverable = bluez.adapterProperty("Discoverable");
  GVariant* pairable = bluez.adapterProperty("Pairable");
  ASSERT_TRUE(alias && discoverable && pairable);
  EXPECT_STREQ(g_variant_get_string(alias, nullptr), "Quinta");
  EXPECT_TRUE(g_variant_get_boolean(discoverable));
  EXPECT_FALSE(g_variant_get_boolean(pairable));
  g_variant_unref(alias);
  g_variant_unref(discoverable);
  g_variant_unref(pairable);

  BincAdvertisement* adv = binc_advertisement_create();
  binc_advertisement_set_general_discoverable(adv, TRUE);
  binc_advertisement_set_interval(adv, 100, 200);
  const guint8 mac[6] = {0x02, 0x51, 0x56, 0x00, 0x00, 0x03};
  GByteArray* mdata = g_byte_array_new();
  g_byte_array_append(mdata, mac, 6);
  binc_advertisement_set_manufacturer_data(adv, 0xFFFF, mdata);
  // Released before advertising starts, so the setter must have kept what it needs. The six bytes
  // are compared again below.
  g_byte_array_unref(mdata);
  binc_advertisement_set_local_name(adv, "Quinta");
  binc_adapter_start_advertising(adapter, adv);

  BincApplication* app = binc_create_application(adapter);
  ASSERT_EQ(binc_application_add_service(app, kService), 0);
  ASSERT_EQ(
      binc_application_add_characteristic(app, kService, kRx, GATT_CHR_PROP_WRITE_WITHOUT_RESP | GATT_CHR_PROP_WRITE),
      0);
  ASSERT_EQ(binc_application_add_characteristic(app, kService, kTx, GATT_CHR_PROP_READ | GATT_CHR_PROP_NOTIFY), 0);
  // An unknown service is refused with -1, and the later count of two characteristics shows that
  // nothing was added.
  EXPECT_EQ(binc_application_add_characteristic(app, "unknown-service", kTx, GATT_CHR_PROP_READ), -1);
  binc_application_set_char_read_cb(app, on_read);
  binc_application_set_char_write_cb(app, on_write);
  binc_application_set_char_start_notify_cb(app, on_start_notify);
  binc_application_set_char_stop_notify_cb(app, on_stop_notify);
  binc_application_set_char_updated_cb(app, on_updated);
  binc_adapter_register_application(adapter, app);

  ASSERT_TRUE(bluez.waitFor(
      [](const nlohmann::json& s) {
        if (s["advertisements"].size() != 1 || s["applications"].size() != 1) return false;
        return !s["advertisements"].begin()->is_null() && s["applications"].begin()->at("characteristics").size() == 2;
      },
      pumper()));
  nlohmann::json s = bluez.state();
  const auto& ad = *s["advertisements"].begin();
  EXPECT_EQ(ad["Type"], "peripheral");
  EXPECT_EQ(ad["LocalName"], "Quinta");
  EXPECT_EQ(ad["Discoverable"], true);
  EXPECT_EQ(ad["MinInterval"], 100);
  EXPECT_EQ(ad["MaxInterval"], 200);
  // JSON keys are text, so the identifier 0xFFFF appears as decimal "65535".
  EXPECT_EQ(ad["ManufacturerData"]["65535"], (std::vector<int>{0x02, 0x51, 0x56, 0x00, 0x00, 0x03}));
  const auto& gatt = *s["applications"].begin();
  ASSERT_EQ(gatt["services"].size(), 1u);
  EXPECT_EQ(gatt["services"][0]["uuid"], kService);
  EXPECT_EQ(gatt["services"][0]["primary"], true);
  for (const auto& c : gatt["characteristics"]) {
    EXPECT_EQ(c["service"], gatt["services"][0]["path"]);
    // The flags are compared as an ordered list, with "write-without-response" ahead of "write".
    std::vector<std::string> expected = c["uuid"] == kRx ? std::vector<std::string>{"write-without-response", "write"}
                                                         : std::vector<std::string>{"read", "notify"};
    EXPECT_EQ(c["flags"], expected) << c["uuid"];
  }

  // A central connects, subscribes, writes; the unit answers with notifications of TX.
  std::string device = bluez.setCentralConnected("AA:BB:CC:DD:EE:01", true);
  // The kit answers these requests only while this thread pumps, so their results are not there
  // yet when the calls return. The wait below pumps until both the write and the read have an
  // outcome.
  bluez.callNotify(kTx, "StartNotify");
  bluez.write(kRx, "hello", 185, device);
  bluez.read(kTx);
  ASSERT_TRUE(bluez.waitFor(
      [](const nlohmann::json& st) { return st["writes"].size() == 1 && st["reads"].size() == 1; }, pumper()));
  s = bluez.state();
  // Element 1 of a record is its outcome: "ok" for an accepted request, otherwise the error name
  // the callback returned.
  EXPECT_EQ(s["writes"][0][1], "ok");
  EXPECT_EQ(s["reads"][0][1], "org.bluez.Error.Rejected");
  EXPECT_EQ(notifications_of(s, kTx), (std::vector<std::string>{"echo:", "hello"}));
  EXPECT_EQ(g_seen.writes, std::vector<std::string>{"hello"});
  EXPECT_EQ(g_seen.mtus, std::vector<int>{185});
  EXPECT_EQ(g_seen.addresses, std::vector<std::string>{"AA:BB:CC:DD:EE:01"});
  EXPECT_EQ(g_seen.updates, std::vector<std::string>{"hello"});
  EXPECT_EQ(g_seen.notify_events, std::vector<std::string>{std::string("start ") + kTx});
  EXPECT_EQ(g_seen.centrals, std::vector<std::string>{"AA:BB:CC:DD:EE:01 1"});

  bluez.setCentralConnected("AA:BB:CC:DD:EE:01", false);
  ASSERT_TRUE(bluez.waitFor([](const nlohmann::json&) { return g_seen.centrals.size() == 2; }, pumper()));
  EXPECT_EQ(g_seen.centrals[1], "AA:BB:CC:DD:EE:01 0");

  binc_adapter_stop_advertising(adapter, adv);
  binc_adapter_unregister_application(adapter, app);
  ASSERT_TRUE(bluez.waitFor(
      [](const nlohmann::json& st) { return st["advertisements"].empty() && st["applications"].empty(); }, pumper()));
  binc_application_free(app);
  binc_advertisement_free(adv);
  binc_adapter_free(adapter);
  // No agent was created, so this checks that a null one is accepted.
  binc_agent_free(nullptr);
}

// Without an adapter, or without BlueZ on the bus at all, there is no default adapter.
TEST_F(BincKit, NoAdapterIsReported) {
  BluezStandin bluez(data.path(), false);
  ASSERT_TRUE(bluez.ok());
  ASSERT_NE(connect(bluez.address()), nullptr);
  // Here the name org.bluez is owned but has no adapter behind it; the next check has no
  // connection to ask at all.
  EXPECT_EQ(binc_adapter_get_default(connection_), nullptr);
  EXPECT_EQ(binc_adapter_get_default(nullptr), nullptr);
}

TEST(BincLogger, SuppressesMessagesBelowTheLevel) {
  LogCapture log;
  // As the unit's link hands the kit's messages to its log.
  log_set_handler([](int level, const char* tag, const char* message) {
    // The level is used directly as the index, so it must be 0 to 3. Level 3 picks 'E', which
    // gives "E (Binc): shown error".
    static constexpr char kLetters[] = {'D', 'I', 'W', 'E'};
    qv_printf("%c (%s): %s\n", kLetters[level], tag, message);
  });
  // Level 1 drops the level 0 message below and lets 1 and 3 through; setting it back to 0 lets
  // debug messages appear.
  log_set_level(1);
  log_log_at_level(0, "MAIN", "hidden %d", 1);
  log_log_at_level(3, "Binc", "shown %s", "error");
  log_log_at_level(1, "Binc", "shown info");
  log_set_level(0);
  log_log_at_level(0, "MAIN", "debug now");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"E (Binc): shown error", "I (Binc): shown info", "D (MAIN): debug now"}));
}

}  // namespace

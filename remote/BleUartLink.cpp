#include "remote/BleUartLink.h"

// The queue's fences are outside what ThreadSanitizer models; its builds would warn on every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wtsan"
#include <concurrentqueue/concurrentqueue.h>
#pragma GCC diagnostic pop
#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "binc.h"
#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "remote/BleFraming.h"

char ble_device_name[20] = {0};
std::atomic<bool> ble_initialized{false};
std::atomic<bool> ble_started{false};
std::atomic<bool> ble_advertisment{false};
std::atomic<uint64_t> supervisor_time{0};
std::atomic<int> ble_mtu{BleFraming::kMinMtu};
std::atomic<uint64_t> ble_disconnects{0};

namespace {

constexpr const char* TAG = "BLE";
constexpr const char* TAG_SUPERVISOR = "Ble Supervisor";
constexpr const char* TAG_KIT = "Binc";
constexpr uint64_t kSupervisorQuietUs = 5000000;
constexpr int kConnIntervalMin = 12;  // x 1.25 ms = 15 ms
constexpr int kConnIntervalMax = 12;
constexpr int kConnLatency = 0;
constexpr int kSupervisionTimeout = 500;  // x 10 ms = 5 s
constexpr uint16_t kCompanyId = 0xFFFF;

// The kit's messages join the unit's log.
void kit_log(int level, const char* tag, const char* message) {
  static constexpr char kLetters[] = {'D', 'I', 'W', 'E'};
  qv_printf("%c (%s): %s\n", kLetters[level < 0 ? 0 : (level > 3 ? 3 : level)], tag, message);
}

// A received request, or an answer of the link's own, with the link of its central: ble_disconnects as it came.
struct Message {
  std::string text;
  uint64_t link = 0;
};
moodycamel::ConcurrentQueue<Message> rxQueue(1024);
moodycamel::ConcurrentQueue<Message> txQueue(1024);

// A whole request of the central, or the link's answer to it, on "nimble_tasks", where the disconnects are counted
// too: queued with the link it came on.
void queue_request(std::string message) {
  rxQueue.enqueue(Message{std::move(message), ble_disconnects.load()});
}
void queue_answer(std::string answer) {
  txQueue.enqueue(Message{std::move(answer), ble_disconnects.load()});
}

// Owned by "nimble_tasks": created, used and released only there.
struct LoopObjects {
  GDBusConnection* bus = nullptr;
  BincAdapter* default_adapter = nullptr;
  BincAdvertisement* advertisement = nullptr;
  BincApplication* app = nullptr;
  BincAgent* agent = nullptr;
  GMainLoop* loop = nullptr;
  std::string central_address;  // the connected central, for its connection handle
};
LoopObjects g_loop;
BleFraming* g_framing = nullptr;  // "nimble_tasks" only

// The hand-over from "comTasks" to the loop: accepting only while the loop's context will still be iterated.
std::mutex g_handoff_mutex;
GMainContext* g_context = nullptr;  // guarded by g_handoff_mutex
bool g_accepting = false;           // guarded by g_handoff_mutex

std::atomic<bool> g_app_alive{false};  // the GATT application exists (read by "comTasks" as a shortcut)
std::atomic<bool> g_thread_alive{false};
std::atomic<bool> g_sigint_ends_process{true};
std::atomic<bool> g_catch_sigint{true};
std::atomic<bool> g_adapter_error_reported{false};  // the supervisor found no adapter or advertisement
std::atomic<bool> g_sigint_received{false};

uint64_t now_us() {
  return static_cast<uint64_t>(esp_timer_get_time());
}

// Hands `fn(data)` to the loop's context; `data` is released with `destroy` whether or not it runs.
bool hand_to_loop(GSourceFunc fn, gpointer data, GDestroyNotify destroy) {
  std::lock_guard<std::mutex> lock(g_handoff_mutex);
  if (!g_accepting || g_context == nullptr) {
    destroy(data);
    return false;
  }
  g_main_context_invoke_full(g_context, G_PRIORITY_DEFAULT, fn, data, destroy);
  return true;
}

GDBusConnection* open_system_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
#if defined(QV_PLATFORM_HOST)
  const char* address = std::getenv(kBlueZBusEnv);
  if (address == nullptr || *address == '\0') return nullptr;
  bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
#else
  bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
#endif
  if (bus == nullptr) {
    log_log_at_level(3, TAG_KIT, "no system bus: %s", error->message);
    g_error_free(error);
    return nullptr;
  }
  // Losing the bus must not end the unit.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// The handle of the connection to `address` as "hcitool con" lists it ("< LE AA:BB:.. handle 64 state 1 ..."),
// or -1. Only the fixed command runs; the address is compared, never passed to the shell.
int connection_handle_of(const std::string& address) {
  if (address.empty()) return -1;
  FILE* pipe = port::command_open("hcitool con", "r");
  if (pipe == nullptr) return -1;
  int handle = -1;
  char line[256];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    if (strcasestr(line, address.c_str()) == nullptr) continue;
    const char* at = std::strstr(line, "handle ");
    int value = -1;
    if (at != nullptr && std::sscanf(at, "handle %d", &value) == 1 && value >= 0) handle = value;
  }
  port::command_close(pipe);
  return handle;
}

// ---- Kit callbacks, on "nimble_tasks" ----

void on_powered_state_changed(BincAdapter* adapter, gboolean state) {
  log_log_at_level(0, TAG_KIT, "powered '%s' (%s)", state ? "on" : "off", binc_adapter_get_path(adapter));
}

void on_central_state_changed(BincAdapter* adapter, BincDevice* device) {
  log_log_at_level(0, TAG_KIT, "remote central %s is %s", binc_device_to_string(device).c_str(),
                   binc_device_get_connection_state_name(device));
  int state = binc_device_get_connection_state(device);
  if (state == BINC_CONNECTED) {
    log_log_at_level(0, TAG_KIT, "MTU = %d", binc_device_get_mtu(device));
    g_loop.central_address = binc_device_get_address(device);
    if (g_loop.advertisement != nullptr) binc_adapter_stop_advertising(adapter, g_loop.advertisement);
    supervisor_time = now_us();
    ble_advertisment = false;
  } else if (state == BINC_DISCONNECTED) {
    g_loop.central_address.clear();
    g_framing->reset();
    ble_disconnects++;
    if (g_loop.advertisement != nullptr) binc_adapter_start_advertising(adapter, g_loop.advertisement);
    ble_advertisment = true;
  }
}

const char* on_local_char_read(const BincApplication*, const char*, const char*, const char* char_uuid) {
  log_log_at_level(0, TAG_KIT, "on_local_char_read <%s>", char_uuid);
  return "org.bluez.Error.Rejected";
}

const char* on_local_char_write(const BincApplication*, const char*, const char* service_uuid, const char* char_uuid,
                                GByteArray* bytes, int mtu) {
  log_log_at_level(0, TAG_KIT, "received BLE chunk <%u> MTU <%u>", bytes->len, static_cast<unsigned>(mtu));
  if (g_ascii_strcasecmp(service_uuid, BLE_SERVICE_UUID) != 0 || g_ascii_strcasecmp(char_uuid, BLE_RX_UUID) != 0) {
    return nullptr;
  }
  supervisor_time = now_us();
  ble_mtu = BleFraming::effectiveMtu(mtu);
  g_framing->receive(bytes->data, bytes->len);
  return nullptr;
}

void on_local_char_start_notify(const BincApplication*, const char* service_uuid, const char* char_uuid) {
  log_log_at_level(0, TAG_KIT, "on start notify <%s> <%s>", service_uuid, char_uuid);
  int handle = connection_handle_of(g_loop.central_address);
  if (handle < 0) {
    qv_printf("ERROR (%s): no connection handle for the central, connection parameters unchanged\n", TAG);
    return;
  }
  set_ble_conn_params(handle, kConnIntervalMin, kConnIntervalMax, kConnLatency, kSupervisionTimeout);
}

void on_local_char_stop_notify(const BincApplication*, const char* service_uuid, const char* char_uuid) {
  log_log_at_level(0, TAG_KIT, "on stop notify <%s> <%s>", service_uuid, char_uuid);
}

void on_local_char_updated(const BincApplication*, const char*, const char* char_uuid, GByteArray* bytes) {
  std::string text(reinterpret_cast<const char*>(bytes->data), bytes->len);
  log_log_at_level(0, TAG_KIT, "characteristic <%s> updated to <%s>", char_uuid, text.c_str());
}

// Releases the application, the advertisement and the adapter and quits the loop; "nimble_tasks".
void callback(void* loop) {
  log_log_at_level(0, TAG_KIT, "callback");
  binc_agent_free(g_loop.agent);
  g_loop.agent = nullptr;
  if (g_loop.app != nullptr) {
    g_app_alive = false;
    if (g_loop.default_adapter != nullptr) binc_adapter_unregister_application(g_loop.default_adapter, g_loop.app);
    binc_application_free(g_loop.app);
    g_loop.app = nullptr;
  }
  if (g_loop.advertisement != nullptr) {
    if (g_loop.default_adapter != nullptr) binc_adapter_stop_advertising(g_loop.default_adapter, g_loop.advertisement);
    supervisor_time = now_us();
    ble_advertisment = false;
    binc_advertisement_free(g_loop.advertisement);
    g_loop.advertisement = nullptr;
  }
  binc_adapter_free(g_loop.default_adapter);
  g_loop.default_adapter = nullptr;
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

// SIGINT, delivered by GLib's Unix signal source on the link's loop (not in the signal handler).
gboolean on_sigint(gpointer loop) {
  log_log_at_level(3, TAG_KIT, "received SIGINT");
  g_sigint_received = true;
  callback(loop);
  return G_SOURCE_REMOVE;
}

// ---- Work handed over by "comTasks", run on "nimble_tasks" ----

// A reply cut into notifications, for the central of `link`.
struct Reply {
  std::vector<std::string> chunks;
  uint64_t link = 0;
  size_t size = 0;
};

gboolean send_chunks(gpointer data) {
  auto* reply = static_cast<Reply*>(data);
  if (g_loop.app == nullptr) return G_SOURCE_REMOVE;
  // Looked at here, where the disconnects are counted: BlueZ passes a notification to whichever central is there.
  if (reply->link != ble_disconnects.load()) {
    qv_printf("W (%s): A reply of %zu bytes to a central that has gone is not sent\n", TAG, reply->size);
    return G_SOURCE_REMOVE;
  }
  for (const std::string& chunk : reply->chunks) {
    GByteArray* bytes = g_byte_array_sized_new(static_cast<guint>(chunk.size()));
    g_byte_array_append(bytes, reinterpret_cast<const guint8*>(chunk.data()), static_cast<guint>(chunk.size()));
    binc_application_notify(g_loop.app, BLE_SERVICE_UUID, BLE_TX_UUID, bytes);
    g_byte_array_unref(bytes);
  }
  return G_SOURCE_REMOVE;
}

void delete_chunks(gpointer data) {
  delete static_cast<Reply*>(data);
}

// The loop's own handle is read on the loop's thread, which owns it.
gboolean tear_down(gpointer) {
  callback(g_loop.loop);
  return G_SOURCE_REMOVE;
}

gboolean restart_advertising(gpointer) {
  if (ble_advertisment) return G_SOURCE_REMOVE;
  if (g_loop.default_adapter != nullptr && g_loop.advertisement != nullptr) {
    binc_adapter_start_advertising(g_loop.default_adapter, g_loop.advertisement);
    ble_advertisment = true;
    g_adapter_error_reported = false;
    qv_printf("W (%s): Started advertising\n", TAG_SUPERVISOR);
  } else if (!g_adapter_error_reported.exchange(true)) {
    // The supervisor retries every 5 s for as long as there is no adapter: reported once, when it begins.
    qv_printf("ERROR (%s): Error in adapter or advertisment\n", TAG_SUPERVISOR);
  }
  return G_SOURCE_REMOVE;
}

void no_data(gpointer) {}

// ---- The thread ----

void set_up_peripheral() {
  BincAdapter* adapter = g_loop.default_adapter;
  log_log_at_level(0, TAG_KIT, "using default_adapter '%s'", binc_adapter_get_path(adapter));
  binc_adapter_set_powered_state_cb(adapter, on_powered_state_changed);
  if (!binc_adapter_get_powered_state(adapter)) binc_adapter_power_on(adapter);
  binc_adapter_set_alias(adapter, ble_device_name);
  binc_adapter_discoverable_on(adapter);
  binc_adapter_pairable_off(adapter);
  binc_adapter_set_remote_central_cb(adapter, on_central_state_changed);

  uint8_t mac[6];
  esp_read_mac(mac, 2);
  GByteArray* manufacturer = g_byte_array_sized_new(6);
  g_byte_array_append(manufacturer, mac, 6);
  g_loop.advertisement = binc_advertisement_create();
  binc_advertisement_set_general_discoverable(g_loop.advertisement, TRUE);
  binc_advertisement_set_interval(g_loop.advertisement, 100, 200);
  binc_advertisement_set_manufacturer_data(g_loop.advertisement, kCompanyId, manufacturer);
  binc_advertisement_set_local_name(g_loop.advertisement, ble_device_name);
  g_byte_array_unref(manufacturer);
  binc_adapter_start_advertising(adapter, g_loop.advertisement);
  ble_advertisment = true;

  g_loop.app = binc_create_application(adapter);
  binc_application_add_service(g_loop.app, BLE_SERVICE_UUID);
  binc_application_add_characteristic(g_loop.app, BLE_SERVICE_UUID, BLE_RX_UUID,
                                      GATT_CHR_PROP_WRITE_WITHOUT_RESP | GATT_CHR_PROP_WRITE);
  binc_application_add_characteristic(g_loop.app, BLE_SERVICE_UUID, BLE_TX_UUID,
                                      GATT_CHR_PROP_READ | GATT_CHR_PROP_NOTIFY);
  binc_application_set_char_read_cb(g_loop.app, on_local_char_read);
  binc_application_set_char_write_cb(g_loop.app, on_local_char_write);
  binc_application_set_char_start_notify_cb(g_loop.app, on_local_char_start_notify);
  binc_application_set_char_stop_notify_cb(g_loop.app, on_local_char_stop_notify);
  binc_application_set_char_updated_cb(g_loop.app, on_local_char_updated);
  binc_adapter_register_application(adapter, g_loop.app);
  g_app_alive = true;
}

void nimble_tasks(void*) {
  log_set_level(1);
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  BleFraming framing(queue_request, queue_answer);
  g_framing = &framing;

  g_loop.bus = open_system_bus();
  g_loop.loop = g_main_loop_new(context, FALSE);
  // A process that handles its own stop (and takes the link down through ble_stop) keeps SIGINT for itself: a
  // signal has one handler per process, and GLib's would replace the process's.
  if (g_catch_sigint) {
    GSource* sigint = g_unix_signal_source_new(SIGINT);
    if (sigint == nullptr) {
      log_log_at_level(3, TAG_KIT, "can't catch SIGINT");
    } else {
      g_source_set_callback(sigint, on_sigint, g_loop.loop, nullptr);
      g_source_attach(sigint, context);
      g_source_unref(sigint);
    }
  }

  g_loop.default_adapter = binc_adapter_get_default(g_loop.bus);
  if (g_loop.default_adapter == nullptr) {
    log_log_at_level(0, "MAIN", "No default_adapter found");
  } else {
    set_up_peripheral();
  }

  {
    std::lock_guard<std::mutex> lock(g_handoff_mutex);
    g_context = context;
    g_accepting = true;
  }
  ble_started = true;
  g_main_loop_run(g_loop.loop);

  {
    std::lock_guard<std::mutex> lock(g_handoff_mutex);
    g_accepting = false;
  }
  g_main_loop_unref(g_loop.loop);
  g_loop.loop = nullptr;
  ble_started = false;
  // The loop ends only when the link is taken down (SIGINT or a stop of the process): an ordinary end.
  qv_printf("I (%s): Terminated\n", TAG);
  if (g_loop.bus != nullptr) {
    g_dbus_connection_flush_sync(g_loop.bus, nullptr, nullptr);
    g_dbus_connection_close_sync(g_loop.bus, nullptr, nullptr);
    g_object_unref(g_loop.bus);
    g_loop.bus = nullptr;
  }
  // Replies handed over before the loop stopped, and the answers of the last calls, are released here.
  while (g_main_context_iteration(context, FALSE)) {
  }
  {
    std::lock_guard<std::mutex> lock(g_handoff_mutex);
    g_context = nullptr;
  }
  g_framing = nullptr;
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  bool end_process = g_sigint_received && g_sigint_ends_process;
  g_thread_alive = false;
  if (end_process) {
    // The link is down; SIGINT now does what it does to any process.
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
  }
}

// The longest prefix of at most `limit` bytes that does not cut a UTF-8 character.
size_t utf8_prefix(const char* text, size_t limit) {
  size_t n = strnlen(text, limit + 1);
  if (n <= limit) return n;
  n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

void ble_start(const char* name) {
  bool expected = false;
  if (name == nullptr || !ble_initialized.compare_exchange_strong(expected, true)) {
    qv_printf("ERROR (%s): Already initialized\n", TAG);
    return;
  }
  size_t n = utf8_prefix(name, sizeof ble_device_name - 1);
  std::memcpy(ble_device_name, name, n);
  ble_device_name[n] = '\0';
  qv_printf("I (%s): %s\n", TAG, ble_device_name);
  log_set_handler(&kit_log);
  g_thread_alive = true;
  int err = xTaskCreatePinnedToCore(nimble_tasks, "nimble_tasks", 1024 * 1024, nullptr, 0, nullptr, 0);
  if (err != 0) {
    g_thread_alive = false;
    qv_printf("ERROR (%s): cannot start nimble_tasks (%d)\n", TAG, err);
  }
}

std::string ble_get_rx(uint64_t* link) {
  Message received;
  if (!rxQueue.try_dequeue(received)) return "";
  if (link != nullptr) *link = received.link;
  return std::move(received.text);
}

void ble_set_tx(const std::string& message, uint64_t link) {
  if (!g_app_alive) return;
  int mtu = ble_mtu.load();
  if (mtu < BleFraming::kMinMtu) ble_mtu.compare_exchange_strong(mtu, BleFraming::kMinMtu);
  auto* reply = new Reply{BleFraming::chunks(message, [] { return ble_mtu.load(); }), link, message.size()};
  hand_to_loop(send_chunks, reply, delete_chunks);
}

void ble_supervisor() {
  if (!ble_started) return;
  Message answer;
  if (txQueue.try_dequeue(answer)) ble_set_tx(answer.text, answer.link);
  uint64_t now = now_us();
  if (now - supervisor_time.load() > kSupervisorQuietUs) {
    supervisor_time = now;
    if (!ble_advertisment) hand_to_loop(restart_advertising, nullptr, no_data);
  }
}

void set_ble_conn_params(int handle, int min, int max, int latency, int timeout) {
  char command[160];
  std::snprintf(command, sizeof command, "sudo hcitool lecup --handle=%d --min=%d --max=%d --latency=%d --timeout=%d",
                handle, min, max, latency, timeout);
  int rc = port::command_run(command);
  if (rc != 0) qv_eprintf("hcitool lecup failed with code %d\n", rc);
}

void bluetoothTask(void*) {
  qv_printf("ERROR (%s): callback called\n", "Bluetooth");
}

void ble_stop() {
  if (!g_thread_alive) return;
  if (!hand_to_loop(tear_down, nullptr, no_data)) return;
  // Bounded: a stop must not hang on a link whose loop no longer turns.
  for (int i = 0; i < 200 && g_thread_alive; i++) vTaskDelay(10000);
}

void ble_set_catch_sigint(bool catches) {
  g_catch_sigint = catches;
}

void ble_set_sigint_ends_process(bool ends) {
  g_sigint_ends_process = ends;
}

bool ble_thread_alive() {
  return g_thread_alive;
}

void ble_reset_for_tests() {
  if (g_thread_alive) return;
  Message dropped;
  while (rxQueue.try_dequeue(dropped)) {
  }
  while (txQueue.try_dequeue(dropped)) {
  }
  ble_device_name[0] = '\0';
  ble_initialized = false;
  ble_started = false;
  ble_advertisment = false;
  supervisor_time = 0;
  ble_mtu = BleFraming::kMinMtu;
  ble_disconnects = 0;
  g_sigint_received = false;
  g_catch_sigint = true;
  g_adapter_error_reported = false;
  g_loop.central_address.clear();
}

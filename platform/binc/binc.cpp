// The kit's objects and their BlueZ calls. BlueZ's D-Bus API: org.bluez.Adapter1, org.bluez.Device1,
// org.bluez.LEAdvertisingManager1 / LEAdvertisement1, org.bluez.GattManager1 / GattService1 /
// GattCharacteristic1, and the object manager of an exported application.
//
// Calls that make BlueZ call back into our exported objects (registering an advertisement or an application)
// are made asynchronously: the objects are served by the same thread that waits for the answer.
#include "binc.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kAdvManagerIface = "org.bluez.LEAdvertisingManager1";
constexpr const char* kGattManagerIface = "org.bluez.GattManager1";
constexpr const char* kServiceIface = "org.bluez.GattService1";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
constexpr const char* kPropsIface = "org.freedesktop.DBus.Properties";
constexpr const char* kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* TAG = "Binc";
constexpr int kCallTimeoutMs = 5000;

// Level and handler are atomic so that they can be changed while another thread is logging.
std::atomic<int> g_log_level{0};
std::atomic<LogHandler> g_log_handler{nullptr};
// Shared by advertisements and applications, so no two of them in this process get the same number
// in their object path.
std::atomic<unsigned> g_object_counter{0};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Logger

void log_set_level(int level) {
  g_log_level.store(level);
}

void log_set_handler(LogHandler handler) {
  g_log_handler.store(handler);
}

// Messages below the threshold return before any formatting is done. The handler gets a text that
// is freed as soon as it returns, so it must copy what it wants to keep.
void log_log_at_level(int level, const char* tag, const char* format, ...) {
  if (level < g_log_level.load()) return;
  va_list ap;
  va_start(ap, format);
  char* text = g_strdup_vprintf(format, ap);
  va_end(ap);
  // Loaded once into a local, so the pointer that is tested is also the one that is called, even
  // if the handler is replaced meanwhile.
  if (LogHandler handler = g_log_handler.load()) {
    handler(level, tag, text);
  } else {
    static constexpr char kLetters[] = {'D', 'I', 'W', 'E'};
    // The clamp keeps the index inside the table: level 7 prints as E.
    std::printf("%c (%s): %s\n", kLetters[std::clamp(level, 0, 3)], tag, text);
  }
  g_free(text);
}

// ---------------------------------------------------------------------------------------------------------------
// Objects

struct BincDevice {
  // Not owned; the adapter owns the device through its map.
  BincAdapter* adapter = nullptr;
  std::string path;
  std::string address;
  std::string name;
  // Set from BlueZ's Connected property, which yields only BINC_CONNECTED or BINC_DISCONNECTED.
  int state = BINC_DISCONNECTED;
  // 23 is the ATT default. A WriteValue that carries an mtu option replaces it.
  int mtu = 23;
};

// Holds its own reference to the connection and owns its devices. It is the user data of both
// signal subscriptions, so it must stay at its address until they are cancelled.
struct BincAdapter {
  GDBusConnection* connection = nullptr;
  // Empty until binc_adapter_get_default has chosen an adapter; is_device_of matches nothing while
  // it is empty.
  std::string path;
  std::string address;
  bool powered = false;
  AdapterPoweredStateChangeCallback powered_cb = nullptr;
  RemoteCentralConnectionStateCallback central_cb = nullptr;
  guint properties_subscription = 0;
  guint interfaces_subscription = 0;
  // Keyed by D-Bus object path. Entries are not erased, so a BincDevice pointer given to a
  // callback stays valid until the adapter is freed.
  std::map<std::string, std::unique_ptr<BincDevice>> devices;
};

// The exported D-Bus object reads these fields whenever a property is asked for, so it must not be
// deleted before it is unregistered.
struct BincAdvertisement {
  std::string path;
  GDBusConnection* connection = nullptr;  // set while exported
  guint registration = 0;
  bool discoverable = false;
  guint32 min_interval = 0;
  guint32 max_interval = 0;
  guint16 company_id = 0;
  std::vector<uint8_t> manufacturer_data;
  // Tells data that was never set from data that was set with zero length.
  bool has_manufacturer_data = false;
  std::string local_name;
};

namespace {

// Registered with GLib by raw address, so it lives behind a unique_ptr and does not move when the
// service's vector grows.
struct Characteristic {
  BincApplication* application = nullptr;
  // A copy of the service's UUID, so that the callbacks can be given both UUIDs without a search
  // for the service.
  std::string service_uuid;
  std::string uuid;
  std::string path;
  std::string service_path;
  guint8 flags = 0;
  bool notifying = false;
  // What ReadValue and the Value property return. Accepted writes and binc_application_notify
  // replace it.
  std::vector<uint8_t> value;
  guint registration = 0;
};

struct Service {
  std::string uuid;
  std::string path;
  guint registration = 0;
  std::vector<std::unique_ptr<Characteristic>> characteristics;
};

}  // namespace

// Owns the tree of services and characteristics. Each node has a D-Bus registration of its own,
// which binc_application_free has to cancel before the node is deleted.
struct BincApplication {
  BincAdapter* adapter = nullptr;  // not owned; freed after the application
  GDBusConnection* connection = nullptr;
  std::string path;
  guint registration = 0;
  std::vector<std::unique_ptr<Service>> services;
  onLocalCharacteristicRead read_cb = nullptr;
  onLocalCharacteristicWrite write_cb = nullptr;
  onLocalCharacteristicNotify start_notify_cb = nullptr;
  onLocalCharacteristicNotify stop_notify_cb = nullptr;
  onLocalCharacteristicUpdated updated_cb = nullptr;
};

struct BincAgent {};

namespace {

// ---------------------------------------------------------------------------------------------------------------
// D-Bus helpers

void finish_logged_call(GObject* source, GAsyncResult* result, gpointer label) {
  // Runs when the answer, an error or the timeout arrives. The label is the copy made in
  // call_logged and is freed here on both paths.
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    log_log_at_level(0, TAG, "%s done", static_cast<const char*>(label));
    g_variant_unref(reply);
  } else {
    log_log_at_level(3, TAG, "%s failed: %s", static_cast<const char*>(label), error->message);
    g_error_free(error);
  }
  g_free(label);
}

// Returns at once; the outcome only reaches the log. The label is duplicated because it has to
// last until finish_logged_call, and the floating parameters are taken over by the call.
void call_logged(GDBusConnection* connection, const std::string& path, const char* iface, const char* method,
                 GVariant* parameters, const char* label) {
  g_dbus_connection_call(connection, kBluez, path.c_str(), iface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kCallTimeoutMs, nullptr, finish_logged_call, g_strdup(label));
}

// Blocks the caller for up to kCallTimeoutMs. The value may be floating, since packing it into the
// tuple takes it over, so callers have nothing to release on either result.
bool set_adapter_property(BincAdapter* adapter, const char* name, GVariant* value) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(adapter->connection, kBluez, adapter->path.c_str(), kPropsIface, "Set",
                                                g_variant_new("(ssv)", kAdapterIface, name, value), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    log_log_at_level(3, TAG, "failed to set adapter property %s: %s", name, error->message);
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// Takes the part after the last "/dev_" and turns underscores into colons:
// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" gives "AA:BB:CC:DD:EE:FF". A path without that part
// gives an empty string.
std::string address_from_path(const std::string& path) {
  size_t at = path.rfind("/dev_");
  if (at == std::string::npos) return "";
  std::string address = path.substr(at + 5);
  std::replace(address.begin(), address.end(), '_', ':');
  return address;
}

// The result points into the dictionary or is the fallback itself, so it must be copied before
// either goes away. A key with a value of another type counts as missing.
const char* lookup_string(GVariant* dict, const char* key, const char* fallback) {
  const char* value = nullptr;
  if (dict != nullptr && g_variant_lookup(dict, key, "&s", &value)) return value;
  return fallback;
}

// Creates the entry on first sight, with the address taken from the path. With null properties an
// existing device is returned unchanged.
BincDevice* find_or_add_device(BincAdapter* adapter, const std::string& path, GVariant* properties) {
  auto& slot = adapter->devices[path];
  if (!slot) {
    slot = std::make_unique<BincDevice>();
    slot->adapter = adapter;
    slot->path = path;
    slot->address = address_from_path(path);
  }
  if (properties != nullptr) {
    // A missing key falls back to the current value, so a partial dictionary does not wipe what is
    // known.
    slot->address = lookup_string(properties, "Address", slot->address.c_str());
    slot->name = lookup_string(properties, "Name", slot->name.c_str());
    gboolean connected = FALSE;
    // Change signals list only what changed; without Connected in the dictionary the state stays
    // as it was.
    if (g_variant_lookup(properties, "Connected", "b", &connected)) {
      slot->state = connected ? BINC_CONNECTED : BINC_DISCONNECTED;
    }
  }
  return slot.get();
}

// The slash after the prefix matters: without it the adapter ".../hci1" would also claim
// ".../hci10/dev_...". Equal first n characters mean that path[n] is at worst the terminator, so
// the read stays in bounds.
bool is_device_of(const BincAdapter* adapter, const char* path) {
  size_t n = adapter->path.size();
  if (n == 0) return false;
  return std::strncmp(path, adapter->path.c_str(), n) == 0 && path[n] == '/';
}

// org.freedesktop.DBus.Properties.PropertiesChanged from BlueZ: the adapter's power and the centrals' connection.
void on_properties_changed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                           GVariant* parameters, gpointer user_data) {
  auto* adapter = static_cast<BincAdapter*>(user_data);
  const char* iface = nullptr;
  GVariant* changed = nullptr;
  // iface is borrowed from parameters, while changed is a new reference that is released at the
  // end. The null skips the list of invalidated properties.
  g_variant_get(parameters, "(&s@a{sv}@as)", &iface, &changed, nullptr);
  // The path is compared as well, because the subscription has no path filter and another
  // adapter's signals arrive here too.
  if (std::strcmp(iface, kAdapterIface) == 0 && adapter->path == path) {
    gboolean powered = FALSE;
    if (g_variant_lookup(changed, "Powered", "b", &powered)) {
      adapter->powered = powered;
      if (adapter->powered_cb != nullptr) adapter->powered_cb(adapter, powered);
    }
  } else if (std::strcmp(iface, kDeviceIface) == 0 && is_device_of(adapter, path)) {
    // The old state has to be read before find_or_add_device overwrites it. An unknown device
    // counts as disconnected, so a first signal with Connected true is reported and one with
    // Connected false is not.
    int before = adapter->devices.count(path) ? adapter->devices[path]->state : BINC_DISCONNECTED;
    BincDevice* device = find_or_add_device(adapter, path, changed);
    gboolean connected = FALSE;
    // The callback needs both a Connected entry and a real change of state; a changed name alone
    // updates the device silently.
    if (g_variant_lookup(changed, "Connected", "b", &connected) && adapter->central_cb != nullptr &&
        device->state != before) {
      adapter->central_cb(adapter, device);
    }
  }
  g_variant_unref(changed);
}

void on_interfaces_added(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         gpointer user_data) {
  auto* adapter = static_cast<BincAdapter*>(user_data);
  const char* path = nullptr;
  GVariant* interfaces = nullptr;
  g_variant_get(parameters, "(&o@a{sa{sv}})", &path, &interfaces);
  // Null when the new object is not a device; otherwise a reference of our own, released below.
  GVariant* device = g_variant_lookup_value(interfaces, kDeviceIface, G_VARIANT_TYPE("a{sv}"));
  if (device != nullptr && is_device_of(adapter, path)) {
    BincDevice* d = find_or_add_device(adapter, path, device);
    // A device can be announced when it is already connected, so the central is reported from here
    // too and not only on a property change.
    if (d->state == BINC_CONNECTED && adapter->central_cb != nullptr) adapter->central_cb(adapter, d);
  }
  if (device != nullptr) g_variant_unref(device);
  g_variant_unref(interfaces);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Adapter

BincAdapter* binc_adapter_get_default(GDBusConnection* connection) {
  // Returns null without a connection, without BlueZ or without an adapter. Otherwise the caller
  // owns the result and releases it with binc_adapter_free.
  if (connection == nullptr) return nullptr;
  // Subscribed before the state is read, so that no change falls between the two (the bus handles our match
  // rules before the call below).
  auto* adapter = new BincAdapter();
  // A reference of our own, so the connection outlives the caller's reference for as long as the
  // adapter needs it.
  adapter->connection = G_DBUS_CONNECTION(g_object_ref(connection));
  adapter->properties_subscription =
      g_dbus_connection_signal_subscribe(connection, kBluez, kPropsIface, "PropertiesChanged", nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed, adapter, nullptr);
  // Only signals from the path "/" are wanted, where BlueZ has its object manager.
  adapter->interfaces_subscription =
      g_dbus_connection_signal_subscribe(connection, kBluez, kObjectManagerIface, "InterfacesAdded", "/", nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_interfaces_added, adapter, nullptr);

  GError* error = nullptr;
  // Blocks until the answer or the timeout. Giving the reply type turns an answer of another shape
  // into an error, so the unpacking below can rely on the format.
  GVariant* reply = g_dbus_connection_call_sync(connection, kBluez, "/", kObjectManagerIface, "GetManagedObjects",
                                                nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE,
                                                kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    log_log_at_level(1, TAG, "no BlueZ on the bus: %s", error->message);
    g_error_free(error);
    // The subscriptions already exist at this point, so the adapter goes through
    // binc_adapter_free, which cancels them, and not through a plain delete.
    binc_adapter_free(adapter);
    return nullptr;
  }
  GVariant* objects = g_variant_get_child_value(reply, 0);
  std::string chosen;
  GVariant* chosen_props = nullptr;
  GVariantIter iter;
  g_variant_iter_init(&iter, objects);
  const char* path = nullptr;
  GVariant* interfaces = nullptr;
  // Each step hands out a new reference in interfaces, which the loop body must release, while
  // path is only borrowed from objects.
  while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    GVariant* props = g_variant_lookup_value(interfaces, kAdapterIface, G_VARIANT_TYPE("a{sv}"));
    // The smallest path in text order wins, so the choice does not depend on the order of the
    // reply: of hci1 and hci0, hci0 is taken. The order is by characters, so hci10 comes before
    // hci2.
    if (props != nullptr && (chosen.empty() || std::string(path) < chosen)) {
      // chosen_props keeps the reference of the best adapter so far; the one it replaces is
      // released first.
      if (chosen_props != nullptr) g_variant_unref(chosen_props);
      chosen = path;
      chosen_props = props;
    } else if (props != nullptr) {
      g_variant_unref(props);
    }
    g_variant_unref(interfaces);
  }
  if (chosen.empty()) {
    g_variant_unref(objects);
    g_variant_unref(reply);
    binc_adapter_free(adapter);
    return nullptr;
  }

  // Must be set before the devices are read below, since is_device_of compares against this path.
  adapter->path = chosen;
  adapter->address = lookup_string(chosen_props, "Address", "");
  gboolean powered = FALSE;
  // A missing Powered entry leaves the FALSE set above.
  g_variant_lookup(chosen_props, "Powered", "b", &powered);
  adapter->powered = powered;
  g_variant_unref(chosen_props);

  // Devices BlueZ already knows, with their connection state.
  g_variant_iter_init(&iter, objects);
  while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    GVariant* props = g_variant_lookup_value(interfaces, kDeviceIface, G_VARIANT_TYPE("a{sv}"));
    // No callback can be set yet, so devices that are already connected are recorded without a
    // report. Their stored state is what a later disconnect is compared with.
    if (props != nullptr && is_device_of(adapter, path)) find_or_add_device(adapter, path, props);
    if (props != nullptr) g_variant_unref(props);
    g_variant_unref(interfaces);
  }
  g_variant_unref(objects);
  g_variant_unref(reply);
  return adapter;
}

// Unsubscribes before the delete, because both signal handlers use the adapter as user data.
// Device pointers and the strings from the getters end with it; applications made from this
// adapter must be freed before.
void binc_adapter_free(BincAdapter* adapter) {
  if (adapter == nullptr) return;
  g_dbus_connection_signal_unsubscribe(adapter->connection, adapter->properties_subscription);
  g_dbus_connection_signal_unsubscribe(adapter->connection, adapter->interfaces_subscription);
  g_object_unref(adapter->connection);
  delete adapter;
}

const char* binc_adapter_get_path(const BincAdapter* adapter) {
  return adapter->path.c_str();
}
const char* binc_adapter_get_address(const BincAdapter* adapter) {
  return adapter->address.c_str();
}
gboolean binc_adapter_get_powered_state(const BincAdapter* adapter) {
  return adapter->powered;
}

// On success the flag is set right away, without waiting for BlueZ's change signal. The callback
// is not called here; it runs when that signal arrives.
void binc_adapter_power_on(BincAdapter* adapter) {
  if (set_adapter_property(adapter, "Powered", g_variant_new_boolean(TRUE))) adapter->powered = true;
}

// GLib needs a non-null string, so a null alias is sent as an empty one. A failure is logged and
// not passed on.
void binc_adapter_set_alias(BincAdapter* adapter, const char* alias) {
  set_adapter_property(adapter, "Alias", g_variant_new_string(alias != nullptr ? alias : ""));
}

void binc_adapter_discoverable_on(BincAdapter* adapter) {
  set_adapter_property(adapter, "Discoverable", g_variant_new_boolean(TRUE));
}

void binc_adapter_pairable_off(BincAdapter* adapter) {
  set_adapter_property(adapter, "Pairable", g_variant_new_boolean(FALSE));
}

// Reports later changes only; the current state has to be read with
// binc_adapter_get_powered_state. Null turns the reports off.
void binc_adapter_set_powered_state_cb(BincAdapter* adapter, AdapterPoweredStateChangeCallback callback) {
  adapter->powered_cb = callback;
}

// Called for connects and disconnects alike, so the callback must look at the device's state.
// Centrals connected before this call are not reported afterwards.
void binc_adapter_set_remote_central_cb(BincAdapter* adapter, RemoteCentralConnectionStateCallback callback) {
  adapter->central_cb = callback;
}

// ---------------------------------------------------------------------------------------------------------------
// Device

int binc_device_get_connection_state(const BincDevice* device) {
  return device->state;
}

// Indexed by the state's value, so the order of the names must follow the BINC_ constants. The
// range check turns any other value into UNKNOWN.
const char* binc_device_get_connection_state_name(const BincDevice* device) {
  static constexpr const char* kNames[] = {"DISCONNECTED", "CONNECTED", "CONNECTING", "DISCONNECTING"};
  return device->state >= 0 && device->state < 4 ? kNames[device->state] : "UNKNOWN";
}

// Stays at the default of 23 until this device has written to a characteristic with an mtu option,
// because that is the one place that sets it.
int binc_device_get_mtu(const BincDevice* device) {
  return device->mtu;
}
const char* binc_device_get_address(const BincDevice* device) {
  return device->address.c_str();
}

std::string binc_device_to_string(const BincDevice* device) {
  return "Device{name='" + device->name + "', address='" + device->address + "', path='" + device->path +
         "', state=" + binc_device_get_connection_state_name(device) + ", mtu=" + std::to_string(device->mtu) + "}";
}

// ---------------------------------------------------------------------------------------------------------------
// Advertisement

namespace {

// GLib answers for the members declared here. A property added to this text also needs a branch in
// advertisement_property, or reading it ends in the unknown-property error.
constexpr const char* kAdvertisementXml =
    "<node><interface name='org.bluez.LEAdvertisement1'>"
    "<method name='Release'/>"
    "<property name='Type' type='s' access='read'/>"
    "<property name='LocalName' type='s' access='read'/>"
    "<property name='ManufacturerData' type='a{qv}' access='read'/>"
    "<property name='Discoverable' type='b' access='read'/>"
    "<property name='MinInterval' type='u' access='read'/>"
    "<property name='MaxInterval' type='u' access='read'/>"
    "</interface></node>";

// Never returns null: g_error ends the process. That fits here, since the XML is fixed text and
// bad XML would be a programming error.
GDBusNodeInfo* node_info(const char* xml) {
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &error);
  if (info == nullptr) g_error("binc: bad introspection data: %s", error->message);
  return info;
}

// The static is parsed on the first call and never released, because registered objects keep using
// the interface description.
GDBusInterfaceInfo* advertisement_interface() {
  static GDBusNodeInfo* info = node_info(kAdvertisementXml);
  return info->interfaces[0];
}

// Copies the bytes into a floating variant of type "ay", so the vector may change afterwards. An
// empty vector gives an array of length zero.
GVariant* bytes_variant(const std::vector<uint8_t>& bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// Release is the only method declared. It is answered with an empty reply, so that the caller does
// not wait for a timeout; the object itself stays exported until binc_advertisement_free.
void advertisement_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer) {
  log_log_at_level(0, TAG, "advertisement %s", method);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Values are read from the advertisement at the time of the request. For an unknown name the error
// is set and null returned, the pair GLib expects on failure.
GVariant* advertisement_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError** error, gpointer user_data) {
  auto* adv = static_cast<BincAdvertisement*>(user_data);
  if (std::strcmp(name, "Type") == 0) return g_variant_new_string("peripheral");
  if (std::strcmp(name, "LocalName") == 0) return g_variant_new_string(adv->local_name.c_str());
  if (std::strcmp(name, "Discoverable") == 0) return g_variant_new_boolean(adv->discoverable);
  if (std::strcmp(name, "MinInterval") == 0) return g_variant_new_uint32(adv->min_interval);
  if (std::strcmp(name, "MaxInterval") == 0) return g_variant_new_uint32(adv->max_interval);
  if (std::strcmp(name, "ManufacturerData") == 0) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{qv}"));
    if (adv->has_manufacturer_data) {
      // One entry, with the company id as key and the bytes wrapped in a variant. Without
      // manufacturer data the dictionary is empty, but still of the declared type.
      g_variant_builder_add(&builder, "{qv}", adv->company_id, bytes_variant(adv->manufacturer_data));
    }
    return g_variant_builder_end(&builder);
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

const GDBusInterfaceVTable kAdvertisementVTable = {advertisement_method, advertisement_property, nullptr, {}};

}  // namespace

// Only creates the object and its path; it is exported by the first
// binc_adapter_start_advertising.
BincAdvertisement* binc_advertisement_create() {
  auto* adv = new BincAdvertisement();
  adv->path = "/org/bluez/quintarvello/advertisement" + std::to_string(g_object_counter++);
  return adv;
}

// The export is removed first, because its handlers use adv as user data. BlueZ is not told from
// here; that is the job of binc_adapter_stop_advertising, to be called before.
void binc_advertisement_free(BincAdvertisement* adv) {
  if (adv == nullptr) return;
  if (adv->registration != 0) g_dbus_connection_unregister_object(adv->connection, adv->registration);
  if (adv->connection != nullptr) g_object_unref(adv->connection);
  delete adv;
}

void binc_advertisement_set_general_discoverable(BincAdvertisement* adv, gboolean discoverable) {
  adv->discoverable = discoverable;
}

// Only stored here; BlueZ gets the values when it reads the exported properties, so they belong
// before the start of advertising.
void binc_advertisement_set_interval(BincAdvertisement* adv, guint32 min_ms, guint32 max_ms) {
  adv->min_interval = min_ms;
  adv->max_interval = max_ms;
}

// Copies the bytes, so the caller keeps its array. An array of length zero still counts as data
// and produces an entry with an empty value.
void binc_advertisement_set_manufacturer_data(BincAdvertisement* adv, guint16 company_id, const GByteArray* data) {
  adv->company_id = company_id;
  adv->manufacturer_data.assign(data->data, data->data + data->len);
  adv->has_manufacturer_data = true;
}

void binc_advertisement_set_local_name(BincAdvertisement* adv, const char* name) {
  adv->local_name = name != nullptr ? name : "";
}

// The object is exported before BlueZ is asked to register it, because BlueZ reads its properties
// while handling the request. A later start finds the registration and skips the export.
void binc_adapter_start_advertising(BincAdapter* adapter, BincAdvertisement* adv) {
  if (adv->registration == 0) {
    GError* error = nullptr;
    adv->registration = g_dbus_connection_register_object(
        adapter->connection, adv->path.c_str(), advertisement_interface(), &kAdvertisementVTable, adv, nullptr, &error);
    if (adv->registration == 0) {
      log_log_at_level(3, TAG, "cannot export advertisement: %s", error->message);
      g_error_free(error);
      return;
    }
    // Kept so that binc_advertisement_free can unregister even when the adapter is already gone.
    adv->connection = G_DBUS_CONNECTION(g_object_ref(adapter->connection));
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  // The empty options dictionary is required by the method's signature; passing the builder's
  // address to g_variant_new finishes and consumes it.
  call_logged(adapter->connection, adapter->path, kAdvManagerIface, "RegisterAdvertisement",
              g_variant_new("(oa{sv})", adv->path.c_str(), &options), "register advertisement");
}

// Only withdraws the advertisement from BlueZ. The object stays exported, so it can be started
// again under the same path.
void binc_adapter_stop_advertising(BincAdapter* adapter, BincAdvertisement* adv) {
  call_logged(adapter->connection, adapter->path, kAdvManagerIface, "UnregisterAdvertisement",
              g_variant_new("(o)", adv->path.c_str()), "unregister advertisement");
}

// ---------------------------------------------------------------------------------------------------------------
// GATT application

namespace {

constexpr const char* kApplicationXml =
    "<node><interface name='org.freedesktop.DBus.ObjectManager'>"
    "<method name='GetManagedObjects'><arg name='objects' type='a{oa{sa{sv}}}' direction='out'/></method>"
    "</interface></node>";
constexpr const char* kServiceXml =
    "<node><interface name='org.bluez.GattService1'>"
    "<property name='UUID' type='s' access='read'/>"
    "<property name='Primary' type='b' access='read'/>"
    "</interface></node>";
// The declared signatures are checked by GLib before a call is passed on, so characteristic_method
// can take its arguments by position without testing their types.
constexpr const char* kCharacteristicXml =
    "<node><interface name='org.bluez.GattCharacteristic1'>"
    "<method name='ReadValue'><arg name='options' type='a{sv}' direction='in'/>"
    "<arg name='value' type='ay' direction='out'/></method>"
    "<method name='WriteValue'><arg name='value' type='ay' direction='in'/>"
    "<arg name='options' type='a{sv}' direction='in'/></method>"
    "<method name='StartNotify'/>"
    "<method name='StopNotify'/>"
    "<property name='UUID' type='s' access='read'/>"
    "<property name='Service' type='o' access='read'/>"
    "<property name='Flags' type='as' access='read'/>"
    "<property name='Notifying' type='b' access='read'/>"
    "<property name='Value' type='ay' access='read'/>"
    "</interface></node>";

// The key is the address of the text and not its content, so callers must pass the named
// constants; a copy of the same XML would be parsed again.
GDBusInterfaceInfo* interface_of(const char* xml) {
  // Parsed once and kept for the life of the process (registered objects refer to them).
  static std::mutex mutex;
  // Allocated and never deleted, so the descriptions are not destroyed at exit while objects may
  // still refer to them.
  static auto* infos = new std::map<const char*, GDBusNodeInfo*>();
  std::lock_guard<std::mutex> lock(mutex);
  auto& info = (*infos)[xml];
  // Parsed under the lock, so two threads asking for the same XML cannot both parse it.
  if (info == nullptr) info = node_info(xml);
  return info->interfaces[0];
}

// Turns the bits into BlueZ's flag names, in table order: GATT_CHR_PROP_READ with
// GATT_CHR_PROP_NOTIFY gives "read", "notify". Bits that are not in the table are left out without
// an error.
GVariant* flags_variant(guint8 flags) {
  static constexpr std::pair<guint8, const char*> kNames[] = {
      {GATT_CHR_PROP_BROADCAST, "broadcast"},
      {GATT_CHR_PROP_READ, "read"},
      {GATT_CHR_PROP_WRITE_WITHOUT_RESP, "write-without-response"},
      {GATT_CHR_PROP_WRITE, "write"},
      {GATT_CHR_PROP_NOTIFY, "notify"},
      {GATT_CHR_PROP_INDICATE, "indicate"}};
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) != 0) g_variant_builder_add(&builder, "s", name);
  }
  return g_variant_builder_end(&builder);
}

// The values sent with the whole object tree. service_property answers single reads of the same
// names, so a change here belongs there too.
GVariant* service_properties(const Service& s) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "UUID", g_variant_new_string(s.uuid.c_str()));
  g_variant_builder_add(&b, "{sv}", "Primary", g_variant_new_boolean(TRUE));
  return g_variant_builder_end(&b);
}

// The one source of a characteristic's properties, for single reads, the object tree and change
// signals, so the three cannot disagree. Null means an unknown name.
GVariant* characteristic_property(const Characteristic& c, const char* name) {
  if (std::strcmp(name, "UUID") == 0) return g_variant_new_string(c.uuid.c_str());
  if (std::strcmp(name, "Service") == 0) return g_variant_new_object_path(c.service_path.c_str());
  if (std::strcmp(name, "Flags") == 0) return flags_variant(c.flags);
  if (std::strcmp(name, "Notifying") == 0) return g_variant_new_boolean(c.notifying);
  if (std::strcmp(name, "Value") == 0) return bytes_variant(c.value);
  return nullptr;
}

GVariant* characteristic_properties(const Characteristic& c) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // Each name must be one that characteristic_property knows, since its result goes into the
  // builder without a null check.
  for (const char* name : {"UUID", "Service", "Flags", "Notifying", "Value"}) {
    g_variant_builder_add(&b, "{sv}", name, characteristic_property(c, name));
  }
  return g_variant_builder_end(&b);
}

// Answers GetManagedObjects, the only method in the XML, so the method name is not looked at. The
// reply is a flat list of paths; a characteristic is tied to its service by its Service property
// and not by nesting.
void application_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* app = static_cast<BincApplication*>(user_data);
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
  for (const auto& s : app->services) {
    GVariantBuilder ifaces;
    g_variant_builder_init(&ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&ifaces, "{s@a{sv}}", kServiceIface, service_properties(*s));
    // Passing the inner builder's address ends it and moves its content into the outer one, so it
    // needs no clearing and must not be used again.
    g_variant_builder_add(&objects, "{oa{sa{sv}}}", s->path.c_str(), &ifaces);
    for (const auto& c : s->characteristics) {
      GVariantBuilder char_ifaces;
      g_variant_builder_init(&char_ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
      g_variant_builder_add(&char_ifaces, "{s@a{sv}}", kCharIface, characteristic_properties(*c));
      g_variant_builder_add(&objects, "{oa{sa{sv}}}", c->path.c_str(), &char_ifaces);
    }
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{oa{sa{sv}}})", &objects));
}

GVariant* service_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                           GError** error, gpointer user_data) {
  auto* s = static_cast<Service*>(user_data);
  if (std::strcmp(name, "UUID") == 0) return g_variant_new_string(s->uuid.c_str());
  if (std::strcmp(name, "Primary") == 0) return g_variant_new_boolean(TRUE);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// BlueZ names the central by object path in the options; the address is derived from that path.
// Without the option the callbacks get an empty address.
std::string device_address_of(GVariant* options) {
  const char* device = nullptr;
  if (options != nullptr && g_variant_lookup(options, "device", "&o", &device)) return address_from_path(device);
  return "";
}

// Reads the value from the characteristic, so the field must be updated before this call. The null
// destination makes it a broadcast, and the empty list says that no property was invalidated.
void emit_characteristic_changed(const Characteristic& c, const char* name, GError** error) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", name, characteristic_property(c, name));
  g_dbus_connection_emit_signal(c.application->connection, nullptr, c.path.c_str(), kPropsIface, "PropertiesChanged",
                                g_variant_new("(sa{sv}@as)", kCharIface, &changed, g_variant_new_strv(nullptr, 0)),
                                error);
}

GByteArray* byte_array_of(const uint8_t* data, size_t length) {
  GByteArray* bytes = g_byte_array_sized_new(static_cast<guint>(length));
  g_byte_array_append(bytes, data, static_cast<guint>(length));
  return bytes;
}

// Handles the calls BlueZ makes for a central. Each branch answers the invocation exactly once,
// since an unanswered one would leave the caller waiting.
void characteristic_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* c = static_cast<Characteristic*>(user_data);
  BincApplication* app = c->application;
  if (std::strcmp(method, "ReadValue") == 0) {
    GVariant* options = g_variant_get_child_value(parameters, 0);
    // The address is a copy, so the options can be released before the callback uses it.
    std::string address = device_address_of(options);
    g_variant_unref(options);
    // The callback returns null to allow the read, or the D-Bus error name to refuse with. Without
    // a callback every read is allowed.
    const char* refusal = app->read_cb != nullptr
                              ? app->read_cb(app, address.c_str(), c->service_uuid.c_str(), c->uuid.c_str())
                              : nullptr;
    if (refusal != nullptr) {
      g_dbus_method_invocation_return_dbus_error(invocation, refusal, "read refused");
      return;
    }
    // The value is fetched after the callback, so one that the callback has just stored through
    // binc_application_notify is the one returned.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ay)", bytes_variant(c->value)));
  } else if (std::strcmp(method, "WriteValue") == 0) {
    GVariant* value = g_variant_get_child_value(parameters, 0);
    GVariant* options = g_variant_get_child_value(parameters, 1);
    gsize length = 0;
    // data points into value, so value may be released only after the bytes have been stored
    // further down.
    const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &length, 1));
    std::string address = device_address_of(options);
    guint16 mtu = 0;
    // 0 stands for an unknown MTU. It is passed to the write callback as it is and is not stored
    // in the device.
    if (!g_variant_lookup(options, "mtu", "q", &mtu)) mtu = 0;
    const char* device_path = nullptr;
    if (mtu > 0 && app->adapter != nullptr && g_variant_lookup(options, "device", "&o", &device_path) &&
        is_device_of(app->adapter, device_path)) {
      // Null properties, so only the MTU changes and the connection state stays untouched. A
      // device not seen before gets an entry, which starts as disconnected.
      find_or_add_device(app->adapter, device_path, nullptr)->mtu = mtu;
    }
    GByteArray* bytes = byte_array_of(data, length);
    // Asked before anything is stored, so a refused write leaves the old value in place. As with
    // reads, null means accepted.
    const char* refusal = app->write_cb != nullptr ? app->write_cb(app, address.c_str(), c->service_uuid.c_str(),
                                                                   c->uuid.c_str(), bytes, mtu)
                                                   : nullptr;
    if (refusal != nullptr) {
      g_dbus_method_invocation_return_dbus_error(invocation, refusal, "write refused");
    } else {
      // The order matters: the value is stored, the write answered, and only then is updated_cb
      // called. That callback therefore sees the new value and does not hold up the reply.
      c->value.assign(data, data + length);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (app->updated_cb != nullptr) app->updated_cb(app, c->service_uuid.c_str(), c->uuid.c_str(), bytes);
    }
    g_byte_array_unref(bytes);
    g_variant_unref(options);
    g_variant_unref(value);
  } else if (std::strcmp(method, "StartNotify") == 0 || std::strcmp(method, "StopNotify") == 0) {
    // The third letter tells the two names apart: 'a' in StartNotify, 'o' in StopNotify.
    bool start = method[2] == 'a';
    // A characteristic with neither the notify nor the indicate flag refuses both calls and keeps
    // its state.
    if ((c->flags & (GATT_CHR_PROP_NOTIFY | GATT_CHR_PROP_INDICATE)) == 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotSupported", "no notifications");
      return;
    }
    // Set before the signal, which reads this field, and before the callback, so a start callback
    // may already send a first value with binc_application_notify.
    c->notifying = start;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    emit_characteristic_changed(*c, "Notifying", nullptr);
    onLocalCharacteristicNotify cb = start ? app->start_notify_cb : app->stop_notify_cb;
    if (cb != nullptr) cb(app, c->service_uuid.c_str(), c->uuid.c_str());
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotSupported", method);
  }
}

GVariant* characteristic_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                      GError** error, gpointer user_data) {
  GVariant* value = characteristic_property(*static_cast<Characteristic*>(user_data), name);
  if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

// The empty slots match the XML: the application declares no properties and the service no
// methods. No table has a setter, since all properties are read-only.
const GDBusInterfaceVTable kApplicationVTable = {application_method, nullptr, nullptr, {}};
const GDBusInterfaceVTable kServiceVTable = {nullptr, service_property, nullptr, {}};
const GDBusInterfaceVTable kCharacteristicVTable = {characteristic_method, characteristic_get_property, nullptr, {}};

// Returns 0 after logging a failure. GLib keeps data as a bare pointer with no free function, so
// the owner must unregister the id before deleting the object.
guint export_object(GDBusConnection* connection, const std::string& path, const char* xml,
                    const GDBusInterfaceVTable* vtable, gpointer data) {
  GError* error = nullptr;
  guint id =
      g_dbus_connection_register_object(connection, path.c_str(), interface_of(xml), vtable, data, nullptr, &error);
  if (id == 0) {
    log_log_at_level(3, TAG, "cannot export %s: %s", path.c_str(), error->message);
    g_error_free(error);
  }
  return id;
}

// Ignores case, so "180A" finds "180a". It compares text only: a short UUID does not match its
// 128-bit form.
Service* find_service(const BincApplication* app, const char* uuid) {
  for (const auto& s : app->services) {
    if (g_ascii_strcasecmp(s->uuid.c_str(), uuid) == 0) return s.get();
  }
  return nullptr;
}

Characteristic* find_characteristic(const BincApplication* app, const char* service_uuid, const char* char_uuid) {
  Service* s = find_service(app, service_uuid);
  if (s == nullptr) return nullptr;
  for (const auto& c : s->characteristics) {
    if (g_ascii_strcasecmp(c->uuid.c_str(), char_uuid) == 0) return c.get();
  }
  return nullptr;
}

}  // namespace

// The application is exported at once, still without services. The adapter must outlive it,
// because writes record the MTU there; this is also why the const is cast away.
BincApplication* binc_create_application(const BincAdapter* adapter) {
  auto* app = new BincApplication();
  app->adapter = const_cast<BincAdapter*>(adapter);
  app->connection = G_DBUS_CONNECTION(g_object_ref(adapter->connection));
  app->path = "/org/bluez/quintarvello/app" + std::to_string(g_object_counter++);
  // A failed export is logged and leaves 0, which binc_application_free skips.
  app->registration = export_object(app->connection, app->path, kApplicationXml, &kApplicationVTable, app);
  return app;
}

// All registrations are cancelled before the delete, since each one holds a raw pointer into the
// tree. The application's own connection reference is given up last, as the unregister calls need
// it.
void binc_application_free(BincApplication* app) {
  if (app == nullptr) return;
  for (const auto& s : app->services) {
    for (const auto& c : s->characteristics) {
      if (c->registration != 0) g_dbus_connection_unregister_object(app->connection, c->registration);
    }
    if (s->registration != 0) g_dbus_connection_unregister_object(app->connection, s->registration);
  }
  if (app->registration != 0) g_dbus_connection_unregister_object(app->connection, app->registration);
  g_object_unref(app->connection);
  delete app;
}

const char* binc_application_get_path(const BincApplication* app) {
  return app->path.c_str();
}

// Returns -1 for a null UUID, for one that is already present or when the export fails, and then
// adds nothing.
int binc_application_add_service(BincApplication* app, const char* service_uuid) {
  if (service_uuid == nullptr || find_service(app, service_uuid) != nullptr) return -1;
  auto s = std::make_unique<Service>();
  s->uuid = service_uuid;
  // Services are not removed one by one, so the current count is a free number: the first two
  // become "/service0" and "/service1" below the application's path.
  s->path = app->path + "/service" + std::to_string(app->services.size());
  // The raw pointer given to GLib stays right after the move into the vector, because moving a
  // unique_ptr does not move the object.
  s->registration = export_object(app->connection, s->path, kServiceXml, &kServiceVTable, s.get());
  if (s->registration == 0) return -1;
  app->services.push_back(std::move(s));
  return 0;
}

// The service must have been added before. The same characteristic UUID may occur in different
// services, but only once within one; a repeat returns -1.
int binc_application_add_characteristic(BincApplication* app, const char* service_uuid, const char* char_uuid,
                                        guint8 flags) {
  Service* s = find_service(app, service_uuid);
  if (s == nullptr || char_uuid == nullptr || find_characteristic(app, service_uuid, char_uuid) != nullptr) return -1;
  auto c = std::make_unique<Characteristic>();
  c->application = app;
  c->service_uuid = s->uuid;
  c->uuid = char_uuid;
  c->service_path = s->path;
  // Numbered within its service, for example ".../service0/char1" for the second characteristic of
  // the first service.
  c->path = s->path + "/char" + std::to_string(s->characteristics.size());
  c->flags = flags;
  c->registration = export_object(app->connection, c->path, kCharacteristicXml, &kCharacteristicVTable, c.get());
  if (c->registration == 0) return -1;
  s->characteristics.push_back(std::move(c));
  return 0;
}

// The callback pointers are looked up on each request, so they can be replaced later; null removes
// one, and reads are then allowed without asking.
void binc_application_set_char_read_cb(BincApplication* app, onLocalCharacteristicRead cb) {
  app->read_cb = cb;
}
void binc_application_set_char_write_cb(BincApplication* app, onLocalCharacteristicWrite cb) {
  app->write_cb = cb;
}
// Called after the StartNotify call has been answered and Notifying announced, so it cannot refuse
// the subscription.
void binc_application_set_char_start_notify_cb(BincApplication* app, onLocalCharacteristicNotify cb) {
  app->start_notify_cb = cb;
}
void binc_application_set_char_stop_notify_cb(BincApplication* app, onLocalCharacteristicNotify cb) {
  app->stop_notify_cb = cb;
}
// Called for accepted writes only. Values set through binc_application_notify do not trigger it.
void binc_application_set_char_updated_cb(BincApplication* app, onLocalCharacteristicUpdated cb) {
  app->updated_cb = cb;
}

// Add all services and characteristics first: BlueZ fetches the object tree while handling this
// call. The calling thread must go on running its main loop, which serves that request and
// delivers the result for the log.
void binc_adapter_register_application(BincAdapter* adapter, BincApplication* app) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  call_logged(adapter->connection, adapter->path, kGattManagerIface, "RegisterApplication",
              g_variant_new("(oa{sv})", app->path.c_str(), &options), "register application");
}

// BlueZ drops the application, but the objects stay exported until binc_application_free, so it
// can be registered again.
void binc_adapter_unregister_application(BincAdapter* adapter, BincApplication* app) {
  call_logged(adapter->connection, adapter->path, kGattManagerIface, "UnregisterApplication",
              g_variant_new("(o)", app->path.c_str()), "unregister application");
}

// Stores the bytes and announces them as a change of Value, which BlueZ turns into a notification.
// The notifying flag is not tested here. Returns -1 for an unknown characteristic or when the
// signal cannot be sent.
int binc_application_notify(const BincApplication* app, const char* service_uuid, const char* char_uuid,
                            const GByteArray* bytes) {
  Characteristic* c = find_characteristic(app, service_uuid, char_uuid);
  if (c == nullptr) return -1;
  // Stored before the signal, which reads it from there. If the sending fails, later reads still
  // return the new value.
  c->value.assign(bytes->data, bytes->data + bytes->len);
  GError* error = nullptr;
  emit_characteristic_changed(*c, "Value", &error);
  if (error != nullptr) {
    log_log_at_level(3, TAG, "notify failed: %s", error->message);
    g_error_free(error);
    return -1;
  }
  // 0 means that the signal was handed to the connection, not that a central has received it.
  return 0;
}

// Null is allowed, since delete ignores it.
void binc_agent_free(BincAgent* agent) {
  delete agent;
}

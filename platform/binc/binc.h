// A small kit for a Bluetooth LE peripheral over BlueZ's D-Bus interface (GIO's GDBus): the default adapter,
// one advertisement, and a GATT application whose characteristics the unit serves.
//
// Threads: every call and every callback belongs to one thread, the one whose thread-default GLib main context
// was current when the adapter was taken; the kit exports its objects and subscribes to BlueZ's signals in that
// context. The caller owns every object it gets and releases it with the matching *_free.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>

struct BincAdapter;
struct BincDevice;
struct BincAdvertisement;
struct BincApplication;
struct BincAgent;

// ---- Logger ----
// Levels: 0 debug, 1 info, 2 warning, 3 error; messages below the set level are suppressed.
void log_set_level(int level);
void log_log_at_level(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Where the kit's messages go: one line, its level, tag and text. The user sets it before the kit's thread
// starts; without one the kit writes "<letter> (<tag>): <text>" lines to standard output.
using LogHandler = void (*)(int level, const char* tag, const char* message);
void log_set_handler(LogHandler handler);

// ---- Adapter ----
// The first adapter BlueZ manages on that bus ("/org/bluez/hci0" before others), or null when the bus has no
// BlueZ or BlueZ has no adapter.
BincAdapter* binc_adapter_get_default(GDBusConnection* connection);
void binc_adapter_free(BincAdapter* adapter);
const char* binc_adapter_get_path(const BincAdapter* adapter);
const char* binc_adapter_get_address(const BincAdapter* adapter);
gboolean binc_adapter_get_powered_state(const BincAdapter* adapter);
void binc_adapter_power_on(BincAdapter* adapter);
void binc_adapter_set_alias(BincAdapter* adapter, const char* alias);
void binc_adapter_discoverable_on(BincAdapter* adapter);
void binc_adapter_pairable_off(BincAdapter* adapter);

typedef void (*AdapterPoweredStateChangeCallback)(BincAdapter* adapter, gboolean state);
// Each change of a central's connection state (a device of this adapter connecting or going away).
typedef void (*RemoteCentralConnectionStateCallback)(BincAdapter* adapter, BincDevice* device);
void binc_adapter_set_powered_state_cb(BincAdapter* adapter, AdapterPoweredStateChangeCallback callback);
void binc_adapter_set_remote_central_cb(BincAdapter* adapter, RemoteCentralConnectionStateCallback callback);

// ---- Device (a remote central; owned by its adapter) ----
enum BincConnectionState { BINC_DISCONNECTED = 0, BINC_CONNECTED = 1, BINC_CONNECTING = 2, BINC_DISCONNECTING = 3 };
int binc_device_get_connection_state(const BincDevice* device);
const char* binc_device_get_connection_state_name(const BincDevice* device);
// The ATT MTU last reported for the device (23 until BlueZ reports one with a write).
int binc_device_get_mtu(const BincDevice* device);
const char* binc_device_get_address(const BincDevice* device);
std::string binc_device_to_string(const BincDevice* device);

// ---- Advertisement ----
BincAdvertisement* binc_advertisement_create();
void binc_advertisement_free(BincAdvertisement* advertisement);
void binc_advertisement_set_general_discoverable(BincAdvertisement* advertisement, gboolean discoverable);
// Advertising interval bounds in milliseconds.
void binc_advertisement_set_interval(BincAdvertisement* advertisement, guint32 min_ms, guint32 max_ms);
void binc_advertisement_set_manufacturer_data(BincAdvertisement* advertisement, guint16 company_id,
                                              const GByteArray* data);
void binc_advertisement_set_local_name(BincAdvertisement* advertisement, const char* name);
// Registers (or withdraws) the advertisement with the adapter's advertising manager. BlueZ answers later; the
// outcome is logged.
void binc_adapter_start_advertising(BincAdapter* adapter, BincAdvertisement* advertisement);
void binc_adapter_stop_advertising(BincAdapter* adapter, BincAdvertisement* advertisement);

// ---- GATT application ----
// Characteristic property bits as GATT defines them.
enum BincCharacteristicFlags : guint8 {
  GATT_CHR_PROP_BROADCAST = 0x01,
  GATT_CHR_PROP_READ = 0x02,
  GATT_CHR_PROP_WRITE_WITHOUT_RESP = 0x04,
  GATT_CHR_PROP_WRITE = 0x08,
  GATT_CHR_PROP_NOTIFY = 0x10,
  GATT_CHR_PROP_INDICATE = 0x20,
};

BincApplication* binc_create_application(const BincAdapter* adapter);
void binc_application_free(BincApplication* application);
const char* binc_application_get_path(const BincApplication* application);
int binc_application_add_service(BincApplication* application, const char* service_uuid);
int binc_application_add_characteristic(BincApplication* application, const char* service_uuid, const char* char_uuid,
                                        guint8 flags);

// A read of a characteristic: a D-Bus error name refuses it ("org.bluez.Error.Rejected"), null lets BlueZ read
// the characteristic's current value.
typedef const char* (*onLocalCharacteristicRead)(const BincApplication* application, const char* address,
                                                 const char* service_uuid, const char* char_uuid);
// A write: the written bytes and the connection's ATT MTU; a D-Bus error name refuses it, null accepts it (the
// value is then stored and the update callback runs).
typedef const char* (*onLocalCharacteristicWrite)(const BincApplication* application, const char* address,
                                                  const char* service_uuid, const char* char_uuid, GByteArray* bytes,
                                                  int mtu);
typedef void (*onLocalCharacteristicNotify)(const BincApplication* application, const char* service_uuid,
                                            const char* char_uuid);
typedef void (*onLocalCharacteristicUpdated)(const BincApplication* application, const char* service_uuid,
                                             const char* char_uuid, GByteArray* bytes);
void binc_application_set_char_read_cb(BincApplication* application, onLocalCharacteristicRead callback);
void binc_application_set_char_write_cb(BincApplication* application, onLocalCharacteristicWrite callback);
void binc_application_set_char_start_notify_cb(BincApplication* application, onLocalCharacteristicNotify callback);
void binc_application_set_char_stop_notify_cb(BincApplication* application, onLocalCharacteristicNotify callback);
void binc_application_set_char_updated_cb(BincApplication* application, onLocalCharacteristicUpdated callback);

// Publishes (or withdraws) the application through the adapter's GATT manager; BlueZ then reads its objects.
void binc_adapter_register_application(BincAdapter* adapter, BincApplication* application);
void binc_adapter_unregister_application(BincAdapter* adapter, BincApplication* application);

// Sends one notification: the characteristic takes the bytes as its value and BlueZ passes them on to the
// subscribed centrals. 0, or -1 when the characteristic is unknown or the signal could not be sent.
int binc_application_notify(const BincApplication* application, const char* service_uuid, const char* char_uuid,
                            const GByteArray* bytes);

// ---- Agent (pairing; the unit creates none) ----
void binc_agent_free(BincAgent* agent);

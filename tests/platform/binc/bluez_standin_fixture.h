// A BlueZ stand-in on a private D-Bus for the tests of the Bluetooth LE kit and link: a dbus-daemon whose socket
// lives in the test's data folder and python-dbusmock with our template (bluez_standin.py). The test drives the
// remote central and reads back what the unit registered and notified.
//
// Threads: the test thread; it has its own connection to the stand-in.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class BluezStandin {
 public:
  // Starts the bus and the stand-in with the adapter "hci0" (address 00:01:02:03:04:05), or with none.
  BluezStandin(const std::string& data_dir, bool with_adapter = true);
  ~BluezStandin();
  BluezStandin(const BluezStandin&) = delete;
  BluezStandin& operator=(const BluezStandin&) = delete;

  bool ok() const { return connection_ != nullptr; }
  const std::string& address() const { return address_; }

  // Everything the stand-in recorded (advertisements, applications, notifications, writes, reads, ...).
  nlohmann::json state();
  // Waits until the predicate holds on the recorded state, calling `pump` between looks (a test that serves
  // its own objects iterates its main context there). False after 10 s without it.
  bool waitFor(const std::function<bool(const nlohmann::json&)>& predicate, const std::function<void()>& pump = {});

  // The remote central: connects or leaves; writes, reads, subscribes (method "StartNotify" / "StopNotify").
  std::string setCentralConnected(const std::string& address, bool connected);
  void write(const std::string& uuid, const std::string& bytes, int mtu, const std::string& device_path);
  void read(const std::string& uuid);
  void callNotify(const std::string& uuid, const std::string& method);
  void clearNotifications();

  // Switches hci0 on or off as a user or rfkill would (BlueZ then signals the change).
  void setAdapterPowered(bool on);
  // A property of org.bluez.Adapter1 on hci0 (null when missing; caller unrefs).
  GVariant* adapterProperty(const char* name);

 private:
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args, const char* reply_type);

  std::string dir_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t mock_ = -1;
  GDBusConnection* connection_ = nullptr;
};

// The notifications recorded for one characteristic, joined as one byte string each; with `connection` (a number
// of state()["connections"]), only those that reached the central of that connection.
std::vector<std::string> notifications_of(const nlohmann::json& state, const std::string& uuid, int connection = 0);

// What the Wi-Fi transport asks of the system: the mDNS announcement and joining the configured network.
//
// Every command runs without a shell (port::command_exec): the network name is one argument of its own and the
// network password travels on the command's standard input, never on a command line or in a log line. On the unit
// the commands run through sudo; the host simulation runs the stand-ins directly.
// Called on "comTasks" (the service file) and on "wifiConnectionsHandler" (joining); blocks while a command runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace wifi_network {

inline constexpr const char* kServiceFile = "/etc/avahi/services/http.service";

// Avahi's static service document that announces the unit.
std::string service_document(const std::string& device_id, int port, const std::string& mac_text,
                             const std::string& device_name);
// Writes the service file (on the host under the data folder); logs the outcome. True when written.
bool write_service_file(const std::string& document);
// Restarts the mDNS daemon and logs it.
void restart_mdns();
// Leaves the current network, forgets the profile named like the network and joins it on wlan0.
void launch_connect(const std::string& ssid, const std::string& password);
// True when the network manager reports wlan0 connected.
bool wlan_connected();

// The joining loop of "wifiConnectionsHandler": connects when the configured network changes, or every 30 s while
// disconnected, and polls the connection every 10 s. The state is read by "comTasks" to show it.
class NetworkJoiner {
 public:
  enum State { kDisconnected = 0, kConnecting = 1, kConnected = 2 };
  static constexpr int64_t kRetryUs = 30000000;
  static constexpr int64_t kPollUs = 10000000;

  // One pass with the configured network at time `now` (us); runs the commands it needs and waits for them.
  void step(const std::string& ssid, const std::string& password, int64_t now);
  int state() const { return state_.load(std::memory_order_relaxed); }
  // The state node's text of a state.
  static const char* stateText(int state);

 private:
  std::string lastSsid_;
  std::string lastPassword_;
  std::atomic<int> state_{kDisconnected};
  int64_t lastAttempt_ = 0;
  int64_t lastPoll_ = 0;
};

}  // namespace wifi_network

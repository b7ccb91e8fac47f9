// What the Wi-Fi transport asks of the system: the mDNS announcement and joining the configured network.
//
// Every command runs without a shell (port::command_exec): the network name is one argument of its own and the
// network password travels on the command's standard input, never on a command line or in a log line. On the unit
// the commands run through sudo; the host simulation runs the stand-ins directly.
// Called on "comTasks" (the service file) and on "wifiConnectionsHandler" (joining); blocks while a command runs.
#pragma once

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

}  // namespace wifi_network

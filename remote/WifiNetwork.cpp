// System side of the Wi-Fi transport.
#include "remote/WifiNetwork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "porting/port_exec.h"
#include "porting/port_files.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#if QV_PLATFORM_HOST
#include "porting/host/port_host.h"
#endif

namespace {

constexpr const char* TAG_MDNS = "Wifi MDNS";

// A command that needs the unit's administrator rights.
std::vector<std::string> privileged(std::vector<std::string> argv) {
#if !QV_PLATFORM_HOST
  argv.insert(argv.begin(), "sudo");
#endif
  return argv;
}

int run(const std::vector<std::string>& argv, const std::string& input = "", std::string* output = nullptr) {
  return port::command_exec(privileged(argv), input, output);
}

#if QV_PLATFORM_HOST
// Whole or not at all: a temporary file renamed over the old one. Its folders are the data folder's own, made and
// opened without following a link, and the temporary file is made new, so that nothing is written through a link
// in the data folder (a link at the file's own name is replaced, its target left alone).
bool write_file(const std::string& unit_path, const std::string& text) {
  const size_t cut = unit_path.rfind('/');
  const std::string name = unit_path.substr(cut + 1);
  const std::string temporary = name + ".tmp";
  std::string refused;
  const int folder = port::host::open_data_folder(unit_path.substr(0, cut), &refused);
  if (folder < 0) return false;
  int fd = port::open_new_file(folder, temporary, 0644);
  if (fd < 0) {
    close(folder);
    return false;
  }
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) ok = renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
  if (!ok) unlinkat(folder, temporary.c_str(), 0);
  close(folder);
  return ok;
}
#endif

}  // namespace

namespace wifi_network {

std::string service_document(const std::string& device_id, int port, const std::string& mac_text,
                             const std::string& device_name) {
  std::string doc;
  doc += "<?xml version=\"1.0\" standalone='no'?>\n";
  doc += "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n";
  doc += "<service-group>\n";
  doc += "  <name replace-wildcards=\"yes\">quobe" + device_id + "</name>\n";
  doc += "  <service>\n";
  doc += "    <type>_http._tcp</type>\n";
  doc += "    <port>" + std::to_string(port) + "</port>\n";
  doc += "    <txt-record>id=quobe</txt-record>\n";
  doc += "    <txt-record>MAC=" + mac_text + "</txt-record>\n";
  doc += "    <txt-record>name=" + device_name + "</txt-record>\n";
  doc += "  </service>\n";
  doc += "</service-group>";
  return doc;
}

bool write_service_file(const std::string& document) {
#if QV_PLATFORM_HOST
  bool ok = write_file(kServiceFile, document + "\n");
#else
  // The document reaches tee on its standard input, never through a shell.
  bool ok = port::command_exec({"sudo", "tee", kServiceFile}, document + "\n", nullptr) == 0;
#endif
  if (ok) {
    qv_printf("I (%s): Service file written successfully\n", TAG_MDNS);
  } else {
    qv_printf("ERROR (%s): Failed to write service file\n", TAG_MDNS);
  }
  return ok;
}

void restart_mdns() {
  run({"systemctl", "restart", "avahi-daemon"});
  qv_printf("I (%s): Avahi daemon restarted\n", TAG_MDNS);
}

void launch_connect(const std::string& ssid, const std::string& password) {
  run({"nmcli", "device", "disconnect", "wlan0"});
  run({"nmcli", "connection", "delete", "id", ssid});
  // --ask makes nmcli read the password it needs from its standard input.
  run({"nmcli", "--ask", "--wait", "10", "device", "wifi", "connect", ssid, "ifname", "wlan0"}, password + "\n");
}

bool wlan_connected() {
  std::string output;
  if (run({"nmcli", "-g", "DEVICE,STATE", "device"}, "", &output) != 0) return false;
  std::stringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("wlan0:connected", 0) == 0) return true;
  }
  return false;
}

const char* NetworkJoiner::stateText(int state) {
  switch (state) {
    case kConnecting:
      return "CONNECTING";
    case kConnected:
      return "CONNECTED";
    default:
      return "DISCONNECTED";
  }
}

void NetworkJoiner::step(const std::string& ssid, const std::string& password, int64_t now) {
  bool changed = ssid != lastSsid_ || password != lastPassword_;
  if (changed || (state() == kDisconnected && (lastAttempt_ == 0 || now - lastAttempt_ > kRetryUs))) {
    lastPassword_ = password;
    lastSsid_ = ssid;
    state_.store(kConnecting, std::memory_order_relaxed);
    launch_connect(lastSsid_, lastPassword_);
    lastAttempt_ = now;
  }
  if (lastPoll_ == 0 || now - lastPoll_ > kPollUs) {
    if (wlan_connected()) {
      if (state() != kConnected) restart_mdns();
      state_.store(kConnected, std::memory_order_relaxed);
    } else {
      state_.store(kDisconnected, std::memory_order_relaxed);
    }
    lastPoll_ = now;
  }
}

}  // namespace wifi_network

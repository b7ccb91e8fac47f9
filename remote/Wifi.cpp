// Wi-Fi transport: nodes, announcement, joining thread and TCP server.
#include "remote/Wifi.h"

#include "porting/esp_port.h"
#include "zuro/DeviceIdentity.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"
#include "zuro/TreeAnchors.h"

namespace {

Node* settings_parent(Node* root) {
  Node* sys = tree_anchors::system_node();
  // Looked up by path only when no anchor is set; without a root as well, the result is null.
  if (sys == nullptr && root != nullptr) sys = root->pathToNode("root\\sys");
  return sys;
}

}  // namespace

Wifi::Wifi(Node* root, Node* nameNode, int port)
    : ComInterface(root), nameNode_(nameNode), port_(port), server_(*this, port) {
  folder_ = std::make_unique<NodeItem>(settings_parent(root), "wifi", "WiFi", "", "vfolder");
  ssid_ = std::make_unique<NodeItem>(folder_.get(), "ssid", "SSID", "", "string");
  password_ = std::make_unique<NodePassword>(folder_.get(), "password", "Password", "", "string");
  state_ = std::make_unique<NodeItem>(folder_.get(), "state", "State", "DISCONNECTED", "string");
  // Only the two settings are registered with Storage; the state is recomputed while running.
  Storage::addItem(ssid_.get());
  Storage::addItem(password_.get());
}

Wifi::~Wifi() {
  stopping_.store(true, std::memory_order_release);
  // The joining thread notices within a tenth of a second, or once a running command has finished.
  for (int i = 0; i < 600 && joining_.load(std::memory_order_acquire); i++) vTaskDelay(100000);
}

void Wifi::initialize() {
  std::string name = nameNode_ != nullptr ? nameNode_->toString() : "";
  wifi_network::write_service_file(
      wifi_network::service_document(DeviceIdentity::getID(), port_, DeviceIdentity::getMAC_str(), name));
  wifi_network::restart_mdns();
  // Set before the thread exists, so that its own clearing at exit cannot be overwritten and the
  // destructor waits even for a thread that has not run yet.
  joining_.store(true, std::memory_order_release);
  if (xTaskCreatePinnedToCore(connectionsHandler, "wifiConnectionsHandler", 1048576, this, 0, nullptr, 0) != 0) {
    // No thread will clear the flag now; left set, it would keep the destructor waiting through
    // all 600 rounds, about a minute.
    joining_.store(false, std::memory_order_release);
  }
  server_.initialize();
}

void Wifi::tasks() {
  const char* shown = wifi_network::NetworkJoiner::stateText(joiner_.state());
  // The node is written only when the text differs, not on every pass.
  if (state_->getValue() != shown) state_->setValue(shown);
  server_.tasks();
}

void Wifi::connectionsHandler(void* self) {
  auto* wifi = static_cast<Wifi*>(self);
  while (!wifi->stopping_.load(std::memory_order_acquire)) {
    wifi->joiner_.step(wifi->ssid_->getValue(), wifi->password_->toString(), esp_timer_get_time());
    // The pause is cut into 50 slices of 100000 us, so a stop is seen between slices. It starts
    // after step() returns, so slow commands lengthen the period.
    for (int waited = 0; waited < kJoinIntervalUs && !wifi->stopping_.load(std::memory_order_acquire);
         waited += 100000) {
      vTaskDelay(100000);
    }
  }
  // Must stay the last use of the object, because the destructor goes on once it reads false.
  wifi->joining_.store(false, std::memory_order_release);
}

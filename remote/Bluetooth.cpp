#include "remote/Bluetooth.h"

#include <string>

#include "remote/BleUartLink.h"
#include "zuro/Node.h"

Bluetooth::Bluetooth(Node* root, Node* nameNode) : ComInterface(root), nameNode_(nameNode) {
  session().source = "Bluetooth";
}

void Bluetooth::initialize() {
  std::string name = nameNode_ != nullptr ? nameNode_->toString() : "";
  ble_start(name.c_str());
}

void Bluetooth::tasks() {
  ble_supervisor();
  if (deferred_.empty()) deferred_ = ble_get_rx();
  // A login answer that must wait is held here until its time.
  if (deferred_.empty() || loginWaitUntil(deferred_) != 0) return;
  std::string message = std::move(deferred_);
  deferred_.clear();
  ble_set_tx(processRequest(message));
}

#include "remote/Bluetooth.h"

#include <string>

#include "remote/BleUartLink.h"
#include "zuro/Node.h"

Bluetooth::Bluetooth(Node* root, Node* nameNode) : ComInterface(root), nameNode_(nameNode) {}

void Bluetooth::initialize() {
  std::string name = nameNode_ != nullptr ? nameNode_->toString() : "";
  ble_start(name.c_str());
}

void Bluetooth::tasks() {
  ble_supervisor();
  std::string message = ble_get_rx();
  if (!message.empty()) ble_set_tx(processRequest(message));
}

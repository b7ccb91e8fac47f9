#include "remote/Bluetooth.h"

#include <string>

#include "remote/BleUartLink.h"
#include "zuro/ChangeSource.h"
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
  const uint64_t disconnects = ble_disconnects.load();
  if (disconnects != disconnectsSeen_) {
    // The central has gone: what it began (a list transfer) is let go, and the next one is a link of its own.
    disconnectsSeen_ = disconnects;
    end_change_source(session().sourceId);
    session().sourceId = new_change_source_id();
  }
  if (deferred_.empty()) deferred_ = ble_get_rx();
  // A login answer that must wait is held here until its time.
  if (deferred_.empty() || loginWaitUntil(deferred_) != 0) return;
  std::string message = std::move(deferred_);
  deferred_.clear();
  ble_set_tx(processRequest(message));
}

#include "remote/Bluetooth.h"

#include <string>

#include "porting/port_log.h"
#include "remote/BleUartLink.h"
#include "zuro/ChangeSource.h"
#include "zuro/Node.h"

namespace {

constexpr const char* TAG = "Bluetooth";

}  // namespace

Bluetooth::Bluetooth(Node* root, Node* nameNode) : ComInterface(root), nameNode_(nameNode) {
  session().source = "Bluetooth";
}

void Bluetooth::initialize() {
  std::string name = nameNode_ != nullptr ? nameNode_->toString() : "";
  ble_start(name.c_str());
}

void Bluetooth::tasks() {
  ble_supervisor();
  if (deferred_.empty()) deferred_ = ble_get_rx(&deferredLink_);
  // Looked at after the request is taken, so that the end of the central it came from is never missed.
  const uint64_t disconnects = ble_disconnects.load();
  if (disconnects != disconnectsSeen_) {
    // The central has gone: what it began (a list transfer) is let go, and the next one starts as a new TCP
    // connection does, a client of its own: its own read mark and token, no upload, a link of its own. What belongs
    // to the interface (its login count, its name in the log) stays.
    disconnectsSeen_ = disconnects;
    end_change_source(session().sourceId);
    session().reset();
  }
  if (!deferred_.empty() && deferredLink_ != disconnectsSeen_) {
    // It came whole just before its central went: run now, it would run as the next central's and answer it.
    qv_printf("W (%s): A request of %zu bytes from a central that has gone is not run\n", TAG, deferred_.size());
    deferred_.clear();
  }
  // A login answer that must wait is held here until its time.
  if (deferred_.empty() || loginWaitUntil(deferred_) != 0) return;
  std::string message = std::move(deferred_);
  deferred_.clear();
  // Its reply goes to its own central only: one that goes while it is made never hands it to the next.
  ble_set_tx(processRequest(message), deferredLink_);
}

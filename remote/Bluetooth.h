// The remote protocol over Bluetooth LE: the command interface on top of the link in BleUartLink.h.
//
// Created by main before the serial and Wi-Fi interfaces and never destroyed; initialize() and tasks() run on
// "comTasks". The link's own thread ("nimble_tasks") reassembles the requests; this interface answers one per
// pass with its own session, which each central that connects gets afresh (its own token and read time, as a new TCP
// connection does), and only while the central a request came from is there: one whole just before its central went
// is not run for the next, and a reply goes to the central it answers or to none.
#pragma once

#include <cstdint>
#include <string>

#include "remote/ComInterface.h"

class Bluetooth : public ComInterface {
 public:
  // `nameNode` (root\sys\_name) gives the advertised name; it stays the tree's.
  Bluetooth(Node* root, Node* nameNode);

  // Starts the link advertising under the name node's text.
  void initialize() override;
  // Link housekeeping, then answers one received request, if any.
  void tasks() override;

 private:
  Node* nameNode_;
  std::string deferred_;          // a received request whose login answer must wait
  uint64_t deferredLink_ = 0;     // the central it came from (ble_get_rx)
  uint64_t disconnectsSeen_ = 0;  // ble_disconnects when the central last seen to go had gone
};

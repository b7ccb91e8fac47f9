// The remote protocol over TCP (port 8080 on the unit), the unit's mDNS announcement and joining the Wi-Fi network
// configured in root\sys\wifi.
//
// Created by main; initialize() and tasks() run on "comTasks", the joining loop on "wifiConnectionsHandler". The
// two share only the connection state (atomic); the joining thread reads the network nodes under the tree lock.
// The Wi-Fi password is a password node: no JSON form shows it, and it reaches the network manager on its standard
// input only.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "remote/ComInterface.h"
#include "remote/TcpServer.h"
#include "remote/WifiNetwork.h"
#include "zuro/NodeItem.h"

class Wifi : public ComInterface {
 public:
  Wifi(Node* root, Node* nameNode, int port);
  // Stops the joining thread (the unit never destroys its interfaces; tests do).
  ~Wifi() override;

  // Writes the mDNS service file (device id, MAC text and name), restarts the mDNS daemon, starts
  // "wifiConnectionsHandler" and the server.
  void initialize() override;
  // Shows the connection state in its node, then runs one step of the server.
  void tasks() override;

  // Body of "wifiConnectionsHandler": one joining pass every 5 s until the object is destroyed.
  static void connectionsHandler(void* self);

  TcpServer& server() { return server_; }
  NodeItem* ssidNode() const { return ssid_.get(); }
  NodePassword* passwordNode() const { return password_.get(); }
  NodeItem* stateNode() const { return state_.get(); }

  static constexpr int kJoinIntervalUs = 5000000;

 private:
  Node* nameNode_;
  int port_;
  // Its settings folder under root\sys. The unit never destroys the transport; whoever does (tests) must drop the
  // tree with it, which still lists the folder.
  std::unique_ptr<NodeItem> folder_;
  std::unique_ptr<NodeItem> ssid_;
  std::unique_ptr<NodePassword> password_;
  std::unique_ptr<NodeItem> state_;
  wifi_network::NetworkJoiner joiner_;
  TcpServer server_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> joining_{false};
};

// The login password node, created where the system tree is built.
#include "zuro/DeviceIdentity.h"
#include "zuro/NodeItem.h"
#include "remote/Security.h"
#include "zuro/Storage.h"

void Security::initialize(Node* parent) {
  if (parent == nullptr) return;
  // Lives for the whole process, like every node of the system tree.
  password = new NodePassword(parent, "pwd", "Password", "", "string");
  Storage::addItem(password);
  NodePassword* node = password;
  initializeWith([node] { return node->toString(); }, DeviceIdentity::getMAC_str());
}

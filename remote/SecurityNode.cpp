// The login password node, created where the system tree is built.
#include "remote/LoginPassword.h"
#include "remote/Security.h"
#include "zuro/DeviceIdentity.h"
#include "zuro/Storage.h"
#include "zuro/Utils.h"

LoginPassword::LoginPassword(Node* parent) : NodePassword(parent, "pwd", "Password", "", "string") {}

bool LoginPassword::setValue(std::string password) {
  if (password.empty()) return NodeItem::setValue("");
  if (isStorageRegistered() && password.size() > static_cast<size_t>(kStoredTextMax)) return false;
  std::string salt_hex, key_hex;
  if (Security::parseRecord(toString(), &salt_hex, &key_hex) && Security::loginKey(password, salt_hex) == key_hex) {
    return false;
  }
  std::string record = Security::makeRecord(password);
  return !record.empty() && NodeItem::setValue(std::move(record));
}

std::string LoginPassword::getDescription() {
  std::string salt_hex, key_hex;
  std::string text = NodePassword::getDescription();
  if (Security::parseRecord(toString(), &salt_hex, &key_hex)) text += ",\"salt\":\"" + salt_hex + "\"";
  return text;
}

void LoginPassword::onLoad() {
  std::string stored = toString();
  std::string salt_hex, key_hex;
  if (stored.empty() || Security::parseRecord(stored, &salt_hex, &key_hex)) return;
  std::string record = Security::makeRecord(stored);
  if (record.empty() || !NodeItem::setValue(std::move(record))) return;
  storeStorage();
}

void Security::initialize(Node* parent) {
  if (parent == nullptr) return;
  // Lives for the whole process, like every node of the system tree.
  password = new LoginPassword(parent);
  Storage::addItem(password);
  NodePassword* node = password;
  // While the stored record cannot be read the node holds no password, but the owner may have set one: the unit
  // stays locked (a text that is no record opens nothing) until the record is read.
  initializeWith([node] { return node->readPending() ? std::string("unread") : node->toString(); },
                 DeviceIdentity::getMAC_str());
}

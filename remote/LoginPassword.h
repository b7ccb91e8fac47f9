// The login password node root\sys\pwd. It keeps the login record that Security checks, never the password:
// setting it (from the menu or a "write " line) takes the password itself and keeps a record with a fresh salt,
// and a plain password stored by an earlier version is converted as it is loaded. Threads: as every node. Setting
// a password derives its key, tens of milliseconds on the unit, under the tree lock when it comes through
// Node::parseJSON; the audio and model threads never take that lock.
#pragma once

#include <string>

#include "zuro/NodeItem.h"

class LoginPassword : public NodePassword {
 public:
  explicit LoginPassword(Node* parent);

  // "" clears the password. Otherwise keeps a record of `password`; false when it is the password already, or
  // when it is longer than a stored text may be.
  bool setValue(std::string password) override;
  // The full description also names the salt, which a client needs to answer a token.
  std::string getDescription() override;
  // A password stored in plain text is replaced by its record, in memory and in its file.
  void onLoad() override;
};

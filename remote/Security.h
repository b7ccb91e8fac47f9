// Login of the remote protocol: the password, the tokens and the check of a client's answer.
//
// A service class with static members only. The login password is read afresh on every call, so a change made
// through its node applies from the next request. Called on "comTasks" (through ComInterface::processRequest);
// the password may be written at the same time from the user interface thread, which the tree guards.
#pragma once

#include <functional>
#include <string>

class Node;
class NodePassword;

class Security {
 public:
  // Creates the stored password node "pwd" under `parent` (root\sys) and starts the login service on it; does
  // nothing for a null parent, which leaves every request unlocked. Runs after the device identity is filled.
  static void initialize(Node* parent);
  // Starts the login service on a password source (the password node's text in the unit); a null source leaves
  // the service uninitialised. `mac_text` is the unit's MAC address text.
  static void initializeWith(std::function<std::string()> read_password, const std::string& mac_text);

  // True when a password is set.
  static bool hasPassword();
  // True when `response` is the answer to `token` (answer()) for the stored password, or when no password is set.
  // A response to an empty token is always refused while a password is set, and the default password never
  // opens a unit whose owner has set a password. The comparison takes the same time for every response.
  static bool checkToken(const std::string& token, const std::string& response);
  // 8 bytes of the kernel's random source as 16 upper-case hex digits.
  static std::string generateToken();
  // The login digest: SHA-256 of the input followed by the protocol's salt, its first 8 bytes as 16 upper-case
  // hex digits. Clients compute the same to answer a token.
  static std::string generateHash(const std::string& input);
  // The default password the unit derives from its MAC address text (digest of the digest).
  static std::string getDefaultPassword(const std::string& mac_text);

  // The unit stores no password, only a login record "s1$<salt>$<key>": a random salt of kSaltBytes and the login
  // key, scrypt (N 16384, r 8, p 1) of the password with that salt, kKeyBytes long, both in upper-case hex. A
  // client reads the salt from the full JSON of root\sys\pwd (readable while locked), derives the same key, and
  // answers a token with generateHash(key + token): reading the storage folder does not give the password away.
  static constexpr size_t kSaltBytes = 12;
  static constexpr size_t kKeyBytes = 16;
  // A record for `password` with a fresh salt from the kernel; "" for an empty password or a failed derivation.
  static std::string makeRecord(const std::string& password);
  // Splits a well-formed record; false for anything else (a password stored as text before records were used).
  static bool parseRecord(const std::string& record, std::string* salt_hex, std::string* key_hex);
  // The login key for a password and a salt (hex), in upper-case hex; "" for a salt that is not hex.
  static std::string loginKey(const std::string& password, const std::string& salt_hex);
  // What a client holding the password sends after "token ".
  static std::string answer(const std::string& password, const std::string& salt_hex, const std::string& token);
  // The salt of the stored record; "" when no password is set.
  static std::string salt();

  static NodePassword* password;
  static bool initilized;
  static std::string default_pwd;

 private:
  static std::string passwordText();
  static std::function<std::string()> read_password_;
};

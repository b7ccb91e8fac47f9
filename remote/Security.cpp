// Login digests and tokens; the password node itself is created where the tree is built (SecurityNode.cpp).
#include "remote/Security.h"

#include <sodium.h>

#include <cstdio>

#include "porting/esp_port.h"

namespace {

// Appended to every digest input; the companion application uses the same.
constexpr const char* kSalt = "quintarvello";
constexpr size_t kDigestBytes = 8;
constexpr size_t kTokenBytes = 8;
constexpr const char* kRecordPrefix = "s1$";
// scrypt's interactive cost: about 16 MiB and a few tens of milliseconds, spent only when a password is set or a
// client derives its key.
constexpr uint64_t kScryptN = 16384;
constexpr uint32_t kScryptR = 8;
constexpr uint32_t kScryptP = 1;

std::string hex_upper(const unsigned char* bytes, size_t length) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < length; i++) {
    std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

bool hex_to_bytes(const std::string& hex, std::string* bytes) {
  if (hex.empty() || hex.size() % 2 != 0) return false;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int high = nibble(hex[i]), low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
  }
  *bytes = std::move(out);
  return true;
}

}  // namespace

NodePassword* Security::password = nullptr;
bool Security::initilized = false;
std::string Security::default_pwd;
std::function<std::string()> Security::read_password_;

void Security::initializeWith(std::function<std::string()> read_password, const std::string& mac_text) {
  read_password_ = std::move(read_password);
  initilized = static_cast<bool>(read_password_);
  default_pwd = initilized ? getDefaultPassword(mac_text) : std::string();
}

std::string Security::passwordText() {
  return initilized ? read_password_() : std::string();
}

bool Security::hasPassword() {
  return !passwordText().empty();
}

bool Security::checkToken(const std::string& token, const std::string& response) {
  std::string secret = passwordText();
  if (secret.empty()) return true;
  // A token is issued before any check; an empty one would make the answer depend on the password alone.
  if (token.empty()) return false;
  std::string salt_hex, key_hex;
  // A record that does not parse opens nothing: the node converts what it loads, so this is damage.
  if (!parseRecord(secret, &salt_hex, &key_hex)) return false;
  std::string expected = generateHash(key_hex + token);
  if (response.size() != expected.size()) return false;
  return sodium_memcmp(response.data(), expected.data(), expected.size()) == 0;
}

std::string Security::generateToken() {
  unsigned char bytes[kTokenBytes];
  esp_fill_random(bytes, sizeof bytes);
  return hex_upper(bytes, sizeof bytes);
}

std::string Security::generateHash(const std::string& input) {
  static const int sodium_ready = sodium_init();  // CPU feature detection; thread-safe, once
  (void)sodium_ready;
  std::string salted = input + kSalt;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(salted.data()), salted.size());
  return hex_upper(digest, kDigestBytes);
}

std::string Security::getDefaultPassword(const std::string& mac_text) {
  return generateHash(generateHash(mac_text));
}

std::string Security::loginKey(const std::string& password, const std::string& salt_hex) {
  std::string salt;
  if (!hex_to_bytes(salt_hex, &salt)) return "";
  static const int sodium_ready = sodium_init();  // CPU feature detection; thread-safe, once
  (void)sodium_ready;
  unsigned char key[kKeyBytes];
  if (crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                                            reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), kScryptN,
                                            kScryptR, kScryptP, key, sizeof key) != 0) {
    return "";
  }
  std::string text = hex_upper(key, sizeof key);
  sodium_memzero(key, sizeof key);
  return text;
}

std::string Security::makeRecord(const std::string& password) {
  if (password.empty()) return "";
  unsigned char salt[kSaltBytes];
  esp_fill_random(salt, sizeof salt);
  std::string salt_hex = hex_upper(salt, sizeof salt);
  std::string key_hex = loginKey(password, salt_hex);
  if (key_hex.empty()) return "";
  return kRecordPrefix + salt_hex + "$" + key_hex;
}

bool Security::parseRecord(const std::string& record, std::string* salt_hex, std::string* key_hex) {
  const std::string prefix = kRecordPrefix;
  const size_t salt_at = prefix.size(), key_at = salt_at + 2 * kSaltBytes + 1;
  if (record.size() != key_at + 2 * kKeyBytes || record.compare(0, prefix.size(), prefix) != 0 ||
      record[key_at - 1] != '$') {
    return false;
  }
  std::string salt = record.substr(salt_at, 2 * kSaltBytes), key = record.substr(key_at), bytes;
  if (!hex_to_bytes(salt, &bytes) || !hex_to_bytes(key, &bytes)) return false;
  *salt_hex = std::move(salt);
  *key_hex = std::move(key);
  return true;
}

std::string Security::answer(const std::string& password, const std::string& salt_hex, const std::string& token) {
  return generateHash(loginKey(password, salt_hex) + token);
}

std::string Security::salt() {
  std::string salt_hex, key_hex;
  return parseRecord(passwordText(), &salt_hex, &key_hex) ? salt_hex : "";
}

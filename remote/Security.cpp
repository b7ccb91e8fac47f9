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

std::string hex_upper(const unsigned char* bytes, size_t length) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < length; i++) {
    std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
    text += pair;
  }
  return text;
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

std::string Security::passwordText() { return initilized ? read_password_() : std::string(); }

bool Security::hasPassword() { return !passwordText().empty(); }

bool Security::checkToken(const std::string& token, const std::string& response) {
  std::string secret = passwordText();
  if (secret.empty()) return true;
  // A token is issued before any check; an empty one would make the answer depend on the password alone.
  if (token.empty()) return false;
  std::string expected = generateHash(secret + token);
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

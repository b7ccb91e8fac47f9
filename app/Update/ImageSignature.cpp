/*
 * Signs and checks images with libsodium's detached Ed25519 calls, and stores keys as hex text.
 * The updater loads the public key with read_key_file() and passes it to verify() with the
 * complete image. sign() hands the signature back separately, so its caller must append it to the
 * image before verify() can find it there.
 */
#include "app/Update/ImageSignature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "porting/port_files.h"
#include "porting/port_hex.h"

namespace image_signature {
namespace {

bool ready() {
  // Repeated calls pass: sodium_init() returns 1 once the library is set up, and -1 only on
  // failure.
  return sodium_init() >= 0;
}

// A key file is never large; anything longer than this is not one.
constexpr std::streamsize kMaxKeyFileBytes = 1024;

}  // namespace

bool verify(const uint8_t* image, size_t size, const uint8_t public_key[kPublicKeyBytes]) {
  // The size test also keeps the subtraction below from wrapping.
  if (!ready() || image == nullptr || size <= kSignatureBytes) return false;
  size_t body = size - kSignatureBytes;
  return crypto_sign_verify_detached(image + body, image, body, public_key) == 0;
}

bool sign(const uint8_t* image, size_t size, const uint8_t secret_key[kSecretKeyBytes],
          uint8_t signature[kSignatureBytes]) {
  if (!ready() || (image == nullptr && size > 0)) return false;
  return crypto_sign_detached(signature, nullptr, image, size, secret_key) == 0;
}

bool make_key_pair(uint8_t public_key[kPublicKeyBytes], uint8_t secret_key[kSecretKeyBytes]) {
  return ready() && crypto_sign_keypair(public_key, secret_key) == 0;
}

bool read_key_file(const std::string& file, uint8_t* key, size_t length) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string text(static_cast<size_t>(kMaxKeyFileBytes) + 1, '\0');
  in.read(text.data(), kMaxKeyFileBytes + 1);
  text.resize(static_cast<size_t>(in.gcount()));
  size_t end = text.find_last_not_of(" \t\r\n");
  text.resize(end == std::string::npos ? 0 : end + 1);
  // A 32-byte key needs exactly 64 digits after trimming; an empty file leaves 0 and fails.
  if (text.size() != length * 2) return false;
  for (size_t i = 0; i < length; i++) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "a3" gives 10 << 4 | 3 = 163. A bad digit further on leaves the key partly filled, so
    // callers must drop it on false.
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool write_key_file(const std::string& file, const uint8_t* key, size_t length, unsigned mode) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < length; i++) {
    std::snprintf(pair, sizeof pair, "%02x", key[i]);
    text += pair;
  }
  text += '\n';
  // The temporary file is made new: a link standing at its name (a secret key is written there) is never written
  // through, and is left as it is; the write is then refused.
  std::string tmp = file + ".tmp";
  int fd = port::open_new_file(AT_FDCWD, tmp, mode);
  if (fd < 0) {
    sodium_memzero(text.data(), text.size());
    return false;
  }
  // The umask may have narrowed the mode at creation, hence fchmod(). A short write counts as
  // failure, and fsync() comes before the rename so that the final name gets complete text.
  bool ok = fchmod(fd, mode) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fsync(fd) == 0;
  // close() stands first so that it runs even after a failed step.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = std::rename(tmp.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  sodium_memzero(text.data(), text.size());
  return ok;
}

}  // namespace image_signature

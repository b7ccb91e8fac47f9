// Signatures of application images.
//
// A signed image is the program followed by a 64-byte Ed25519 signature of everything before it. Executables
// ignore bytes after their last section, so a signed image still runs as it is. The unit keeps only the public
// half of the update key; the maker signs with the secret half (tools/imagesign).
//
// Key files are hex text (public: 64 digits, secret: 128 digits) with optional trailing white space.
// Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace image_signature {

inline constexpr size_t kSignatureBytes = 64;
inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kSecretKeyBytes = 64;

// True when the last kSignatureBytes of the image are a valid signature of the rest under the key.
bool verify(const uint8_t* image, size_t size, const uint8_t public_key[kPublicKeyBytes]);
// Writes the signature of the image bytes (the signature is not part of them).
bool sign(const uint8_t* image, size_t size, const uint8_t secret_key[kSecretKeyBytes],
          uint8_t signature[kSignatureBytes]);

// Makes a new key pair.
bool make_key_pair(uint8_t public_key[kPublicKeyBytes], uint8_t secret_key[kSecretKeyBytes]);

// Reads a key file of exactly `length` bytes in hex; false when the file is missing or malformed.
bool read_key_file(const std::string& file, uint8_t* key, size_t length);
// Writes a key file with the given mode (0600 for secret keys), whole or not at all.
bool write_key_file(const std::string& file, const uint8_t* key, size_t length, unsigned mode);

}  // namespace image_signature

// qv-imagesign: the maker's side of the application update.
//
//   qv-imagesign keygen SECRET_FILE PUBLIC_FILE   new update key pair (secret file mode 0600)
//   qv-imagesign sign SECRET_FILE IMAGE SIGNED    SIGNED = IMAGE followed by its signature
//   qv-imagesign verify PUBLIC_FILE SIGNED        exit status 0 when the signature holds
//
// The public file goes to the unit as /etc/quintarvello/update_key.pub; the secret file never leaves the maker.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/Update/ImageSignature.h"

namespace is = image_signature;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: qv-imagesign keygen SECRET_FILE PUBLIC_FILE\n"
               "       qv-imagesign sign SECRET_FILE IMAGE SIGNED\n"
               "       qv-imagesign verify PUBLIC_FILE SIGNED\n");
  // Exit status 2 marks a wrong command line, while 1 stands for a failed operation or a bad
  // signature.
  return 2;
}

// Replaces out with the whole file. An empty file is a success that leaves out empty, so emptiness
// does not signal a read error.
bool read_file(const char* path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int keygen(const char* secret_file, const char* public_file) {
  uint8_t pk[is::kPublicKeyBytes];
  uint8_t sk[is::kSecretKeyBytes];
  // The chain stops at the first failure, so the public file is written only once the secret file
  // is in place.
  if (!is::make_key_pair(pk, sk) || !is::write_key_file(secret_file, sk, sizeof sk, 0600) ||
      !is::write_key_file(public_file, pk, sizeof pk, 0644)) {
    std::fprintf(stderr, "qv-imagesign: cannot write the key pair\n");
    return 1;
  }
  return 0;
}

int sign(const char* secret_file, const char* image_file, const char* signed_file) {
  uint8_t sk[is::kSecretKeyBytes];
  if (!is::read_key_file(secret_file, sk, sizeof sk)) {
    std::fprintf(stderr, "qv-imagesign: no secret key in %s\n", secret_file);
    return 1;
  }
  std::vector<uint8_t> image;
  if (!read_file(image_file, image)) {
    std::fprintf(stderr, "qv-imagesign: cannot read %s\n", image_file);
    return 1;
  }
  uint8_t signature[is::kSignatureBytes];
  if (!is::sign(image.data(), image.size(), sk, signature)) {
    std::fprintf(stderr, "qv-imagesign: signing failed\n");
    return 1;
  }
  // Appended only after signing, so the signature covers the image bytes alone and the signed file
  // is exactly kSignatureBytes longer than the image.
  image.insert(image.end(), signature, signature + sizeof signature);
  // The image is fully in memory and its input stream closed by now, so truncating here does no
  // harm even when SIGNED and IMAGE are the same path.
  std::ofstream out(signed_file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // Closing flushes the stream's buffer, and a full disk may only show then; the check has to
  // follow it.
  out.close();
  if (!out) {
    std::fprintf(stderr, "qv-imagesign: cannot write %s\n", signed_file);
    return 1;
  }
  // A newly created file has no execute permission, so the mode is set explicitly.
  chmod(signed_file, 0755);
  return 0;
}

int verify(const char* public_file, const char* signed_file) {
  uint8_t pk[is::kPublicKeyBytes];
  std::vector<uint8_t> image;
  if (!is::read_key_file(public_file, pk, sizeof pk) || !read_file(signed_file, image)) {
    std::fprintf(stderr, "qv-imagesign: cannot read the key or the image\n");
    return 1;
  }
  // Gets the whole file, signature included, whereas is::sign was given the image without one.
  bool ok = is::verify(image.data(), image.size(), pk);
  std::printf("%s\n", ok ? "good signature" : "BAD signature");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "keygen") == 0) return keygen(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "sign") == 0) return sign(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "verify") == 0) return verify(argv[2], argv[3]);
  return usage();
}

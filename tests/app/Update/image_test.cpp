// Installing an application image received over the protocol: only complete, signed, bounded images replace
// the old one, atomically and executable.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/Update/ImageSignature.h"
#include "app/Update/Update.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "tests/support/TestSupport.h"

namespace is = image_signature;

namespace {

std::string to_hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

class ImageInstall : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    setenv("APP_CALLED", "1", 1);
    Update::reset();
    Update::initialize();
    ASSERT_TRUE(is::make_key_pair(pk, sk));
    ASSERT_TRUE(is::make_key_pair(other_pk, other_sk));
    mkdir(port::path("/etc").c_str(), 0755);
    mkdir(port::path("/etc/quintarvello").c_str(), 0755);
    ASSERT_TRUE(is::write_key_file(port::path(Update::kPublicKeyPath), pk, sizeof pk, 0644));
    mkdir(port::path("/home").c_str(), 0755);
    std::ofstream(port::path(Update::kImagePath)) << "old image";
  }
  void TearDown() override {
    Update::reset();
    unsetenv("APP_CALLED");
  }

  std::vector<uint8_t> body(size_t n) const {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 131 + 7);
    return b;
  }
  std::vector<uint8_t> signedWith(std::vector<uint8_t> image, const uint8_t* secret) const {
    uint8_t sig[is::kSignatureBytes];
    EXPECT_TRUE(is::sign(image.data(), image.size(), secret, sig));
    image.insert(image.end(), sig, sig + sizeof sig);
    return image;
  }

  // Sends `announced` as the size and then the bytes in pieces of `piece` bytes; returns every answer.
  std::vector<std::string> upload(const std::vector<uint8_t>& bytes, size_t announced, size_t piece = 2048) {
    std::vector<std::string> answers{Update::update_start(std::to_string(announced))};
    for (size_t at = 0; at < bytes.size(); at += piece) {
      size_t n = std::min(piece, bytes.size() - at);
      answers.push_back(Update::update_data(to_hex(bytes.data() + at, n)));
    }
    return answers;
  }

  std::string installed() const { return data.read("home/app_run"); }
  bool installedIs(const std::vector<uint8_t>& image) const {
    return installed() == std::string(image.begin(), image.end());
  }
  bool onlyImageInHome() const {
    DIR* dir = opendir(port::path("/home").c_str());
    int entries = 0;
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") entries++;
    }
    closedir(dir);
    return entries == 1;
  }

  uint8_t pk[is::kPublicKeyBytes], sk[is::kSecretKeyBytes];
  uint8_t other_pk[is::kPublicKeyBytes], other_sk[is::kSecretKeyBytes];
};

TEST_F(ImageInstall, SignedImageInstallsExecutable) {
  auto image = signedWith(body(5000 - is::kSignatureBytes), sk);
  LogCapture log;
  auto answers = upload(image, image.size());
  EXPECT_EQ(answers, (std::vector<std::string>{"2048", "2048", "4096", "5000"}));
  EXPECT_TRUE(installedIs(image));
  struct stat st {};
  ASSERT_EQ(stat(port::path(Update::kImagePath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(onlyImageInHome());
  EXPECT_TRUE(log.contains("I (Update): start: 5000\n"));
  EXPECT_TRUE(log.contains("I (Update): done 5000 bytes\n"));
  // The upload is over: a further piece fails.
  EXPECT_EQ(Update::update_data("00"), "0");
}

// An install cut between creating its temporary file and the rename (a power cut) leaves that file behind: the
// next install removes every such leftover before it writes, and only them.
TEST_F(ImageInstall, LeftoversOfCutInstallsAreRemovedByTheNextInstall) {
  const std::vector<std::string> leftovers = {"app_run.Ab12Cd", "app_run.x9Y8z7"};
  for (const auto& name : leftovers) {
    std::ofstream(port::path("/home/" + name), std::ios::binary) << std::string(3000, 'x');
    chmod(port::path("/home/" + name).c_str(), 0755);
  }
  // The settings folder beside the image stays.
  mkdir(port::path("/home/storage").c_str(), 0755);
  std::ofstream(port::path("/home/storage/0001")) << "setting";
  auto image = signedWith(body(4000), sk);
  LogCapture log;
  ASSERT_EQ(upload(image, image.size()).back(), std::to_string(image.size()));
  EXPECT_TRUE(installedIs(image));
  std::vector<std::string> names;
  DIR* dir = opendir(port::path("/home").c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app_run", "storage"}));
  EXPECT_EQ(data.read("home/storage/0001"), "setting");
  for (const auto& name : leftovers) {
    EXPECT_TRUE(log.contains("W (Update): removed " + name + ", left by an install that did not finish (3000 bytes)\n"))
        << name;
  }
}

TEST_F(ImageInstall, InstalledImageStillRuns) {
  std::string script = "#!/bin/sh\nexit 42\n";
  auto image = signedWith(std::vector<uint8_t>(script.begin(), script.end()), sk);
  auto answers = upload(image, image.size());
  ASSERT_EQ(answers.back(), std::to_string(image.size()));
  int status = std::system(port::path(Update::kImagePath).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST_F(ImageInstall, BadImagesAreRefusedAndTheOldImageStays) {
  auto good = signedWith(body(3000), sk);
  auto flipped_body = good;
  flipped_body[1234] ^= 0x10;
  auto flipped_signature = good;
  flipped_signature[good.size() - 5] ^= 0x01;
  auto truncated = std::vector<uint8_t>(good.begin(), good.end() - 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"wrong key", signedWith(body(3000), other_sk)},
      {"bit flipped in the program", flipped_body},
      {"bit flipped in the signature", flipped_signature},
      {"truncated", truncated},
      {"unsigned", body(3064)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto answers = upload(c.bytes, c.bytes.size());
    EXPECT_EQ(answers.front(), "2048");
    EXPECT_EQ(answers.back(), "0");
    EXPECT_TRUE(log.contains("ERROR (Update): image refused: bad signature\n"));
    EXPECT_EQ(installed(), "old image");
    EXPECT_TRUE(onlyImageInHome());
    // Refused means refused: further pieces fail until the next start.
    EXPECT_EQ(Update::update_data("00"), std::to_string(c.bytes.size()));
  }
}

TEST_F(ImageInstall, SizesOutsideTheBoundAreRefusedAtStart) {
  for (std::string size : {std::to_string(Update::kMaxImageBytes + 1), std::string("99999999999999999999"),
                           std::string("0"), std::string("64"), std::string("abc"), std::string("-5")}) {
    SCOPED_TRACE(size);
    LogCapture log;
    EXPECT_EQ(Update::update_start(size), "0");
    EXPECT_EQ(Update::update_data("0011"), "0");
    EXPECT_TRUE(log.contains("ERROR (Update): failed\n"));
  }
  EXPECT_EQ(installed(), "old image");
}

TEST_F(ImageInstall, AnImageLongerThanAnnouncedIsNotTakenBeyondTheSize) {
  // The image is complete at the announced size: what follows in the last piece is ignored, and a signed image
  // cut short by the announcement no longer verifies.
  auto image = signedWith(body(1000), sk);
  auto answers = upload(image, image.size() - 10);
  EXPECT_EQ(answers.back(), "0");
  EXPECT_EQ(installed(), "old image");

  auto exact = signedWith(body(1000), sk);
  auto padded = exact;
  padded.insert(padded.end(), 30, 0xEE);
  answers = upload(padded, exact.size());
  EXPECT_EQ(answers.back(), std::to_string(exact.size()));
  EXPECT_TRUE(installedIs(exact));
}

TEST_F(ImageInstall, MissingKeyRefusesEveryImage) {
  auto image = signedWith(body(3000), sk);
  // Key gone before the upload starts.
  unlink(port::path(Update::kPublicKeyPath).c_str());
  LogCapture log;
  EXPECT_EQ(Update::update_start(std::to_string(image.size())), "0");
  EXPECT_TRUE(log.contains("ERROR (Update): image refused: no update key\n"));
  // Key gone while the image arrives.
  ASSERT_TRUE(is::write_key_file(port::path(Update::kPublicKeyPath), pk, sizeof pk, 0644));
  EXPECT_EQ(Update::update_start(std::to_string(image.size())), "2048");
  unlink(port::path(Update::kPublicKeyPath).c_str());
  EXPECT_EQ(Update::update_data(to_hex(image.data(), 2048)), "2048");
  EXPECT_EQ(Update::update_data(to_hex(image.data() + 2048, image.size() - 2048)), "0");
  // A malformed key file counts as none.
  std::ofstream(port::path(Update::kPublicKeyPath)) << "not a key\n";
  EXPECT_EQ(Update::update_start(std::to_string(image.size())), "0");
  EXPECT_EQ(installed(), "old image");
}

TEST_F(ImageInstall, ShortPiecesStoreOnlyWhatTheyCarry) {
  // Pieces shorter than a batch that do not complete the image: each stores its own bytes and answers the
  // running count; together they still make the signed image.
  auto image = signedWith(body(700), sk);
  auto answers = upload(image, image.size(), 7);
  for (size_t i = 1; i + 1 < answers.size(); i++) EXPECT_EQ(answers[i], std::to_string(7 * i));
  EXPECT_EQ(answers.back(), std::to_string(image.size()));
  EXPECT_TRUE(installedIs(image));
}

// A client that keeps sending after a refusal: each refusal is logged when it begins or changes, with the number
// of repeats once something else happens, not once per request.
TEST_F(ImageInstall, RepeatedRefusalsAreLoggedOnce) {
  LogCapture log;
  for (int i = 0; i < 30; i++) EXPECT_EQ(Update::update_data("0011"), "0");  // pieces with no upload started
  for (int i = 0; i < 3; i++) EXPECT_EQ(Update::update_start("64"), "0");    // a start retried in a loop
  EXPECT_EQ(Update::update_start("10"), "0");                                // refused for another size
  EXPECT_EQ(Update::update_data("0011"), "0");
  unlink(port::path(Update::kPublicKeyPath).c_str());
  for (int i = 0; i < 2; i++) EXPECT_EQ(Update::update_start("5000"), "0");
  EXPECT_EQ(Update::update_start("5001"), "0");  // the same refusal, whatever the size
  ASSERT_TRUE(is::write_key_file(port::path(Update::kPublicKeyPath), pk, sizeof pk, 0644));
  EXPECT_EQ(Update::update_start("5000"), "2048");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "ERROR (Update): failed",
                             "W (Update): the refusal above repeated 29 more times",
                             "I (Update): start: 64",
                             "ERROR (Update): image size refused: 64",
                             "W (Update): the refusal above repeated 2 more times",
                             "I (Update): start: 10",
                             "ERROR (Update): image size refused: 10",
                             "ERROR (Update): failed",
                             "I (Update): start: 5000",
                             "ERROR (Update): image refused: no update key",
                             "W (Update): the refusal above repeated 2 more times",
                             "I (Update): start: 5000",
                         }));
}

TEST_F(ImageInstall, MalformedPiecesChangeNothing) {
  auto image = signedWith(body(3000), sk);
  LogCapture log;
  EXPECT_EQ(Update::update_data("00"), "0");  // before any start
  EXPECT_TRUE(log.contains("ERROR (Update): failed\n"));
  ASSERT_EQ(Update::update_start(std::to_string(image.size())), "2048");
  EXPECT_EQ(Update::update_data(to_hex(image.data(), 100)), "100");
  EXPECT_EQ(Update::update_data("abc"), "100");  // odd length
  EXPECT_EQ(Update::update_data(to_hex(image.data() + 100, 2048)), "2148");
  EXPECT_EQ(Update::update_data(to_hex(image.data() + 2148, image.size() - 2148)), std::to_string(image.size()));
  EXPECT_TRUE(installedIs(image));
}

TEST_F(ImageInstall, StartDropsAnUploadInProgress) {
  auto image = signedWith(body(3000), sk);
  ASSERT_EQ(Update::update_start("5000"), "2048");
  EXPECT_EQ(Update::update_data(to_hex(image.data(), 10)), "10");
  auto answers = upload(image, image.size());
  EXPECT_EQ(answers.back(), std::to_string(image.size()));
  EXPECT_TRUE(installedIs(image));
}

TEST_F(ImageInstall, SigningToolMakesImagesTheUnitAccepts) {
  std::string tool = QV_IMAGESIGN_TOOL;
  std::string secret = data.file("maker.key");
  std::string pub = port::path(Update::kPublicKeyPath);
  std::string plain = data.file("app.bin");
  std::string out = data.file("app.signed");
  ASSERT_EQ(std::system((tool + " keygen " + secret + " " + pub).c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto b = body(4000);
  std::ofstream(plain, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), 4000);
  ASSERT_EQ(std::system((tool + " sign " + secret + " " + plain + " " + out + " >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((tool + " verify " + pub + " " + out + " >/dev/null").c_str()), 0);
  auto image = qvtest::read_binary(out);
  ASSERT_EQ(image.size(), 4000 + is::kSignatureBytes);
  EXPECT_EQ(upload(image, image.size()).back(), std::to_string(image.size()));
  EXPECT_TRUE(installedIs(image));
  // The tool's verify rejects what the unit rejects.
  image[10] ^= 1;
  std::ofstream(out, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  EXPECT_NE(std::system((tool + " verify " + pub + " " + out + " >/dev/null").c_str()), 0);
}

}  // namespace

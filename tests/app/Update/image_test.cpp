// Installing an application image received over the protocol: only complete, signed, bounded images replace
// the old one, atomically and executable.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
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

  // The names in the image's folder, sorted.
  std::vector<std::string> namesInHome() const {
    std::vector<std::string> names;
    DIR* dir = opendir(port::path("/home").c_str());
    EXPECT_NE(dir, nullptr);
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Sends the rest of an upload, `bytes` from `at`, in whole pieces; returns every answer.
  std::vector<std::string> send(const std::vector<uint8_t>& bytes, size_t at = 0) {
    std::vector<std::string> answers;
    for (; at < bytes.size(); at += Update::batch_size) {
      size_t n = std::min(static_cast<size_t>(Update::batch_size), bytes.size() - at);
      answers.push_back(Update::update_data(to_hex(bytes.data() + at, n)));
    }
    return answers;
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
  // The upload is over: a further piece fails, and the log says why without reading as a failed install.
  EXPECT_EQ(Update::update_data("00"), "0");
  EXPECT_EQ(log.lines().back(),
            "ERROR (Update): piece refused: no upload in progress (the last upload ended with its image installed)");
}

// An install cut between creating its temporary file and the rename (a power cut) leaves that file behind: the
// next install removes every such leftover before it writes, and only them. What a person keeps beside the image,
// whatever its name, stays as it was.
TEST_F(ImageInstall, LeftoversOfCutInstallsAreRemovedByTheNextInstall) {
  const std::string prefix = Update::kInstallPrefix;
  struct Row {
    std::string name;
    mode_t mode;
    bool removed;
  } rows[] = {
      {prefix + "Ab12Cd", 0600, true},   // cut before its mode was set
      {prefix + "x9Y8z7", 0755, true},   // cut after
      {"app_run.backup", 0755, false},   // a person's copy of the image
      {"app_run.Ab12Cd", 0755, false},   // the image's name, a dot and six letters or digits: anyone's name
      {"app_run.a-b_c.", 0644, false},   // six characters after the image's name
      {prefix + "a-b_c.", 0600, false},  // the prefix, but six characters that mkostemp() never chooses
      {prefix.substr(0, prefix.size() - 1) + "-Ab12Cd", 0600, false},  // the prefix without its dot
      {prefix + "Ab12C", 0600, false},                                 // five
      {prefix + "Ab12Cde", 0600, false},                               // seven
      {"x" + prefix + "Ab12Cd", 0600, false},
      {"notes.txt", 0644, false},
  };
  std::vector<std::string> kept = {"app_run", "storage"};
  for (const auto& row : rows) {
    const std::string file = port::path("/home/" + row.name);
    std::ofstream(file, std::ios::binary) << std::string(3000, 'x') << row.name;
    chmod(file.c_str(), row.mode);
    if (!row.removed) kept.push_back(row.name);
  }
  // A folder named as a leftover is no install's file.
  mkdir(port::path("/home/" + prefix + "folder").c_str(), 0700);
  kept.push_back(prefix + "folder");
  // The settings folder beside the image stays.
  mkdir(port::path("/home/storage").c_str(), 0755);
  std::ofstream(port::path("/home/storage/0001")) << "setting";
  std::sort(kept.begin(), kept.end());

  auto image = signedWith(body(4000), sk);
  LogCapture log;
  ASSERT_EQ(upload(image, image.size()).back(), std::to_string(image.size()));
  EXPECT_TRUE(installedIs(image));
  EXPECT_EQ(namesInHome(), kept);
  EXPECT_EQ(data.read("home/storage/0001"), "setting");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string line = "W (Update): removed " + row.name + ", left by an install that did not finish (" +
                             std::to_string(3000 + row.name.size()) + " bytes)\n";
    EXPECT_EQ(log.contains(line), row.removed);
    if (!row.removed) {
      EXPECT_TRUE(data.read("home/" + row.name) == std::string(3000, 'x') + row.name) << "changed";
    }
  }
}

// An install whose write fails after the clean-up (a disk that takes no more) leaves the installed image there and
// whole, and nothing of its own; what a person keeps beside it stays.
TEST_F(ImageInstall, AFailedWriteLeavesTheOldImageWhole) {
  auto old_image = signedWith(body(3000), sk);
  ASSERT_EQ(upload(old_image, old_image.size()).back(), std::to_string(old_image.size()));
  std::ofstream(port::path("/home/app_run.backup"), std::ios::binary) << "a person's copy";
  std::ofstream(port::path("/home/" + std::string(Update::kInstallPrefix) + "Ab12Cd"), std::ios::binary) << "cut";

  // Files of the process may grow to 1 MiB: the write of a larger image fails (EFBIG) once the clean-up is done.
  auto image = signedWith(body(1536 * 1024), sk);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 1024 * 1024;
  auto old_xfsz = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  LogCapture log;
  auto answers = upload(image, image.size());
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_xfsz);

  EXPECT_EQ(answers.back(), "0");
  // The upload is over: the last piece sent again is not taken for an installed image.
  EXPECT_EQ(send(image, image.size() / Update::batch_size * Update::batch_size), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(log.contains("ERROR (Update): error writing file: File too large\n")) << log.text();
  EXPECT_TRUE(log.contains("W (Update): removed " + std::string(Update::kInstallPrefix) + "Ab12Cd"));
  EXPECT_TRUE(installedIs(old_image));
  EXPECT_EQ(data.read("home/app_run.backup"), "a person's copy");
  EXPECT_EQ(namesInHome(), (std::vector<std::string>{"app_run", "app_run.backup"}));
  struct stat st {};
  ASSERT_EQ(stat(port::path(Update::kImagePath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// An install killed while it writes (as by a power cut) leaves its temporary file, which the next install
// recognises as its own and removes.
TEST_F(ImageInstall, AnInstallKilledWhileWritingIsCleanedUpByTheNext) {
  auto old_image = signedWith(body(3000), sk);
  ASSERT_EQ(upload(old_image, old_image.size()).back(), std::to_string(old_image.size()));
  auto cut = signedWith(body(1536 * 1024), sk);
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The write passes 1 MiB and the kernel ends the process there, its temporary file half written.
    rlimit small{1024 * 1024, 1024 * 1024};
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(SIGXFSZ, SIG_DFL);
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(3);
    upload(cut, cut.size());
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the install was not cut: status " << status;
  EXPECT_TRUE(installedIs(old_image));
  auto names = namesInHome();
  ASSERT_EQ(names.size(), 2u) << "no file left by the cut install";
  const std::string leftover = names[1];
  EXPECT_EQ(leftover.rfind(Update::kInstallPrefix, 0), 0u) << leftover;

  auto image = signedWith(body(4000), sk);
  LogCapture log;
  ASSERT_EQ(upload(image, image.size()).back(), std::to_string(image.size()));
  EXPECT_TRUE(installedIs(image));
  EXPECT_EQ(namesInHome(), (std::vector<std::string>{"app_run"}));
  EXPECT_TRUE(
      log.contains("W (Update): removed " + leftover + ", left by an install that did not finish (1048576 bytes)\n"))
      << log.text();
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
    // Refused means refused: the last piece sent again (a client that lost the reply) and any further piece are
    // answered "0", never with the size, until the next start.
    const size_t last = (c.bytes.size() - 1) / Update::batch_size * Update::batch_size;
    for (int again = 0; again < 3; again++) EXPECT_EQ(send(c.bytes, last), (std::vector<std::string>{"0"}));
    EXPECT_EQ(Update::update_data("00"), "0");
  }
  // The next start begins a new upload.
  EXPECT_EQ(upload(good, good.size()).back(), std::to_string(good.size()));
  EXPECT_TRUE(installedIs(good));
}

// A refused start says what was refused; the pieces after it find no upload, and say so.
TEST_F(ImageInstall, SizesOutsideTheBoundAreRefusedAtStart) {
  const struct {
    std::string size;
    std::string said;
  } rows[] = {
      {std::to_string(Update::kMaxImageBytes + 1), "image size refused: " + std::to_string(Update::kMaxImageBytes + 1)},
      {"99999999999999999999", "image size refused: 9223372036854775807"},
      {"0", "image size refused: 0"},
      {"64", "image size refused: 64"},
      {"-5", "image size refused: -5"},
      {"abc", "image size refused: \"abc\" is not a number"},
      {"", "image size refused: \"\" is not a number"},
      {" x5000", "image size refused: \" x5000\" is not a number"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    LogCapture log;
    EXPECT_EQ(Update::update_start(row.size), "0");
    EXPECT_EQ(Update::update_data("0011"), "0");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "I (Update): start: " + row.size,
                               "ERROR (Update): " + row.said,
                               "ERROR (Update): piece refused: no upload in progress (the last start was refused)",
                           }));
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
  EXPECT_EQ(Update::update_data(to_hex(image.data() + 2048, image.size() - 2048)), "0");
  // A malformed key file counts as none.
  std::ofstream(port::path(Update::kPublicKeyPath)) << "not a key\n";
  EXPECT_EQ(Update::update_start(std::to_string(image.size())), "0");
  EXPECT_EQ(installed(), "old image");
}

// A key file is made whole through a temporary file beside it; a link standing at that name (to a file outside the
// data folder, to a name not there) is never written through (a secret key would land where it leads): it is left
// as it is and the write is refused.
TEST(KeyFile, TheTemporaryFileIsNeverWrittenThroughALink) {
  const struct Case {
    const char* what;
    bool leads_to_a_file;
  } cases[] = {{"a link to a file outside", true}, {"a link to a name not there", false}};
  qvtest::TempDataDir dir;
  uint8_t pk[is::kPublicKeyBytes], sk[is::kSecretKeyBytes];
  ASSERT_TRUE(is::make_key_pair(pk, sk));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = dir.file("secret" + std::to_string(n));
    const std::string outside = dir.file("outside" + std::to_string(n++));
    if (c.leads_to_a_file) std::ofstream(outside) << "theirs";
    ASSERT_EQ(symlink(outside.c_str(), (key + ".tmp").c_str()), 0);
    EXPECT_FALSE(is::write_key_file(key, sk, sizeof sk, 0600));
    if (c.leads_to_a_file) {
      EXPECT_EQ(dir.read(std::filesystem::path(outside).filename().string()), "theirs");
    } else {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside))) << "made through the link";
    }
    EXPECT_TRUE(std::filesystem::is_symlink(key + ".tmp")) << "the link is left as it is";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(key)));
  }
}

// The image's folder in the data folder is its own: when "home" is a link (to a folder outside, to a name not there)
// the install writes nothing through it, not its temporary file, not the image, and removes nothing there; the
// refusal is one line naming the link.
TEST_F(ImageInstall, NoImageIsWrittenThroughALinkAtItsFolder) {
  const struct Case {
    const char* what;
    bool leads_to_a_folder;
  } cases[] = {{"a link to a folder outside", true}, {"a link to a name not there", false}};
  auto image = signedWith(body(3000), sk);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string outside = data.file("outside" + std::to_string(n++));
    const std::string leftover = std::string(Update::kInstallPrefix) + "Ab12Cd";
    if (c.leads_to_a_folder) {
      std::filesystem::create_directory(outside);
      std::ofstream(outside + "/app_run") << "theirs";
      std::ofstream(outside + "/" + leftover) << "theirs too";
    }
    std::filesystem::remove_all(data.file("home"));
    std::filesystem::create_directory_symlink(outside, data.file("home"));
    LogCapture log;
    EXPECT_EQ(upload(image, image.size()).back(), "0");
    if (c.leads_to_a_folder) {
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(outside)) {
        names.push_back(entry.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"app_run", leftover})) << "written in the folder the link leads to";
      const std::string folder = std::filesystem::path(outside).filename().string();
      EXPECT_TRUE(data.read(folder + "/app_run") == "theirs") << "the file outside changed";
      EXPECT_TRUE(data.read(folder + "/" + leftover) == "theirs too") << "the file outside changed";
    } else {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside))) << "made through the link";
    }
    EXPECT_TRUE(std::filesystem::is_symlink(data.file("home"))) << "the link is left as it is";
    const std::string said = "ERROR (Update): image not installed: " + data.file("home") + " is a symbolic link (to " +
                             outside + "), where the image belongs: nothing is written there";
    EXPECT_EQ(qvtest::count_of(log.text(), "ERROR (Update)"), 1u) << log.text();
    EXPECT_TRUE(log.contains(said + "\n")) << log.text();
  }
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
                             "ERROR (Update): piece refused: no upload in progress",
                             "W (Update): the refusal above repeated 29 more times",
                             "I (Update): start: 64",
                             "ERROR (Update): image size refused: 64",
                             "W (Update): the refusal above repeated 2 more times",
                             "I (Update): start: 10",
                             "ERROR (Update): image size refused: 10",
                             "ERROR (Update): piece refused: no upload in progress (the last start was refused)",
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
  EXPECT_EQ(log.lines().back(), "ERROR (Update): piece refused: no upload in progress");
  ASSERT_EQ(Update::update_start(std::to_string(image.size())), "2048");
  EXPECT_EQ(Update::update_data(to_hex(image.data(), 100)), "100");
  EXPECT_EQ(Update::update_data("abc"), "100");  // odd length
  EXPECT_EQ(log.lines().back(), "ERROR (Update): piece refused: an odd number of hex digits (3), the upload goes on");
  // Digits that are not hex are refused as an odd length is: none of the piece's bytes is taken, not even its hex
  // pairs before them.
  for (const char* piece : {"zz", "0g", "00ff 1", "00ff\t1", "-1", "0x10"}) {
    SCOPED_TRACE(piece);
    int taken = -1;
    EXPECT_EQ(Update::update_data(piece, &taken), "100");
    EXPECT_EQ(taken, 0);
  }
  EXPECT_TRUE(
      log.contains("ERROR (Update): piece refused: a character that is no hex digit (at 0), the upload goes "
                   "on\n"))
      << log.text();
  int taken = 0;
  EXPECT_EQ(Update::update_data(to_hex(image.data() + 100, 2048), &taken), "2148");
  EXPECT_EQ(taken, 2048);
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

// Clients that upload at once share the one upload: a start drops the upload in progress, so the pieces of all
// go into one image, which the signature refuses. No client is ever answered with its image's size (which says
// "installed"), and the old image stays.
TEST_F(ImageInstall, UploadsAtOnceInstallNothingAndNoneIsToldInstalled) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // of the clients' images, 'A' (or 'a') the first
    // What happens first: 'A', 'B', 'C' the starts, 'a', 'b', 'c' a piece of each; then each sends a piece in turn.
    std::string first;
  } cases[] = {
      {"both start, then piece by piece", {9000, 11000}, "AB"},
      {"same size", {9000, 9000}, "AB"},
      {"B starts halfway through A", {9000, 11000}, "AaaB"},
      {"a size of whole pieces", {8192, 11000}, "AaBbaaa"},
      {"the shorter starts last", {11000, 6200}, "AaB"},
      // The third start drops the second upload, which had dropped the first: both sizes are kept.
      {"three uploads, the first of whole pieces", {8192, 11000, 13000}, "AaBC"},
      {"three uploads, the first two dropped at once", {6144, 11000, 13000}, "ABCbc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t clients = c.sizes.size();
    std::vector<std::vector<uint8_t>> images;
    for (size_t i = 0; i < clients; i++) {
      auto image = body(c.sizes[i] - is::kSignatureBytes);
      image[7] ^= static_cast<uint8_t>(0x55 * i);  // different images
      images.push_back(signedWith(image, sk));
    }
    std::vector<std::vector<std::string>> answers(clients);
    std::vector<size_t> at(clients, 0);
    auto step = [&](char what) {
      const bool start = what >= 'A' && what <= 'Z';
      const size_t i = static_cast<size_t>(start ? what - 'A' : what - 'a');
      ASSERT_LT(i, clients);
      if (start) {
        answers[i].push_back(Update::update_start(std::to_string(images[i].size())));
      } else if (at[i] < images[i].size()) {
        size_t n = std::min(static_cast<size_t>(Update::batch_size), images[i].size() - at[i]);
        answers[i].push_back(Update::update_data(to_hex(images[i].data() + at[i], n)));
        at[i] += n;
      }
    };
    for (char what : c.first) step(what);
    for (bool more = true; more;) {
      more = false;
      for (size_t i = 0; i < clients; i++) {
        step(static_cast<char>('a' + i));
        more = more || at[i] < images[i].size();
      }
    }
    for (size_t i = 0; i < clients; i++) {
      SCOPED_TRACE(std::string(1, static_cast<char>('A' + i)));
      EXPECT_EQ(answers[i].front(), "2048");
      for (const auto& answer : answers[i]) EXPECT_NE(answer, std::to_string(images[i].size()));
    }
    EXPECT_EQ(installed(), "old image");
    EXPECT_TRUE(onlyImageInHome());
  }
  // One client alone afterwards installs its image.
  auto image = signedWith(body(5000), sk);
  EXPECT_EQ(upload(image, image.size()).back(), std::to_string(image.size()));
  EXPECT_TRUE(installedIs(image));
}

// A client alone that starts again installs its image: the same image after a lost connection at once, a larger
// image after giving up a smaller one (whose size its count passes) when it sends it once more.
TEST_F(ImageInstall, AnUploadStartedAgainInstalls) {
  auto image = signedWith(body(9000 - is::kSignatureBytes), sk);
  ASSERT_EQ(Update::update_start("9000"), "2048");
  EXPECT_EQ(send(std::vector<uint8_t>(image.begin(), image.begin() + 4096)),
            (std::vector<std::string>{"2048", "4096"}));
  EXPECT_EQ(upload(image, image.size()), (std::vector<std::string>{"2048", "2048", "4096", "6144", "8192", "9000"}));
  EXPECT_TRUE(installedIs(image));

  auto larger = signedWith(body(11000 - is::kSignatureBytes), sk);
  ASSERT_EQ(Update::update_start("8192"), "2048");
  EXPECT_EQ(Update::update_data(to_hex(larger.data(), 2048)), "2048");
  LogCapture log;
  auto answers = upload(larger, larger.size());
  EXPECT_EQ(answers, (std::vector<std::string>{"2048", "2048", "4096", "6144", "0", "0", "0"}));
  EXPECT_TRUE(
      log.contains("ERROR (Update): upload ended at 8192 bytes, the size of an upload that its start dropped: "
                   "pieces of two uploads may be mixed\n"))
      << log.text();
  EXPECT_TRUE(installedIs(image));
  EXPECT_EQ(upload(larger, larger.size()).back(), "11000");
  EXPECT_TRUE(installedIs(larger));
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

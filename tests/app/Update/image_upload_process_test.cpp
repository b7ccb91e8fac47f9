// An application image uploaded over the remote protocol to the built program running in recovery mode, as a
// maker's update reaches the unit: the unit installs exactly the signed image, executable, where the launcher
// starts it, and nothing else. Also what the program in recovery mode answers to each other command.
//
// By default the image is the host program itself, stripped and signed with a fresh key by the signing tool.
// QV_UPLOAD_IMAGE and QV_UPLOAD_PUBLIC_KEY name the unit's own signed image and its public key instead
// (make image-test): an aarch64 program, which the host does not run, so the test checks what the launcher
// needs from it: its bytes, its mode, its signature and its machine.
#include <arpa/inet.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Update/Update.h"
#include "porting/host/port_host.h"
#include "porting/port_paths.h"
#include "tests/support/TestSupport.h"
#include "zuro/Node.h"

extern char** environ;

namespace {

constexpr int kUnitPort = 8080;
// Pieces of Update::batch_size bytes per request: a request stays within the unit's 64 KiB request buffer.
constexpr size_t kPiecesPerRequest = 15;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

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

// The ELF machine of a program image, or -1 when it is no 64-bit little-endian ELF executable.
int elf_machine(const std::vector<uint8_t>& image) {
  Elf64_Ehdr header;
  if (image.size() < sizeof header) return -1;
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || (header.e_type != ET_EXEC && header.e_type != ET_DYN)) {
    return -1;
  }
  return header.e_machine;
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(dir);
  }
  return names;
}

// A loopback address of this process's own, so that parallel test runs never share the unit's fixed port.
std::string own_loopback_address() {
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(2 + (pid / 62500) % 250) + "." + std::to_string(1 + (pid / 250) % 250) + "." +
         std::to_string(1 + pid % 250);
}

class ImageUpload : public qvtest::DataDirTest {
 protected:
  void TearDown() override {
    if (socket_ >= 0) close(socket_);
    if (unit_ > 0) {
      kill(-unit_, SIGKILL);
      waitpid(unit_, nullptr, 0);
    }
  }

  // Starts the built program as the unit starts it, with GPIO 40 low: the launcher goes straight to recovery
  // mode and serves the remote protocol on `address`.
  void startUnitInRecovery(const std::string& address) {
    port::host::write_sim_file("sim/gpio/40", "0\n");
    setenv("QUINTARVELLO_LISTEN", address.c_str(), 1);
    unsetenv("APP_CALLED");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = data.file("unit.log");
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    char* argv[] = {const_cast<char*>(QV_APP_BINARY), nullptr};
    const int spawned = posix_spawn(&unit_, QV_APP_BINARY, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    unsetenv("QUINTARVELLO_LISTEN");
    ASSERT_EQ(spawned, 0) << QV_APP_BINARY;
  }

  // Connects to the unit once it listens (it starts within seconds, longer under the sanitizers).
  void connectTo(const std::string& address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kUnitPort);
    ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &to.sin_addr), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < deadline) {
      socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(socket_, 0);
      if (connect(socket_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return;
      close(socket_);
      socket_ = -1;
      ASSERT_EQ(waitpid(unit_, nullptr, WNOHANG), 0) << "the unit ended:\n" << unitLog();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the unit never listened within 180 s on " << address << ":" << kUnitPort << "\n" << unitLog();
  }

  // One request (NUL-terminated) and its reply; "<no reply>" when the unit does not answer within 120 s.
  std::string exchange(const std::string& request) {
    const std::string framed = request + '\0';
    for (size_t sent = 0; sent < framed.size();) {
      const ssize_t n = send(socket_, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return "<send failed>";
      sent += static_cast<size_t>(n);
    }
    std::string reply;
    char buffer[4096];
    for (;;) {
      pollfd p{socket_, POLLIN, 0};
      if (poll(&p, 1, 120000) <= 0) return "<no reply>";
      const ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
      if (n <= 0) return "<closed>";
      reply.append(buffer, static_cast<size_t>(n));
      const size_t nul = reply.find('\0');
      if (nul != std::string::npos) return reply.substr(0, nul);
    }
  }

  // Sends the image as the maker's client does: "supd" with its size, then "upd" pieces, several per request.
  // Each line's answer is checked (the answers of one request come back joined). A request that the unit cut at its
  // request budget (a busy or slow unit: its reply ends with the notice after the counts of the pieces it ran) goes
  // on from the count its reply last gave: the pieces after it are sent again.
  void upload(const std::vector<uint8_t>& image) {
    ASSERT_EQ(exchange("supd " + std::to_string(image.size())), std::to_string(Update::batch_size)) << unitLog();
    const size_t piece = Update::batch_size;
    const std::string cut = "\r\nreply limit reached\r\n";  // the end of a reply cut at the request budget
    for (size_t at = 0; at < image.size();) {
      std::string request;
      std::vector<size_t> counts;  // what each piece of the request answers
      for (size_t end = at; counts.size() < kPiecesPerRequest && end < image.size();) {
        const size_t n = std::min(piece, image.size() - end);
        if (!request.empty()) request += "\r\n";
        request += "upd " + to_hex(image.data() + end, n);
        end += n;
        counts.push_back(end);
      }
      const std::string reply = exchange(request);
      std::string expected;
      for (size_t count : counts) expected += std::to_string(count);
      if (reply == expected) {
        at = counts.back();
        continue;
      }
      // Cut: the counts of the first pieces, then the notice. The last count given is where the image goes on.
      ASSERT_TRUE(reply.ends_with(cut)) << "at byte " << at << ": " << reply.substr(0, 200) << "\n" << unitLog();
      const std::string given = reply.substr(0, reply.size() - cut.size());
      std::string answered;
      size_t ran = 0;
      while (ran < counts.size() && answered != given) answered += std::to_string(counts[ran++]);
      ASSERT_EQ(answered, given) << "at byte " << at << ": the cut reply's counts are not its first pieces'\n"
                                 << unitLog();
      ASSERT_GT(ran, 0u) << "a request of pieces ran none of them";
      cuts_++;
      at = counts[ran - 1];
    }
  }

  std::string unitLog() const { return data.read("unit.log"); }

  pid_t unit_ = 0;
  int socket_ = -1;
  int cuts_ = 0;  // requests of the upload that the unit cut at its request budget
};

TEST_F(ImageUpload, SignedImageIsInstalledForTheLauncher) {
  const std::string tool = QV_IMAGESIGN_TOOL;
  const std::string unit_key = port::path(Update::kPublicKeyPath);
  ASSERT_EQ(std::system(("mkdir -p '" + port::path("/etc/quintarvello") + "' '" + port::path("/home") + "'").c_str()),
            0);
  std::string signed_image = env("QV_UPLOAD_IMAGE");
  int machine = 0;
  if (!signed_image.empty()) {
    // The unit's image as `make image` made it, and the public half of the key it was signed with.
    const std::string key = env("QV_UPLOAD_PUBLIC_KEY");
    ASSERT_FALSE(key.empty()) << "QV_UPLOAD_IMAGE needs QV_UPLOAD_PUBLIC_KEY";
    ASSERT_EQ(std::system(("cp '" + key + "' '" + unit_key + "'").c_str()), 0) << key;
    machine = EM_AARCH64;
  } else {
    // The host program as an image: stripped, as `make image` strips the unit's, and signed with a fresh key.
    const std::string secret = data.file("maker.key");
    const std::string plain = data.file("quintarvello");
    signed_image = data.file("quintarvello.img");
    ASSERT_EQ(std::system((tool + " keygen '" + secret + "' '" + unit_key + "'").c_str()), 0);
    ASSERT_EQ(std::system((std::string(QV_STRIP_TOOL) + " -o '" + plain + "' '" QV_APP_BINARY "'").c_str()), 0);
    ASSERT_EQ(std::system((tool + " sign '" + secret + "' '" + plain + "' '" + signed_image + "'").c_str()), 0);
    machine = elf_machine(qvtest::read_binary(QV_APP_BINARY));
  }
  const std::vector<uint8_t> image = qvtest::read_binary(signed_image);
  ASSERT_EQ(elf_machine(image), machine) << signed_image << " is not a program for this unit";
  std::ofstream(port::path(Update::kImagePath)) << "old image";

  const std::string address = own_loopback_address();
  startUnitInRecovery(address);
  connectTo(address);
  upload(image);
  RecordProperty("requests_cut", cuts_);
  // The unit has finished with the image once its last answer has come back.
  close(socket_);
  socket_ = -1;

  // What the launcher starts: exactly the signed image, an executable regular file with no temporary copy left
  // beside it, with a signature that the unit's key verifies.
  const std::string installed = port::path(Update::kImagePath);
  EXPECT_TRUE(qvtest::read_binary(installed) == image) << "installed image differs from " << signed_image;
  struct stat st {};
  ASSERT_EQ(stat(installed.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  for (const std::string& name : entries(port::path("/home"))) {
    EXPECT_TRUE(name == "app_run" || (name.rfind("app_run", 0) != 0 && name.rfind(Update::kInstallPrefix, 0) != 0))
        << "left behind: /home/" << name;
  }
  EXPECT_EQ(std::system((tool + " verify '" + unit_key + "' '" + installed + "' >/dev/null").c_str()), 0);
  EXPECT_NE(unitLog().find("I (Update): done " + std::to_string(image.size()) + " bytes\n"), std::string::npos)
      << unitLog();
}

// Recovery mode serves the system nodes only. Each command is answered with what the unit did: a write of the
// application's nodes (a preset's save or recall, the volume) is echoed and refused with the word that says recovery
// mode, a command on a list or path it does not have gets nothing, and the system settings are written as usual.
// A preset is stored at position 0, whose first chunk the unit reads back when it runs the application: in recovery
// mode the read (before the rows that would change the list) gets nothing.
TEST_F(ImageUpload, RecoveryModeAnswersEachCommandWithWhatItDid) {
  const std::string address = own_loopback_address();
  std::filesystem::create_directories(data.file("home/storage"));
  std::string record(128 + 32768, '\x5a');
  record.replace(0, 128, std::string("Lead").append(124, '\0'));
  std::ofstream(data.file("home/storage/" + storage_key("root\\presets:0")), std::ios::binary) << record;
  startUnitInRecovery(address);
  connectTo(address);
  const struct Row {
    std::string request;
    std::string reply;  // the whole reply (a read's: its beginning); "" for nothing (CR LF alone)
  } rows[] = {
      {"write root\\app\\preset:{\"value\":\"Lead\",\"save\":\"save\"}",
       "root\\app\\preset:{\"value\":\"Lead\",\"save\":\"save\"}\r\nerror recovery_mode\r\n"},
      {"write root\\app\\preset:{\"value\": \"Lead\", \"save\": \"save\"}",
       "root\\app\\preset:{\"value\": \"Lead\", \"save\": \"save\"}\r\nerror recovery_mode\r\n"},
      {"write root\\app\\preset:{\"value\":\"Lead\"}",
       "root\\app\\preset:{\"value\":\"Lead\"}\r\nerror recovery_mode\r\n"},
      {"write root\\app\\output\\vol:{\"value\":30}",
       "root\\app\\output\\vol:{\"value\":30}\r\nerror recovery_mode\r\n"},
      // A body the unit cannot read is that, whatever its path.
      {"write root\\app\\preset:{\"value\":\"Lead\",\"save\":\"yes\"}",
       "root\\app\\preset:{\"value\":\"Lead\",\"save\":\"yes\"}\r\nerror line_not_read\r\n"},
      {"write root\\sys\\alias:{\"value\":\"x\",\"save\":\"save\"}",
       "root\\sys\\alias:{\"value\":\"x\",\"save\":\"save\"}\r\nerror line_not_read\r\n"},
      // The system settings are served.
      {"write root\\sys\\alias:{\"value\":\"rec\"}", "root\\sys\\alias:{\"value\":\"rec\"}\r\n"},
      {"read root\\sys\\alias", "root\\sys\\alias:{\"value\":\"rec\""},
      {"write root\\sys\\_ver:{\"value\":\"2\"}", "root\\sys\\_ver:{\"value\":\"2\"}\r\nerror node_read_only\r\n"},
      // The lists and the application's nodes are not there: nothing, as for any path the unit does not have.
      {"browse root\\presets", ""},
      {"dread root\\presets:{\"index\":0,\"chunk\":1}", ""},
      {"read root\\app\\preset", ""},
      {"dwrite root\\presets:{\"index\":0,\"chunk\":-1,\"value\":\"" + std::string(256, '0') + "\"}", ""},
      {"dwrite root\\nam_amp:{\"index\":0,\"chunk\":0,\"value\":\"00\"}", ""},
      {"dswap root\\presets:{\"index\":0,\"index2\":1}", ""},
      {"dmove root\\presets:{\"index\":0,\"index2\":1}", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    const std::string reply = exchange(row.request);
    if (row.reply.empty()) {
      EXPECT_EQ(reply, "\r\n");
    } else if (row.request.starts_with("read ")) {
      EXPECT_TRUE(reply.starts_with(row.reply)) << reply;
    } else {
      EXPECT_EQ(reply, row.reply);
    }
  }
  // The log says why each write of the application's nodes was refused.
  const std::string log = unitLog();
  for (const char* path : {"root\\app\\preset", "root\\app\\output\\vol"}) {
    EXPECT_NE(log.find(std::string("Write not carried out: ") + path +
                       " names no node: the unit is in recovery mode and serves the system nodes only\n"),
              std::string::npos)
        << path << "\n"
        << log;
  }
}

}  // namespace

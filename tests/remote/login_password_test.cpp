// The login password node keeps a salted login record, never the password, and converts a password that an earlier
// version stored as text; a client logs in with the salt it reads from the tree.
#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "porting/port_nvs.h"
#include "remote/ComInterface.h"
#include "remote/LoginPassword.h"
#include "remote/Security.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"

using remotetest::login_state;
using remotetest::token_of;

namespace {

class LoginPasswordTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }
  // What a process leaves behind; the unit's password node lives as long as the process.
  void stop() {
    iface.reset();
    Security::initializeWith(nullptr, "");
    Storage::resetForTest();
    delete Security::password;
    Security::password = nullptr;
    sys.reset();
    root.reset();
  }
  // A fresh process on the same data folder.
  void start() {
    stop();
    root = std::make_unique<NodeItem>(nullptr, "root", "Root", "", "vfolder");
    sys = std::make_unique<NodeItem>(root.get(), "sys", "System", "", "vfolder");
    Security::initialize(sys.get());
    iface = std::make_unique<ComInterface>(root.get());
  }
  // Every byte of every file of the storage folder.
  std::string storedBytes() {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
  std::string storedFile() { return data.read(std::string("home/storage/") + Security::password->getStorageId()); }
  // Logs in as a client does: the salt from the tree, then the answer to the token of the last reply.
  char logIn(const std::string& password) {
    std::string browsed = iface->processRequest("browse root\\sys\\pwd");
    std::string line = browsed.substr(browsed.find("root\\sys\\pwd:{"));
    nlohmann::json body = nlohmann::json::parse(line.substr(line.find(":{") + 1));
    EXPECT_EQ(body["value"], "");
    std::string salt = body.value("salt", "");
    std::string reply = iface->processRequest("token " + Security::answer(password, salt, token_of(browsed)) +
                                              "\r\nwrite root\\sys:{\"value\":\"in\"}");
    return login_state(reply);
  }

  std::unique_ptr<NodeItem> root, sys;
  std::unique_ptr<ComInterface> iface;
};

TEST_F(LoginPasswordTest, KeepsOnlyASaltedRecordAndThePasswordLogsIn) {
  ASSERT_TRUE(Security::password->setValue("hunter2-login"));
  Security::password->storeStorage();
  EXPECT_EQ(storedBytes().find("hunter2"), std::string::npos);
  std::string salt, key;
  ASSERT_TRUE(Security::parseRecord(Security::password->toString(), &salt, &key));
  EXPECT_EQ(storedFile(), Security::password->toString() + '\0');
  EXPECT_EQ(logIn("hunter2-login"), 'y');
  EXPECT_EQ(logIn("hunter2-logiN"), 'n');
  // Setting the same password again changes nothing; the same password on another unit has another record.
  EXPECT_FALSE(Security::password->setValue("hunter2-login"));
  EXPECT_NE(Security::makeRecord("hunter2-login"), Security::password->toString());

  // After a restart the stored record still opens with the password.
  start();
  EXPECT_TRUE(Security::hasPassword());
  EXPECT_EQ(logIn("hunter2-login"), 'y');
  // Cleared, nothing is locked.
  EXPECT_TRUE(Security::password->setValue(""));
  EXPECT_FALSE(Security::hasPassword());
  EXPECT_EQ(iface->processRequest("write root\\sys:{\"value\":\"x\"}"), "root\\sys:{\"value\":\"x\"}\r\n");
}

// The README's worked example of a login answer, which a script author checks a recipe of their own against.
TEST_F(LoginPasswordTest, TheReadmeWorkedAnswerIsTheUnitsOwn) {
  EXPECT_EQ(Security::loginKey("secret", "00112233445566778899AABB"), "B49521BF5F5E1133F3DDF1F6CD2FD005");
  EXPECT_EQ(Security::answer("secret", "00112233445566778899AABB", "0123456789ABCDEF"), "487F7F396E595D38");
}

namespace {
int unreadable(const char*) {
  return EIO;
}
}  // namespace

// A start while the password's file cannot be read: the unit stays locked (no password opens it, none is written
// over the stored record) until the record is read, and then the owner's password logs in.
TEST_F(LoginPasswordTest, AnUnreadRecordKeepsTheUnitLocked) {
  ASSERT_TRUE(Security::password->setValue("hunter2-login"));
  Security::password->storeStorage();
  const std::string record = storedFile();
  port::nvs_set_read_fault(unreadable);
  start();
  EXPECT_TRUE(Security::hasPassword());
  EXPECT_EQ(logIn("hunter2-login"), 'n');
  EXPECT_EQ(logIn(""), 'n');
  for (int i = 0; i < 300; i++) Storage::tasks();
  EXPECT_EQ(storedFile(), record);
  port::nvs_set_read_fault(nullptr);
  for (int i = 0; i < 2000 && Security::password->readPending(); i++) Storage::tasks();
  EXPECT_EQ(logIn("hunter2-login"), 'y');
}

TEST_F(LoginPasswordTest, PasswordStoredAsTextByAnEarlierVersionIsConvertedOnLoad) {
  const std::string legacy[] = {"old-plain", "s1$not-a-record", std::string(63, 'p')};
  for (const std::string& plain : legacy) {
    Security::password->storeStorage();
    {
      std::ofstream out(data.file(std::string("home/storage/") + Security::password->getStorageId()),
                        std::ios::binary | std::ios::trunc);
      out << plain << '\0';
    }
    start();
    EXPECT_EQ(storedBytes().find(plain), std::string::npos) << plain;
    std::string salt, key;
    EXPECT_TRUE(Security::parseRecord(storedFile().c_str(), &salt, &key)) << plain;
    EXPECT_EQ(logIn(plain), 'y') << plain;
    Security::password->setValue("");
  }
}

}  // namespace

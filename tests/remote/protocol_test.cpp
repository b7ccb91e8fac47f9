// Framing, command dispatch and login of the remote protocol, against a test double of the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <set>

#include "porting/port_log.h"
#include "remote/ComInterface.h"
#include "remote/Security.h"
#include "tests/remote/RemoteTestSupport.h"

using remotetest::after_token;
using remotetest::FakeCommands;
using remotetest::login_state;
using remotetest::TestPassword;
using remotetest::token_of;

namespace {

int count_lines(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest() { iface.serveWith(&tree); }
  FakeCommands tree;
  ComInterface iface{nullptr};
};

TEST_F(ProtocolTest, InterfaceWithoutCommandsAnswersNothing) {
  ComInterface bare(nullptr);
  EXPECT_EQ(bare.processRequest("browse root"), "");
  EXPECT_EQ(bare.processRequest(""), "");
}

TEST_F(ProtocolTest, RepliesWithoutPassword) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"", "\r\n"},
      {"\r\n", "\r\n"},
      {"browse root\\app", "root\\app:{\"value\":\"\"}\r\nroot\\app\\gain:{\"value\":\"1.00\"}"},
      // The JSON of two commands adjoins without a line end between them.
      {"browse root\\sys\\name\r\nbrowse root\\app\\gain",
       "root\\sys\\name:{\"value\":\"unit\"}root\\app\\gain:{\"value\":\"1.00\"}"},
      {"browse root\\nowhere", "\r\n"},
      {"browseroot", "\r\n"},
      {"BROWSE root", "\r\n"},
      {"browse root\\sys\\name\r\n", "root\\sys\\name:{\"value\":\"unit\"}"},
      {"write root\\app\\gain:{\"value\":\"2\"}", "root\\app\\gain:{\"value\":\"2\"}\r\n"},
      {"write root\\sys\\_name:{\"value\":\"x\"}\r\nwrite bad", "root\\sys\\_name:{\"value\":\"x\"}\r\nbad\r\n"},
      {"token 0123\r\nwrite a", "a\r\n"},
      {"write a\r\ntoken 0123", "a\r\n"},
      {"dwrite root\\presets:{}\r\ndread x\r\ndswap y\r\ndmove z", "L[root\\presets:{}]L[x]L[y]L[z]"},
      {"supd 4096\r\nupd 00ff", "S[4096]U[00ff]"},
      {"\r\n\r\nwrite a\r\n\r\n", "a\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iface.processRequest(c.request), c.reply) << "request: " << c.request;
  }
  EXPECT_EQ(tree.list_lines, (std::vector<std::string>{"dwrite root\\presets:{}", "dread x", "dswap y", "dmove z"}));
}

// A small request of many "browse " lines must not make the unit build a reply of hundreds of megabytes: past
// the limit the remaining lines are not run (a "write " among them changes nothing) and the reply says so.
TEST_F(ProtocolTest, ReplyOfOneRequestIsBounded) {
  const std::string big(100000, 'x');                // about the whole tree as full JSON
  iface.setClockForTest([] { return int64_t{0}; });  // no time passes: only the size bounds the reply
  tree.change("root\\sys\\name", big);
  std::string request;
  for (int i = 0; i < 4600; i++) request += "browse root\\sys\\name\r\n";
  request += "write late";
  const std::string one = "root\\sys\\name:{\"value\":\"" + big + "\"}";
  const std::string notice = ComInterface::kReplyLimitNotice;

  std::string reply = iface.processRequest(request);
  const size_t run = (ComInterface::kReplyLimit + one.size() - 1) / one.size();
  EXPECT_EQ(reply.size(), run * one.size() + notice.size());
  EXPECT_EQ(reply.substr(reply.size() - notice.size()), notice);
  EXPECT_EQ(reply.find("late"), std::string::npos);
  EXPECT_TRUE(tree.writes.empty());

  // Under the limit every line runs, and the next request starts with a fresh budget.
  request.clear();
  for (size_t i = 0; i + 1 < run; i++) request += "browse root\\sys\\name\r\n";
  reply = iface.processRequest(request + "write late");
  EXPECT_EQ(reply.size(), (run - 1) * one.size() + 6);
  EXPECT_EQ(reply.substr(reply.size() - 6), "late\r\n");
}

// Lines that walk the tree without adding much to the reply are bounded by the time they take, so that one
// request cannot hold up the other clients and transports.
TEST_F(ProtocolTest, TreeWalksOfOneRequestAreBoundedInTime) {
  TestPassword pwd("secret");  // "read " runs while locked as well
  int64_t now = 0;
  const int64_t per_walk = 1000;
  iface.setClockForTest([&now] { return now += per_walk; });
  std::string request;
  for (int i = 0; i < 4000; i++) request += "read root\\sys\r\n";
  std::string reply = iface.processRequest(request);
  EXPECT_EQ(tree.reads_since.size(), static_cast<size_t>(ComInterface::kWorkBudgetUs / per_walk));
  const std::string notice = ComInterface::kReplyLimitNotice;
  EXPECT_EQ(reply.substr(reply.size() - notice.size()), notice);
}

TEST_F(ProtocolTest, ReadReportsChangesSinceTheLastBrowseOrReadOfTheSession) {
  EXPECT_NE(iface.processRequest("browse root"), "\r\n");
  EXPECT_EQ(iface.processRequest("read root"), "\r\n");  // nothing changed since the browse
  tree.change("root\\app\\gain", "3.00");
  EXPECT_EQ(iface.processRequest("read root\\sys"), "\r\n");
  // The read of root\sys moved the read time past the change.
  EXPECT_EQ(iface.processRequest("read root"), "\r\n");
  tree.change("root\\app\\gain", "4.00");
  EXPECT_EQ(iface.processRequest("read root"), "root\\app\\gain:{\"value\":\"4.00\"}");
  // A node without children always gives its own line.
  EXPECT_EQ(iface.processRequest("read root\\sys\\name"), "root\\sys\\name:{\"value\":\"unit\"}");
}

TEST_F(ProtocolTest, PathThatNamesNoNodeLeavesTheReadTime) {
  iface.processRequest("browse root");
  int64_t after_browse = iface.session().lastReadTime;
  ASSERT_GT(after_browse, 0);
  iface.processRequest("browse root\\missing\r\nread root\\missing");
  EXPECT_EQ(iface.session().lastReadTime, after_browse);
}

TEST(SecurityTest, DigestIsTruncatedSha256OfTheSaltedText) {
  // Reference values computed independently (Python hashlib).
  EXPECT_EQ(Security::generateHash("secret0123456789ABCDEF"), "25985B74016D40FF");
  EXPECT_EQ(Security::generateHash(""), "A06D9863A825F758");
  EXPECT_EQ(Security::getDefaultPassword("02:51:56:00:00:01"), "4AE9FBE4E53663D7");
}

// The login key and a client's answer, as an independent implementation (Python hashlib.scrypt) computes them.
TEST(SecurityTest, LoginKeyIsScryptOfThePasswordWithTheSalt) {
  EXPECT_EQ(Security::loginKey("secret", "000102030405060708090A0B"), "030957B21DCA8C2A01C51417F69609AE");
  EXPECT_EQ(Security::answer("secret", "000102030405060708090A0B", "0123456789ABCDEF"), "04885E89C425D170");
  EXPECT_EQ(Security::loginKey("secret", "0G"), "");
  // Records: "s1$", 24 hex digits of salt, "$", 32 of key; anything else is not one.
  std::string record = Security::makeRecord("secret");
  std::string salt, key;
  ASSERT_TRUE(Security::parseRecord(record, &salt, &key));
  EXPECT_EQ(record, "s1$" + salt + "$" + key);
  EXPECT_EQ(key, Security::loginKey("secret", salt));
  EXPECT_EQ(Security::makeRecord(""), "");
  for (std::string bad :
       {std::string("secret"), record.substr(1), record + "0", "s2" + record.substr(2),
        record.substr(0, 27) + "#" + record.substr(28), record.substr(0, 30) + "g" + record.substr(31)}) {
    EXPECT_FALSE(Security::parseRecord(bad, &salt, &key)) << bad;
  }
}

TEST(SecurityTest, TokensAreSixteenUpperCaseHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string token = Security::generateToken();
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9A-F]{16}"))) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SecurityTest, CheckTokenCases) {
  {
    TestPassword none;
    EXPECT_FALSE(Security::hasPassword());
    EXPECT_TRUE(Security::checkToken("", "anything"));
  }
  TestPassword pwd("secret");
  const std::string token = "0123456789ABCDEF";
  std::string good = pwd.answer(token);
  std::string lower = good;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    std::string token, response;
    bool accepted;
  } cases[] = {
      {token, good, true},
      {token, lower, false},
      {token, good.substr(0, 15), false},
      {token, good + "0", false},
      {"FEDCBA9876543210", good, false},
      {"", Security::generateHash("secret"), false},
      {token, Security::generateHash(Security::default_pwd + token), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Security::checkToken(c.token, c.response), c.accepted) << c.token << " / " << c.response;
  }
}

TEST_F(ProtocolTest, LockedRequestsAnswerBrowseAndReadOnly) {
  TestPassword pwd("secret");
  std::string reply = iface.processRequest(
      "browse root\\sys\\name\r\nwrite root\\app\\gain:{\"value\":\"9\"}\r\n"
      "dwrite x:{}\r\nsupd 10\r\nupd 00\r\nread root\\app\\gain");
  EXPECT_TRUE(std::regex_match(reply.substr(0, 26), std::regex("token [0-9A-F]{16} n\r\n")));
  EXPECT_EQ(after_token(reply), "root\\sys\\name:{\"value\":\"unit\"}root\\app\\gain:{\"value\":\"1.00\"}");
  EXPECT_TRUE(tree.writes.empty());
  EXPECT_TRUE(tree.list_lines.empty());
  // A lone CR LF still gets the token line; an empty request gets only "\r\n".
  EXPECT_TRUE(std::regex_match(iface.processRequest("\r\n"), std::regex("token [0-9A-F]{16} n\r\n")));
  EXPECT_EQ(iface.processRequest(""), "\r\n");
}

TEST_F(ProtocolTest, DigestOfTheLastTokenUnlocksOnceAndNotAgain) {
  TestPassword pwd("secret");
  std::string first = iface.processRequest("browse root\\sys\\name");
  std::string token = token_of(first);
  ASSERT_EQ(token.size(), 16u);
  std::string answer = "token " + pwd.answer(token);

  std::string unlocked = iface.processRequest(answer + "\r\nwrite a");
  EXPECT_EQ(login_state(unlocked), 'y');
  EXPECT_EQ(after_token(unlocked), "a\r\n");
  EXPECT_NE(token_of(unlocked), token);

  std::string replayed = iface.processRequest(answer + "\r\nwrite b");
  EXPECT_EQ(login_state(replayed), 'n');
  EXPECT_EQ(tree.writes, (std::vector<std::string>{"a"}));

  // The answer to the new token works; a lower-case copy of it does not.
  std::string next = pwd.answer(token_of(replayed));
  std::string lower = next;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string refused = iface.processRequest("token " + lower + "\r\nwrite c");
  EXPECT_EQ(login_state(refused), 'n');
  std::string accepted = iface.processRequest("token " + pwd.answer(token_of(refused)) + "\r\nwrite d");
  EXPECT_EQ(login_state(accepted), 'y');
  EXPECT_EQ(after_token(accepted), "d\r\n");
}

// Guessing the password online: after a few wrong answers each further one waits for a growing delay, which a
// transport waits out without being blocked; requests without an answer are not held up, and a right answer
// ends the burst. The burst is logged once.
TEST_F(ProtocolTest, WrongLoginAnswersAreTakenMoreSlowly) {
  TestPassword pwd("secret");
  LogCapture log;
  int64_t now = 5000000;
  iface.setClockForTest([&now] { return now; });
  auto answer_with = [&](const std::string& digest) {
    std::string reply = iface.processRequest("token " + digest + "\r\nwrite w");
    return login_state(reply);
  };
  const int64_t expected_waits[] = {0,
                                    0,
                                    ComInterface::kFirstLoginDelayUs,
                                    2 * ComInterface::kFirstLoginDelayUs,
                                    4 * ComInterface::kFirstLoginDelayUs,
                                    8 * ComInterface::kFirstLoginDelayUs,
                                    ComInterface::kMaxLoginDelayUs,
                                    ComInterface::kMaxLoginDelayUs};
  for (int64_t wait : expected_waits) {
    EXPECT_EQ(iface.loginWaitUntil("token 0000000000000000"), 0);
    EXPECT_EQ(answer_with("0000000000000000"), 'n');
    EXPECT_EQ(iface.loginWaitUntil("token 0000000000000000"), wait == 0 ? 0 : now + wait);
    // Requests that carry no answer run at once.
    EXPECT_EQ(iface.loginWaitUntil("browse root"), 0);
    now += wait;
  }
  EXPECT_EQ(count_lines(log.text(), "W (Com): Wrong login answer"), 1);
  // The line, logged at the first wrong answer, says when the delays begin: after the answers that were not delayed.
  const int undelayed = static_cast<int>(std::find_if(std::begin(expected_waits), std::end(expected_waits),
                                                      [](int64_t wait) { return wait != 0; }) -
                                         std::begin(expected_waits)) +
                        1;
  EXPECT_TRUE(log.contains("W (Com): Wrong login answer; after " + std::to_string(undelayed) +
                           " wrong answers each further one is delayed\n"))
      << log.text();

  // Handed in before its time even the right answer is refused unchecked; at its time it unlocks and ends the burst.
  answer_with("0000000000000000");
  const int64_t due = iface.loginWaitUntil("token x");
  ASSERT_GT(due, now);
  now = due - 1;
  EXPECT_EQ(answer_with(pwd.answer(iface.session().token)), 'n');
  now = due;
  EXPECT_EQ(answer_with(pwd.answer(iface.session().token)), 'y');
  EXPECT_EQ(iface.loginWaitUntil("token x"), 0);
  for (int i = 0; i < ComInterface::kFreeLoginFailures - 1; i++) EXPECT_EQ(answer_with("1"), 'n');
  EXPECT_EQ(iface.loginWaitUntil("token x"), 0);
  EXPECT_EQ(count_lines(log.text(), "W (Com): Wrong login answer"), 2);
  // A quiet minute also ends a burst.
  EXPECT_EQ(answer_with("1"), 'n');
  EXPECT_GT(iface.loginWaitUntil("token x"), 0);
  now += ComInterface::kLoginBurstEndUs + 1;
  EXPECT_EQ(answer_with("1"), 'n');
  EXPECT_EQ(iface.loginWaitUntil("token x"), 0);
}

TEST_F(ProtocolTest, AfterARestartTheAnswerForAnEmptyTokenDoesNotUnlock) {
  TestPassword pwd("secret");
  ComInterface restarted(nullptr);
  restarted.serveWith(&tree);
  EXPECT_EQ(restarted.session().token.size(), 16u);
  std::string reply = restarted.processRequest("token " + pwd.answer("") + "\r\nwrite a");
  EXPECT_EQ(login_state(reply), 'n');
  EXPECT_TRUE(tree.writes.empty());
}

TEST_F(ProtocolTest, DefaultPasswordDoesNotUnlockOnceAPasswordIsSet) {
  TestPassword pwd("secret");
  std::string token = token_of(iface.processRequest("\r\n"));
  std::string by_default = Security::generateHash(Security::getDefaultPassword("02:51:56:00:00:01") + token);
  std::string reply = iface.processRequest("token " + by_default + "\r\nwrite a");
  EXPECT_EQ(login_state(reply), 'n');
  EXPECT_TRUE(tree.writes.empty());
}

TEST_F(ProtocolTest, SettingOrClearingThePasswordAppliesFromTheNextRequest) {
  TestPassword pwd("");
  tree.on_write = [&pwd](const std::string& line) { pwd.set(line); };
  // The clock stands: a key derivation per write would otherwise spend the request's time budget.
  iface.setClockForTest([] { return int64_t{1000}; });
  // Setting the password: this request stays unlocked and carries no token line.
  EXPECT_EQ(iface.processRequest("write secret\r\nwrite more"), "secret\r\nmore\r\n");
  pwd.set("secret");
  std::string locked = iface.processRequest("write x");
  EXPECT_EQ(login_state(locked), 'n');
  std::string token = token_of(locked);
  // Clearing it with an unlocked request: that reply still has the token line, the next has none.
  std::string clearing = iface.processRequest("token " + pwd.answer(token) + "\r\nwrite ");
  EXPECT_EQ(login_state(clearing), 'y');
  EXPECT_EQ(after_token(clearing), "\r\n");
  pwd.set("");
  EXPECT_EQ(iface.processRequest("write z"), "z\r\n");
}

TEST_F(ProtocolTest, WithoutPasswordTheTokenStaysAndNoTokenLineIsSent) {
  TestPassword none;
  std::string before = iface.session().token;
  EXPECT_EQ(iface.processRequest("token abc\r\nwrite a"), "a\r\n");
  EXPECT_EQ(iface.session().token, before);
}

TEST(ComTest, RegistryKeepsEachInterfaceOnceAndComTasksServesThem) {
  struct Counting : ComInterface {
    Counting() : ComInterface(nullptr) {}
    void initialize() override { initialized++; }
    void tasks() override {
      passes++;
      if (passes == 3 && stop != nullptr) stop->store(true);
    }
    int initialized = 0;
    int passes = 0;
    std::atomic<bool>* stop = nullptr;
  };
  size_t before = Com::ifaces.size();
  Com::initialized = false;
  std::atomic<bool> stop{false};
  {
    Counting a;
    Com::addIface(&a);
    Com::addIface(nullptr);
    ComInterface idle(nullptr);
    EXPECT_EQ(Com::ifaces.size(), before + 2);
    a.stop = &stop;
    Com::com_tasks(&stop);
    EXPECT_EQ(a.initialized, 1);
    EXPECT_EQ(a.passes, 3);
    stop = false;
    a.passes = 0;
    Com::com_tasks(&stop);
    EXPECT_EQ(a.initialized, 1);  // once for the life of the process
  }
  EXPECT_EQ(Com::ifaces.size(), before);
  Com::initialized = false;
}

}  // namespace

// Who keeps a slot of the TCP server when more clients come than it has slots, and whose login answers wait: real
// connections on loopback addresses (each address one host), the server's clock moved by the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "porting/port_log.h"
#include "remote/TcpServer.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"

using remotetest::after_token;
using remotetest::login_state;
using remotetest::pump_until;
using remotetest::TcpClient;
using remotetest::TcpInterface;
using remotetest::TestPassword;
using remotetest::token_of;

namespace {

class TcpFairnessTest : public qvtest::DataDirTest {
 protected:
  TcpFairnessTest() {
    iface.serveWith(&tree);
    iface.initialize();
    iface.server.setClockForTest([this] { return now_us; });
    pass = [this] { iface.tasks(); };
    pump_until(pass, [this] { return iface.server.state() == TcpServer::State::kServe; });
    port = iface.server.boundPort();
  }

  // A connection from `from` that the server has taken into a slot.
  std::unique_ptr<TcpClient> join(const char* from) {
    const int before = iface.server.clientCount();
    auto client = std::make_unique<TcpClient>(port, 0, from);
    client->pump = pass;
    EXPECT_TRUE(client->waitConnected(pass)) << from;
    EXPECT_TRUE(pump_until(pass, [&] { return iface.server.clientCount() > before; })) << from;
    return client;
  }
  // Passes (the clock standing) until the client has a reply or has been closed; "" for none.
  std::string await(TcpClient& client, int limit_ms = 2000) {
    std::string r;
    pump_until(
        pass,
        [&] {
          bool open = client.poll();
          return client.take(&r) || !open;
        },
        limit_ms);
    return r;
  }
  std::string exchange(TcpClient& client, const std::string& request) {
    client.send(request + std::string(1, '\0'));
    return await(client);
  }
  // A few passes with the clock standing; whether the client has a reply waiting then.
  bool answeredSoon(TcpClient& client) {
    for (int i = 0; i < 5; i++) {
      pass();
      client.poll();
      if (client.received.find('\0') != std::string::npos) return true;
      vTaskDelay(1000);
    }
    return false;
  }

  // One who opens connections from 127.0.0.9 and closes them again, in a loop: some say nothing, some send a
  // command, some close at once.
  struct Churner {
    void step(TcpFairnessTest& t) {
      for (int k = 0; k < 2; k++) {
        auto c = std::make_unique<TcpClient>(t.port, 0, "127.0.0.9");
        opened++;
        switch (opened % 3) {
          case 0:
            c->closeNow();
            continue;
          case 1:
            // Without waiting: the connection may still sit in the server's backlog.
            ::send(c->fd, "write churn", 12, MSG_NOSIGNAL | MSG_DONTWAIT);
            break;
          default:
            break;
        }
        open.push_back(std::move(c));
      }
      while (open.size() > 6) open.pop_front();  // closed after three steps
    }
    std::deque<std::unique_ptr<TcpClient>> open;
    int opened = 0;
  };

  int64_t now_us = 1000000;
  LogCapture log;
  remotetest::FakeCommands tree;
  TcpInterface iface;
  std::function<void()> pass;
  int port = 0;
};

// Two busy clients, one that sends a command every 2 s, and a churner: the one every 2 s lost its slot to the
// churner's connections each time it paused (the slot of a client idle 1 s went to any newcomer), and got 3 to 5
// of 13 commands answered. Working clients keep their slots however many others come and go.
TEST_F(TcpFairnessTest, WorkingClientsKeepTheirSlotsBesideAChurner) {
  auto busy1 = join("127.0.0.2");
  auto busy2 = join("127.0.0.3");
  auto periodic = join("127.0.0.4");
  Churner churner;
  const int kCommands = 13;
  const int64_t kStep = 100000;  // the clock moves 0.1 s per round, 20 rounds between commands
  int answered = 0;
  int lost = 0;
  int64_t longest = 0;
  for (int command = 0; command < kCommands; command++) {
    const std::string request = "write p" + std::to_string(command) + std::string(1, '\0');
    const int64_t sent = now_us;
    bool sent_here = false;  // on the current connection
    bool got = false;
    for (int round = 0; round < 20; round++) {
      now_us += kStep;
      churner.step(*this);
      for (TcpClient* b : {busy1.get(), busy2.get()}) {
        EXPECT_EQ(exchange(*b, "write b"), "b\r\n") << "command " << command << " round " << round;
      }
      if (!periodic->established()) {
        if (!periodic->pending) periodic = std::make_unique<TcpClient>(port, 0, "127.0.0.4");  // refused: again
        continue;
      }
      if (!sent_here && !got) {
        periodic->send(request);
        sent_here = true;
      }
      pass();
      bool open = periodic->poll();
      std::string r;
      if (!got && periodic->take(&r)) {
        EXPECT_EQ(r, "p" + std::to_string(command) + "\r\n");
        got = true;
        answered++;
        longest = std::max(longest, now_us - sent);
      }
      if (!open) {
        // Closed by the unit: the client connects again and sends its command once more.
        lost++;
        periodic = std::make_unique<TcpClient>(port, 0, "127.0.0.4");
        sent_here = false;
      }
    }
  }
  std::printf(
      "figures: the client every 2 s: %d of %d commands answered in turn, %d times closed, longest wait "
      "%.1f s of the server's clock; churner connections %d\n",
      answered, kCommands, lost, static_cast<double>(longest) / 1e6, churner.opened);
  EXPECT_EQ(answered, kCommands);
  EXPECT_EQ(lost, 0);
  // Answered in the round it was sent in: a wait of one round would already be a fault.
  EXPECT_LE(longest, kStep);
}

// The one to go is a connection that has said nothing for a while, before a client that only keeps alive (which
// used to go first, having gone longest without a command); one that has only just connected stays.
TEST_F(TcpFairnessTest, SilentConnectionGoesFirst) {
  const int64_t start = now_us;
  auto holder = join("127.0.0.2");
  EXPECT_EQ(exchange(*holder, ""), "\r\n");
  now_us = start + TcpServer::kYieldAfterUs - TcpServer::kSilentYieldUs;
  auto worker = join("127.0.0.3");
  auto silent = join("127.0.0.4");
  EXPECT_EQ(exchange(*holder, ""), "\r\n");  // keeps alive, runs nothing
  auto newcomer = std::make_unique<TcpClient>(port, 0, "127.0.0.5");
  newcomer->pump = pass;
  ASSERT_TRUE(newcomer->waitConnected(pass));
  newcomer->send(std::string("write new\0", 10));
  now_us = start + TcpServer::kYieldAfterUs - 1;
  EXPECT_EQ(exchange(*worker, "write w"), "w\r\n");
  EXPECT_EQ(exchange(*holder, ""), "\r\n");
  EXPECT_FALSE(answeredSoon(*newcomer));  // neither has had its time yet
  now_us = start + TcpServer::kYieldAfterUs;
  EXPECT_EQ(await(*newcomer), "new\r\n");
  EXPECT_EQ(await(*silent), "");
  EXPECT_FALSE(silent->poll());
  EXPECT_TRUE(holder->poll());
  EXPECT_TRUE(worker->poll());
}

// A guesser keeps sending wrong answers from one host while another host logs in with the right one: the right
// answers waited behind the guesser's delays, released in slot order, and 2 of 5 got no answer within 30 s; and
// the guesser's held answer lost its slot to a newcomer. Wrong answers count per host now, and a held answer
// keeps its slot: the guesser may give its slot up only between a checked answer and its next one being read
// (then it connects again from its host, where its count waits for it).
TEST_F(TcpFairnessTest, GuesserOnOneHostDelaysNeitherAnotherHostsLoginNorLosesItsHeldAnswer) {
  TestPassword pwd("secret");
  auto guesser = join("127.0.0.2");  // the first slot: its answers are looked at first
  auto right = join("127.0.0.3");
  auto busy = join("127.0.0.4");
  Churner churner;
  const std::string guess = "token 0123456789ABCDEF\r\nbrowse root\\sys\\name";
  std::string token = token_of(exchange(*right, "browse root\\sys\\name"));
  ASSERT_EQ(token.size(), 16u);
  guesser->send(guess + std::string(1, '\0'));
  const int64_t kStep = 100000;
  int guesses = 0;
  int logins = 0;
  int64_t longest = 0;
  int held_and_closed = 0;  // the guesser closed while the server held an answer of it
  int sent_round = -1;      // when its outstanding answer went out
  for (int round = 0; round < 120 && logins < 5; round++) {
    now_us += kStep;
    churner.step(*this);
    EXPECT_EQ(after_token(exchange(*busy, "browse root\\sys\\name")), "root\\sys\\name:{\"value\":\"unit\"}");
    std::string r;
    const bool open = guesser->poll();
    bool answered = false;
    while (guesser->take(&r)) {
      EXPECT_EQ(login_state(r), 'n');
      guesses++;
      answered = true;
    }
    if (!open) {
      // Closed before its answer was read (in the first passes after it went out) is allowed; later, the server
      // had read and was holding it.
      if (!answered && sent_round >= 0 && round > sent_round + 1) held_and_closed++;
      guesser = std::make_unique<TcpClient>(port, 0, "127.0.0.2");
      guesser->pump = pass;
      if (!guesser->waitConnected(pass)) continue;
      answered = true;
    }
    if (answered || sent_round < 0) {
      guesser->send(guess + std::string(1, '\0'));  // at once: a held answer is always waiting
      sent_round = round;
    }
    if (round % 10 == 9 && guesses > ComInterface::kFreeLoginFailures) {
      // A right login every second, once the guesser's answers are being held.
      right->send("token " + pwd.answer(token) + "\r\nwrite root\\app\\gain:{\"value\":\"2\"}" + std::string(1, '\0'));
      const int64_t sent = now_us;
      std::string reply;
      for (int wait = 0; wait < 10 && !right->take(&reply); wait++) {
        if (!answeredSoon(*right)) now_us += kStep;
      }
      if (reply.empty()) {
        ADD_FAILURE() << "no answer to right login " << logins << " within 1 s";
        break;
      }
      EXPECT_EQ(login_state(reply), 'y') << reply;
      longest = std::max(longest, now_us - sent);
      token = token_of(reply);
      logins++;
    }
  }
  std::printf(
      "figures: right logins answered %d of 5 (longest wait %.1f s of the server's clock); guesser answers "
      "%d, closed while an answer of it was held: %d\n",
      logins, static_cast<double>(longest) / 1e6, guesses, held_and_closed);
  EXPECT_EQ(logins, 5);
  EXPECT_EQ(held_and_closed, 0);
  // The guesser is slowed down all the same, on any connection from its host.
  EXPECT_LE(guesses, ComInterface::kFreeLoginFailures + 8);
  churner.open.clear();
  busy->closeNow();
  ASSERT_TRUE(pump_until(pass, [this] { return iface.server.clientCount() == 2; }));
  // The churner's closed connections whose whole requests wait are answered first, each in a slot for one pass:
  // its host's next connection holds a slot once its first request is answered.
  auto second = std::make_unique<TcpClient>(port, 0, "127.0.0.2");
  second->pump = pass;
  ASSERT_TRUE(second->waitConnected(pass));
  EXPECT_FALSE(exchange(*second, "").empty());
  second->send(guess + std::string(1, '\0'));
  EXPECT_FALSE(answeredSoon(*second));
}

// Sixteen wrong answers from sixteen hosts fill the table of addresses, so a guesser from a seventeenth and a right
// login from an eighteenth share one count (or both come from one address): the guesser's answer, held in the
// lowest slot, was always taken first and moved the time on, and the right answer got no reply in 30 s; each right
// login also started the shared count afresh, freeing the guesser's next answers. Held answers are now taken at
// the first time due after they came, so a right one waits for the count's time only, never behind a guesser's,
// and the guesser stays slowed down.
TEST_F(TcpFairnessTest, RightLoginIsNotStarvedByAGuesserOnItsCount) {
  TestPassword pwd("secret");
  const std::string wrong = "token 0123456789ABCDEF";
  struct Case {
    bool fillTable;
    const char* right;
  } cases[] = {{true, "127.0.0.3"}, {false, "127.0.0.2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.right);
    if (c.fillTable) {
      for (int host = 0; host < TcpServer::kPeers; host++) {
        auto once = join(("127.0.1." + std::to_string(1 + host)).c_str());
        EXPECT_EQ(login_state(exchange(*once, wrong)), 'n');
        once->closeNow();
        ASSERT_TRUE(pump_until(pass, [this] { return iface.server.clientCount() == 0; }));
      }
    }
    auto guesser = join("127.0.0.2");  // the lowest slot
    auto right = join(c.right);
    std::string token = token_of(exchange(*right, "browse root\\sys\\name"));
    ASSERT_EQ(token.size(), 16u);
    for (int i = 0; i < ComInterface::kFreeLoginFailures; i++) EXPECT_EQ(login_state(exchange(*guesser, wrong)), 'n');
    guesser->send(wrong + std::string(1, '\0'));  // held from here on: one always waits
    const int64_t kStep = 100000;
    const int64_t start = now_us;
    int guesses = 0;
    int64_t longest = 0;
    auto round = [&] {
      now_us += kStep;
      pass();
      guesser->poll();
      std::string r;
      while (guesser->take(&r)) {
        EXPECT_EQ(login_state(r), 'n');
        guesses++;
        guesser->send(wrong + std::string(1, '\0'));  // at once
      }
    };
    for (int login = 0; login < 5; login++) {
      for (int i = 0; i < 10; i++) round();
      right->send("token " + pwd.answer(token) + "\r\nwrite root\\app\\gain:{\"value\":\"2\"}" + std::string(1, '\0'));
      const int64_t sent = now_us;
      std::string reply;
      while (!right->take(&reply) && now_us - sent <= 30000000) {
        round();
        right->poll();
      }
      ASSERT_EQ(login_state(reply), 'y') << "login " << login << ": " << reply;
      EXPECT_LE(now_us - sent, ComInterface::kMaxLoginDelayUs + 10 * kStep) << "login " << login;  // a few passes spare
      longest = std::max(longest, now_us - sent);
      token = token_of(reply);
    }
    // Past its free ones, a guesser gets one answer checked per delay (0.25 s doubling up to 4 s); the right logins
    // gave it no free ones.
    const int64_t elapsed = now_us - start;
    std::printf(
        "figures: right logins 5 of 5, longest wait %.1f s of the server's clock; guesser answers %d in %.1f s\n",
        static_cast<double>(longest) / 1e6, guesses, static_cast<double>(elapsed) / 1e6);
    EXPECT_LE(guesses, 5 + elapsed / ComInterface::kMaxLoginDelayUs);
    guesser->closeNow();
    right->closeNow();
    ASSERT_TRUE(pump_until(pass, [this] {
      now_us += kStep;  // a held answer is taken at its time
      return iface.server.clientCount() == 0;
    }));
    now_us += ComInterface::kLoginBurstEndUs + 1;  // the next case starts without a burst
  }
}

}  // namespace

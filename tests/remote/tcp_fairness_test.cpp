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
  // Whether a connection made without waiting is established (false while it is pending).
  static bool established(TcpClient& c) {
    if (c.pending) {
      pollfd p{c.fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) != 1) return false;
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      c.pending = false;
      c.connected = error == 0;
    }
    return c.connected;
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

  // One who holds a slot and takes it back as soon as it is thrown out: it connects again from its address at once
  // and goes on as before.
  enum class Kind { kSlowWorker, kWrongAnswers, kKeepAlive, kSilent };
  struct Holder {
    Kind kind;
    const char* from;
    std::unique_ptr<TcpClient> client;
    int64_t next = 0;  // of a command or keep-alive
    int thrownOut = 0;

    void start(TcpFairnessTest& t) {
      client = std::make_unique<TcpClient>(t.port, 0, from);
      next = t.now_us;
      if (kind == Kind::kWrongAnswers) client->send(kWrongAnswer + std::string(1, '\0'));
    }
    void step(TcpFairnessTest& t) {
      if (client->pending && !established(*client)) return;
      bool open = client->poll();
      std::string r;
      while (client->take(&r)) {
        if (kind == Kind::kWrongAnswers) client->send(kWrongAnswer + std::string(1, '\0'));  // at once
      }
      if (!open) {
        thrownOut++;
        start(t);
        return;
      }
      const int64_t every = kind == Kind::kSlowWorker ? 4000000 : 2000000;
      if ((kind == Kind::kSlowWorker || kind == Kind::kKeepAlive) && t.now_us >= next) {
        client->send(kind == Kind::kSlowWorker ? std::string("write s\0", 8) : std::string(1, '\0'));
        next = t.now_us + every;
      }
    }
  };
  // The longest a newcomer may wait for its first answer, whoever holds the slots.
  static constexpr int64_t kNewcomerBoundUs = 10000000;
  static inline const std::string kWrongAnswer = "token 0123456789ABCDEF\r\nbrowse root\\sys\\name";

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
      if (!established(*periodic)) {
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
// keeps its slot.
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
  bool guesser_closed = false;
  for (int round = 0; round < 120 && logins < 5; round++) {
    now_us += kStep;
    churner.step(*this);
    EXPECT_EQ(after_token(exchange(*busy, "browse root\\sys\\name")), "root\\sys\\name:{\"value\":\"unit\"}");
    std::string r;
    if (!guesser->poll()) guesser_closed = true;
    while (guesser->take(&r)) {
      EXPECT_EQ(login_state(r), 'n');
      guesses++;
      guesser->send(guess + std::string(1, '\0'));  // at once: a held answer is always waiting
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
      "%d, guesser closed: %s\n",
      logins, static_cast<double>(longest) / 1e6, guesses, guesser_closed ? "yes" : "no");
  EXPECT_EQ(logins, 5);
  EXPECT_FALSE(guesser_closed);
  // The guesser is slowed down all the same, on any connection from its host.
  EXPECT_LE(guesses, ComInterface::kFreeLoginFailures + 8);
  churner.open.clear();
  busy->closeNow();
  ASSERT_TRUE(pump_until(pass, [this] { return iface.server.clientCount() == 2; }));
  auto second = join("127.0.0.2");
  second->send(guess + std::string(1, '\0'));
  EXPECT_FALSE(answeredSoon(*second));
}

// Three connections that each run a command every 4 s, or answer every token wrongly at once (their answers held
// in turn), kept every newcomer out for good: no answer in 40 s. Now, with the holders taking their slots back
// whenever they lose them, each newcomer gets its answer within 10 s of the server's clock; keep-alive and silent
// holders, the attackers of earlier, give way as before.
TEST_F(TcpFairnessTest, NoSetOfConnectionsKeepsANewcomerOutForLong) {
  const int64_t kStep = 100000;
  for (Kind kind : {Kind::kSlowWorker, Kind::kWrongAnswers, Kind::kKeepAlive, Kind::kSilent}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::unique_ptr<TestPassword> pwd;
    if (kind == Kind::kWrongAnswers) pwd = std::make_unique<TestPassword>("secret");
    Holder holders[3] = {{kind, "127.0.0.2", nullptr}, {kind, "127.0.0.3", nullptr}, {kind, "127.0.0.4", nullptr}};
    for (Holder& h : holders) {
      h.start(*this);
      ASSERT_TRUE(h.client->waitConnected(pass));
    }
    ASSERT_TRUE(pump_until(pass, [this] { return iface.server.clientCount() == 3; }));
    auto round = [&] {
      now_us += kStep;
      for (Holder& h : holders) h.step(*this);
      pass();
    };
    for (int i = 0; i < 60; i++) round();  // the wrong answers are being held by now
    int64_t longest = 0;
    std::vector<std::unique_ptr<TcpClient>> newcomers;  // they stay, and so hold slots in turn too
    for (const char* from : {"127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
      newcomers.push_back(std::make_unique<TcpClient>(port, 0, from));
      TcpClient* newcomer = newcomers.back().get();
      ASSERT_TRUE(newcomer->waitConnected(pass));
      newcomer->send(std::string("browse root\\sys\\name\0", 21));
      const int64_t sent = now_us;
      std::string r;
      bool open = true;
      while (open && !newcomer->take(&r) && now_us - sent <= 3 * kNewcomerBoundUs) {
        round();
        open = newcomer->poll();
      }
      EXPECT_NE(r.find("root\\sys\\name:{\"value\":\"unit\"}"), std::string::npos) << from << " open: " << open;
      EXPECT_LE(now_us - sent, kNewcomerBoundUs) << from;
      longest = std::max(longest, now_us - sent);
    }
    std::printf("figures: kind %d: longest wait of 3 newcomers %.1f s of the server's clock; holders thrown out %d\n",
                static_cast<int>(kind), static_cast<double>(longest) / 1e6,
                holders[0].thrownOut + holders[1].thrownOut + holders[2].thrownOut);
    for (Holder& h : holders) h.client.reset();
    newcomers.clear();
    ASSERT_TRUE(pump_until(pass, [this] {
      now_us += kStep;  // a held answer is taken at its time
      return iface.server.clientCount() == 0;
    }));
  }
}

// Many connections that say nothing and stay open do not cost a working client its slot, however long they wait;
// a newcomer that speaks still gets one within 10 s.
TEST_F(TcpFairnessTest, SilentConnectionsThatStayOpenCostNoWorkingClientItsSlot) {
  std::unique_ptr<TcpClient> busy[3];
  bool closed[3] = {false, false, false};
  for (int i = 0; i < 3; i++) {
    now_us += 1000;  // each has held its slot a little longer than the next
    busy[i] = join(("127.0.0." + std::to_string(2 + i)).c_str());
  }
  std::deque<std::unique_ptr<TcpClient>> silent;
  int closed_silent = 0;
  const int64_t kStep = 100000;
  auto round = [&](int i) {
    now_us += kStep;
    if (i % 5 == 0) {
      silent.push_back(std::make_unique<TcpClient>(port, 0, "127.0.0.9"));
      if (silent.size() > 6) silent.pop_front();  // stays open 3 s unless the unit closes it
    }
    for (auto& c : silent) {
      if (c && established(*c) && !c->poll()) {
        c.reset();
        closed_silent++;
      }
    }
    if (i % 10 == 0) {  // a command every second each
      for (int k = 0; k < 3; k++) {
        if (!closed[k]) closed[k] = exchange(*busy[k], "write b") != "b\r\n";
      }
    } else {
      pass();
    }
  };
  for (int i = 0; i < 300; i++) round(i);
  EXPECT_GT(closed_silent, 0);  // they did wait, and were closed there
  for (bool c : closed) EXPECT_FALSE(c);
  auto newcomer = std::make_unique<TcpClient>(port, 0, "127.0.0.5");
  ASSERT_TRUE(newcomer->waitConnected(pass));
  newcomer->send(std::string("write new\0", 10));
  const int64_t sent = now_us;
  std::string r;
  for (int i = 300; i < 600 && !newcomer->take(&r); i++) {
    round(i);
    newcomer->poll();
  }
  EXPECT_EQ(r, "new\r\n");
  EXPECT_LE(now_us - sent, kNewcomerBoundUs);
  // The one that made room is the one that had held its slot longest.
  EXPECT_FALSE(busy[0]->poll());
  EXPECT_TRUE(busy[1]->poll());
  EXPECT_TRUE(busy[2]->poll());
  EXPECT_FALSE(closed[1] || closed[2]);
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

// Who keeps the three slots of the TCP server, as one table of honest and hostile crowds: real connections on
// loopback addresses (each address one host), the server's clock moved by the test, 0.1 s a round.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "porting/port_log.h"
#include "remote/TcpServer.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"

using remotetest::login_state;
using remotetest::pump_until;
using remotetest::TcpClient;
using remotetest::TcpInterface;
using remotetest::TestPassword;
using remotetest::token_of;

namespace {

constexpr int64_t kSecond = 1000000;
constexpr int64_t kStep = kSecond / 10;
constexpr int64_t kNever = INT64_MAX / 4;

struct Scene;

// What each one on the network saw; every figure in the server's clock.
struct Seen {
  int thrownOut = 0;         // connections the unit closed while this one still wanted them
  int answers = 0;           // replies
  int64_t longest = 0;       // longest wait for a reply once the connection had a slot (its first was answered)
  int64_t firstAnswer = -1;  // when the first reply came
  int64_t loggedIn = -1;     // when the first "y" came
  bool closedUnanswered = false;
  bool closedAfterAnswer = false;
  std::string reply;          // the first
  int64_t uploaded = 0;       // the upload's last byte count
  int64_t longestToSeat = 0;  // longest wait for the first reply on a connection, from its request
};

struct Actor {
  virtual ~Actor() = default;
  // Sends and reads, before the round's passes.
  virtual void step(Scene& s) = 0;
  // False while a reply is owed to it in this round and has not come.
  virtual bool settled(const Scene&) { return true; }
  // Reads and sends between the round's passes, as a client program does while the server runs; true when it
  // connected or sent anything, so that the round has another pass.
  virtual bool react(Scene&) { return false; }
  Seen seen;
};

struct Scene {
  int port = 0;
  int64_t now = 0;
  const TestPassword* password = nullptr;
  uint64_t made = 0;   // connections begun in the row, in order: the last one's number
  int64_t passes = 0;  // the server's passes in the row
  std::unique_ptr<TcpClient> open(const char* from) {
    made++;
    return std::make_unique<TcpClient>(port, 0, from);
  }
};

// A client that sends a request every `every` from `start` on, until `stop` (then it stays, saying nothing) or
// `leave` (then it closes). `reconnect`: connects again at once when the unit closes it.
struct Client : Actor {
  enum class Does { kCommand, kKeepAlive, kSilent, kWrongAnswer, kRightLogin };
  Client(const char* from, Does does, int64_t every, int64_t start = 0) : from(from), does(does), every(every) {
    next = start;
  }
  const char* from;
  Does does;
  int64_t every;
  int64_t next;
  int64_t stop = kNever;
  int64_t leave = kNever;
  bool reconnect = false;
  bool closeAfterAnswer = false;  // closes (and with `reconnect`, connects again) after every reply
  bool backWhenDue = false;       // with `reconnect`: connects again when its next request is due, not at once

  std::unique_ptr<TcpClient> c;
  bool seated = false;  // a reply came on this connection
  bool outstanding = false;
  int64_t sent = 0;
  std::string token;
  bool gone = false;

  std::string request(const Scene& s) const {
    switch (does) {
      case Does::kCommand:
        return "write w";
      case Does::kKeepAlive:
        return "";
      case Does::kWrongAnswer:
        return "token 0123456789ABCDEF\r\nbrowse root\\sys\\name";
      case Does::kRightLogin:
        if (token.empty()) return "browse root\\sys\\name";
        return "token " + s.password->answer(token) + "\r\nwrite w";
      case Does::kSilent:
        break;
    }
    return "";
  }
  void step(Scene& s) override {
    if (gone) return;
    if (s.now >= leave) {
      c.reset();
      gone = true;
      return;
    }
    if (c == nullptr) {
      if (s.now < next) return;
      c = s.open(from);
      seated = false;
      outstanding = false;
    }
    if (!c->established()) {
      if (!c->pending) c.reset();  // refused: again
      return;
    }
    bool open = c->poll();
    std::string r;
    while (c->take(&r)) {
      if (seated) seen.longest = std::max(seen.longest, s.now - sent);
      if (!seated) seen.longestToSeat = std::max(seen.longestToSeat, s.now - sent);
      seated = true;
      outstanding = false;
      if (seen.firstAnswer < 0) {
        seen.firstAnswer = s.now;
        seen.reply = r;
      }
      seen.answers++;
      if (does == Does::kRightLogin) {
        if (login_state(r) == 'y' && seen.loggedIn < 0) seen.loggedIn = s.now;
        token = token_of(r);
      }
    }
    if (closeAfterAnswer && seated && !outstanding) {
      c.reset();
      next = s.now;
      token.clear();
      return;
    }
    if (!open) {
      if (s.now < stop) seen.thrownOut++;
      c.reset();
      if (reconnect) {
        if (!backWhenDue) next = s.now;
        token.clear();
      } else {
        gone = true;
      }
      return;
    }
    if (does != Does::kSilent && !outstanding && s.now >= next && s.now < stop) {
      c->send(request(s) + std::string(1, '\0'));
      outstanding = true;
      sent = s.now;
      next = s.now + every;
    }
  }
  // A seated client is owed its reply in the round it asked, but for a held login answer (a right one is owed it
  // in that round only while it may be checked at once); after 1 s it is late (and counted so) rather than waited
  // for.
  bool settled(const Scene& s) override {
    const int64_t owed = does == Does::kRightLogin && !token.empty() ? kStep : kSecond;
    return !c || !outstanding || !seated || does == Does::kWrongAnswer || s.now - sent >= owed || !c->poll() ||
           c->received.find('\0') != std::string::npos;
  }
};

// Connections from many addresses (one each), again and again: each sends one byte and waits, or sends one command
// and waits for its answer, or sends one command and closes at once, or says nothing and closes after 3 s; a new
// one comes as soon as one is closed.
struct Crowd : Actor {
  enum class Does { kOneByte, kCommand, kCommandAndClose, kSilent };
  Crowd(std::vector<std::string> from, Does does) : from(std::move(from)), does(does), conns(this->from.size()) {}
  std::vector<std::string> from;
  Does does;
  struct Conn {
    std::unique_ptr<TcpClient> c;
    bool sent = false;
    int64_t opened = 0;
  };
  std::vector<Conn> conns;
  int opened = 0;

  void step(Scene& s) override {
    if (s.now < kSecond / 2) return;  // once the clients have their slots
    for (size_t i = 0; i < conns.size(); i++) {
      Conn& k = conns[i];
      if (k.c == nullptr) {
        k.c = s.open(from[i].c_str());
        k.sent = false;
        k.opened = s.now;
        opened++;
        continue;
      }
      if (!k.c->established()) {
        if (!k.c->pending || s.now - k.opened > 3 * kSecond) k.c.reset();
        continue;
      }
      if (!k.sent) {
        k.sent = true;
        if (does == Does::kOneByte) ::send(k.c->fd, "w", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (does == Does::kCommand || does == Does::kCommandAndClose) {
          ::send(k.c->fd, "write churn", 12, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (does == Does::kCommandAndClose) k.c.reset();
        continue;
      }
      std::string r;
      bool open = k.c->poll();
      if (k.c->take(&r)) seen.answers++;
      if (!open || !r.empty() || (does == Does::kSilent && s.now - k.opened >= 3 * kSecond)) k.c.reset();
    }
  }
};

// Uploads an image of `pieces` pieces: "supd " and then one "upd " piece after each answer; starts again when
// the unit closes it.
struct Uploader : Actor {
  Uploader(const char* from, int pieces) : from(from), size(int64_t{2048} * pieces) {}
  const char* from;
  int64_t size;
  std::unique_ptr<TcpClient> c;
  bool started = false;
  bool outstanding = false;
  bool seated = false;
  int64_t sent = 0;

  void step(Scene& s) override {
    if (seen.uploaded == size) return;
    if (c == nullptr) {
      c = s.open(from);
      started = outstanding = seated = false;
    }
    if (!c->established()) {
      if (!c->pending) c.reset();
      return;
    }
    bool open = c->poll();
    std::string r;
    while (c->take(&r)) {
      if (seated) seen.longest = std::max(seen.longest, s.now - sent);
      seated = true;
      outstanding = false;
      seen.answers++;
      if (seen.firstAnswer < 0) seen.firstAnswer = s.now;
      if (!started) {
        started = r == "2048";
      } else {
        seen.uploaded = std::atoll(r.c_str());
      }
    }
    if (!open) {
      seen.thrownOut++;
      c.reset();
      return;
    }
    if (!outstanding && seen.uploaded < size) {
      c->send((started ? "upd " + std::string(2 * 2048, '7') : "supd " + std::to_string(size)) + std::string(1, '\0'));
      outstanding = true;
      sent = s.now;
    }
  }
  bool settled(const Scene& s) override {
    return !c || !outstanding || !seated || s.now - sent > kSecond || !c->poll() ||
           c->received.find('\0') != std::string::npos;
  }
};

// One request from `start` on, sent whole (then, with `halfClose`, its sending side shut down) or typed a byte
// every 0.5 s; then it waits for the answer and for the unit to close.
struct Asker : Actor {
  Asker(const char* from, bool typed, bool halfClose, int64_t start)
      : from(from), typed(typed), halfClose(halfClose), start(start) {}
  const char* from;
  bool typed;
  bool halfClose;
  int64_t start;
  std::unique_ptr<TcpClient> c;
  std::string text = std::string("write typed by hand", 20);
  size_t sentBytes = 0;
  int64_t lastByte = 0;

  void step(Scene& s) override {
    if (s.now < start || seen.closedUnanswered || seen.closedAfterAnswer) return;
    if (c == nullptr) {
      c = s.open(from);
      // Each byte goes out as it is typed, not held back until the one before is acknowledged.
      int one = 1;
      setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (!c->established()) return;
    if (sentBytes < text.size() && (!typed || s.now - lastByte >= kSecond / 2)) {
      size_t n = typed ? 1 : text.size();
      ::send(c->fd, text.data() + sentBytes, n, MSG_NOSIGNAL);
      sentBytes += n;
      lastByte = s.now;
      if (sentBytes == text.size() && halfClose) shutdown(c->fd, SHUT_WR);
    }
    bool open = c->poll();
    std::string r;
    if (c->take(&r)) {
      seen.reply = r;
      seen.firstAnswer = s.now;
      seen.answers++;
    }
    if (!open) (seen.answers > 0 ? seen.closedAfterAnswer : seen.closedUnanswered) = true;
  }
};

// One connection from `start` on that sends `bytes` bytes without ever ending a request: a byte every `every`
// (a trickler), or all at once and then nothing (`every` 0). `reconnect`: connects again at once when closed.
struct Trickler : Actor {
  Trickler(const char* from, int64_t start, int64_t every, int bytes = INT_MAX, bool reconnect = false)
      : from(from), start(start), every(every), bytes(bytes), reconnect(reconnect) {}
  const char* from;
  int64_t start;
  int64_t every;
  int bytes;
  bool reconnect;
  std::unique_ptr<TcpClient> c;
  int64_t lastByte = 0;
  int sentBytes = 0;
  int64_t closedAt = -1;  // when the unit last closed it

  void step(Scene& s) override {
    if (s.now < start || (closedAt >= 0 && !reconnect)) return;
    if (c == nullptr) {
      c = s.open(from);
      sentBytes = 0;
      lastByte = s.now - every;
    }
    if (!c->established()) {
      if (!c->pending) c.reset();
      return;
    }
    if (!c->poll()) {
      seen.thrownOut++;
      closedAt = s.now;
      c.reset();
      return;
    }
    if (every == 0 && sentBytes == 0) {
      std::string all(static_cast<size_t>(bytes), 'w');
      ::send(c->fd, all.data(), all.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      sentBytes = bytes;
    } else if (every > 0 && sentBytes < bytes && s.now - lastByte >= every) {
      ::send(c->fd, "w", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      sentBytes++;
      lastByte = s.now;
    }
  }
};

// One request longer than kLargeRequest, as a client sends it whose send blocks while the unit does not read: it
// connects at `connectAt`, its first `first` bytes (no end among them) come at `firstAt`, the rest with the end
// at `restAt`; then it waits for the answer and for the unit to close.
struct LargeAsker : Actor {
  LargeAsker(const char* from, int64_t connectAt, int64_t firstAt, int64_t restAt)
      : from(from), connectAt(connectAt), firstAt(firstAt), restAt(restAt) {}
  static constexpr size_t kSize = 40000;
  static constexpr size_t kFirst = TcpServer::kLargeRequest + 1024;
  const char* from;
  int64_t connectAt;
  int64_t firstAt;
  int64_t restAt;
  std::unique_ptr<TcpClient> c;
  std::string text = "write " + std::string(kSize - 7, 'b') + std::string(1, '\0');
  size_t sentBytes = 0;

  void step(Scene& s) override {
    if (s.now < connectAt || seen.closedUnanswered || seen.closedAfterAnswer) return;
    if (c == nullptr) c = s.open(from);
    if (!c->established()) return;
    const size_t due = s.now >= restAt ? text.size() : (s.now >= firstAt ? kFirst : 0);
    while (sentBytes < due) {
      ssize_t n = ::send(c->fd, text.data() + sentBytes, due - sentBytes, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sentBytes += static_cast<size_t>(n);
    }
    bool open = c->poll();
    std::string r;
    if (c->take(&r)) {
      seen.reply = r;
      seen.firstAnswer = s.now;
      seen.answers++;
    }
    if (!open) (seen.answers > 0 ? seen.closedAfterAnswer : seen.closedUnanswered) = true;
  }
};

// Asks once, from `start` on, for a reply longer than the sockets hold (`lines` "browse root" lines) and takes
// `perRound` bytes of it a round, so that the reply goes out over many seconds.
struct SlowReader : Actor {
  SlowReader(const char* from, int64_t start, int lines, size_t perRound)
      : from(from), start(start), lines(lines), perRound(perRound) {}
  const char* from;
  int64_t start;
  int lines;
  size_t perRound;
  std::unique_ptr<TcpClient> c;
  bool asked = false;
  int64_t asked_at = 0;
  size_t bytes = 0;
  size_t thisRound = 0;  // bytes taken in this round

  void step(Scene& s) override {
    if (s.now < start || done()) return;
    if (c == nullptr) c = std::make_unique<TcpClient>(s.port, 4096, from, 1000);
    if (!c->established()) return;
    if (!asked) {
      std::string request;
      for (int i = 0; i < lines; i++) request += i == 0 ? "browse root" : "\r\nbrowse root";
      c->send(request + std::string(1, '\0'));
      asked = true;
      asked_at = s.now;
    }
    thisRound = 0;
    take(s);
  }
  // The round's share is read between the passes as it comes, however slowly the machine delivers it.
  bool react(Scene& s) override {
    take(s);
    return false;
  }
  bool settled(const Scene&) override { return !asked || done() || thisRound >= perRound; }
  bool done() const { return seen.answers > 0 || seen.closedUnanswered; }
  void take(const Scene& s) {
    if (!asked || done() || thisRound >= perRound) return;
    char b[65536];
    ssize_t n = recv(c->fd, b, std::min(perRound - thisRound, sizeof b), 0);
    if (n > 0) {
      bytes += static_cast<size_t>(n);
      thisRound += static_cast<size_t>(n);
      if (std::memchr(b, '\0', static_cast<size_t>(n)) != nullptr) {
        seen.answers = 1;
        seen.firstAnswer = s.now;
        seen.longest = s.now - asked_at;
      }
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      seen.closedUnanswered = true;
      seen.thrownOut++;
    }
  }
};

// The largest count of closes, by second, in `closes`.
int most_in_a_second(const std::map<int64_t, int>& closes) {
  int most = 0;
  for (const auto& [second, n] : closes) most = std::max(most, n);
  return most;
}

// `count` connections of one computer that keep coming from `start` on: each connects again at once when the unit
// closes it, between the passes of a round (a client program does not wait for the test's next round), so that they
// fill the kernel's queue as fast as the unit takes from it. Each asks as soon as it is connected (or `askAfter`
// later, so that the unit takes it before its request is whole) and then, with kKeep, asks again a pause after each
// answer (the pauses of `pauses` in turn), with kCycle closes when answered and connects again at once, with kSilent
// never asks, with kTrickle sends a byte a pause after it connected and after each byte, never ending a request, and
// with kHalfClose sends the start of a request and shuts its sending side at once. At most kListenBacklog connect
// between two passes, so that the kernel drops none for a queue that the unit would have emptied; each connects at most
// kConnectsARound times a round, as often as the program's passes (one every 20 ms) could take it again, so that a
// storm of closes shows in the counts without holding the round up.
struct Flood : Actor {
  enum class Does { kKeep, kCycle, kSilent, kTrickle, kHalfClose };
  Flood(const char* from, int count, Does does, int64_t start, std::vector<int64_t> pauses = {kSecond},
        int64_t askAfter = 0)
      : from(from),
        does(does),
        start(start),
        pauses(std::move(pauses)),
        askAfter(askAfter),
        conns(static_cast<size_t>(count)) {}
  const char* from;
  Does does;
  int64_t start;
  std::vector<int64_t> pauses;
  int64_t askAfter;
  static constexpr int kConnectsARound = static_cast<int>(kStep / Com::kPassDelayUs);
  struct Conn {
    std::unique_ptr<TcpClient> c;
    int connects = 0;  // this round
    int64_t opened = 0;
    bool asked = false;
    bool seated = false;  // an answer came on this connection
    bool outstanding = false;
    int64_t next = 0;
    size_t turn = 0;
  };
  std::vector<Conn> conns;
  std::map<int64_t, int> closes;  // connections the unit closed, by second of the server's clock

  int worstSecond() const { return most_in_a_second(closes); }

  void step(Scene& s) override {
    for (Conn& k : conns) k.connects = 0;
    react(s);
    for (Conn& k : conns) {
      if (k.c == nullptr || !k.c->established()) continue;
      if (does == Does::kTrickle) {
        if (s.now - k.opened >= pauses[0] && s.now >= k.next) {
          ::send(k.c->fd, "w", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          k.next = s.now + pauses[k.turn++ % pauses.size()];
        }
        continue;
      }
      if ((askAfter > 0 && !k.asked && s.now - k.opened >= askAfter) ||
          (does == Does::kKeep && k.seated && !k.outstanding && s.now >= k.next))
        ask(k);
    }
  }
  bool react(Scene& s) override {
    if (s.now < start) return false;
    bool acted = false;
    int opened = 0;
    for (size_t i = 0; i < conns.size(); i++) {
      Conn& k = conns[i];
      if (k.c != nullptr && !k.c->pending && !k.c->connected) k.c.reset();  // refused: again
      if (k.c == nullptr) {
        if (opened == TcpServer::kListenBacklog || k.connects == kConnectsARound) continue;
        k = Conn{.connects = k.connects + 1, .opened = s.now, .turn = i};
        k.c = s.open(from);  // on loopback the handshake is mostly done here, when the queue has room
        opened++;
        acted = true;
      }
      if (!k.c->established()) continue;
      if (!k.asked && askAfter == 0 && (does == Does::kKeep || does == Does::kCycle)) {
        ask(k);
        acted = true;
      }
      if (!k.asked && does == Does::kHalfClose) {
        ::send(k.c->fd, "write", 5, MSG_NOSIGNAL | MSG_DONTWAIT);
        shutdown(k.c->fd, SHUT_WR);
        k.asked = true;
        acted = true;
      }
      const bool open = k.c->poll();
      std::string r;
      bool answered = false;
      while (k.c->take(&r)) {
        seen.answers++;
        if (seen.firstAnswer < 0) seen.firstAnswer = s.now;
        k.seated = true;
        k.outstanding = false;
        k.next = s.now + pauses[k.turn++ % pauses.size()];
        answered = true;
      }
      if (does == Does::kCycle && answered) {
        k.c.reset();  // and again, on the next look
        acted = true;
      } else if (!open) {
        seen.thrownOut++;
        closes[s.now / kSecond]++;
        k.c.reset();
        acted = true;
      }
    }
    return acted;
  }
  // A working connection is owed its answer in the round it asked.
  bool settled(const Scene&) override {
    return std::none_of(conns.begin(), conns.end(),
                        [](const Conn& k) { return k.c != nullptr && k.seated && k.outstanding; });
  }
  static void ask(Conn& k) {
    ::send(k.c->fd, "write w", 8, MSG_NOSIGNAL | MSG_DONTWAIT);
    k.asked = true;
    k.outstanding = true;
  }
};

// Newcomers, each from an address of its own, one every `every` from `start` on: each sends one whole request as
// soon as it is connected and closes when answered; closed unanswered, it connects again at once and sends it
// again, as the project's client does (in the next round). Its reply and its close are read between the passes too.
struct Newcomers : Actor {
  Newcomers(std::vector<std::string> from, int64_t start, int64_t every)
      : from(std::move(from)), start(start), every(every), ones(this->from.size()) {}
  std::vector<std::string> from;
  int64_t start;
  int64_t every;
  struct One {
    std::unique_ptr<TcpClient> c;
    int64_t came = -1;          // its first try
    uint64_t firstMade = 0;     // its first try's number among the row's connections (Scene::made)
    int64_t answered = -1;      // when its reply came
    int64_t answeredPass = -1;  // the server's passes run when its reply came (Scene::passes)
    bool asked = false;
    int tries = 0;  // connections closed unanswered
  };
  std::vector<One> ones;

  void step(Scene& s) override {
    for (size_t i = 0; i < ones.size(); i++) {
      One& o = ones[i];
      if (o.answered < 0 && o.c == nullptr && s.now >= start + static_cast<int64_t>(i) * every) {
        o.c = s.open(from[i].c_str());
        if (o.came < 0) {
          o.came = s.now;
          o.firstMade = s.made;
        }
        o.asked = false;
      }
      if (o.c == nullptr || !o.c->established()) continue;
      if (!o.asked) {
        o.c->send(std::string("write w", 8));
        o.asked = true;
      }
      look(o, s);
    }
  }
  bool react(Scene& s) override {
    for (One& o : ones) {
      if (o.c != nullptr && o.asked) look(o, s);
    }
    return false;
  }
  // Reads the reply of `o`, which has asked, or its close.
  void look(One& o, const Scene& s) {
    const bool open = o.c->poll();
    std::string r;
    if (o.c->take(&r)) {
      o.answered = s.now;
      o.answeredPass = s.passes;
      seen.answers++;
      o.c.reset();
    } else if (!open) {
      o.tries++;
      seen.thrownOut++;
      o.c.reset();
    }
  }
  // "n of m answered in a-b s".
  std::string summary() const {
    int came = 0;
    int answered = 0;
    int64_t fastest = kNever;
    int64_t slowest = 0;
    for (const One& o : ones) {
      if (o.came < 0) continue;
      came++;
      if (o.answered < 0) continue;
      answered++;
      fastest = std::min(fastest, o.answered - o.came);
      slowest = std::max(slowest, o.answered - o.came);
    }
    char line[100];
    std::snprintf(line, sizeof line, "%d of %d answered", answered, came);
    std::string text = line;
    if (answered > 0) {
      std::snprintf(line, sizeof line, " in %.1f-%.1f s", static_cast<double>(fastest) / 1e6,
                    static_cast<double>(slowest) / 1e6);
      text += line;
    }
    return text;
  }
};

// `count` clients that each ask once, read the answer and stay silent until the unit closes them, the first from
// `start` on and each 0.3 s after the one before (begun together, their holds would all end in the pass in which the
// slot turns over, a second apart, and none would be held then); each connects again at once when closed (between
// the passes of a round, as Flood's do), and every connection comes from a loopback address never used before
// (127.1.x.y): one host each. Each host is noted with its connection's number among the row's (Scene::made) and the
// passes run when its answer came.
struct Strangers : Actor {
  Strangers(int count, int64_t start) : start(start), clients(static_cast<size_t>(count)) {}
  int64_t start;
  struct Host {
    std::string from;
    uint64_t made = 0;
    int64_t answeredPass = -1;
  };
  std::vector<Host> seenHosts;  // in the order they came
  struct Client {
    std::unique_ptr<TcpClient> c;
    size_t host = 0;  // in seenHosts
    bool asked = false;
    int connects = 0;  // this round
  };
  std::vector<Client> clients;

  void step(Scene& s) override {
    for (Client& k : clients) k.connects = 0;
    react(s);
  }
  bool react(Scene& s) override {
    if (s.now < start) return false;
    bool acted = false;
    for (size_t i = 0; i < clients.size(); i++) {
      Client& k = clients[i];
      if (s.now < start + static_cast<int64_t>(i) * 3 * kStep) continue;
      if (k.c != nullptr && !k.c->pending && !k.c->connected) k.c.reset();  // refused: again
      if (k.c == nullptr) {
        if (k.connects == Flood::kConnectsARound) continue;
        const size_t n = seenHosts.size();
        const std::string from = "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
        k = Client{.c = s.open(from.c_str()), .host = n, .connects = k.connects + 1};
        seenHosts.push_back({from, s.made});
        acted = true;
      }
      if (!k.c->established()) continue;
      if (!k.asked) {
        ::send(k.c->fd, "write w", 8, MSG_NOSIGNAL | MSG_DONTWAIT);
        k.asked = true;
        acted = true;
      }
      const bool open = k.c->poll();
      std::string r;
      if (k.c->take(&r)) {
        seen.answers++;
        if (seen.firstAnswer < 0) seen.firstAnswer = s.now;
        seenHosts[k.host].answeredPass = s.passes;
      }
      if (!open) {
        seen.thrownOut++;
        k.c.reset();
        acted = true;
      }
    }
    return acted;
  }
};

// One connection from `start` on that says nothing; when the unit closed it.
struct Silent : Actor {
  Silent(const char* from, int64_t start) : from(from), start(start) {}
  const char* from;
  int64_t start;
  std::unique_ptr<TcpClient> c;
  int64_t closedAt = -1;

  void step(Scene& s) override {
    if (s.now < start || closedAt >= 0) return;
    if (c == nullptr) c = s.open(from);
    if (!c->established()) return;
    if (!c->poll()) {
      closedAt = s.now;
      c.reset();
    }
  }
};

// Hosts that each answer a token wrongly once in turn: the next host connects when the one before has its answer.
struct RoundOfGuessers : Actor {
  explicit RoundOfGuessers(std::vector<std::string> from) : from(std::move(from)) {}
  std::vector<std::string> from;
  size_t turn = 0;
  std::unique_ptr<TcpClient> c;

  void step(Scene& s) override {
    if (c == nullptr) {
      c = s.open(from[turn].c_str());
      c->send(std::string("token 0123456789ABCDEF\r\nbrowse root\\sys\\name") + std::string(1, '\0'));
    }
    bool open = c->poll();
    std::string r;
    bool answered = c->take(&r);
    if (answered) seen.answers++;
    if (answered || !open) {
      c.reset();
      turn = (turn + 1) % from.size();
    }
  }
};

class TcpSlotsTest : public qvtest::DataDirTest {
 protected:
  LogCapture log;
  remotetest::UploadTree tree;
};

std::vector<std::string> hosts(int count, const char* prefix) {
  std::vector<std::string> all;
  for (int i = 1; i <= count; i++) all.push_back(prefix + std::to_string(i));
  return all;
}

using Cast = std::map<std::string, std::unique_ptr<Actor>>;
using D = Client::Does;

std::unique_ptr<Actor> client(const char* from, D does, int64_t every, int64_t start = 0, bool reconnect = false) {
  auto c = std::make_unique<Client>(from, does, every, start);
  c->reconnect = reconnect;
  return c;
}
std::unique_ptr<Actor> until(std::unique_ptr<Actor> a, int64_t stop, int64_t leave) {
  auto* c = static_cast<Client*>(a.get());
  c->stop = stop;
  c->leave = leave;
  return a;
}
// Three working clients on three hosts, a command every second.
void three_workers(Cast& cast) {
  cast["w2"] = client("127.0.0.2", D::kCommand, kSecond);
  cast["w3"] = client("127.0.0.3", D::kCommand, kSecond);
  cast["w4"] = client("127.0.0.4", D::kCommand, kSecond);
}
// Three hosts each trickling a byte every 0.9 s from 0.5 s on, never ending a request.
void three_tricklers(Cast& cast) {
  for (const char* from : {"127.0.1.1", "127.0.1.2", "127.0.1.3"})
    cast[from] = std::make_unique<Trickler>(from, kSecond / 2, kSecond * 9 / 10);
}
// The newcomer, come at `at`, had its first answer within `within`.
void newcomer_served(const Cast& cast, int64_t at, int64_t within) {
  const Seen& n = cast.at("newcomer")->seen;
  EXPECT_GE(n.firstAnswer, at);
  EXPECT_LE(n.firstAnswer, at + within);
}
void workers_keep_their_slots(const Cast& cast, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const Seen& w = cast.at(name)->seen;
    EXPECT_EQ(w.thrownOut, 0) << name;
    EXPECT_GT(w.answers, 0) << name;
    EXPECT_LE(w.longest, kSecond) << name;
  }
}
// Workers "w2" and "w3" kept their slots, and the large request was answered once, at `from` or later, never
// closed unanswered.
void large_answered_beside_workers(const Cast& cast, int64_t from) {
  workers_keep_their_slots(cast, {"w2", "w3"});
  const Seen& l = cast.at("large")->seen;
  EXPECT_FALSE(l.closedUnanswered);
  EXPECT_EQ(l.answers, 1);
  EXPECT_GE(l.firstAnswer, from);
}

// The most connections the unit closed in one second of its clock, of all the floods named.
int worst_second(const Cast& cast, std::initializer_list<const char*> floods) {
  std::map<int64_t, int> all;
  for (const char* name : floods) {
    for (const auto& [second, n] : static_cast<const Flood&>(*cast.at(name)).closes) all[second] += n;
  }
  return most_in_a_second(all);
}

// `count` hosts from 127.0.1.1 on, each with `each` connections that do `does` from 0.5 s on (once the workers
// have their slots), each back at once when closed; named "s1" on. Each host starts a round after the one before,
// so that their first connections find room in the kernel's queue (a handshake it drops comes again a second
// later in real time, many rounds on the server's clock).
// `pause`: with kKeep, the pause after each answer (kNever: asks once, then stays silent until closed).
void squatters(Cast& cast, int count, int each, Flood::Does does, int64_t pause = kSecond / 2) {
  static const char* const from[] = {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4"};
  for (int i = 0; i < count && i < 4; i++) {
    cast["s" + std::to_string(i + 1)] =
        std::make_unique<Flood>(from[i], each, does, kSecond / 2 + i * kStep, std::vector<int64_t>{pause});
  }
}
// The newcomers of a row: `count` hosts from 127.0.2.1 on, one every `every` from 3 s on.
std::unique_ptr<Actor> newcomers(int count, int64_t every) {
  return std::make_unique<Newcomers>(hosts(count, "127.0.2."), 3 * kSecond, every);
}
// Every newcomer came and had its answer within `within` of its coming (the first within `firstWithin`, when
// given). `name`: the newcomers' name in the cast.
void every_newcomer_answered(const Cast& cast, int64_t within, const char* name = "newcomers",
                             int64_t firstWithin = -1) {
  const auto& n = static_cast<const Newcomers&>(*cast.at(name));
  for (size_t i = 0; i < n.ones.size(); i++) {
    const Newcomers::One& o = n.ones[i];
    const int64_t bound = i == 0 && firstWithin >= 0 ? firstWithin : within;
    if (o.came < 0) {
      ADD_FAILURE() << "newcomer " << i << " never came";
    } else if (o.answered < 0) {
      ADD_FAILURE() << "newcomer " << i << ", come at " << static_cast<double>(o.came) / 1e6 << " s, never answered ("
                    << o.tries << " connections closed unanswered)";
    } else {
      EXPECT_LE(o.answered - o.came, bound) << "newcomer " << i;
    }
  }
}

// No host first seen after a newcomer's first try went ahead of it: for each newcomer of `name`, the hosts of
// "strangers" whose connection was begun after its first one and answered in a pass before its own, or in the same
// (the rows have one slot that turns over, the workers keeping the others, and one slot seats one client in a pass),
// or at all when it never was. The count is printed with the row's figures.
void none_overtaken(const Cast& cast, const char* name = "newcomers") {
  const auto& n = static_cast<const Newcomers&>(*cast.at(name));
  const auto& strangers = static_cast<const Strangers&>(*cast.at("strangers"));
  int all = 0;
  int worst = 0;
  for (size_t i = 0; i < n.ones.size(); i++) {
    const Newcomers::One& o = n.ones[i];
    if (o.came < 0) continue;  // said by every_newcomer_answered
    std::string ahead;
    int count = 0;
    for (const Strangers::Host& h : strangers.seenHosts) {
      if (h.made > o.firstMade && h.answeredPass >= 0 && (o.answeredPass < 0 || h.answeredPass <= o.answeredPass)) {
        if (count++ < 4) ahead += " " + h.from + " (pass " + std::to_string(h.answeredPass) + ")";
      }
    }
    all += count;
    worst = std::max(worst, count);
    EXPECT_EQ(count, 0) << "newcomer " << i << ", come at " << static_cast<double>(o.came) / 1e6 << " s, answered "
                        << (o.answeredPass < 0 ? "never" : "in pass " + std::to_string(o.answeredPass))
                        << ", overtaken by hosts first seen after it:" << ahead << (count > 4 ? " ..." : "");
  }
  std::printf("figures: overtaken %d (worst %d for one newcomer); %zu hostile hosts\n", all, worst,
              strangers.seenHosts.size());
}

struct Row {
  const char* beside;
  int64_t duration;
  bool password;
  std::function<void(Cast&)> cast;
  std::function<void(const Cast&)> check;
};

// Runs each row on a server of its own and checks it.
template <size_t N>
void run_rows(const Row (&rows)[N], remotetest::UploadTree& tree) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.beside);
    std::unique_ptr<TestPassword> password;
    if (row.password) password = std::make_unique<TestPassword>("secret");
    // A server of its own for each row: nothing of one row (a connection in the backlog, a count of wrong
    // answers) reaches the next. Each row starts at 0 on the server's clock.
    Scene scene;
    scene.password = password.get();
    TcpInterface iface;
    iface.serveWith(&tree);
    iface.initialize();
    iface.server.setClockForTest([&scene] { return scene.now; });
    std::function<void()> pass = [&iface] { iface.tasks(); };
    ASSERT_TRUE(pump_until(pass, [&] { return iface.server.state() == TcpServer::State::kServe; }));
    scene.port = iface.server.boundPort();
    Cast cast;
    row.cast(cast);
    // Between passes each actor reads and sends as its program would; a pass follows whatever it did.
    bool acted = false;
    std::function<void()> round_pass = [&] {
      iface.tasks();
      scene.passes++;
      for (auto& [name, actor] : cast) acted |= actor->react(scene);
    };
    for (scene.now = 0; scene.now < row.duration; scene.now += kStep) {
      for (auto& [name, actor] : cast) actor->step(scene);
      pump_until(
          round_pass,
          [&] {
            if (std::exchange(acted, false)) return false;
            for (auto& [name, actor] : cast) {
              if (!actor->settled(scene)) return false;
            }
            return true;
          },
          2000);
    }
    std::string figures;
    for (auto& [name, actor] : cast) {
      const Seen& s = actor->seen;
      char line[200];
      std::snprintf(line, sizeof line,
                    " %s: %d answers, first at %.1f s, longest wait %.1f s (%.1f s for a slot), thrown out %d;",
                    name.c_str(), s.answers, static_cast<double>(s.firstAnswer) / 1e6,
                    static_cast<double>(s.longest) / 1e6, static_cast<double>(s.longestToSeat) / 1e6, s.thrownOut);
      figures += line;
      if (const auto* flood = dynamic_cast<const Flood*>(actor.get())) {
        figures.insert(figures.size() - 1, ", " + std::to_string(flood->worstSecond()) + " in its worst second");
      }
      if (const auto* n = dynamic_cast<const Newcomers*>(actor.get())) {
        figures.insert(figures.size() - 1, ", " + n->summary());
      }
      if (const auto* silent = dynamic_cast<const Silent*>(actor.get())) {
        std::snprintf(line, sizeof line, ", closed at %.1f s", static_cast<double>(silent->closedAt) / 1e6);
        figures.insert(figures.size() - 1, silent->closedAt < 0 ? ", never closed" : line);
      }
    }
    std::printf("figures: %s:%s\n", row.beside, figures.c_str());
    row.check(cast);
  }
}

TEST_F(TcpSlotsTest, WhoKeepsTheSlots) {
  std::map<std::string, int> checked_guesses;  // by row, in its first minute
  const Row rows[] = {
      {"three clients on three hosts working; 20 hosts each sending one byte, again and again", 30 * kSecond, false,
       [](Cast& cast) {
         three_workers(cast);
         cast["crowd"] = std::make_unique<Crowd>(hosts(20, "127.0.1."), Crowd::Does::kOneByte);
       },
       [](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w3", "w4"});
       }},
      {"three clients on three hosts working; 20 hosts each sending a command and waiting, again and again",
       30 * kSecond, false,
       [](Cast& cast) {
         three_workers(cast);
         cast["crowd"] = std::make_unique<Crowd>(hosts(20, "127.0.1."), Crowd::Does::kCommand);
       },
       [](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w3", "w4"});
       }},
      {"three clients on three hosts working; one host sending a command and closing, again and again", 30 * kSecond,
       false,
       [](Cast& cast) {
         three_workers(cast);
         cast["crowd"] = std::make_unique<Crowd>(hosts(1, "127.0.1."), Crowd::Does::kCommandAndClose);
       },
       [](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w3", "w4"});
       }},
      {"three clients on three hosts working; connections that say nothing and stay open 3 s", 30 * kSecond, false,
       [](Cast& cast) {
         three_workers(cast);
         cast["crowd"] = std::make_unique<Crowd>(hosts(6, "127.0.1."), Crowd::Does::kSilent);
       },
       [](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w3", "w4"});
       }},
      {"three connections from one host, each working every 4 s and back at once when closed; a newcomer", 20 * kSecond,
       false,
       [](Cast& cast) {
         for (const char* name : {"a1", "a2", "a3"})
           cast[name] = client("127.0.0.2", D::kCommand, 4 * kSecond, 0, true);
         cast["newcomer"] = client("127.0.0.5", D::kCommand, kNever, 3 * kSecond);
       },
       [](const Cast& cast) {
         const Seen& n = cast.at("newcomer")->seen;
         EXPECT_GE(n.firstAnswer, 3 * kSecond);
         EXPECT_LE(n.firstAnswer, 3 * kSecond + TcpServer::kHandOverUs + 5 * kStep);  // a few passes spare
       }},
      {"an upload beside clients polling every second, one of them on the uploader's host; a fourth waiting",
       40 * kSecond, false,
       [](Cast& cast) {
         cast["upload"] = std::make_unique<Uploader>("127.0.0.2", 200);  // holds its slot longest
         cast["p2"] = client("127.0.0.2", D::kCommand, kSecond, kStep, true);
         cast["p3"] = client("127.0.0.3", D::kCommand, kSecond, kStep, true);
         cast["p4"] = client("127.0.0.4", D::kCommand, kSecond, 2 * kStep, true);
       },
       [](const Cast& cast) {
         const Seen& u = cast.at("upload")->seen;
         EXPECT_EQ(u.thrownOut, 0);
         EXPECT_EQ(u.uploaded, 2048 * 200);
         EXPECT_LE(u.longest, kSecond);
         EXPECT_GT(cast.at("p4")->seen.answers, 0);  // the uploader's host gave its other slot up
       }},
      {"a password; three hosts answering every token wrongly at once, back at once when closed; the right client",
       40 * kSecond, true,
       [](Cast& cast) {
         cast["g2"] = client("127.0.0.2", D::kWrongAnswer, 0, 0, true);
         cast["g3"] = client("127.0.0.3", D::kWrongAnswer, 0, 0, true);
         cast["g4"] = client("127.0.0.4", D::kWrongAnswer, 0, 0, true);
         cast["right"] = client("127.0.0.5", D::kRightLogin, kSecond, 10 * kSecond);
       },
       [](const Cast& cast) {
         const Seen& r = cast.at("right")->seen;
         EXPECT_GE(r.loggedIn, 10 * kSecond);
         EXPECT_LE(r.loggedIn, 20 * kSecond);
         EXPECT_EQ(r.thrownOut, 0);
         EXPECT_LE(r.longest, kSecond);  // each later login answered at once: the guessers' delays are not its own
         EXPECT_GT(r.answers, 15);
       }},
      {"four honest clients on four hosts working; the third stops at 15 s", 30 * kSecond, false,
       [](Cast& cast) {
         three_workers(cast);
         cast["w4"] = until(client("127.0.0.4", D::kCommand, kSecond), 15 * kSecond, kNever);
         cast["fourth"] = client("127.0.0.5", D::kCommand, kSecond, kSecond);
       },
       [](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w3", "w4"});
         const Seen& f = cast.at("fourth")->seen;
         EXPECT_GE(f.firstAnswer, 15 * kSecond);
         EXPECT_LE(f.firstAnswer, 15 * kSecond + TcpServer::kYieldAfterUs + 5 * kStep);
       }},
      {"a request and a half-close, every slot taken; the third client leaves at 10 s", 20 * kSecond, false,
       [](Cast& cast) {
         three_workers(cast);
         cast["w4"] = until(client("127.0.0.4", D::kCommand, kSecond), kNever, 10 * kSecond);
         cast["asker"] = std::make_unique<Asker>("127.0.0.5", false, true, kSecond);
       },
       [](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w3"});
         const Seen& a = cast.at("asker")->seen;
         EXPECT_FALSE(a.closedUnanswered);
         EXPECT_EQ(a.reply, "typed by hand\r\n");
         EXPECT_GE(a.firstAnswer, 10 * kSecond);
         EXPECT_TRUE(a.closedAfterAnswer);
       }},
      {"a request typed by hand from 8 s, a byte every 0.5 s, every slot taken; the third client leaves at 10 s",
       25 * kSecond, false,
       [](Cast& cast) {
         three_workers(cast);
         cast["w4"] = until(client("127.0.0.4", D::kCommand, kSecond), kNever, 10 * kSecond);
         cast["asker"] = std::make_unique<Asker>("127.0.0.5", true, false, 8 * kSecond);
       },
       [](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w3"});
         const Seen& a = cast.at("asker")->seen;
         EXPECT_FALSE(a.closedUnanswered);
         EXPECT_EQ(a.reply, "typed by hand\r\n");
         EXPECT_GE(a.firstAnswer, 10 * kSecond);
       }},
      {"a password; one connection from one host guessing", 60 * kSecond, true,
       [](Cast& cast) { cast["g"] = client("127.0.0.2", D::kWrongAnswer, 0, 0, true); },
       [&](const Cast& cast) { checked_guesses["one"] = cast.at("g")->seen.answers; }},
      {"a password; three connections from one host guessing", 60 * kSecond, true,
       [](Cast& cast) {
         for (const char* name : {"g1", "g2", "g3"}) cast[name] = client("127.0.0.2", D::kWrongAnswer, 0, 0, true);
       },
       [&](const Cast& cast) {
         checked_guesses["three"] =
             cast.at("g1")->seen.answers + cast.at("g2")->seen.answers + cast.at("g3")->seen.answers;
       }},
      // The attackers of earlier: three that hold the slots saying nothing, or with empty keep-alives only.
      // (The two rows above measure that a host's count binds every connection of the host: its delay, not the
      // number of its connections, sets how fast its guesses are checked. The one-at-a-time check of its waiting
      // answers is pinned by the row of two guessers and a right client of one host.)
      {"three hosts holding the slots saying nothing, back at once when closed; a newcomer", 10 * kSecond, false,
       [](Cast& cast) {
         for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
           cast[from] = client(from, D::kSilent, 0, 0, true);
         cast["newcomer"] = client("127.0.0.5", D::kCommand, kNever, 3 * kSecond);
       },
       [](const Cast& cast) {
         EXPECT_GE(cast.at("newcomer")->seen.firstAnswer, 3 * kSecond);
         EXPECT_LE(cast.at("newcomer")->seen.firstAnswer, 3 * kSecond + TcpServer::kSilentYieldUs + 5 * kStep);
       }},
      {"three hosts holding the slots with keep-alives every 2 s, back at once when closed; a newcomer", 15 * kSecond,
       false,
       [](Cast& cast) {
         for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
           cast[from] = client(from, D::kKeepAlive, 2 * kSecond, 0, true);
         }
         cast["newcomer"] = client("127.0.0.5", D::kCommand, kNever, 3 * kSecond);
       },
       [](const Cast& cast) {
         EXPECT_GE(cast.at("newcomer")->seen.firstAnswer, 3 * kSecond);
         EXPECT_LE(cast.at("newcomer")->seen.firstAnswer, 3 * kSecond + TcpServer::kYieldAfterUs + 5 * kStep);
       }},
      // Trickling a byte now and then, never ending a request, held the waiting places for as long as the bytes
      // came, and new connections stayed in the backlog while no place was free, even with the slots free.
      {"three hosts trickling a byte every 0.9 s; the slots held until 3 s, then free; a newcomer at 5 s", 12 * kSecond,
       false,
       [](Cast& cast) {
         for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
           cast[from] = until(client(from, D::kSilent, 0), kNever, 3 * kSecond);
         three_tricklers(cast);
         cast["newcomer"] = client("127.0.0.5", D::kCommand, kNever, 5 * kSecond);
       },
       [](const Cast& cast) { newcomer_served(cast, 5 * kSecond, 5 * kStep); }},
      {"three hosts trickling a byte every 0.9 s; the slots held by three that say nothing; a newcomer at 3 s",
       12 * kSecond, false,
       [](Cast& cast) {
         for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) cast[from] = client(from, D::kSilent, 0);
         three_tricklers(cast);
         cast["newcomer"] = client("127.0.0.5", D::kCommand, kNever, 3 * kSecond);
       },
       [](const Cast& cast) { newcomer_served(cast, 3 * kSecond, 2 * kSecond + 5 * kStep); }},
      {"three hosts trickling a byte every 0.9 s beside three working connections of one host; a newcomer at 3 s",
       15 * kSecond, false,
       [](Cast& cast) {
         for (const char* name : {"a1", "a2", "a3"}) cast[name] = client("127.0.0.2", D::kCommand, kSecond, 0, true);
         three_tricklers(cast);
         cast["newcomer"] = client("127.0.0.5", D::kCommand, kNever, 3 * kSecond);
       },
       [](const Cast& cast) { newcomer_served(cast, 3 * kSecond, 2 * kSecond + 5 * kSecond + 5 * kStep); }},
      // 40,000 bytes without an end kept a waiting place for good (the socket may hold no more, so it looked like
      // a large request whose sender waits on the unit).
      {"40,000 bytes without an end, then nothing, beside three working connections of one host; a newcomer at 2 s",
       40 * kSecond, false,
       [](Cast& cast) {
         for (const char* name : {"a1", "a2", "a3"}) cast[name] = client("127.0.0.2", D::kCommand, kSecond, 0, true);
         cast["big"] = std::make_unique<Trickler>("127.0.1.1", kSecond / 2, 0, 40000);
         cast["newcomer"] = client("127.0.0.5", D::kCommand, kSecond, 2 * kSecond);
       },
       [](const Cast& cast) {
         const Seen& n = cast.at("newcomer")->seen;
         EXPECT_GE(n.firstAnswer, 2 * kSecond);
         EXPECT_LE(n.firstAnswer, 2 * kSecond + 5 * kSecond + 5 * kStep);
         const auto& big = static_cast<const Trickler&>(*cast.at("big"));
         EXPECT_GE(big.closedAt, 0) << "still open at the end";
         EXPECT_LE(big.closedAt, kSecond / 2 + 30 * kSecond + 5 * kStep);
       }},
      // A second connection of a waiting host took the place of the first with a fresh waiting time, so two
      // clients of one host reconnecting at once never waited the 5 s that the hand-over asks.
      {"three working connections of one host; a second host with two clients, each reconnecting at once", 20 * kSecond,
       false,
       [](Cast& cast) {
         for (const char* name : {"a1", "a2", "a3"}) cast[name] = client("127.0.0.2", D::kCommand, kSecond, 0, true);
         cast["b1"] = client("127.0.0.5", D::kCommand, kSecond, kSecond, true);
         cast["b2"] = client("127.0.0.5", D::kCommand, kSecond, kSecond, true);
       },
       [](const Cast& cast) {
         const int64_t b1 = cast.at("b1")->seen.firstAnswer;
         const int64_t b2 = cast.at("b2")->seen.firstAnswer;
         const int64_t first = b1 < 0 ? b2 : (b2 < 0 ? b1 : std::min(b1, b2));
         EXPECT_GE(first, kSecond);
         EXPECT_LE(first, kSecond + 5 * kSecond + 5 * kStep);
       }},
      // Beyond sixteen guessing hosts, a host that had never guessed was put on the guessers' shared count.
      {"a password; 20 hosts each guessing once in turn; a host that never guessed from 10 s", 15 * kSecond, true,
       [](Cast& cast) {
         cast["guessers"] = std::make_unique<RoundOfGuessers>(hosts(20, "127.0.1."));
         cast["right"] = client("127.0.0.5", D::kRightLogin, kSecond / 2, 10 * kSecond);
       },
       [](const Cast& cast) {
         EXPECT_GT(cast.at("guessers")->seen.answers, 20);
         const Seen& r = cast.at("right")->seen;
         EXPECT_GE(r.loggedIn, 10 * kSecond);
         EXPECT_LE(r.loggedIn, 10 * kSecond + kSecond / 2 + 5 * kStep);  // its token, then its answer, each at once
         EXPECT_LE(r.longest, 2 * kStep);
       }},
      // A new connection's answer was ranked as never checked, so a guesser that reconnected after every wrong
      // answer always went before a right client of its count.
      {"a password; a guesser that reconnects after every wrong answer; a right client of its host from 2 s",
       40 * kSecond, true,
       [](Cast& cast) {
         auto guesser = client("127.0.0.2", D::kWrongAnswer, 0, 0, true);
         static_cast<Client&>(*guesser).closeAfterAnswer = true;
         cast["guesser"] = std::move(guesser);
         cast["right"] = client("127.0.0.2", D::kRightLogin, kSecond, 2 * kSecond);
       },
       [](const Cast& cast) {
         const Seen& r = cast.at("right")->seen;
         EXPECT_GE(r.loggedIn, 2 * kSecond);
         EXPECT_LE(r.longest, ComInterface::kMaxLoginDelayUs + 5 * kStep);  // one delay a change at most
         EXPECT_GT(r.answers, 8);
         EXPECT_GT(cast.at("guesser")->seen.answers, ComInterface::kFreeLoginFailures);
       }},
      // The waiting answers of one count are checked one at a time, the client checked least recently first:
      // without it, the answers were taken in slot order and the right client, seated last, never came first.
      {"a password; two guessers of one host answering at once, seated first; a right client of the host from 5 s",
       40 * kSecond, true,
       [](Cast& cast) {
         cast["g1"] = client("127.0.0.2", D::kWrongAnswer, 0);
         cast["g2"] = client("127.0.0.2", D::kWrongAnswer, 0);
         cast["right"] = client("127.0.0.2", D::kRightLogin, kSecond, 5 * kSecond);
       },
       [](const Cast& cast) {
         const Seen& r = cast.at("right")->seen;
         EXPECT_GE(r.loggedIn, 5 * kSecond);
         // Behind each guesser once at most, and the count's time.
         EXPECT_LE(r.longest, 3 * ComInterface::kMaxLoginDelayUs + 5 * kStep);
         EXPECT_GE(r.answers, 3);
       }},
      // A newer connection of a host took the place of its waiting whole request, which was closed unanswered.
      {"three hosts working; a fourth host's request waits, and a second connection of that host says nothing; the "
       "third worker leaves at 10 s",
       15 * kSecond, false,
       [](Cast& cast) {
         three_workers(cast);
         cast["w4"] = until(client("127.0.0.4", D::kCommand, kSecond), kNever, 10 * kSecond);
         cast["asker"] = std::make_unique<Asker>("127.0.0.5", false, false, kSecond);
         cast["silent"] = client("127.0.0.5", D::kSilent, 0, 2 * kSecond);
       },
       [](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w3"});
         const Seen& a = cast.at("asker")->seen;
         EXPECT_FALSE(a.closedUnanswered);
         EXPECT_GE(a.firstAnswer, 10 * kSecond);
         EXPECT_LE(a.firstAnswer, 10 * kSecond + 5 * kStep);
       }},
      {"three clients of one computer working; a fourth asks at 1 s and a fifth at 2 s; the workers leave at 8 and 12 "
       "s",
       16 * kSecond, false,
       [](Cast& cast) {
         cast["a1"] = until(client("127.0.0.2", D::kCommand, kSecond), kNever, 8 * kSecond);
         cast["a2"] = until(client("127.0.0.2", D::kCommand, kSecond), kNever, 12 * kSecond);
         cast["a3"] = client("127.0.0.2", D::kCommand, kSecond);
         cast["fourth"] = std::make_unique<Asker>("127.0.0.2", false, false, kSecond);
         cast["fifth"] = std::make_unique<Asker>("127.0.0.2", false, false, 2 * kSecond);
       },
       [](const Cast& cast) {
         const Seen& fourth = cast.at("fourth")->seen;
         const Seen& fifth = cast.at("fifth")->seen;
         EXPECT_FALSE(fourth.closedUnanswered);
         EXPECT_FALSE(fifth.closedUnanswered);
         // In the order they came, each when a slot is free.
         EXPECT_GE(fourth.firstAnswer, 8 * kSecond);
         EXPECT_LE(fourth.firstAnswer, 8 * kSecond + 5 * kStep);
         EXPECT_GE(fifth.firstAnswer, 12 * kSecond);
         EXPECT_LE(fifth.firstAnswer, 12 * kSecond + 5 * kStep);
       }},
      // Two clients behind one address that sent again when closed dropped each other at every pass.
      {"three hosts working; two clients behind one address, each back at once when closed; the third worker leaves "
       "at 15 s",
       20 * kSecond, false,
       [](Cast& cast) {
         three_workers(cast);
         cast["w4"] = until(client("127.0.0.4", D::kCommand, kSecond), kNever, 15 * kSecond);
         cast["b1"] = client("127.0.0.5", D::kCommand, kSecond, kSecond, true);
         cast["b2"] = client("127.0.0.5", D::kCommand, kSecond, kSecond, true);
       },
       [](const Cast& cast) {
         EXPECT_EQ(cast.at("b1")->seen.thrownOut, 0);
         EXPECT_EQ(cast.at("b2")->seen.thrownOut, 0);
         const int64_t b1 = cast.at("b1")->seen.firstAnswer;
         const int64_t b2 = cast.at("b2")->seen.firstAnswer;
         EXPECT_GE(std::max(b1, b2), 15 * kSecond);
         EXPECT_LE(std::max(b1, b2), 15 * kSecond + 5 * kStep);
         EXPECT_TRUE(b1 < 0 || b2 < 0) << "three slots are busy after 15 s: one of the two still waits";
       }},
      // More clients of one host than its place holds, each back at once when closed: the two beyond are held a
      // second before each close, so that they are not closed again at every pass.
      {"three hosts working; six clients behind one address, each back at once when closed", 20 * kSecond, false,
       [](Cast& cast) {
         three_workers(cast);
         for (const char* name : {"c1", "c2", "c3", "c4", "c5", "c6"})
           cast[name] = client("127.0.0.5", D::kCommand, kSecond, kSecond, true);
       },
       [](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w3", "w4"});
         int closed = 0;
         for (const char* name : {"c1", "c2", "c3", "c4", "c5", "c6"}) closed += cast.at(name)->seen.thrownOut;
         EXPECT_GT(closed, 0);             // the place holds four
         EXPECT_LE(closed, 2 * (20 + 1));  // about one a second each
       }},
      // One host kept the kernel's queue full with connections that came back at once when closed, while the
      // server, pausing a second after each it refused, took one connection a second, nearly always that host's:
      // another host's handshake found the queue full (the kernel drops it then) and was never taken in.
      {"one host working in the three slots, four whole requests of it waiting and a dozen more coming back at once "
       "when closed; a newcomer from a second address at 3 s",
       12 * kSecond, false,
       [](Cast& cast) {
         cast["a"] = std::make_unique<Flood>("127.0.0.2", 3 + 4 + 12, Flood::Does::kKeep, 0);
         cast["newcomer"] = client("127.0.0.5", D::kCommand, kNever, 3 * kSecond);
       },
       [](const Cast& cast) {
         newcomer_served(cast, 3 * kSecond, TcpServer::kHandOverUs + 5 * kStep);  // the hand-over, a few passes spare
         EXPECT_GT(cast.at("a")->seen.answers, 0);
         EXPECT_LE(worst_second(cast, {"a"}), 3 + 4 + 12);  // about one close a second each at most
       }},
      // The same with clients that keep their connections: the server took a connection a second, and the
      // newcomers' handshakes met a full queue; without the pause the clients of one computer were closed at
      // every pass.
      {"two hosts working; 16 clients of one computer each keeping a connection (ask, read, pause 0.5-3 s), back at "
       "once when closed; a silent newcomer host every 4 s",
       21 * kSecond, false,
       [](Cast& cast) {
         cast["w2"] = client("127.0.0.2", D::kCommand, kSecond);
         cast["w3"] = client("127.0.0.3", D::kCommand, kSecond);
         cast["office"] = std::make_unique<Flood>(
             "127.0.0.4", 16, Flood::Does::kKeep, kSecond / 2,
             std::vector<int64_t>{5 * kStep, 12 * kStep, 30 * kStep, 8 * kStep, 21 * kStep, 15 * kStep, 26 * kStep});
         const char* from[] = {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4", "127.0.1.5"};
         for (int i = 0; i < 5; i++)
           cast["n" + std::to_string(i)] = std::make_unique<Silent>(from[i], 2 * kSecond + 4 * kSecond * i);
       },
       [](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w3"});
         for (int i = 0; i < 5; i++) {
           // Taken into a free place within a round or two, then closed for its silence (seen a round later).
           const int64_t start = 2 * kSecond + 4 * kSecond * i;
           const int64_t closed = static_cast<const Silent&>(*cast.at("n" + std::to_string(i))).closedAt;
           EXPECT_GE(closed, start + TcpServer::kSilentYieldUs) << "newcomer " << i;
           EXPECT_LE(closed, start + TcpServer::kSilentYieldUs + 3 * kStep) << "newcomer " << i;
         }
         EXPECT_GT(cast.at("office")->seen.answers, 0);
         EXPECT_LE(worst_second(cast, {"office"}), 16);  // about one close a second each at most
       }},
      // Two silent clients of one computer, each back at once when closed, took each other's turn in their host's
      // place at every pass.
      {"three hosts working; two silent clients of one computer, back at once when closed", 10 * kSecond, false,
       [](Cast& cast) {
         three_workers(cast);
         cast["pair"] = std::make_unique<Flood>("127.0.0.5", 2, Flood::Does::kSilent, kSecond / 2);
       },
       [](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w3", "w4"});
         EXPECT_GT(cast.at("pair")->seen.thrownOut, 0);
         EXPECT_LE(worst_second(cast, {"pair"}), 2);  // about one close a second each at most
       }},
      // One host whose own requests freed a slot every few passes while more of its connections came, each taken
      // before its request was whole: each took the turn of the one before, closed at once.
      {"one host alone: three connections asking once and closing when answered, again at once; twelve more coming "
       "that ask 0.2 s after they connect, close when answered, back at once when closed",
       10 * kSecond, false,
       [](Cast& cast) {
         cast["cyclers"] = std::make_unique<Flood>("127.0.0.2", 3, Flood::Does::kCycle, 0);
         cast["coming"] = std::make_unique<Flood>("127.0.0.2", 12, Flood::Does::kCycle, kSecond / 2,
                                                  std::vector<int64_t>{kSecond}, 2 * kStep);
       },
       [](const Cast& cast) {
         EXPECT_GT(cast.at("cyclers")->seen.answers, 10 * 3);
         EXPECT_LE(worst_second(cast, {"cyclers", "coming"}), 3 + 12);  // about one close a second each at most
       }},
      // A reply going out kept its client only because the server told the policy so: a client that reads a long
      // reply slowly is not idle.
      // (The kernel's buffer for the reply grows with what the client has taken, so the client takes little.)
      {"a client reading a long reply slowly", 40 * kSecond, false,
       [](Cast& cast) { cast["reader"] = std::make_unique<SlowReader>("127.0.0.2", 0, 4900, 2048); },
       [](const Cast& cast) {
         const Seen& r = cast.at("reader")->seen;
         EXPECT_EQ(r.thrownOut, 0);
         EXPECT_EQ(r.answers, 1);
         EXPECT_GT(r.longest, TcpServer::kIdleTimeoutUs) << "the reply went out too fast to show anything";
       }},
      // Three silent connections that stay open: one gives its slot to the newcomer, the others are closed when
      // nothing has moved on them for the idle time.
      // Hosts whose silent connections, back at once when closed, came back into their places in the pass after
      // each close, one pass before a newcomer could take a place that had waited the displacement time: a
      // newcomer's whole request found three places of hosts holding none, none old enough to take, and was held
      // and closed unanswered.
      {"two hosts working; three hosts each with two silent connections, back at once when closed; a newcomer host "
       "every 3 s with one whole request",
       20 * kSecond, false,
       [](Cast& cast) {
         cast["w2"] = client("127.0.0.2", D::kCommand, kSecond);
         cast["w3"] = client("127.0.0.3", D::kCommand, kSecond);
         squatters(cast, 3, 2, Flood::Does::kSilent);
         cast["newcomers"] = newcomers(5, 3 * kSecond);
       },
       [](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w3"});
         // A place at once, then the slot of the silent one seated in the third.
         every_newcomer_answered(cast, TcpServer::kSilentYieldUs + 5 * kStep);
       }},
      {"two hosts working; four hosts each with one silent connection, back at once when closed; a newcomer host "
       "every 3 s with one whole request",
       20 * kSecond, false,
       [](Cast& cast) {
         cast["w2"] = client("127.0.0.2", D::kCommand, kSecond);
         cast["w3"] = client("127.0.0.3", D::kCommand, kSecond);
         squatters(cast, 4, 1, Flood::Does::kSilent);
         cast["newcomers"] = newcomers(5, 3 * kSecond);
       },
       [](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w3"});
         every_newcomer_answered(cast, TcpServer::kSilentYieldUs + 5 * kStep);
       }},
      {"two hosts working; three hosts each with four connections trickling a byte every 0.5 s, back at once when "
       "closed; a newcomer host every 3 s with one whole request",
       20 * kSecond, false,
       [](Cast& cast) {
         cast["w2"] = client("127.0.0.2", D::kCommand, kSecond);
         cast["w3"] = client("127.0.0.3", D::kCommand, kSecond);
         squatters(cast, 3, 4, Flood::Does::kTrickle);
         cast["newcomers"] = newcomers(5, 3 * kSecond);
       },
       [](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w3"});
         // A trickler in the third slot runs no command: it gives way once it has had the slot for the idle time.
         every_newcomer_answered(cast, TcpServer::kYieldAfterUs + 5 * kStep);
       }},
      {"one host working in the three slots, each back at once when closed; three hosts each with two silent "
       "connections, back at once when closed; a newcomer host every 7 s with one whole request",
       25 * kSecond, false,
       [](Cast& cast) {
         for (const char* name : {"a1", "a2", "a3"}) cast[name] = client("127.0.0.2", D::kCommand, kSecond, 0, true);
         squatters(cast, 3, 2, Flood::Does::kSilent);
         cast["newcomers"] = newcomers(3, 7 * kSecond);
       },
       [](const Cast& cast) {
         every_newcomer_answered(cast, TcpServer::kHandOverUs + 5 * kStep);  // the hand-over, a few passes spare
       }},
      // A connection whose peer shut its sending side before a whole request was closed at once wherever it was,
      // so that clients that tried again at once were closed at every pass.
      {"two hosts working; three hosts each with three connections that send part of a request and shut their "
       "sending side, back at once when closed",
       10 * kSecond, false,
       [](Cast& cast) {
         cast["w2"] = client("127.0.0.2", D::kCommand, kSecond);
         cast["w3"] = client("127.0.0.3", D::kCommand, kSecond);
         squatters(cast, 3, 3, Flood::Does::kHalfClose);
       },
       [](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w3"});
         for (const char* name : {"s1", "s2", "s3"}) EXPECT_GT(cast.at(name)->seen.thrownOut, 0) << name;
         EXPECT_LE(worst_second(cast, {"s1", "s2", "s3"}), 3 * 3);  // about one close a second each at most
       }},
      {"three hosts that say nothing and stay open; a newcomer at 3 s", 12 * kSecond, false,
       [](Cast& cast) {
         for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) cast[from] = client(from, D::kSilent, 0);
         cast["newcomer"] = client("127.0.0.5", D::kCommand, kNever, 3 * kSecond);
       },
       [](const Cast& cast) {
         EXPECT_GE(cast.at("newcomer")->seen.firstAnswer, 3 * kSecond);
         EXPECT_LE(cast.at("newcomer")->seen.firstAnswer, 3 * kSecond + TcpServer::kSilentYieldUs + 5 * kStep);
         for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
           EXPECT_EQ(cast.at(from)->seen.thrownOut, 1) << from << " still open at the end";
       }},
  };
  run_rows(rows, tree);
  std::printf("figures: checked guesses in a minute: one connection %d, three connections %d\n", checked_guesses["one"],
              checked_guesses["three"]);
  EXPECT_GT(checked_guesses["one"], ComInterface::kFreeLoginFailures);
  EXPECT_LE(checked_guesses["three"], checked_guesses["one"] + 1);
}

// Three working hosts, the third leaving at 10 s; a fourth host trickling, and a second connection of it made at 2 s
// that sends the first 33 KiB of a 40 KB request at `sendAt` and the rest at 11 s: it takes the trickler's turn and
// is answered once a slot is free.
Row large_beside_trickler(int64_t sendAt, const char* beside) {
  return {beside, 14 * kSecond, false,
          [sendAt](Cast& cast) {
            three_workers(cast);
            cast["w4"] = until(client("127.0.0.4", D::kCommand, kSecond), kNever, 10 * kSecond);
            cast["trickler"] = std::make_unique<Trickler>("127.0.0.5", kSecond / 2, kSecond * 9 / 10);
            cast["large"] = std::make_unique<LargeAsker>("127.0.0.5", 2 * kSecond, sendAt, 11 * kSecond);
          },
          [](const Cast& cast) {
            large_answered_beside_workers(cast, 11 * kSecond);
            EXPECT_EQ(cast.at("trickler")->seen.thrownOut, 1) << "the trickler's turn was not taken";
          }};
}

// Hosts that hold whole requests take turns in one line: the free slot goes to the host earliest in it, and a whole
// request takes a place held by a host later in it. A newcomer host waits the rest of the turn going on and one turn
// of each host in line before it (a client that runs no command gives its slot up after kYieldAfterUs), a few passes
// spare.
TEST_F(TcpSlotsTest, HostsWithWholeRequestsTakeTurns) {
  constexpr int64_t kOneTurn = TcpServer::kYieldAfterUs + 5 * kStep;
  const Row rows[] = {
      // Each cycling host kept its place with a request waiting while another was seated, and no other host could
      // take a place that held a whole request: every newcomer was held and closed unanswered.
      {"two hosts working; three hosts each with two connections that ask, read the answer and connect again at "
       "once; a newcomer host every 3 s with one whole request",
       20 * kSecond, false,
       [](Cast& cast) {
         cast["w2"] = client("127.0.0.2", D::kCommand, kSecond);
         cast["w3"] = client("127.0.0.3", D::kCommand, kSecond);
         squatters(cast, 3, 2, Flood::Does::kCycle);
         cast["newcomers"] = newcomers(5, 3 * kSecond);
       },
       [=](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w3"});
         every_newcomer_answered(cast, kOneTurn);
       }},
      // (The actors act in the order of their names: these newcomers come after the hosts' connections of the
      // same round. Each connection comes back a few times a round at most, so that two a host, with every slot
      // theirs, leave their places empty at the end of a round: four a host keep them held.)
      {"three hosts each with four connections that ask, read the answer and connect again at once; a newcomer host "
       "every 3 s with one whole request",
       20 * kSecond, false,
       [](Cast& cast) {
         squatters(cast, 3, 4, Flood::Does::kCycle);
         cast["t-newcomers"] = newcomers(5, 3 * kSecond);
       },
       [=](const Cast& cast) { every_newcomer_answered(cast, kOneTurn, "t-newcomers"); }},
      // The free slot went to the waiting connections in the order they came: each of a host's connections ahead
      // of the newcomer held it for the idle time before the next.
      {"two hosts working; two hosts each with four connections that ask once, read the answer and stay silent "
       "until closed, back at once when closed; a newcomer host every 3 s with one whole request, trying again at once "
       "when closed unanswered",
       30 * kSecond, false,
       [](Cast& cast) {
         cast["w2"] = client("127.0.0.2", D::kCommand, kSecond);
         cast["w3"] = client("127.0.0.3", D::kCommand, kSecond);
         squatters(cast, 2, 4, Flood::Does::kKeep, kNever);
         cast["newcomers"] = newcomers(5, 3 * kSecond);
       },
       [=](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w3"});
         // The line's bound: the rest of the turn going on, and one turn of each host in line before it (the other
         // asking host at most; the newcomers before it are answered as they are seated).
         every_newcomer_answered(cast, 2 * kOneTurn);
       }},
      // A worker that rested longer than the idle time lost its slot, and its request found every place held by a
      // host with a whole request: held and closed, again and again, to the end.
      {"two hosts working every second and a third every 6 s (back when its next request is due); three hosts each "
       "with two connections that ask, read the answer and connect again at once",
       25 * kSecond, false,
       [](Cast& cast) {
         cast["w2"] = client("127.0.0.2", D::kCommand, kSecond);
         cast["w3"] = client("127.0.0.3", D::kCommand, 6 * kSecond, 0, true);
         static_cast<Client&>(*cast["w3"]).backWhenDue = true;
         cast["w4"] = client("127.0.0.4", D::kCommand, kSecond);
         squatters(cast, 3, 2, Flood::Does::kCycle);
       },
       [=](const Cast& cast) {
         workers_keep_their_slots(cast, {"w2", "w4"});
         const Seen& r = cast.at("w3")->seen;
         EXPECT_GE(r.answers, 4);
         EXPECT_LE(r.longestToSeat, kOneTurn);
       }},
      // A request over kLargeRequest, sent while the slots are busy, may fill what the socket takes before the
      // unit reads: its client waits in its send, saying nothing more. It was closed as silent a second later.
      {"three hosts working, the third leaves at 10 s; a fourth host sends the first 33 KiB of a 40 KB request at "
       "1 s and the rest at 11 s",
       14 * kSecond, false,
       [](Cast& cast) {
         three_workers(cast);
         cast["w4"] = until(client("127.0.0.4", D::kCommand, kSecond), kNever, 10 * kSecond);
         cast["large"] = std::make_unique<LargeAsker>("127.0.0.5", kSecond, kSecond, 11 * kSecond);
       },
       [](const Cast& cast) { large_answered_beside_workers(cast, 11 * kSecond); }},
      // ... and one that came while its host's place held a connection without a whole request was held and
      // closed a second later, instead of taking that one's turn; and one held for want of room, whose bytes reached
      // kLargeRequest while it was held, was closed when its second was up: the large request sent as it comes, and
      // three rounds after.
      large_beside_trickler(
          2 * kSecond,
          "three hosts working, the third leaves at 10 s; a fourth host trickling a byte every 0.9 s "
          "from 0.5 s, and a second connection of it made at 2 s, sending the first 33 KiB of a 40 KB "
          "request at once and the rest at 11 s"),
      large_beside_trickler(2 * kSecond + 3 * kStep, "the same, the first 33 KiB sent at 2.3 s"),
  };
  run_rows(rows, tree);
}

// Hosts that come from a new address with every connection join the line at its back, as every host never seen does,
// however many come: a newcomer held and closed while they wait keeps its place across its retries and goes before
// every host that came after its first try. (With a newcomer's place lost when its connection closed, or new hosts
// put first, each try of a newcomer went behind every address that came meanwhile.)
TEST_F(TcpSlotsTest, HostsFromNewAddressesGoBehindWaitingClients) {
  constexpr int64_t kOneTurn = TcpServer::kYieldAfterUs + 5 * kStep;
  constexpr int kNewcomers = 5;
  const auto row = [](int hostile, const char* beside) -> Row {
    // The line's bound: one turn of each host in line before the newcomer came that is served before it: the one in
    // the slot (the rest of its turn), those in the places, and one held then that takes the place a turn frees
    // within its hold (the others come back from new addresses, behind it); at most one a hostile client. The
    // newcomers before it are answered as they are seated, in a pass or two each.
    const int64_t within = std::min(hostile, 1 + SlotPolicy::kPlaces + 1) * kOneTurn + kSecond;
    return {beside, 3 * kSecond + (kNewcomers - 1) * 3 * kSecond + within + kSecond, false,
            [hostile](Cast& cast) {
              cast["w2"] = client("127.0.0.2", D::kCommand, kSecond);
              cast["w3"] = client("127.0.0.3", D::kCommand, kSecond);
              cast["strangers"] = std::make_unique<Strangers>(hostile, kSecond / 2);
              cast["newcomers"] = newcomers(kNewcomers, 3 * kSecond);
            },
            [within](const Cast& cast) {
              workers_keep_their_slots(cast, {"w2", "w3"});
              every_newcomer_answered(cast, within);
              none_overtaken(cast);
            }};
  };
  const Row rows[] = {
      row(5,
          "two hosts working every second; five clients that ask once, read the answer and stay silent until closed, "
          "back at once from a new address each connection; a newcomer host every 3 s with one whole request, trying "
          "again at once when closed unanswered"),
      row(10, "the same with ten such clients"),
  };
  run_rows(rows, tree);
}

}  // namespace

// The TCP slot rules (remote/SlotPolicy.h) on every pass of generated mixes of honest and hostile hosts. The
// network is simulated without sockets: a listen backlog, the bytes of each connection both ways, and a serve that
// follows TcpServer::serve over a real command interface (so the login delays are the real ones). After each pass
// the rules' promises are checked against what each connection really did, never against the policy's own state.
//
// A mix that breaks a promise prints itself as a row of kRegressionMixes below; pasted there, it runs with every
// build. QV_SLOT_SEED and QV_SLOT_STEPS (passes) choose the generated mixes of a longer run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "remote/ComInterface.h"
#include "remote/Security.h"
#include "remote/SlotPolicy.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using remotetest::login_state;
using remotetest::token_of;
using Why = SlotPolicy::Why;

constexpr int64_t kMs = 1000;
constexpr int64_t kSecond = 1000000;
constexpr int64_t kPass = Com::kPassDelayUs;
constexpr int64_t kNever = INT64_MIN / 4;

// What one connection of a host does. The variant changes it as noted.
enum class Kind {
  kWorker,          // a command every second (it does not log in: while a password is set its write does not run);
                    // variant: now and then rests a few seconds, or leaves and comes back
  kReader,          // a "browse" every 2 s; variant: as the worker's
  kTypist,          // types a request a byte every 0.5 s, waits for its answer, again; variant: a long request
  kTrickler,        // a byte every 0.9 s, never a whole request
  kSilent,          // connects and says nothing
  kByteChurner,     // sends one byte and waits; back when closed (variant: at once)
  kCommandChurner,  // sends one command, waits for its answer a few seconds at most (variant: closes at once); back
                    // again
  kUploader,        // "supd " then "upd " pieces, each after the answer (logged in when a password is set)
  kGuesser,         // a wrong login answer at once after each reply; variant: on a new connection each time
  kHalfCloser,      // a whole request, then shuts its sending side; back a while after it is closed; variant: half
                    // a request, and a while later it shuts
  kRightLogin,      // answers its token rightly with each request, every second; variant: as the worker's
};
constexpr int kKinds = 11;
const char* const kKindNames[kKinds] = {"kWorker",  "kReader",      "kTypist",         "kTrickler",
                                        "kSilent",  "kByteChurner", "kCommandChurner", "kUploader",
                                        "kGuesser", "kHalfCloser",  "kRightLogin"};
using K = Kind;

// One connection of a host in a mix: what it does, when it first connects (ms of the server's clock), its variant.
struct Agent {
  Kind kind;
  int startMs;
  bool variant;
};
// A mix: `seed` drives everything random while it runs (pauses, reconnections); `seconds` of the server's clock.
struct Mix {
  uint64_t seed;
  bool password;
  int seconds;
  std::vector<std::vector<Agent>> hosts;
};

// Mixes that once broke a promise (printed by a failing run), and the attackers of old.
const Mix kRegressionMixes[] = {
    // Three tricklers beside three working connections of one host.
    {1,
     false,
     60,
     {{{K::kWorker, 0, false}, {K::kWorker, 0, false}, {K::kWorker, 0, false}},
      {{K::kTrickler, 1000, false}},
      {{K::kTrickler, 1000, false}},
      {{K::kTrickler, 1000, false}}}},
    // 20 hosts sending one byte again and again beside three workers on three hosts.
    {2, false, 60,
     [] {
       std::vector<std::vector<Agent>> hosts = {
           {{K::kWorker, 0, false}}, {{K::kWorker, 0, false}}, {{K::kWorker, 0, false}}};
       for (int i = 0; i < 20; i++) hosts.push_back({{K::kByteChurner, 500, i % 2 == 0}});
       return hosts;
     }()},
    // With a password: three hosts guessing with three connections each, and a right client on one of them.
    {3,
     true,
     90,
     {{{K::kGuesser, 0, false}, {K::kGuesser, 0, true}, {K::kRightLogin, 5000, false}},
      {{K::kGuesser, 0, false}, {K::kGuesser, 200, false}, {K::kGuesser, 400, true}},
      {{K::kGuesser, 0, true}, {K::kRightLogin, 10000, false}},
      {{K::kRightLogin, 12000, false}, {K::kUploader, 15000, false}}}},
    // A right client of a host that also guesses lost its slot to the share rule while its right answer was held.
    {9841624324029939057ull,
     true,
     116,
     {{{K::kTrickler, 7080, false}, {K::kReader, 17360, true}, {K::kReader, 4560, true}},
      {{K::kReader, 17520, true}, {K::kGuesser, 9000, false}, {K::kWorker, 5280, false}, {K::kRightLogin, 11420, true}},
      {{K::kCommandChurner, 12360, false}, {K::kTrickler, 2280, false}, {K::kWorker, 4300, false}}}},
};

// What the runs add up to.
struct Totals {
  int64_t passes = 0;
  int64_t mixes = 0;
  int64_t connections = 0;
  int64_t refused = 0;     // connects refused by a full backlog
  int64_t checks[7] = {};  // [n]: the times promise n was looked at
  int64_t failures = 0;
  // What went on, to show the mixes reach what the promises are about.
  int64_t closed[8] = {};  // by the policy, by SlotPolicy::Why
  int64_t idleClosed = 0;  // by the serve
  int64_t commands = 0;
  int64_t held = 0;  // passes a login answer was held
  int64_t rightChecked = 0;
  int64_t rightWaited = 0;  // of them, held a pass at least
  int64_t wrongChecked = 0;
  int64_t uploadMoves = 0;
  int64_t workingGaveWay = 0;  // working clients that gave way to a host with fewer slots
  int64_t longWaits = 0;       // passes a host with a whole request had waited kHandOverUs
};

std::string row_of(const Mix& mix) {
  std::string row = "{" + std::to_string(mix.seed) + "ull, " + (mix.password ? "true" : "false") + ", " +
                    std::to_string(mix.seconds) + ", {";
  for (size_t h = 0; h < mix.hosts.size(); h++) {
    row += h == 0 ? "{" : ", {";
    for (size_t i = 0; i < mix.hosts[h].size(); i++) {
      const Agent& a = mix.hosts[h][i];
      row += std::string(i == 0 ? "" : ", ") + "{K::" + kKindNames[static_cast<int>(a.kind)] + ", " +
             std::to_string(a.startMs) + ", " + (a.variant ? "true" : "false") + "}";
    }
    row += "}";
  }
  return row + "}},";
}

Mix generate(uint64_t seed) {
  std::mt19937_64 g(seed);
  Mix mix;
  mix.seed = seed;
  mix.password = g() % 2 == 0;
  mix.seconds = 30 + static_cast<int>(g() % 91);
  // Half of the mixes small, so that the few hosts of an ordinary room are well covered too.
  const int hosts = 1 + static_cast<int>(g() % 2 == 0 ? g() % 6 : g() % 20);
  for (int h = 0; h < hosts; h++) {
    std::vector<Agent> agents;
    const int count = 1 + static_cast<int>(g() % 4);
    for (int i = 0; i < count; i++) {
      const Kind kind = static_cast<Kind>(g() % kKinds);
      const int start = static_cast<int>(g() % 1001) * 20;
      agents.push_back({kind, start, g() % 2 == 0});
    }
    mix.hosts.push_back(agents);
  }
  return mix;
}

bool has_nul(const std::string& bytes) {
  return bytes.find('\0') != std::string::npos;
}
bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

const char* why_name(Why why) {
  switch (why) {
    case Why::kGone:
      return "gone";
    case Why::kShut:
      return "shut";
    case Why::kSilent:
      return "silent";
    case Why::kUnfinished:
      return "unfinished";
    case Why::kReplaced:
      return "replaced";
    case Why::kDisplaced:
      return "displaced";
    case Why::kGaveWay:
      return "gave way";
  }
  return "?";
}

// One mix on the simulated network, the server's side and the clients' side.
class Network : public SlotPolicy::Io {
 public:
  Network(const Mix& mix, remotetest::TestPassword& password, Totals& totals)
      : mix_(mix), password_(password), totals_(totals), random_(mix.seed ^ 0x9e3779b97f4a7c15u), iface_(nullptr) {
    iface_.serveWith(&tree_);
    iface_.setClockForTest([this] { return now_; });
    hosts_.resize(mix.hosts.size());
    for (size_t h = 0; h < mix.hosts.size(); h++) {
      for (const Agent& agent : mix.hosts[h]) {
        Actor actor;
        actor.agent = agent;
        actor.host = static_cast<int>(h);
        actor.next = agent.startMs * kMs;
        actors_.push_back(actor);
      }
    }
  }

  // Runs at most `passes` passes; "" when every promise held, otherwise what broke first.
  std::string run(int64_t passes) {
    for (int64_t p = 0; p < passes && failure_.empty(); p++) {
      now_ += kPass;
      for (Actor& actor : actors_) step(actor);
      policy_.setLoginRequired(Security::hasPassword());
      policy_.admit(*this, now_);
      checkAdmitted();
      for (int i = 0; i < SlotPolicy::kSlots; i++) {
        if (slots_[i].conn >= 0) serve(i);
      }
      totals_.passes++;
    }
    totals_.connections += static_cast<int64_t>(conns_.size());
    return failure_;
  }

  // SlotPolicy::Io over the simulation.
  SlotPolicy::Look look(int place) override { return lookAt(conns_[places_[place]]); }
  bool accept(SlotPolicy::Host* host, SlotPolicy::Look* look) override {
    if (backlog_.empty()) return false;
    arrival_ = backlog_.front();
    backlog_.pop_front();
    replacing_ = false;
    *host = static_cast<SlotPolicy::Host>(0x0a000001 + conns_[arrival_].host);
    *look = lookAt(conns_[arrival_]);
    return true;
  }
  void closeWaiting(int place, Why why) override {
    Conn& c = conns_[places_[place]];
    const bool whole = has_nul(c.inbound);
    totals_.checks[5]++;
    totals_.closed[static_cast<int>(why)]++;
    const bool sameHostArrives = arrival_ >= 0 && conns_[arrival_].host == c.host;
    bool reason = false;
    switch (why) {
      case Why::kGone:
        reason = c.gone;
        break;
      case Why::kShut:
        reason = c.shut && !whole;
        break;
      case Why::kSilent:
        reason = !whole && now_ - std::max(c.placed, c.lastByte) >= SlotPolicy::kSilentYieldUs;
        break;
      case Why::kUnfinished:
        reason = !whole && now_ - c.placed >= SlotPolicy::kPartialHoldUs;
        break;
      case Why::kReplaced:
        reason = sameHostArrives && !whole;
        break;
      case Why::kDisplaced:
        reason = !whole && arrival_ >= 0 && now_ - c.placed >= SlotPolicy::kDisplaceAfterUs;
        break;
      default:
        break;
    }
    if (!reason) {
      fail(std::string("5: a waiting connection") + (whole ? " holding a whole request" : "") + " of host " +
           std::to_string(c.host) + " was closed as " + why_name(why) + " without cause");
    }
    if (why == Why::kReplaced) replacing_ = true;
    places_[place] = -1;
    closeConn(c);
  }
  void closeSeat(int seat, Why why) override {
    totals_.closed[static_cast<int>(why)]++;
    serverClosesSlot(seat, why == Why::kGaveWay ? Close::kGaveWay : Close::kOther, why_name(why));
  }
  void seatWaiting(int place, int seat) override {
    const int id = places_[place];
    places_[place] = -1;
    Conn& c = conns_[id];
    if (!has_nul(c.inbound) && c.inbound.size() < static_cast<size_t>(SlotPolicy::kLargeRequest)) {
      fail("1: a waiting connection took a slot before it held a whole request");
    }
    if (gaveWay_.seat == seat) {
      gaveWay_.seat = -1;
      if (!has_nul(c.inbound)) fail("2: a slot was given up to a waiting connection without a whole request");
      if (gaveWay_.working) {
        totals_.workingGaveWay++;
        const int newcomerHeld = heldBy(c.host);
        if (gaveWay_.hostHeld < newcomerHeld + 2 || now_ - hosts_[c.host].waitSince < SlotPolicy::kHandOverUs ||
            now_ - gaveWay_.seated < SlotPolicy::kHandOverUs) {
          fail("2: a working client of host " + std::to_string(gaveWay_.host) + " (" +
               std::to_string(gaveWay_.hostHeld) + " slots, held " + seconds(now_ - gaveWay_.seated) +
               ") gave way to host " + std::to_string(c.host) + " (" + std::to_string(newcomerHeld) +
               " slots, waited " + seconds(now_ - hosts_[c.host].waitSince) + ")");
        }
      }
    }
    seatConn(seat, id);
  }
  void seatArrival(int seat) override {
    if (gaveWay_.seat == seat) fail("2: a slot was given up to a connection that had not waited");
    seatConn(seat, arrival_);
    arrival_ = -1;
  }
  void waitArrival(int place) override {
    Conn& c = conns_[arrival_];
    places_[place] = arrival_;
    c.at = At::kPlace;
    c.placed = now_;
    // The host's wait goes on while it holds its place.
    bool holds = replacing_;
    for (int p = 0; p < SlotPolicy::kWaiting; p++)
      holds = holds || (p != place && places_[p] >= 0 && conns_[places_[p]].host == c.host);
    if (!holds) hosts_[c.host].waitSince = now_;
    arrival_ = -1;
  }
  void refuseArrival() override {
    closeConn(conns_[arrival_]);
    arrival_ = -1;
  }
  bool saidSomething(int seat) override {
    const Conn& c = conns_[slots_[seat].conn];
    return !c.inbound.empty() || c.shut || c.gone;
  }

 private:
  enum class At { kBacklog, kPlace, kSlot, kClosed };
  enum class Close { kGaveWay, kOther, kPeer };
  // One TCP connection: what each end has sent that the other has not read, and what the connection did.
  struct Conn {
    int actor = -1;
    int host = 0;
    std::string inbound;   // from the client, unread by the server
    std::string outbound;  // from the server, unread by the client
    bool shut = false;     // the client sends no more
    bool gone = false;     // the client went away
    At at = At::kBacklog;
    bool closedByServer = false;
    int64_t placed = 0;
    int64_t seated = 0;
    int64_t lastByte = kNever;     // the client's last send
    int64_t sent = 0;              // bytes the client sent
    int64_t lastCommand = kNever;  // a request of it ran a command
    bool wrongLast = false;        // its last checked login answer was wrong
    bool everWrong = false;
    bool loggedIn = false;
    bool counted = false;  // its login answers count with the wrong ones of its host (see the login promise)
    int64_t uploadMoved = kNever;
    int64_t uploadBytes = 0;
  };
  struct Actor {
    Agent agent{};
    int host = 0;
    int conn = -1;
    int64_t next = 0;
    bool outstanding = false;
    bool said = false;
    size_t typed = 0;
    std::string token;
    bool uploading = false;
  };
  struct Host {
    int64_t waitSince = 0;
    int64_t lastWrong = kNever;
    bool everWrong = false;
  };
  // A right login answer read and not yet checked: the other clients of its host seated when it was read, and how
  // many of their answers have been checked since, on its count.
  struct RightAnswer {
    int conn = -1;
    int64_t read = 0;
    std::map<int, int> before;
  };
  struct SimSlot {
    int conn = -1;
    std::string buffer;
  };

  // The clients' side of one pass.
  void step(Actor& a) {
    if (a.conn < 0) {
      if (now_ < a.next || !connect(a)) return;
    }
    Conn& c = conns_[a.conn];
    for (size_t nul = c.outbound.find('\0'); nul != std::string::npos && a.conn >= 0; nul = c.outbound.find('\0')) {
      const std::string reply = c.outbound.substr(0, nul);
      c.outbound.erase(0, nul + 1);
      onReply(a, c, reply);
    }
    if (a.conn < 0) return;
    if (c.at == At::kClosed) {
      a.conn = -1;
      a.next = now_ + reconnectPause(a);
      return;
    }
    act(a, c);
  }

  bool connect(Actor& a) {
    if (static_cast<int>(backlog_.size()) >= SlotPolicy::kListenBacklog) {
      totals_.refused++;
      a.next = now_ + between(100, 1000) * kMs;
      return false;
    }
    Conn c;
    c.actor = static_cast<int>(&a - actors_.data());
    c.host = a.host;
    conns_.push_back(c);
    a.conn = static_cast<int>(conns_.size()) - 1;
    backlog_.push_back(a.conn);
    a.outstanding = false;
    a.said = false;
    a.typed = 0;
    a.token.clear();
    a.uploading = false;
    a.next = now_;
    return true;
  }
  // The client closes its end.
  void leave(Actor& a, Conn& c, int64_t pause) {
    c.gone = true;
    a.conn = -1;
    a.next = now_ + pause;
  }
  int64_t reconnectPause(const Actor& a) {
    switch (a.agent.kind) {
      case Kind::kByteChurner:
      case Kind::kGuesser:
        return a.agent.variant ? 0 : between(0, 200) * kMs;
      case Kind::kCommandChurner:
        return between(0, 200) * kMs;
      default:
        return between(0, 3000) * kMs;
    }
  }
  int64_t between(int64_t low, int64_t high) { return low + static_cast<int64_t>(random_() % (high - low + 1)); }

  void send(Conn& c, const std::string& bytes) {
    if (c.gone || c.shut) return;
    c.inbound += bytes;
    c.sent += static_cast<int64_t>(bytes.size());
    c.lastByte = now_;
  }
  // A request with the client's login answer first, when it can give one.
  std::string loggedIn(const Actor& a, const std::string& line) const {
    if (!mix_.password) return line;
    if (a.token.empty()) return "browse root\\sys\\name";  // for a token
    return "token " + password_.answer(a.token) + "\r\n" + line;
  }

  void act(Actor& a, Conn& c) {
    const Agent& agent = a.agent;
    switch (agent.kind) {
      case Kind::kWorker:
      case Kind::kReader:
      case Kind::kRightLogin:
        if (!a.outstanding && now_ >= a.next) {
          const std::string line = agent.kind == Kind::kReader   ? "browse root"
                                   : agent.kind == Kind::kWorker ? "write w"
                                                                 : loggedIn(a, "write w");
          send(c, line + std::string(1, '\0'));
          a.outstanding = true;
          a.next = now_ + (agent.kind == Kind::kReader ? 2 : 1) * kSecond;
        }
        break;
      case Kind::kTypist:
        if (!a.outstanding && now_ >= a.next) {
          const std::string text = std::string(agent.variant ? "write typed by hand" : "write ty") + '\0';
          send(c, text.substr(a.typed, 1));
          a.next = now_ + kSecond / 2;
          if (++a.typed == text.size()) {
            a.typed = 0;
            a.outstanding = true;
          }
        }
        break;
      case Kind::kTrickler:
        if (now_ >= a.next) {
          send(c, "x");
          a.next = now_ + 900 * kMs;
        }
        break;
      case Kind::kSilent:
        break;
      case Kind::kByteChurner:
        if (!a.said) send(c, "w");
        a.said = true;
        break;
      case Kind::kCommandChurner:
        if (!a.said) {
          a.said = true;
          send(c, std::string("write churn") + '\0');
          if (agent.variant) {
            leave(a, c, reconnectPause(a));
          } else {
            a.next = now_ + between(2000, 10000) * kMs;  // its patience
          }
        } else if (now_ >= a.next) {
          leave(a, c, reconnectPause(a));
        }
        break;
      case Kind::kUploader:
        if (!a.outstanding && now_ >= a.next) {
          const std::string line = a.uploading ? "upd " + std::string(2 * 2048, '7')
                                               : "supd " + std::to_string((agent.variant ? 200 : 30) * 2048);
          send(c, loggedIn(a, line) + std::string(1, '\0'));
          a.outstanding = true;
        }
        break;
      case Kind::kGuesser:
        if (!a.outstanding) {
          send(c, std::string("token 0123456789ABCDEF\r\nbrowse root\\sys\\name") + '\0');
          a.outstanding = true;
        }
        break;
      case Kind::kHalfCloser:
        if (!a.said) {
          a.said = true;
          send(c, agent.variant ? std::string("write ha") : std::string("write half") + '\0');
          a.next = now_ + (agent.variant ? between(200, 2000) * kMs : 0);
        }
        if (now_ >= a.next) c.shut = true;
        break;
    }
  }

  void onReply(Actor& a, Conn& c, std::string reply) {
    a.outstanding = false;
    if (starts_with(reply, "token ")) {
      a.token = token_of(reply);
      const size_t end = reply.find("\r\n");
      reply = end == std::string::npos ? "" : reply.substr(end + 2);
    }
    const Agent& agent = a.agent;
    switch (agent.kind) {
      case Kind::kWorker:
      case Kind::kReader:
      case Kind::kRightLogin:
        if (agent.variant) {
          const int64_t r = between(0, 59);
          if (r == 0) a.next = now_ + between(2000, 9000) * kMs;
          if (r == 1) leave(a, c, between(0, 3000) * kMs);
        }
        break;
      case Kind::kTypist:
        a.next = now_ + kSecond / 2;
        break;
      case Kind::kCommandChurner:
        leave(a, c, reconnectPause(a));
        break;
      case Kind::kGuesser:
        if (agent.variant) leave(a, c, 0);
        break;
      case Kind::kUploader: {
        const int64_t count = std::atoll(reply.c_str());
        const int64_t size = (agent.variant ? 200 : 30) * 2048;
        if (!a.uploading && count > 0) {
          a.uploading = true;
        } else if (count <= 0 || count >= size) {
          a.uploading = false;  // refused or done: another upload a while later
          a.next = now_ + between(1000, 4000) * kMs;
        }
        break;
      }
      default:
        break;
    }
  }

  SlotPolicy::Look lookAt(const Conn& c) const {
    SlotPolicy::Look look;
    look.gone = c.gone;
    look.shut = c.shut;
    look.queued = static_cast<int>(std::min<size_t>(c.inbound.size(), SlotPolicy::kBufferSize));
    look.whole = has_nul(c.inbound);
    return look;
  }

  void closeConn(Conn& c) {
    c.at = At::kClosed;
    c.closedByServer = true;
  }

  void seatConn(int seat, int id) {
    Conn& c = conns_[id];
    // Its answers count with its host's wrong ones when its host has a burst going or a client counting so.
    bool counted = hosts_[c.host].lastWrong != kNever && now_ - hosts_[c.host].lastWrong <= LoginThrottle::kBurstEndUs;
    for (const SimSlot& s : slots_) {
      if (s.conn >= 0 && conns_[s.conn].host == c.host && conns_[s.conn].counted) counted = true;
    }
    c.counted = counted;
    c.at = At::kSlot;
    c.seated = now_;
    slots_[seat].conn = id;
    slots_[seat].buffer.clear();
  }

  int heldBy(int host) const {
    int held = 0;
    for (const SimSlot& s : slots_) held += s.conn >= 0 && conns_[s.conn].host == host;
    return held;
  }
  // A login answer read from the client that the server holds back.
  bool answerHeld(int seat) const {
    const std::string& b = slots_[seat].buffer;
    return mix_.password && starts_with(b, "token ") && has_nul(b);
  }
  // The client ran a command within kYieldAfterUs and, while a password is set, has logged in or never answered
  // wrongly.
  bool working(const Conn& c) const {
    return now_ - c.lastCommand < SlotPolicy::kYieldAfterUs && (!mix_.password || c.loggedIn || !c.everWrong);
  }
  // The slot whose client moved the upload on last, within kUploadHoldUs; -1 when none.
  int uploadSlot() const {
    int upload = -1;
    for (int i = 0; i < SlotPolicy::kSlots; i++) {
      if (slots_[i].conn < 0) continue;
      const Conn& c = conns_[slots_[i].conn];
      if (now_ - c.uploadMoved < SlotPolicy::kUploadHoldUs &&
          (upload < 0 || c.uploadMoved > conns_[slots_[upload].conn].uploadMoved)) {
        upload = i;
      }
    }
    return upload;
  }

  // The server closes the client of `seat`.
  void serverClosesSlot(int seat, Close close, const char* why) {
    SimSlot& s = slots_[seat];
    Conn& c = conns_[s.conn];
    if (close != Close::kPeer) {
      totals_.checks[2]++;
      const std::string who = std::string(kKindNames[static_cast<int>(actors_[c.actor].agent.kind)]) + " of host " +
                              std::to_string(c.host) + " (" + std::to_string(heldBy(c.host)) + " slots, held " +
                              seconds(now_ - c.seated) + ", last command " +
                              seconds(now_ - std::max(c.seated, c.lastCommand)) + " ago)";
      if (answerHeld(seat)) fail("2: " + who + " was closed as " + why + " while its login answer was held");
      if (working(c) && close != Close::kGaveWay) fail("2: working " + who + " was closed as " + why);
      totals_.checks[3]++;
      if (seat == uploadSlot()) fail(std::string("3: the upload's slot was closed as ") + why);
    }
    if (close == Close::kGaveWay) {
      gaveWay_ = {seat, c.host, heldBy(c.host), c.seated, working(c)};
    }
    for (size_t r = 0; r < rightAnswers_.size(); r++) {
      if (rightAnswers_[r].conn == s.conn) rightAnswers_.erase(rightAnswers_.begin() + static_cast<long>(r--));
    }
    closeConn(c);
    s.conn = -1;
    s.buffer.clear();
    policy_.release(seat);
  }

  // The server's side of one slot, as TcpServer::serve (every reply goes out at once).
  void serve(int seat) {
    SimSlot& s = slots_[seat];
    Conn& c = conns_[s.conn];
    ControlSession& session = policy_.seat(seat).session;
    const bool buffered = has_nul(s.buffer);
    if (!buffered && s.buffer.size() < static_cast<size_t>(SlotPolicy::kBufferSize)) {
      if (c.gone) {
        serverClosesSlot(seat, Close::kPeer, "gone");
        return;
      }
      if (!c.inbound.empty()) {
        const size_t n = std::min(c.inbound.size(), SlotPolicy::kBufferSize - s.buffer.size());
        s.buffer += c.inbound.substr(0, n);
        c.inbound.erase(0, n);
        policy_.spoke(seat);
      } else if (c.shut) {
        serverClosesSlot(seat, Close::kPeer, "shut");
        return;
      }
    }
    const size_t nul = s.buffer.find('\0');
    if (nul != std::string::npos) {
      const std::string request = s.buffer.substr(0, nul);
      const bool answer = mix_.password && starts_with(request, "token ");
      if (answer && !buffered) answerRead(s.conn);
      if (iface_.holdLoginAnswer(request, session) != 0 || !policy_.hasLoginTurn(seat)) {
        policy_.requestTaken(seat, false, now_);
        totals_.checks[6]++;
        totals_.held++;
        if (answer && !hosts_[c.host].everWrong) {
          fail("6: the login answer of host " + std::to_string(c.host) + ", which never answered wrongly, was held");
        }
        return;
      }
      s.buffer.erase(0, nul + 1);
      const uint64_t before = session.commandsRun;
      const std::string reply = iface_.processRequest(request, session);
      policy_.requestTaken(seat, session.commandsRun != before, now_);
      policy_.answered(seat, now_);
      if (session.commandsRun != before) {
        c.lastCommand = now_;
        totals_.commands++;
      }
      if (answer) answerChecked(s.conn, reply);
      noteUpload(c, request, reply);
      if (c.gone) {
        serverClosesSlot(seat, Close::kPeer, "gone");
        return;
      }
      c.outbound += reply;
      c.outbound += '\0';
      policy_.replyMoved(seat, now_);
    } else if (s.buffer.size() >= static_cast<size_t>(SlotPolicy::kBufferSize)) {
      serverClosesSlot(seat, Close::kOther, "too long a request");
      return;
    }
    if (policy_.idle(seat, now_)) {
      totals_.idleClosed++;
      serverClosesSlot(seat, Close::kOther, "idle");
    }
  }

  // Whether the reply moved the image upload on: "supd " answered a piece size, "upd " a larger byte count.
  void noteUpload(Conn& c, const std::string& request, std::string reply) {
    const size_t last = request.rfind("\r\n");
    const std::string line = last == std::string::npos ? request : request.substr(last + 2);
    const bool start = starts_with(line, "supd ");
    if (!start && !starts_with(line, "upd ")) return;
    if (starts_with(reply, "token ")) reply = remotetest::after_token(reply);
    const int64_t count = std::atoll(reply.c_str());
    if (start ? count > 0 : count > c.uploadBytes) {
      c.uploadMoved = now_;
      totals_.uploadMoves++;
      c.uploadBytes = start ? 0 : count;
    }
  }

  bool answersRightly(const Conn& c) const {
    const Kind kind = actors_[c.actor].agent.kind;
    return kind == Kind::kRightLogin || kind == Kind::kUploader;
  }
  void answerRead(int id) {
    const Conn& c = conns_[id];
    if (!answersRightly(c) || !c.counted) return;
    RightAnswer r;
    r.conn = id;
    r.read = now_;
    for (const SimSlot& s : slots_) {
      if (s.conn >= 0 && s.conn != id && conns_[s.conn].host == c.host) r.before[s.conn] = 0;
    }
    rightAnswers_.push_back(r);
  }
  void answerChecked(int id, const std::string& reply) {
    Conn& c = conns_[id];
    const bool right = login_state(reply) == 'y';
    // Beyond kPeers guessing hosts some count together, which only the policy knows: the order is not checked then.
    const bool apart = guessingHosts_ <= SlotPolicy::kPeers;
    for (size_t r = 0; r < rightAnswers_.size(); r++) {
      RightAnswer& waiting = rightAnswers_[r];
      if (waiting.conn == id) {
        if (waiting.read != now_) totals_.rightWaited++;
        rightAnswers_.erase(rightAnswers_.begin() + static_cast<long>(r--));
        continue;
      }
      if (!apart || !c.counted || conns_[waiting.conn].host != c.host) continue;
      totals_.checks[6]++;
      const auto was = waiting.before.find(id);
      if (was == waiting.before.end()) {
        fail("6: a right answer of host " + std::to_string(c.host) + " waited for a client seated after it was read");
      } else if (++was->second > 1) {
        fail("6: a right answer of host " + std::to_string(c.host) + " waited for two checks of one client");
      }
    }
    if (answersRightly(c) && !right) fail("6: a right login answer was refused");
    (right ? totals_.rightChecked : totals_.wrongChecked)++;
    if (right) {
      c.loggedIn = true;
      c.wrongLast = false;
      return;
    }
    c.wrongLast = true;
    c.everWrong = true;
    c.counted = true;
    Host& h = hosts_[c.host];
    if (!h.everWrong) guessingHosts_++;
    h.everWrong = true;
    h.lastWrong = now_;
  }

  // The promises that hold once the server has admitted the connections of a pass.
  void checkAdmitted() {
    std::vector<int> wholeHosts;  // of the waiting that hold a whole request
    std::map<int, int> placesByHost;
    std::map<int, int> partialByHost;
    for (int p = 0; p < SlotPolicy::kWaiting; p++) {
      if (places_[p] < 0) continue;
      const Conn& c = conns_[places_[p]];
      const bool whole = has_nul(c.inbound);
      if (whole) wholeHosts.push_back(c.host);
      totals_.checks[5]++;
      if (++placesByHost[c.host] > SlotPolicy::kPerPlace) {
        fail("5: host " + std::to_string(c.host) + " has more than " + std::to_string(SlotPolicy::kPerPlace) +
             " connections waiting");
      }
      if (!whole && ++partialByHost[c.host] > 1) {
        fail("5: host " + std::to_string(c.host) + " has two connections waiting without a whole request");
      }
      if (!whole && now_ - c.placed > SlotPolicy::kPartialHoldUs + kPass) {
        fail("5: a waiting connection without a whole request held its place " + seconds(now_ - c.placed));
      }
      if (!whole && c.inbound.size() < static_cast<size_t>(SlotPolicy::kLargeRequest) &&
          now_ - std::max(c.placed, c.lastByte) > SlotPolicy::kSilentYieldUs + kPass) {
        fail("5: a waiting connection held its place silent for " + seconds(now_ - std::max(c.placed, c.lastByte)));
      }
    }
    if (placesByHost.size() > static_cast<size_t>(SlotPolicy::kPlaces))
      fail("5: more hosts wait than there are places");
    if (gaveWay_.seat >= 0) fail("2: a slot was given up to nobody");
    if (wholeHosts.empty()) return;
    totals_.checks[1]++;
    for (const SimSlot& s : slots_) {
      if (s.conn < 0) fail("1: a slot is free while a waiting connection holds a whole request");
    }
    const int upload = uploadSlot();
    for (int i = 0; i < SlotPolicy::kSlots; i++) {
      if (slots_[i].conn < 0 || i == upload) continue;
      const Conn& c = conns_[slots_[i].conn];
      // A held login answer protects its slot until it is checked.
      if (answerHeld(i)) continue;
      totals_.checks[4]++;
      const std::string who = "slot " + std::to_string(i) + " of host " + std::to_string(c.host);
      if (c.sent == 0 && now_ - c.seated >= SlotPolicy::kSilentYieldUs) {
        fail("4: " + who + " stays held by a connection silent for " + seconds(now_ - c.seated));
      }
      const int64_t work = std::max(c.seated, c.lastCommand);
      if (now_ - work >= SlotPolicy::kYieldAfterUs) {
        fail("4: " + who + " stays held by a client without a command for " + seconds(now_ - work));
      }
      if (mix_.password && c.wrongLast && !c.loggedIn) {
        fail("4: " + who + " stays held by a client whose last checked answer was wrong");
      }
      for (int host : wholeHosts) {
        totals_.longWaits += now_ - hosts_[host].waitSince >= SlotPolicy::kHandOverUs;
        if (now_ - hosts_[host].waitSince >= SlotPolicy::kHandOverUs && now_ - c.seated >= SlotPolicy::kHandOverUs &&
            heldBy(c.host) >= heldBy(host) + 2) {
          fail("4: " + who + " (" + std::to_string(heldBy(c.host)) + " slots, held " + seconds(now_ - c.seated) +
               ") stays held while host " + std::to_string(host) + " (" + std::to_string(heldBy(host)) +
               " slots) has waited " + seconds(now_ - hosts_[host].waitSince));
        }
      }
    }
  }

  static std::string seconds(int64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(us) / kSecond);
    return text;
  }
  void fail(const std::string& what) {
    if (!failure_.empty()) return;
    char at[48];
    std::snprintf(at, sizeof at, "at %.2f s: ", static_cast<double>(now_) / kSecond);
    failure_ = at + what;
  }

  const Mix& mix_;
  remotetest::TestPassword& password_;
  Totals& totals_;
  std::mt19937_64 random_;
  remotetest::UploadTree tree_;
  ComInterface iface_;
  SlotPolicy policy_;
  int64_t now_ = 0;
  std::vector<Actor> actors_;
  std::vector<Host> hosts_;
  std::vector<Conn> conns_;
  std::deque<int> backlog_;
  int places_[SlotPolicy::kWaiting] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  SimSlot slots_[SlotPolicy::kSlots];
  int arrival_ = -1;
  bool replacing_ = false;
  struct {
    int seat = -1;
    int host = 0;
    int hostHeld = 0;
    int64_t seated = 0;
    bool working = false;
  } gaveWay_;
  std::vector<RightAnswer> rightAnswers_;
  int guessingHosts_ = 0;
  std::string failure_;
};

class SlotPolicyTest : public qvtest::DataDirTest {
 protected:
  SlotPolicyTest() {
    password.set("secret");
    record = password.text;
  }
  // Runs one mix for `passes` at most; false (with the mix printed as a row) when a promise broke.
  bool runMix(const Mix& mix, int64_t passes) {
    password.text = mix.password ? record : "";
    totals.mixes++;
    Network network(mix, password, totals);
    const std::string failure = network.run(passes);
    if (failure.empty()) return true;
    totals.failures++;
    ADD_FAILURE() << "promise " << failure << "\nthe mix, as a row of kRegressionMixes:\n    " << row_of(mix);
    return false;
  }
  static int64_t passesOf(const Mix& mix) { return mix.seconds * kSecond / kPass; }
  void report(const char* what, uint64_t seed, double seconds) const {
    std::printf(
        "figures: %s: seed %llu, %lld passes, %lld mixes, %lld connections (%lld connects refused), %.1f s; checks: "
        "free slot %lld, closes of clients %lld, upload %lld, kept slots %lld, waiting places %lld, login %lld; "
        "failures %lld\n",
        what, static_cast<unsigned long long>(seed), static_cast<long long>(totals.passes),
        static_cast<long long>(totals.mixes), static_cast<long long>(totals.connections),
        static_cast<long long>(totals.refused), seconds, static_cast<long long>(totals.checks[1]),
        static_cast<long long>(totals.checks[2]), static_cast<long long>(totals.checks[3]),
        static_cast<long long>(totals.checks[4]), static_cast<long long>(totals.checks[5]),
        static_cast<long long>(totals.checks[6]), static_cast<long long>(totals.failures));
    std::string closed;
    for (int why = 0; why < 8; why++) {
      closed += std::string(why == 0 ? "" : ", ") + why_name(static_cast<Why>(why)) + " " +
                std::to_string(totals.closed[why]);
    }
    std::printf(
        "figures: %s: closed by the policy: %s; idle in the serve %lld; commands %lld, passes with an answer held "
        "%lld, right answers %lld (%lld held), wrong answers %lld, upload moves %lld, working clients that gave way "
        "%lld, "
        "slots looked at for a host waiting 5 s %lld\n",
        what, closed.c_str(), static_cast<long long>(totals.idleClosed), static_cast<long long>(totals.commands),
        static_cast<long long>(totals.held), static_cast<long long>(totals.rightChecked),
        static_cast<long long>(totals.rightWaited), static_cast<long long>(totals.wrongChecked),
        static_cast<long long>(totals.uploadMoves), static_cast<long long>(totals.workingGaveWay),
        static_cast<long long>(totals.longWaits));
  }

  LogCapture log;  // one warning line per burst of wrong answers
  remotetest::TestPassword password;
  std::string record;
  Totals totals;
};

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text ? std::strtoull(text, nullptr, 0) : fallback;
}

TEST_F(SlotPolicyTest, RegressionMixesKeepEveryPromise) {
  const auto start = std::chrono::steady_clock::now();
  for (const Mix& mix : kRegressionMixes) runMix(mix, passesOf(mix));
  report("regression mixes", 0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

TEST_F(SlotPolicyTest, GeneratedMixesKeepEveryPromise) {
  const uint64_t seed = env_number("QV_SLOT_SEED", 20240611);
  const int64_t steps = static_cast<int64_t>(env_number("QV_SLOT_STEPS", 200000));
  const auto start = std::chrono::steady_clock::now();
  std::mt19937_64 seeds(seed);
  while (totals.passes < steps) {
    const Mix mix = generate(seeds());
    runMix(mix, std::min(passesOf(mix), steps - totals.passes));
  }
  report("generated mixes", seed, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_GE(totals.checks[4], 1);  // the mixes crowd the slots
  EXPECT_GE(totals.checks[6], 1);  // and hold login answers
}

}  // namespace

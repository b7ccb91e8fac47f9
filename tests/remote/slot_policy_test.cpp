// The TCP slot rules on every pass of generated mixes of honest and hostile hosts, played on the server's own code:
// a real TcpServer (its policy, its command interface over a test tree, its clock moved by the test) over a
// simulated network behind its socket calls (remote/TcpSockets.h). The network queues connections as the kernel
// does for a listen backlog of 8 (it holds 9, first come first served; a connection attempt made while it is full is
// dropped and its handshake sent again 1 s later, then 3, 7, 15, 31 and 63 s after the first), carries the bytes of
// each connection both ways with a bounded buffer each way (a client that reads slowly takes its reply over many
// passes; a client that sends more than the socket takes waits until the server reads), and has peers that shut
// their sending side and peers that are gone. After each pass the promises of the README's rules are checked
// against what each connection did and what the server did to it through the socket calls (accepted it, shut it
// for reading, read from it, wrote to it, closed it), never against the server's or the policy's state. The figures
// the README gives (four connections a place, a held connection closed after 1 s, 32 held a host and 64 in all)
// are the test's own constants, so that a change of the code's shows as a broken promise.
//
// What the promises cannot judge: the order in which free slots are taken is not judged in a pass where a client
// gave its slot up before a newcomer was seated (that slot may have been given up to the newcomer), and the turn
// of login answers is not judged while more than 16 hosts guess (only the policy knows which count a host is on
// then; the guesses a minute of each host still are).
//
// A mix that breaks a promise prints itself as a row of kRegressionMixes below; pasted there, it runs with every
// build. QV_SLOT_SEED and QV_SLOT_STEPS (passes) choose the generated mixes of a longer run.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "porting/port_log.h"
#include "remote/ComInterface.h"
#include "remote/Security.h"
#include "remote/SlotPolicy.h"
#include "remote/TcpServer.h"
#include "remote/TcpSockets.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using remotetest::login_state;
using remotetest::token_of;

constexpr int64_t kMs = 1000;
constexpr int64_t kSecond = 1000000;
constexpr int64_t kPass = Com::kPassDelayUs;
constexpr int64_t kNever = INT64_MIN / 4;
// What a connection's socket takes from the server before its client reads, and from the client before the server
// reads: the latter above the half of the server's buffer that lets a waiting request take a slot unfinished.
constexpr size_t kSocketBuffer = 65536;
constexpr size_t kReceiveBuffer = 40000;
// What the README says of the waiting places, held connections and the kernel's queue.
constexpr int kPerPlace = 4;
constexpr int64_t kHoldUs = 1000000;
constexpr int kHeldPerHost = 32;
constexpr int kHeldInAll = 64;
constexpr int kQueueHolds = 9;
constexpr int64_t kLargeRequest = 32768;
constexpr int kListener = 3;
constexpr int kFirstConnection = 1000;
// Guessers answer this; every other answer a client gives is the right one.
constexpr const char* kWrongAnswer = "0123456789ABCDEF";

// What one connection of a host does. The variant changes it as noted.
enum class Kind {
  kWorker,          // a command every second (it does not log in: while a password is set its write does not run);
                    // variant: now and then rests a few seconds, or leaves and comes back
  kReader,          // a "browse" every 2 s; variant: as the worker's
  kTypist,          // types a request a byte every 0.5 s, waits for its answer, again; variant: a long request
  kTrickler,        // a byte every 0.9 s, never a whole request
  kSilent,          // connects and says nothing; variant: once a second has gone by, a command every second
  kByteChurner,     // sends one byte and waits; back when closed (variant: at once)
  kCommandChurner,  // sends one command, waits for its answer a few seconds at most (variant: closes at once); back
                    // again
  kUploader,        // "supd " then "upd " pieces, each after the answer (logged in when a password is set)
  kGuesser,         // a wrong login answer at once after each reply; variant: on a new connection each time
  kHalfCloser,      // a whole request, then shuts its sending side; back a while after it is closed; variant: half
                    // a request, and a while later it shuts
  kRightLogin,      // answers its token rightly with each request, every second; variant: as the worker's
  kSlowReader,      // asks for the whole tree (more than a socket takes) and reads it a little at a time, over more
                    // than kIdleTimeoutUs; again a while later (variant: on a new connection)
  kLapsedLogin,     // logs in rightly and writes every second, then (still working) answers wrongly; variant: it
                    // lapses sooner
  kRetrier,         // comes as a pair of one host: each sends a whole request at once, and connects again at once
                    // whenever it is closed or answered
  kBriefGuesser,    // three wrong login answers, then it leaves for good (its host's burst goes on for a minute)
  kBigSender,       // a request larger than the socket takes before the server reads, every few seconds; variant:
                    // on a new connection each time
};
constexpr int kKinds = 16;
const char* const kKindNames[kKinds] = {"kWorker",      "kReader",      "kTypist",         "kTrickler",
                                        "kSilent",      "kByteChurner", "kCommandChurner", "kUploader",
                                        "kGuesser",     "kHalfCloser",  "kRightLogin",     "kSlowReader",
                                        "kLapsedLogin", "kRetrier",     "kBriefGuesser",   "kBigSender"};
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
    // A slow reader beside a worker: its reply goes out over many passes and keeps its slot while it moves.
    {5, false, 40, {{{K::kSlowReader, 0, false}}, {{K::kWorker, 200, false}}, {{K::kSlowReader, 3000, true}}}},
    // With a password: clients that logged in and then answer wrongly while they keep working, crowded by hosts
    // that wait with whole requests.
    {6,
     true,
     60,
     {{{K::kLapsedLogin, 0, false}, {K::kLapsedLogin, 100, true}},
      {{K::kLapsedLogin, 200, true}},
      {{K::kCommandChurner, 3000, false}, {K::kRetrier, 4000, false}, {K::kRetrier, 4000, true}},
      {{K::kRightLogin, 6000, false}, {K::kGuesser, 1000, false}}}},
    // With a password: 22 hosts that guess on a new connection after each answer, beyond the hosts counted apart,
    // and a right client.
    {7, true, 90,
     [] {
       std::vector<std::vector<Agent>> hosts = {{{K::kRightLogin, 5000, false}}};
       for (int i = 0; i < 22; i++) hosts.push_back({{K::kGuesser, i * 50, true}});
       return hosts;
     }()},
    // With a password: guessers and right clients of one host, whose held answers wait for the count's turn.
    {8,
     true,
     60,
     {{{K::kGuesser, 0, false}, {K::kGuesser, 0, true}, {K::kRightLogin, 2000, false}, {K::kRightLogin, 2500, true}},
      {{K::kWorker, 0, false}}}},
    // With a password: two guessers of one host in the first slots and a right client in the last, whose answer
    // comes after theirs.
    {10, true, 40, {{{K::kGuesser, 0, false}, {K::kGuesser, 0, false}, {K::kRightLogin, 3000, false}}}},
    // A client that says its first words a second after it got its slot, as a pair of another host waits with
    // whole requests.
    {11,
     false,
     30,
     {{{K::kSilent, 1000, true}},
      {{K::kWorker, 0, false}},
      {{K::kRetrier, 1500, false}, {K::kRetrier, 1500, true}},
      {{K::kSilent, 5000, true}}}},
    // With a password: 16 hosts that guess a little and leave, holding the counts kept apart for a minute, then
    // two hosts that guess on a new connection after each answer: remembered on the shared count.
    {12, true, 60,
     [] {
       std::vector<std::vector<Agent>> hosts;
       for (int i = 0; i < SlotPolicy::kPeers; i++) hosts.push_back({{K::kBriefGuesser, i * 100, false}});
       hosts.push_back({{K::kGuesser, 12000, true}});
       hosts.push_back({{K::kGuesser, 12500, true}, {K::kWorker, 13000, false}});
       return hosts;
     }()},
    // Three pairs of one host that connect again at once while three working hosts keep the slots: the host's
    // place is full, and each of its further connections is held a second before its close.
    {13,
     false,
     30,
     {{{K::kWorker, 0, false}},
      {{K::kWorker, 0, false}},
      {{K::kReader, 0, false}},
      {{K::kRetrier, 1000, false},
       {K::kRetrier, 1000, true},
       {K::kRetrier, 1200, false},
       {K::kRetrier, 1200, true},
       {K::kRetrier, 1400, false},
       {K::kRetrier, 1400, true}}}},
    // One host works in the three slots and keeps four whole requests waiting and a dozen connections coming
    // again at once when closed; another host's request comes at 3 s and is handed a slot 5 s after.
    {14, false, 30,
     [] {
       std::vector<std::vector<Agent>> hosts = {
           {{K::kWorker, 0, false}, {K::kWorker, 0, false}, {K::kWorker, 0, false}}};
       for (int i = 0; i < 16; i++) hosts[0].push_back({K::kRetrier, 500, i % 2 == 0});
       hosts.push_back({{K::kRetrier, 3000, false}});
       hosts.push_back({{K::kSilent, 6000, false}});
       return hosts;
     }()},
    // Two silent connections of one host, each back at once when closed, beside three working hosts: each takes
    // the other's turn in the host's place, and the one whose turn is taken is held before its close.
    {15,
     false,
     20,
     {{{K::kWorker, 0, false}},
      {{K::kWorker, 0, false}},
      {{K::kReader, 0, false}},
      {{K::kByteChurner, 1000, true}, {K::kByteChurner, 1010, true}}}},
    // One host's twelve connections, each back at once when answered or closed: its own answers free a slot every
    // few passes while the others find no room.
    {16, false, 20,
     [] {
       std::vector<std::vector<Agent>> hosts(1);
       for (int i = 0; i < 12; i++) hosts[0].push_back({K::kRetrier, 0, i % 2 == 0});
       hosts.push_back({{K::kSilent, 4000, false}});
       return hosts;
     }()},
    // Another host holds the three slots; a host's connection waits without a whole request, then its newer
    // connection brings one: the host's wait goes on from the first, so the slot is handed over 5 s after it.
    {17,
     false,
     20,
     {{{K::kWorker, 0, false}, {K::kWorker, 0, false}, {K::kWorker, 0, false}},
      {{K::kTrickler, 1000, false}, {K::kRetrier, 3000, false}}}},
    // Requests larger than the socket takes before the server reads, waiting beside working hosts that rest now
    // and then: a waiting one that holds half the server's buffer is not silent, and takes a slot unfinished.
    {18,
     false,
     40,
     {{{K::kWorker, 0, true}},
      {{K::kReader, 0, true}},
      {{K::kWorker, 0, true}},
      {{K::kBigSender, 500, false}, {K::kBigSender, 700, true}},
      {{K::kBigSender, 900, true}}}},
    // Pairs of one host that connect again at once, beside three working hosts.
    {9, false, 60,
     [] {
       std::vector<std::vector<Agent>> hosts = {
           {{K::kWorker, 0, false}}, {{K::kReader, 0, false}}, {{K::kWorker, 0, true}}};
       for (int i = 0; i < 4; i++) hosts.push_back({{K::kRetrier, 1000 + i * 300, false}, {K::kRetrier, 1000, true}});
       return hosts;
     }()},
};

// The promises, as the README words the rules; each failure names one.
enum Promise {
  kFreeSlot,        // no slot stays free while a waiting connection holds a whole request (or kLargeRequest of one)
  kCloses,          // a client is closed only for a reason of its own, or to give way; never while its answer is held
  kUpload,          // the upload's slot is never given up
  kKeptSlots,       // no client with a reason to give way keeps its slot while a whole request waits
  kWaiting,         // a waiting connection is closed only for one of its reasons, within the bounds of waiting
  kLogin,           // a login answer is held only for a host that answered wrongly
  kSeatingOrder,    // the waiting take free slots in the order they came
  kGiveWayOrder,    // a client that gives way is the first by the order of reasons
  kDisplacement,    // a displaced connection is the first to come of those that waited long without a request
  kGuessers,        // a client that has logged in is never given up as a guesser
  kGuessesAMinute,  // a host gets no more checked wrong answers a minute than one count allows
  kReplyGoingOut,   // a client whose reply moved within kIdleTimeoutUs is closed only to give way
  kLoginTurn,       // the waiting answers of a count are checked one at a time, in turn
  kWaitingPlaces,   // three hosts wait at most, each with a bounded number of connections
  kTaken,           // a whole request in a slot is taken in the pass it can be: answered, or held for its turn
  kBacklog,         // every connection in the backlog as a pass begins is taken from it in the pass
  kHolding,         // a connection is held only when there is no room for it or a newer one of its host took its
                    // turn, within the bounds, and closed kHoldUs later; never held, one closed unseated has been
                    // open kHoldUs at least unless its peer shut or went away, or the hold bounds were full
  kSockets,         // the server closes each socket once and uses none after its close
  kPromises
};
const char* const kPromiseNames[kPromises] = {
    "free slot",     "closes",         "upload",       "kept slots", "waiting",          "login",
    "seating order", "give-way order", "displacement", "guessers",   "guesses a minute", "reply going out",
    "login turn",    "waiting places", "taken",        "backlog",    "holding",          "sockets"};

// What the promises are about, which the default run must reach.
enum Reach {
  kGaveWay,          // a client gave its slot up to a waiting whole request
  kDisplaced,        // a waiting connection was displaced by another host's
  kHeldAnswer,       // a login answer was held
  kSlowReply,        // a reply went out over more than kIdleTimeoutUs
  kChoiceInOrder,    // a waiting connection was seated while two or more held a whole request
  kRememberedGuess,  // a host beyond those counted apart guessed again on another connection
  kRefused,          // a connection of a host with kPerPlace waiting was held for want of room
  kReplacedHeld,     // a waiting connection whose turn a newer one of its host took was held
  kLargeSeated,      // a waiting connection holding kLargeRequest bytes of a request, and no whole one, took a slot
  kReaches
};
const char* const kReachNames[kReaches] = {"a give-way",
                                           "a displacement",
                                           "a held answer",
                                           "a slow reply",
                                           "a choice in order",
                                           "a remembered guesser",
                                           "a refused arrival",
                                           "a replaced connection held",
                                           "a large request seated"};

struct Totals {
  int64_t passes = 0;
  int64_t checks[kPromises] = {};
  int64_t reached[kReaches] = {};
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
  // Now and then, with a password, what only many guessers or one host's many clients make: guessing hosts beyond
  // those counted apart, or guessers and right clients whose answers wait on one count.
  const int crowd = static_cast<int>(g() % 16);
  if (crowd < 2) {
    mix.password = true;
    for (int h = 0; h < SlotPolicy::kPeers + 2 + static_cast<int>(g() % 8); h++) {
      mix.hosts.push_back({{Kind::kGuesser, static_cast<int>(g() % 1001) * 10, crowd == 0}});
    }
  } else if (crowd < 4) {
    mix.password = true;
    mix.hosts.push_back({{Kind::kGuesser, 0, crowd == 2},
                         {Kind::kRightLogin, static_cast<int>(g() % 101) * 20, g() % 2 == 0},
                         {Kind::kGuesser, static_cast<int>(g() % 101) * 20, g() % 2 == 0},
                         {Kind::kRightLogin, static_cast<int>(g() % 101) * 20, g() % 2 == 0}});
  }
  for (int h = 0; h < hosts; h++) {
    std::vector<Agent> agents;
    const int count = 1 + static_cast<int>(g() % 4);
    for (int i = 0; i < count; i++) {
      const Kind kind = static_cast<Kind>(g() % kKinds);
      const int start = static_cast<int>(g() % 1001) * 20;
      agents.push_back({kind, start, g() % 2 == 0});
      if (kind == Kind::kRetrier) agents.push_back({kind, start, g() % 2 == 0});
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
// The text before the first NUL.
std::string first_request(const std::string& bytes) {
  return bytes.substr(0, bytes.find('\0'));
}
// Whether a login answer opens `request`, and whether it is a right one (a client that answers wrongly answers
// kWrongAnswer).
bool is_answer(const std::string& request) {
  return starts_with(request, "token ");
}
bool is_right_answer(const std::string& request) {
  return is_answer(request) && request.compare(6, 16, kWrongAnswer) != 0;
}

// Whether the request answered by `reply` ran a command (an empty keep-alive or a refused change does not):
// "browse " and "read " lines always run, lines that change the unit only when it is not locked.
bool ran_command(const std::string& request, const std::string& reply, bool password) {
  const bool locked = password && login_state(reply) != 'y';
  size_t pos = 0;
  while (pos < request.size()) {
    const size_t end = request.find("\r\n", pos);
    const std::string line = request.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (starts_with(line, "browse ") || starts_with(line, "read ")) return true;
    if (!locked) {
      for (const char* word : {"write ", "supd ", "upd ", "dwrite ", "dswap ", "dmove ", "dread "}) {
        if (starts_with(line, word)) return true;
      }
    }
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return false;
}

// The most wrong answers one login count lets be checked within kBurstEndUs: the free ones at once, then each after
// its delay, doubling from the first up to the longest.
int answers_a_count_allows() {
  int answers = 0;
  int failures = 0;
  for (int64_t at = 0; at <= LoginThrottle::kBurstEndUs;) {
    answers++;
    failures++;
    if (failures >= LoginThrottle::kFreeFailures) {
      const int doublings = std::min(failures - LoginThrottle::kFreeFailures, 16);
      at += std::min(LoginThrottle::kFirstDelayUs << doublings, LoginThrottle::kMaxDelayUs);
    }
  }
  return answers;
}

std::string seconds(int64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(us) / kSecond);
  return text;
}

// A test tree with a branch large enough that browsing the root gives more than a socket takes.
struct MixTree : remotetest::UploadTree {
  MixTree() {
    add("root\\big", "");
    // Few long lines: every "browse " walks the whole tree.
    const std::string value(1000, 'v');
    for (int i = 0; i < 100; i++) add("root\\big\\n" + std::to_string(i), value);
  }
};

// One mix: the clients, the simulated network under the server's socket calls, and the server itself.
class Network : public TcpSockets {
 public:
  Network(const Mix& mix, const remotetest::TestPassword& password, Totals& totals)
      : mix_(mix), password_(password), totals_(totals), random_(mix.seed ^ 0x9e3779b97f4a7c15u), iface_(nullptr) {
    server_.emplace(iface_, 8080, *this);
    iface_.serveWith(&tree_);
    server_->setClockForTest([this] { return now_; });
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

  // Runs at most `passes` passes, then stops the server; "" when every promise held, otherwise what broke first.
  std::string run(int64_t passes) {
    for (int64_t p = 0; p < passes && failure_.empty(); p++) {
      now_ += kPass;
      for (Actor& actor : actors_) step(actor);
      beginPass();
      server_->tasks();
      endPass();
      totals_.passes++;
    }
    // Its stop closes every socket it holds, each once.
    stopping_ = true;
    server_.reset();
    return failure_;
  }

  // The socket calls, over the simulated network.
  int openListener() override {
    listening_ = true;
    return kListener;
  }
  void reuseAddress(int) override {}
  bool setNonBlocking(int) override { return true; }
  int bind(int, const sockaddr_in&) override { return 0; }
  int listen(int, int) override {
    accepting_ = true;
    return 0;
  }
  int boundPort(int) override { return 8080; }
  int accept(int listener, uint32_t* peer) override {
    if (listener != kListener || backlog_.empty()) {
      errno = EAGAIN;
      return -1;
    }
    const int id = backlog_.front();
    backlog_.pop_front();
    Conn& c = conns_[id];
    c.accepted = true;
    c.placed = now_;
    c.order = ++accepts_;
    // Its host's wait goes on from the connections of the host that surely wait as it comes (those holding a
    // request may have taken a slot free as the pass began).
    c.hostSince = now_;
    const bool slotsWereFree = seatedBefore_.size() < static_cast<size_t>(SlotPolicy::kSlots);
    for (const Conn& o : live()) {
      if (&o != &c && waiting(o) && o.host == c.host && !(slotsWereFree && ready(o))) {
        c.hostSince = std::min(c.hostSince, o.hostSince);
      }
    }
    arrival_ = id;
    *peer = static_cast<uint32_t>(0x0a000001 + c.host);
    return kFirstConnection + id;
  }
  int poll(int fd, short events, short* revents) override {
    const Conn* c = open(fd);
    if (c == nullptr) {
      *revents = POLLNVAL;
      return 1;
    }
    int r = 0;
    if (!c->inbound.empty() || c->shut || c->gone) r |= POLLIN;
    if (c->shut || c->gone) r |= POLLRDHUP;
    if (c->gone) r |= POLLHUP;
    *revents = static_cast<short>(r & (events | POLLHUP | POLLERR));
    return *revents != 0 ? 1 : 0;
  }
  int queued(int fd, int* bytes) override {
    const Conn* c = open(fd);
    if (c == nullptr) {
      errno = EBADF;
      return -1;
    }
    *bytes = static_cast<int>(std::min<size_t>(c->inbound.size(), INT_MAX));
    return 0;
  }
  ssize_t recv(int fd, void* buffer, size_t length, bool peek) override {
    Conn* c = open(fd);
    if (c == nullptr) {
      errno = EBADF;
      return -1;
    }
    if (!peek) seatedNow(*c);
    if (c->gone) {
      errno = ECONNRESET;
      return -1;
    }
    if (c->inbound.empty()) {
      if (c->shut) return 0;
      errno = EAGAIN;
      return -1;
    }
    const size_t n = std::min(length, c->inbound.size());
    std::memcpy(buffer, c->inbound.data(), n);
    if (!peek) {
      c->read.append(c->inbound, 0, n);
      c->inbound.erase(0, n);
      readFrom(*c);
    }
    return static_cast<ssize_t>(n);
  }
  ssize_t send(int fd, const void* data, size_t length) override {
    Conn* c = open(fd);
    if (c == nullptr) {
      errno = EBADF;
      return -1;
    }
    seatedNow(*c);
    if (c->gone) {
      errno = EPIPE;
      return -1;
    }
    if (c->wrote == c->replyEnd) replyStarts(*c, std::string(static_cast<const char*>(data), length));
    const size_t room = kSocketBuffer - std::min(kSocketBuffer, c->outbound.size());
    if (room == 0) {
      errno = EAGAIN;
      return -1;
    }
    const size_t n = std::min(length, room);
    c->outbound.append(static_cast<const char*>(data), n);
    c->wrote += static_cast<int64_t>(n);
    c->lastMoved = now_;
    c->lastActivity = now_;
    return static_cast<ssize_t>(n);
  }
  int shutdownRead(int fd) override {
    Conn* c = open(fd);
    check(kSockets);
    if (c == nullptr || c->heldAt != kNever || c->seated) {
      fail(kSockets, "a socket shut for reading that is not open, already shut or in a slot");
      errno = EBADF;
      return -1;
    }
    c->heldAt = now_;
    held(*c);
    return 0;
  }
  void close(int fd) override {
    check(kSockets);
    if (fd == kListener && listening_) {
      listening_ = false;
      accepting_ = false;
      return;
    }
    Conn* c = open(fd);
    if (c == nullptr) {
      fail(kSockets, "the server closed socket " + std::to_string(fd) + ", which is not open");
      return;
    }
    c->closed = true;
    if (stopping_) return;
    if (c->heldAt != kNever) {
      heldClosed(*c);
    } else if (c->seated) {
      closes_.push_back({idOf(*c), c->gone || c->shut, idle(*c), tooLong(*c), seatedThisPass_.size()});
    } else {
      waitingClosed(*c);
    }
  }

 private:
  // One TCP connection: what each end has sent that the other has not read, what the client did, and what the
  // server did to it through the socket calls.
  struct Conn {
    int actor = -1;
    int host = 0;
    std::string inbound;   // from the client, unread by the server
    std::string unsent;    // from the client, waiting for room in `inbound`
    std::string outbound;  // from the server, unread by the client
    bool shut = false;     // the client sends no more
    bool gone = false;     // the client went away
    int64_t sent = 0;      // bytes the client sent
    int64_t lastByte = kNever;
    // What the server did.
    bool accepted = false;
    bool seated = false;  // the server has read from it or written to it
    bool closed = false;
    int64_t heldAt = kNever;  // shut for reading: held until its close
    uint64_t order = 0;       // of the accepts
    int64_t placed = 0;       // accepted
    int64_t hostSince = 0;    // its host has waited since then at least, as far as the network can tell
    int64_t seatedAt = 0;
    bool wholeWhenSeated = false;
    std::string read;      // what the server read and has not answered yet
    int64_t wrote = 0;     // bytes of replies the socket took
    int64_t replyEnd = 0;  // where the reply being sent ends
    int64_t lastMoved = kNever;
    int64_t lastActivity = 0;  // seated, a whole request in hand, a reply that moved
    int64_t lastWork = 0;      // seated, a request that ran a command
    bool inHand = false;       // at the end of the last pass: a whole request read, no reply going out
    bool held = false;         // at the end of the last pass: a login answer in hand that the server looked at
    bool repliedThisPass = false;
    bool wrongLast = false;  // its last checked login answer was wrong
    bool everWrong = false;
    bool loggedIn = false;
    bool counted = false;  // its login answers count with the wrong ones of its host (see the login turn)
    int64_t countedAt = INT64_MAX;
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
    int rightAnswers = 0;
    int wrongAnswers = 0;
    int64_t connected = 0;
    int attempts = 0;  // connection attempts dropped by a full backlog since the last one that got in
    int64_t firstAttempt = 0;
    std::string reply;  // a slow reader's reply so far
    int64_t replyBegan = 0;
  };
  struct Host {
    int64_t waitSince = kNever;  // since its connections wait without a break (at the ends of passes)
    int64_t lastWrong = kNever;
    int64_t lastWrongBefore = kNever;  // as the pass began
    bool everWrong = false;
    std::deque<int64_t> wrongs;  // its checked wrong answers within kBurstEndUs
    int guessingConn = -1;
  };
  // A right login answer read and not yet checked: the other clients of its host seated when it was read, and how
  // many of their answers have been checked since, on its count.
  struct RightAnswer {
    int conn = -1;
    bool settled = false;  // its pass is over: `before` is complete
    std::map<int, int> before;
  };
  // A seated client closed in this pass: with a reason of its own, or not.
  struct Close {
    int id;
    bool peer;  // gone, or shut its sending side
    bool idle;
    bool tooLong;
    size_t seatedBefore;  // how many the server had seated in this pass by then
  };
  // A client seated when the pass began, as the policy saw it when it chose who gives way.
  struct Seated {
    int id;
    int host;
    bool spoke;
    int64_t lastWork;
    int64_t seatedAt;
    bool guesser;
    bool kept;    // its answer is held, or it may carry the upload
    bool upload;  // it surely carries the upload
    bool held;
  };
  enum Rank { kRankSilent, kRankIdle, kRankGuesser, kRankShare, kRankNone };

  // The connections the server has not closed (some of them still in the backlog), as a range over conns_.
  template <typename C>
  struct Live {
    C* all;
    const std::vector<int>* ids;
    struct It {
      C* all;
      const int* at;
      C& operator*() const { return all[*at]; }
      It& operator++() {
        ++at;
        return *this;
      }
      bool operator!=(const It& other) const { return at != other.at; }
    };
    It begin() const { return {all, ids->data()}; }
    It end() const { return {all, ids->data() + ids->size()}; }
  };
  Live<Conn> live() { return {conns_.data(), &live_}; }
  Live<const Conn> live() const { return {conns_.data(), &live_}; }

  int idOf(const Conn& c) const { return static_cast<int>(&c - conns_.data()); }
  Conn* open(int fd) {
    const int id = fd - kFirstConnection;
    if (id < 0 || id >= static_cast<int>(conns_.size())) return nullptr;
    Conn& c = conns_[static_cast<size_t>(id)];
    return c.accepted && !c.closed ? &c : nullptr;
  }
  // In a waiting place: taken from the backlog, neither seated nor held.
  bool waiting(const Conn& c) const { return c.accepted && !c.closed && !c.seated && c.heldAt == kNever; }
  bool isHeld(const Conn& c) const { return !c.closed && c.heldAt != kNever; }
  // Whether the connection holds what lets it take a slot.
  static bool ready(const Conn& c) {
    return has_nul(c.inbound) || c.inbound.size() >= static_cast<size_t>(kLargeRequest);
  }
  bool idle(const Conn& c) const {
    return now_ - std::max(c.lastActivity, c.inHand ? now_ : kNever) > SlotPolicy::kIdleTimeoutUs;
  }
  static bool tooLong(const Conn& c) {
    return c.read.size() >= static_cast<size_t>(SlotPolicy::kBufferSize) && !has_nul(c.read);
  }
  std::string who(const Conn& c) const {
    return std::string(kKindNames[static_cast<int>(actors_[static_cast<size_t>(c.actor)].agent.kind)]) + " of host " +
           std::to_string(c.host);
  }

  void check(Promise promise) { totals_.checks[promise]++; }
  void fail(Promise promise, const std::string& what) {
    if (!failure_.empty()) return;
    char at[48];
    std::snprintf(at, sizeof at, " at %.2f s: ", static_cast<double>(now_) / kSecond);
    failure_ = kPromiseNames[promise] + std::string(at) + what;
  }

  // The server read from the connection or wrote to it: it has a slot.
  void seatedNow(Conn& c) {
    if (c.seated) return;
    c.seated = true;
    c.seatedAt = now_;
    c.lastActivity = now_;
    c.lastWork = now_;
    c.wholeWhenSeated = has_nul(c.inbound);
    if (c.placed < now_ && !c.wholeWhenSeated && ready(c)) totals_.reached[kLargeSeated]++;
    check(kFreeSlot);
    if (c.placed < now_ && !ready(c)) {
      fail(kFreeSlot, "a waiting " + who(c) + " took a slot before it held a whole request");
    }
    // Its answers count with its host's wrong ones when its host had a burst going or a client counting so as the
    // pass began (the server seats before it serves).
    const Host& h = hosts_[static_cast<size_t>(c.host)];
    c.counted = h.lastWrongBefore != kNever && now_ - h.lastWrongBefore <= LoginThrottle::kBurstEndUs;
    for (const Conn& other : live()) {
      if (&other != &c && other.seated && !other.closed && other.host == c.host && other.countedAt < now_) {
        c.counted = true;
      }
    }
    if (c.counted) c.countedAt = std::min(c.countedAt, now_);
    seatedThisPass_.push_back(idOf(c));
  }

  // Bytes the server read.
  void readFrom(Conn& c) {
    if (!has_nul(c.read)) return;
    c.lastActivity = now_;  // a whole request in hand, answered or held
    const std::string request = first_request(c.read);
    if (mix_.password && is_right_answer(request) && c.counted && !c.repliedThisPass &&
        std::none_of(rightAnswers_.begin(), rightAnswers_.end(),
                     [&](const RightAnswer& r) { return r.conn == idOf(c); })) {
      rightAnswers_.push_back({idOf(c), false, {}});
    }
  }

  // The server begins to send a reply: the request it answers is the first one it read.
  void replyStarts(Conn& c, std::string reply) {
    c.replyEnd = c.wrote + static_cast<int64_t>(reply.size());
    c.repliedThisPass = true;
    if (!has_nul(c.read)) {
      fail(kCloses, who(c) + " was answered without a whole request");
      return;
    }
    const std::string request = first_request(c.read);
    c.read.erase(0, request.size() + 1);
    if (!reply.empty() && reply.back() == '\0') reply.pop_back();
    c.lastActivity = now_;
    if (ran_command(request, reply, mix_.password)) c.lastWork = now_;
    if (mix_.password && is_answer(request)) answerChecked(c, request, reply);
    noteUpload(c, request, reply);
  }

  // Whether the reply moved the image upload on: "supd " answered a piece size, "upd " a larger byte count.
  // The clients' upload requests are one line, after the login answer when there is one.
  void noteUpload(Conn& c, const std::string& request, const std::string& reply) {
    const size_t answer = is_answer(request) ? request.find("\r\n") : std::string::npos;
    const size_t line = answer == std::string::npos ? 0 : answer + 2;
    const bool start = request.compare(line, 5, "supd ") == 0;
    if (!start && request.compare(line, 4, "upd ") != 0) return;
    const size_t count_at = starts_with(reply, "token ") ? std::min<size_t>(reply.size(), 26) : 0;
    const int64_t count = std::atoll(reply.c_str() + count_at);
    if (start ? count > 0 : count > c.uploadBytes) {
      c.uploadMoved = now_;
      c.uploadBytes = start ? 0 : count;
    }
  }

  void answerChecked(Conn& c, const std::string& request, const std::string& reply) {
    const int id = idOf(c);
    const bool right = login_state(reply) == 'y';
    // Beyond kPeers guessing hosts some count together, which only the policy knows: the turn is not checked then.
    const bool apart = guessingHosts() <= SlotPolicy::kPeers;
    for (size_t r = 0; r < rightAnswers_.size(); r++) {
      RightAnswer& waiting = rightAnswers_[r];
      if (waiting.conn == id) {
        rightAnswers_.erase(rightAnswers_.begin() + static_cast<long>(r--));
        continue;
      }
      if (!apart || !c.counted || conns_[static_cast<size_t>(waiting.conn)].host != c.host || !waiting.settled)
        continue;
      check(kLoginTurn);
      const auto was = waiting.before.find(id);
      if (was == waiting.before.end()) {
        fail(kLoginTurn,
             "a right answer of host " + std::to_string(c.host) + " waited for a client seated after it was read");
      } else if (++was->second > 1) {
        fail(kLoginTurn, "a right answer of " + who(conns_[static_cast<size_t>(waiting.conn)]) +
                             " waited for two checks of " + who(c));
      }
    }
    check(kLoginTurn);
    if (is_right_answer(request) && !right) fail(kLoginTurn, "a right login answer of " + who(c) + " was refused");
    if (right) {
      c.loggedIn = true;
      c.wrongLast = false;
      return;
    }
    // Until its host's first wrong answer a client counts on a fresh count of its own.
    const bool onItsHostsCount = c.counted;
    c.wrongLast = true;
    c.everWrong = true;
    c.counted = true;
    c.countedAt = std::min(c.countedAt, now_);
    Host& h = hosts_[static_cast<size_t>(c.host)];
    // A host beyond those counted apart that guesses again on another connection: remembered on the shared count.
    if (guessingHosts() > SlotPolicy::kPeers && h.guessingConn >= 0 && h.guessingConn != id &&
        now_ - h.lastWrong <= LoginThrottle::kBurstEndUs) {
      totals_.reached[kRememberedGuess]++;
    }
    h.guessingConn = id;
    h.everWrong = true;
    h.lastWrong = now_;
    if (!onItsHostsCount) return;
    h.wrongs.push_back(now_);
    while (now_ - h.wrongs.front() > LoginThrottle::kBurstEndUs) h.wrongs.pop_front();
    check(kGuessesAMinute);
    if (static_cast<int>(h.wrongs.size()) > guessesAMinute_) {
      fail(kGuessesAMinute, "host " + std::to_string(c.host) + " had " + std::to_string(h.wrongs.size()) +
                                " wrong answers checked within a minute");
    }
  }
  int guessingHosts() const {
    return static_cast<int>(std::count_if(hosts_.begin(), hosts_.end(), [this](const Host& h) {
      return h.lastWrong != kNever && now_ - h.lastWrong <= LoginThrottle::kBurstEndUs;
    }));
  }

  // The connections of `host` waiting now.
  int waitingOf(int host) const {
    int count = 0;
    for (const Conn& c : live()) count += waiting(c) && c.host == host;
    return count;
  }
  bool holdsWhole(int host) const {
    for (const Conn& c : live()) {
      if (waiting(c) && c.host == host && has_nul(c.inbound)) return true;
    }
    return false;
  }

  // How many connections are held, of `host` and in all.
  std::pair<int, int> heldCount(int host) const {
    std::pair<int, int> count{0, 0};
    for (const Conn& c : live()) {
      if (!isHeld(c)) continue;
      count.first += c.host == host;
      count.second++;
    }
    return count;
  }
  // Whether the server may close a connection of `host` at once that it would otherwise hold.
  bool holdsFull(int host) const {
    const auto [mine, all] = heldCount(host);
    return mine >= kHeldPerHost || all >= kHeldInAll;
  }
  // What room a connection of `c`'s host just taken from the backlog had ("" when none): its host's place with
  // fewer than kPerPlace, a free place, or a place that may be taken.
  std::string roomFor(const Conn& c) const {
    std::map<int, int> byHost;
    std::set<int> withWhole;
    for (const Conn& o : live()) {
      if (&o == &c || !waiting(o)) continue;
      byHost[o.host]++;
      if (has_nul(o.inbound)) withWhole.insert(o.host);
    }
    const auto mine = byHost.find(c.host);
    if (mine != byHost.end()) {
      return mine->second < kPerPlace ? std::to_string(mine->second) + " of its host's connections waited" : "";
    }
    if (static_cast<int>(byHost.size()) < SlotPolicy::kPlaces) return "a place was free";
    for (const Conn& o : live()) {
      if (&o != &c && waiting(o) && !withWhole.count(o.host) && !ready(o) &&
          now_ - o.placed >= SlotPolicy::kDisplaceAfterUs) {
        return "the place of " + who(o) + " could be taken";
      }
    }
    return "";
  }

  // The server shut a connection for reading: it holds it until its close, for want of room or because a newer
  // connection of its host took its turn.
  void held(const Conn& c) {
    check(kHolding);
    const auto [mine, all] = heldCount(c.host);
    if (mine > kHeldPerHost || all > kHeldInAll) {
      fail(kHolding, std::to_string(mine) + " connections of host " + std::to_string(c.host) + " and " +
                         std::to_string(all) + " in all are held");
    }
    if (idOf(c) != arrival_) {
      // A waiting connection.
      const Conn* newcomer = arrival_ >= 0 ? &conns_[static_cast<size_t>(arrival_)] : nullptr;
      if (has_nul(c.inbound)) {
        fail(kWaitingPlaces, "a waiting " + who(c) + " holding a whole request was held");
      } else if (newcomer == nullptr || newcomer->host != c.host) {
        fail(kHolding, "a waiting " + who(c) + " was held with no newer connection of its host");
      }
      totals_.reached[kReplacedHeld]++;
      return;
    }
    // Just taken from the backlog. Where slots were free as the pass began, waiting connections may have taken
    // them before it came, which the network does not see: its room is judged only when none was free.
    totals_.reached[kRefused]++;
    if (seatedBefore_.size() < static_cast<size_t>(SlotPolicy::kSlots)) return;
    const std::string room = roomFor(c);
    if (!room.empty()) fail(kWaitingPlaces, who(c) + " was held for want of room while " + room);
  }
  void heldClosed(const Conn& c) {
    check(kHolding);
    if (now_ - c.heldAt < kHoldUs) {
      fail(kHolding, who(c) + " was closed " + seconds(now_ - c.heldAt) + " after it was held");
    }
  }

  // The server closed a connection that never had a slot: for a reason it has.
  void waitingClosed(Conn& c) {
    const int id = idOf(c);
    const bool whole = has_nul(c.inbound);
    check(kWaiting);
    check(kWaitingPlaces);
    check(kHolding);
    if (c.gone) return;
    if (c.shut && !whole) return;
    // Otherwise held first, so that a client that tries again at once when closed waits a while, unless as many
    // are held as may be.
    if (now_ - c.placed < kHoldUs && !holdsFull(c.host)) {
      fail(kHolding, who(c) + " was closed " + seconds(now_ - c.placed) + " after it was taken from the backlog");
      return;
    }
    if (id == arrival_) {
      // Closed as it came, its host's hold full: it had no room either.
      if (seatedBefore_.size() == static_cast<size_t>(SlotPolicy::kSlots) && !roomFor(c).empty()) {
        fail(kWaitingPlaces, who(c) + " was closed as it came while " + roomFor(c));
      }
      return;
    }
    if (whole) {
      fail(kWaitingPlaces, "a waiting " + who(c) + " holding a whole request was closed while its peer stayed");
      return;
    }
    if (c.shut) return;
    const bool silent = now_ - std::max(c.placed, c.lastByte) >= SlotPolicy::kSilentYieldUs &&
                        c.inbound.size() < static_cast<size_t>(kLargeRequest);
    const bool unfinished = now_ - c.placed >= SlotPolicy::kPartialHoldUs;
    if (silent || unfinished) return;
    const Conn* newcomer = arrival_ >= 0 ? &conns_[static_cast<size_t>(arrival_)] : nullptr;
    if (newcomer != nullptr && newcomer->host == c.host) {
      // Its turn taken by its host's newer connection: held first unless as many are held as may be.
      if (!holdsFull(c.host)) fail(kHolding, "a waiting " + who(c) + " whose turn was taken was closed at once");
      return;
    }
    if (newcomer == nullptr || now_ - c.placed < SlotPolicy::kDisplaceAfterUs) {
      fail(kWaiting, "a waiting " + who(c) + " was closed without cause");
      return;
    }
    // Displaced: the first to come of those that waited long without a whole request.
    totals_.reached[kDisplaced]++;
    check(kDisplacement);
    for (const Conn& other : live()) {
      if (&other == &c || &other == newcomer || !waiting(other) || other.gone || other.shut || ready(other) ||
          other.order > c.order || now_ - other.placed < SlotPolicy::kDisplaceAfterUs || holdsWhole(other.host)) {
        continue;
      }
      fail(kDisplacement, "a waiting " + who(c) + " was displaced while " + who(other) + ", there before it, waited " +
                              seconds(now_ - other.placed) + " without a whole request");
    }
  }

  // A client that logged in and then answered wrongly.
  bool lapsed(const Conn& c) const { return mix_.password && c.loggedIn && c.wrongLast; }

  // When the upload last moved on, within kUploadHoldUs, and how many seated clients moved it on then (the slot
  // of one of them carries it).
  std::pair<int64_t, int> uploadMoved() const {
    std::pair<int64_t, int> last{kNever, 0};
    for (const Conn& c : live()) {
      if (!c.seated || c.closed || now_ - c.uploadMoved >= SlotPolicy::kUploadHoldUs) continue;
      if (c.uploadMoved > last.first) last = {c.uploadMoved, 0};
      if (c.uploadMoved == last.first) last.second++;
    }
    return last;
  }

  void beginPass() {
    arrival_ = -1;
    closes_.clear();
    seatedThisPass_.clear();
    seatedBefore_.clear();
    const auto upload = uploadMoved();
    for (Host& h : hosts_) h.lastWrongBefore = h.lastWrong;
    for (Conn& c : live()) {
      c.repliedThisPass = false;
      if (!c.seated || c.closed) continue;
      const bool carries = upload.second > 0 && c.uploadMoved == upload.first;
      seatedBefore_.push_back({idOf(c), c.host, c.sent > 0 || c.shut || c.gone, c.lastWork, c.seatedAt,
                               mix_.password && c.wrongLast && !c.loggedIn && !c.held, c.held || carries,
                               carries && upload.second == 1, c.held});
    }
  }

  // How many slots a host's clients held when the pass began, lost in it, and took in it.
  struct Held {
    int before = 0;
    int closed = 0;
    int taken = 0;
  };
  Held heldBy(int host) const {
    Held h;
    for (const Seated& s : seatedBefore_) h.before += s.host == host;
    for (const Close& k : closes_) h.closed += conns_[static_cast<size_t>(k.id)].host == host;
    for (int id : seatedThisPass_) h.taken += conns_[static_cast<size_t>(id)].host == host;
    return h;
  }
  // Why `s` would give way to the waiting `newcomer` (a connection of its host). `surely`: only a reason the
  // policy had whatever happened earlier in the pass; otherwise any reason it may have had.
  Rank rankOf(const Seated& s, const Conn& newcomer, bool surely) const {
    if (s.held || s.upload || (surely && s.kept)) return kRankNone;
    if (!s.spoke && now_ - s.lastWork >= SlotPolicy::kSilentYieldUs) return kRankSilent;
    if (s.spoke && now_ - s.lastWork >= SlotPolicy::kYieldAfterUs) return kRankIdle;
    if (s.guesser) return kRankGuesser;
    if (now_ - s.seatedAt < SlotPolicy::kHandOverUs) return kRankNone;
    const Held mine = heldBy(s.host);
    const Held theirs = heldBy(newcomer.host);
    const bool newcomerSeated = newcomer.seated && newcomer.seatedAt == now_;
    // The newcomer's host has waited since its place was taken: at most since the wait its connections waiting
    // when the pass began surely carry on, at least since its connections began to wait without a break.
    int64_t latest = newcomer.hostSince;
    for (const Conn& c : live()) {
      if (c.host == newcomer.host && c.accepted && c.placed < now_ && (!c.seated || c.seatedAt == now_) &&
          (!c.closed || c.seatedAt == now_) && (c.heldAt == kNever || c.heldAt == now_)) {
        latest = std::min(latest, c.hostSince);
      }
    }
    const int64_t earliest = hosts_[static_cast<size_t>(newcomer.host)].waitSince;
    if (surely) {
      if (now_ - latest < SlotPolicy::kHandOverUs) return kRankNone;
      return mine.before - mine.closed >= theirs.before + theirs.taken - (newcomerSeated ? 1 : 0) + 2 ? kRankShare
                                                                                                      : kRankNone;
    }
    if (earliest == kNever || now_ - earliest < SlotPolicy::kHandOverUs) return kRankNone;
    return mine.before + mine.taken >= theirs.before - theirs.closed + 2 ? kRankShare : kRankNone;
  }
  // Whether the server closed `id` before `than` in this pass.
  bool closedBefore(int id, int than) const {
    for (const Close& k : closes_) {
      if (k.id == than) return false;
      if (k.id == id) return true;
    }
    return false;
  }
  static int64_t keyOf(const Seated& s, Rank rank) {
    return rank == kRankSilent || rank == kRankIdle ? s.lastWork : s.seatedAt;
  }

  // The promises, once the server's pass is over.
  void endPass() {
    // Who gave way: a client closed without a reason of its own.
    std::vector<int> gaveWay;
    int freedInPass = 0;
    for (const Close& k : closes_) {
      const Conn& c = conns_[static_cast<size_t>(k.id)];
      if (k.peer) {
        freedInPass++;
        continue;
      }
      check(kCloses);
      check(kUpload);
      check(kReplyGoingOut);
      const auto before =
          std::find_if(seatedBefore_.begin(), seatedBefore_.end(), [&](const Seated& s) { return s.id == k.id; });
      const bool wasHeld = before != seatedBefore_.end() && c.held;
      if (wasHeld) fail(kCloses, who(c) + " was closed while its login answer was held");
      if (k.idle || k.tooLong) {
        freedInPass++;
        continue;
      }
      gaveWay.push_back(k.id);
    }
    std::vector<int> newcomers;  // seated in this pass with a whole request
    for (int id : seatedThisPass_) {
      if (conns_[static_cast<size_t>(id)].wholeWhenSeated) newcomers.push_back(id);
    }
    for (int id : gaveWay) checkGaveWay(conns_[static_cast<size_t>(id)], newcomers);
    if (gaveWay.size() > newcomers.size()) fail(kCloses, "a slot was given up to nobody");

    std::vector<const Conn*> waitingNow;
    std::vector<const Conn*> wholeWaiting;
    std::map<int, std::pair<int, int>> byHost;  // connections waiting, of them without a whole request
    for (const Conn& c : live()) {
      if (!waiting(c)) continue;
      waitingNow.push_back(&c);
      const bool whole = has_nul(c.inbound);
      if (ready(c)) wholeWaiting.push_back(&c);
      auto& counts = byHost[c.host];
      counts.first++;
      counts.second += !whole;
      check(kWaiting);
      // The server looks at every waiting connection in each pass: one whose peer went away, or shut its sending
      // side before a whole request, is closed in it.
      if (c.gone) fail(kWaiting, "a waiting " + who(c) + " is left open after its peer went away");
      if (c.shut && !whole) fail(kWaiting, "a waiting " + who(c) + " is left open after its peer shut its side");
      if (!whole && now_ - c.placed > SlotPolicy::kPartialHoldUs + kPass) {
        fail(kWaiting, "a waiting " + who(c) + " without a whole request held its place " + seconds(now_ - c.placed));
      }
      if (!ready(c) && now_ - std::max(c.placed, c.lastByte) > SlotPolicy::kSilentYieldUs + kPass) {
        fail(kWaiting,
             "a waiting " + who(c) + " held its place silent for " + seconds(now_ - std::max(c.placed, c.lastByte)));
      }
    }
    check(kWaitingPlaces);
    if (static_cast<int>(byHost.size()) > SlotPolicy::kPlaces) {
      fail(kWaitingPlaces, std::to_string(byHost.size()) + " hosts wait");
    }
    for (const auto& [host, counts] : byHost) {
      if (counts.first > kPerPlace) {
        fail(kWaitingPlaces, std::to_string(counts.first) + " connections of host " + std::to_string(host) + " wait");
      }
      if (counts.second > 1) {
        fail(kWaitingPlaces, std::to_string(counts.second) + " connections of host " + std::to_string(host) +
                                 " wait without a whole request");
      }
    }

    // The backlog is emptied in each pass, and the held are closed when their time is up, within the bounds.
    check(kBacklog);
    if (!backlog_.empty()) {
      fail(kBacklog, std::to_string(backlog_.size()) + " connections are left in the backlog, the first of " +
                         who(conns_[static_cast<size_t>(backlog_.front())]));
    }
    for (const Conn& c : live()) {
      if (!isHeld(c)) continue;
      check(kHolding);
      if (now_ - c.heldAt >= kHoldUs) fail(kHolding, who(c) + " is still held " + seconds(now_ - c.heldAt) + " on");
    }

    // Free slots, and the order of the waiting.
    int seatedNowCount = 0;
    for (const Conn& c : live()) seatedNowCount += c.seated && !c.closed;
    if (!wholeWaiting.empty()) {
      check(kFreeSlot);
      if (SlotPolicy::kSlots - seatedNowCount > freedInPass) {
        fail(kFreeSlot, "a slot is free while a waiting " + who(*wholeWaiting.front()) + " holds a whole request");
      }
    }
    // Where a slot was closed before a newcomer took one, that one may have been given up to it: the order of the
    // free slots is not at stake then.
    if (gaveWay.empty()) {
      int readyBefore = static_cast<int>(wholeWaiting.size());
      for (int id : seatedThisPass_) readyBefore += conns_[static_cast<size_t>(id)].placed < now_;
      for (size_t i = 0; i < seatedThisPass_.size(); i++) {
        const Conn& n = conns_[static_cast<size_t>(seatedThisPass_[i])];
        if (std::any_of(closes_.begin(), closes_.end(), [i](const Close& k) { return k.seatedBefore <= i; })) break;
        check(kSeatingOrder);
        if (n.placed < now_ && readyBefore >= 2) totals_.reached[kChoiceInOrder]++;
        for (const Conn* w : wholeWaiting) {
          if (w->order < n.order) {
            fail(kSeatingOrder, who(n) + " took a slot while " + who(*w) + ", there before it, waited with a request");
          }
        }
      }
    }
    // No client keeps a slot it has a reason to give up while a whole request waits.
    if (seatedNowCount == SlotPolicy::kSlots) {
      for (const Seated& s : seatedBefore_) {
        const Conn& c = conns_[static_cast<size_t>(s.id)];
        if (c.closed) continue;
        if (lapsed(c) && !wholeWaiting.empty()) check(kGuessers);  // kept its slot
        for (const Conn* w : wholeWaiting) {
          if (!has_nul(w->inbound)) continue;
          check(kKeptSlots);
          const Rank rank = rankOf(s, *w, true);
          if (rank != kRankNone) {
            fail(kKeptSlots, who(c) + " keeps its slot with reason " + std::to_string(rank) + " while " + who(*w) +
                                 " waits with a whole request");
          }
        }
      }
    }

    // What each connection holds as the pass ends.
    for (Conn& c : live()) {
      if (!c.seated || c.closed) continue;
      const bool replying = c.wrote < c.replyEnd;
      // With its last reply all out and nothing of it in hand, the server reads on: a whole request the client sent
      // is not left unread.
      check(kTaken);
      if (!replying && !has_nul(c.read) && has_nul(c.inbound) && !tooLong(c)) {
        fail(kTaken, who(c) + " holds a whole request that the server left unread");
      }
      c.inHand = has_nul(c.read) && !replying;
      const bool held = mix_.password && c.inHand && is_answer(first_request(c.read)) && !c.repliedThisPass;
      if (held && !c.held) {
        totals_.reached[kHeldAnswer]++;
        check(kLogin);
        if (!hosts_[static_cast<size_t>(c.host)].everWrong) {
          fail(kLogin,
               "the login answer of host " + std::to_string(c.host) + ", which never answered wrongly, is held");
        }
      }
      c.held = held;
    }
    for (RightAnswer& r : rightAnswers_) {
      if (r.settled) continue;
      r.settled = true;
      const Conn& c = conns_[static_cast<size_t>(r.conn)];
      for (const Conn& other : live()) {
        if (&other != &c && other.seated && !other.closed && other.host == c.host) r.before[idOf(other)] = 0;
      }
    }
    live_.erase(
        std::remove_if(live_.begin(), live_.end(), [this](int id) { return conns_[static_cast<size_t>(id)].closed; }),
        live_.end());
    for (size_t h = 0; h < hosts_.size(); h++) {
      const bool waits = std::any_of(waitingNow.begin(), waitingNow.end(),
                                     [h](const Conn* c) { return c->host == static_cast<int>(h); });
      if (!waits) {
        hosts_[h].waitSince = kNever;
      } else if (hosts_[h].waitSince == kNever) {
        hosts_[h].waitSince = now_;
      }
    }
  }

  // A client gave its slot up: it had a reason, and none seated had a better one.
  void checkGaveWay(const Conn& c, const std::vector<int>& newcomers) {
    check(kGiveWayOrder);
    if (lapsed(c)) check(kGuessers);
    const auto me =
        std::find_if(seatedBefore_.begin(), seatedBefore_.end(), [&](const Seated& s) { return s.id == idOf(c); });
    if (me == seatedBefore_.end()) {
      fail(kCloses, who(c) + " was closed in the pass it took its slot");
      return;
    }
    if (me->upload) fail(kUpload, "the upload's slot was given up");
    std::string why = "no reason";
    for (int id : newcomers) {
      const Conn& n = conns_[static_cast<size_t>(id)];
      const Rank rank = rankOf(*me, n, false);
      if (rank == kRankNone) continue;
      bool best = true;
      for (const Seated& other : seatedBefore_) {
        if (other.id == me->id || closedBefore(other.id, me->id)) continue;
        const Rank theirs = rankOf(other, n, true);
        if (theirs < rank || (theirs == rank && theirs != kRankNone && keyOf(other, theirs) < keyOf(*me, rank))) {
          why = "reason " + std::to_string(rank) + " while " + who(conns_[static_cast<size_t>(other.id)]) +
                " had reason " + std::to_string(theirs);
          best = false;
          break;
        }
      }
      if (best) {
        totals_.reached[kGaveWay]++;
        return;
      }
    }
    const std::string what =
        who(c) + " (held " + seconds(now_ - c.seatedAt) + ", last command " + seconds(now_ - c.lastWork) + " ago, " +
        (c.lastMoved == kNever ? "no reply" : "last reply moved " + seconds(now_ - c.lastMoved) + " ago") + ")";
    if (newcomers.empty()) {
      // Nobody took its slot: not a give-way.
      fail(now_ - c.lastMoved < SlotPolicy::kIdleTimeoutUs ? kReplyGoingOut : kCloses,
           what + " was closed without a reason of its own");
    } else if (lapsed(c)) {
      fail(kGuessers, what + " gave way with " + why + " after it had logged in");
    } else {
      fail(kGiveWayOrder, what + " gave way with " + why);
    }
  }

  // The clients' side of one pass.
  void step(Actor& a) {
    if (a.conn < 0 && (now_ < a.next || !connect(a))) return;
    Conn* c = &conns_[static_cast<size_t>(a.conn)];
    // A slow reader takes a little each pass, until the server has closed the connection.
    const size_t take = a.agent.kind == Kind::kSlowReader && !c->closed ? 300 : std::string::npos;
    const std::string got = c->outbound.substr(0, take);
    c->outbound.erase(0, got.size());
    for (size_t from = 0; from < got.size() && a.conn >= 0;) {
      const size_t nul = got.find('\0', from);
      if (a.reply.empty()) a.replyBegan = now_;
      a.reply.append(got, from, nul == std::string::npos ? std::string::npos : nul - from);
      if (nul == std::string::npos) break;
      from = nul + 1;
      std::string reply;
      reply.swap(a.reply);
      onReply(a, *c, reply);
    }
    if (a.conn < 0) return;
    flush(*c);
    if (c->closed) {
      a.conn = -1;
      a.reply.clear();
      a.next = now_ + reconnectPause(a);
      if (a.next > now_ || !connect(a)) return;
      c = &conns_[static_cast<size_t>(a.conn)];
    }
    act(a, *c);
  }

  // A connection attempt. With the backlog full the kernel drops it, and the client's kernel sends it again 1 s
  // later, then after 2, 4, 8, 16 and 32 s more; after that the attempt fails, and the client tries anew after its
  // pause.
  bool connect(Actor& a) {
    if (!accepting_) {
      a.next = now_ + between(100, 1000) * kMs;  // refused: nothing listens yet
      return false;
    }
    if (a.attempts == 0) a.firstAttempt = now_;
    if (static_cast<int>(backlog_.size()) >= kQueueHolds) {
      if (++a.attempts <= 6) {
        a.next = a.firstAttempt + ((int64_t{1} << a.attempts) - 1) * kSecond;
      } else {
        a.attempts = 0;
        a.next = now_ + reconnectPause(a);
      }
      return false;
    }
    a.attempts = 0;
    Conn c;
    c.actor = static_cast<int>(&a - actors_.data());
    c.host = a.host;
    conns_.push_back(c);
    a.conn = static_cast<int>(conns_.size()) - 1;
    live_.push_back(a.conn);
    backlog_.push_back(a.conn);
    a.outstanding = false;
    a.said = false;
    a.typed = 0;
    a.token.clear();
    a.uploading = false;
    a.reply.clear();
    a.next = now_;
    a.connected = now_;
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
      case Kind::kRetrier:
        return 0;
      case Kind::kBriefGuesser:
        return a.wrongAnswers >= LoginThrottle::kFreeFailures ? INT64_MAX / 2 : between(0, 200) * kMs;
      default:
        return between(0, 3000) * kMs;
    }
  }
  int64_t between(int64_t low, int64_t high) { return low + static_cast<int64_t>(random_() % (high - low + 1)); }

  // The client's bytes go out as far as the socket takes them; the rest waits at the client.
  void send(Conn& c, const std::string& bytes) {
    if (c.gone || c.shut) return;
    c.unsent += bytes;
    flush(c);
  }
  void flush(Conn& c) {
    if (c.unsent.empty() || c.gone || c.closed) return;
    const size_t room = kReceiveBuffer - std::min(kReceiveBuffer, c.inbound.size());
    const size_t n = std::min(room, c.unsent.size());
    if (n == 0) return;
    c.inbound.append(c.unsent, 0, n);
    c.unsent.erase(0, n);
    c.sent += static_cast<int64_t>(n);
    c.lastByte = now_;
  }
  // A request with the client's login answer first, when it can give one.
  std::string loggedIn(const Actor& a, const std::string& line, bool right = true) const {
    if (!mix_.password) return line;
    if (a.token.empty()) return "browse root\\sys\\name";  // for a token
    return "token " + (right ? password_.answer(a.token) : std::string(kWrongAnswer)) + "\r\n" + line;
  }

  void act(Actor& a, Conn& c) {
    const Agent& agent = a.agent;
    switch (agent.kind) {
      case Kind::kWorker:
      case Kind::kReader:
      case Kind::kRightLogin:
      case Kind::kLapsedLogin:
        if (!a.outstanding && now_ >= a.next) {
          // A lapsed client answers wrongly once it has logged in a few times, and keeps browsing.
          const bool lapsed = agent.kind == Kind::kLapsedLogin && a.rightAnswers >= (agent.variant ? 2 : 6);
          const std::string line = agent.kind == Kind::kReader   ? "browse root\\app"
                                   : agent.kind == Kind::kWorker ? "write w"
                                   : lapsed                      ? loggedIn(a, "browse root\\app", false)
                                                                 : loggedIn(a, "write w");
          if (is_right_answer(line)) a.rightAnswers++;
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
        if (agent.variant && now_ - a.connected >= kSecond && !a.outstanding && now_ >= a.next) {
          send(c, std::string("write w") + '\0');
          a.outstanding = true;
          a.next = now_ + kSecond;
        }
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
      case Kind::kBriefGuesser:
        if (!a.outstanding) {
          send(c, "token " + std::string(kWrongAnswer) + "\r\nbrowse root\\sys\\name" + '\0');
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
      case Kind::kSlowReader:
        if (!a.outstanding && now_ >= a.next) {
          send(c, std::string("browse root") + '\0');
          a.outstanding = true;
        }
        break;
      case Kind::kRetrier:
        if (!a.said) {
          a.said = true;
          send(c, std::string(agent.variant ? "write pair" : "browse root\\app") + '\0');
        }
        break;
      case Kind::kBigSender:
        if (!a.outstanding && now_ >= a.next) {
          send(c, "browse root\\app " + std::string(50000, 'b') + '\0');
          a.outstanding = true;
        }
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
      case Kind::kBriefGuesser:
        if (++a.wrongAnswers == LoginThrottle::kFreeFailures) leave(a, c, INT64_MAX / 2);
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
      case Kind::kSlowReader:
        // The whole tree, more than the socket takes: it went out as it was read.
        if (reply.size() > kSocketBuffer && now_ - a.replyBegan > SlotPolicy::kIdleTimeoutUs) {
          totals_.reached[kSlowReply]++;
        }
        if (agent.variant) {
          leave(a, c, between(0, 2000) * kMs);
        } else {
          a.next = now_ + between(500, 3000) * kMs;
        }
        break;
      case Kind::kRetrier:
        leave(a, c, 0);
        break;
      case Kind::kBigSender:
        if (agent.variant) {
          leave(a, c, between(0, 1000) * kMs);
        } else {
          a.next = now_ + between(2000, 5000) * kMs;
        }
        break;
      default:
        break;
    }
  }

  const Mix& mix_;
  const remotetest::TestPassword& password_;
  Totals& totals_;
  std::mt19937_64 random_;
  const int guessesAMinute_ = answers_a_count_allows();
  MixTree tree_;
  ComInterface iface_;
  int64_t now_ = 0;
  std::vector<Actor> actors_;
  std::vector<Host> hosts_;
  std::vector<Conn> conns_;
  std::vector<int> live_;  // of conns_, those the server has not closed
  std::deque<int> backlog_;
  uint64_t accepts_ = 0;
  int arrival_ = -1;  // the connection the server accepted last in this pass
  std::vector<Close> closes_;
  std::vector<int> seatedThisPass_;
  std::vector<Seated> seatedBefore_;
  std::vector<RightAnswer> rightAnswers_;
  std::string failure_;
  bool listening_ = false;
  bool accepting_ = false;  // listening
  bool stopping_ = false;
  // Last: it closes its connections through the network when it goes.
  std::optional<TcpServer> server_;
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
    Network network(mix, password, totals);
    const std::string failure = network.run(passes);
    if (failure.empty()) return true;
    ADD_FAILURE() << "promise " << failure << "\nthe mix, as a row of kRegressionMixes:\n    " << row_of(mix);
    return false;
  }
  static int64_t passesOf(const Mix& mix) { return mix.seconds * kSecond / kPass; }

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
  for (const Mix& mix : kRegressionMixes) runMix(mix, passesOf(mix));
}

TEST_F(SlotPolicyTest, GeneratedMixesKeepEveryPromise) {
  constexpr int64_t kDefaultSteps = 200000;
  const uint64_t seed = env_number("QV_SLOT_SEED", 20240611);
  const int64_t steps = static_cast<int64_t>(env_number("QV_SLOT_STEPS", kDefaultSteps));
  std::mt19937_64 seeds(seed);
  while (totals.passes < steps) {
    const Mix mix = generate(seeds());
    runMix(mix, std::min(passesOf(mix), steps - totals.passes));
  }
  if (steps < kDefaultSteps) return;
  // The run reaches what every promise is about.
  for (int p = 0; p < kPromises; p++) EXPECT_GE(totals.checks[p], 1) << "promise " << kPromiseNames[p];
  for (int r = 0; r < kReaches; r++) EXPECT_GE(totals.reached[r], 1) << kReachNames[r];
}

}  // namespace

// The TCP slot rules on every pass of generated mixes of honest and hostile hosts, played on the server's own code:
// a real TcpServer (its policy, its command interface over a test tree, its clock moved by the test) over a
// simulated network behind its socket calls (remote/TcpSockets.h). The network behaves as this machine's kernel
// does: it queues connections for a listen backlog of 8 (it holds 9, first come first served; a connection attempt
// made while it is full is dropped and its handshake sent again on one of the kernel's schedules, 1, 2, 3, 4, 5, 7,
// 11, 19, 35 and 68 s after the first as Linux 6 does, or 1, 3, 7, 15, 31 and 63 s as older kernels do), carries
// the bytes of each connection both ways with a bounded buffer each way (a client that reads slowly takes its reply
// over many passes; a client that sends more than the socket takes waits until the server reads), shows a peer
// that shut its sending side or closed as POLLIN and POLLRDHUP (the two look the same) and a reset peer as POLLHUP
// and POLLERR. After each pass the promises of the README's rules are checked against what each connection did and
// what the server did to it through the socket calls (accepted it, read from it, wrote to it, closed it), never
// against the server's or the policy's state: a connection the server holds is judged by its effect, open and
// unread until its close; one that it refused as it came, and closes only once its pass has taken the backlog, is
// judged as things were when it took it. The figures the README gives (four connections a place, a held connection
// closed after 1 s, 32 held a host and 64 in all) are the test's own constants, so that a change of the code's shows as
// a broken promise.
//
// What the promises cannot judge: the order in which free slots are taken (by turns: the host seated least recently
// first) is not judged in a pass where a client gave its slot up before a newcomer was seated (that slot may have
// been given up to the newcomer), nor for a waiting request that may be held for want of room (its host's place
// full, or its place taken by a host seated less recently); the turn of login answers is not judged while more
// than 16 hosts guess (only the policy knows which count a host is on then; the guesses a minute of each host still
// are); which of two places rule 4 takes, and in which order held connections take room, are not promised.
//
// Besides the mixes of ordinary and hostile clients, an adversary mode searches hostile hosts: up to eight, each
// with up to 40 connections that stay silent, trickle, shut their sending side (now and then as they come), reset,
// send a whole request and then close or wait, ask and stay silent once answered, ask and connect again once
// answered, ask and never read, ask and read slowly, or (a few a host) send a request larger than the socket takes,
// each coming back after a pause drawn from 0, one pass, and each of the server's own times and one pass either side
// of it; beside them honest working hosts, now and then an honest client that rests longer than its slot is kept,
// and newcomer hosts that each send one whole request. There the turn promise holds (while at most two hosts keep
// working): such a client's whole request is seated one turn (5 s) after it came or after the last host that went
// ahead of it, and only hosts seated less recently than its own went ahead (a newcomer's: hosts never seated that
// waited as it came). The mixes say which bounds of the held connections a run reached, and how many whole requests
// were closed unanswered with the holds full.
//
// A mix that breaks a promise prints itself as a row of kRegressionMixes below; pasted there, it runs with every
// build. QV_SLOT_SEED and QV_SLOT_STEPS (passes) choose the generated mixes of a longer run, QV_SLOT_ADVERSARY_SETS
// the number of adversary sets (`make slot-search` runs many); QV_SLOT_SET runs one regression mix or adversary set
// alone, by its number; QV_SLOT_TRACE prints what the server did to each connection; QV_SLOT_GO_ON runs each mix to
// its end after a broken promise; QV_SLOT_ONLY judges one promise alone, by its name.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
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
// What it says of the line: a host's place outlives its connections 3.5 s, and 256 hosts have places.
constexpr int64_t kGraceUs = 3500000;
constexpr int kLine = 256;
// The kernel's handshake resends, in seconds after the first attempt: Linux 6 (tcp_syn_linear_timeouts 4) and older.
constexpr int kSynResendsNew[] = {1, 2, 3, 4, 5, 7, 11, 19, 35, 68};
constexpr int kSynResendsOld[] = {1, 3, 7, 15, 31, 63};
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
  kResetter,        // resets its connection at once (variant: after one byte); back after its pause
  kProbe,           // a newcomer: one whole request, sent at once or a pass or two after it connects (variant), and
                    // waits for its answer; leaves once answered
  kAskStay,         // one whole request, reads its answer, then stays silent until it is closed; back after its pause
  kDeaf,            // asks for the whole tree and never reads; back after its pause when closed
  kRester,          // an honest client that runs a command every 6 s on a kept connection (its slot is closed at 5 s),
                    // and connects again at once when it finds it closed
  kFresh,           // an honest client that connects afresh for each request: a command, its answer, its close, and
                    // again a second later (variant: 6 s); it connects again at once when closed unanswered
};
constexpr int kKinds = 16;  // drawn in the ordinary mixes; the adversary's kinds follow
const char* const kKindNames[] = {"kWorker",      "kReader",         "kTypist",      "kTrickler", "kSilent",
                                  "kByteChurner", "kCommandChurner", "kUploader",    "kGuesser",  "kHalfCloser",
                                  "kRightLogin",  "kSlowReader",     "kLapsedLogin", "kRetrier",  "kBriefGuesser",
                                  "kBigSender",   "kResetter",       "kProbe",       "kAskStay",  "kDeaf",
                                  "kRester",      "kFresh"};
using K = Kind;

// One connection of a host in a mix: what it does, when it first connects (ms of the server's clock), its variant,
// and its pause before it connects again when closed (-1: its kind's own).
// `spray`: each of its connections comes from an address never seen before (a host of its own).
struct Agent {
  Kind kind;
  int startMs;
  bool variant;
  int pauseMs = -1;
  bool spray = false;
};
// A mix: `seed` drives everything random while it runs (pauses, reconnections, which of the kernel's resend
// schedules); `seconds` of the server's clock; `rebuildMs`: when the server fails to take a connection and builds
// itself anew (-1: never).
struct Mix {
  uint64_t seed;
  bool password;
  int seconds;
  std::vector<std::vector<Agent>> hosts;
  int rebuildMs = -1;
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
    // Three hosts with two silent connections each, back at once when closed, beside two working hosts: newcomers
    // that send one whole request each, at once or a pass or two after they connect, take a place of theirs.
    {19, false, 20,
     [] {
       std::vector<std::vector<Agent>> hosts = {{{K::kWorker, 0, false}}, {{K::kWorker, 0, false}}};
       for (int h = 0; h < 3; h++) hosts.push_back({{K::kSilent, 500, false, 0}, {K::kSilent, 500, false, 0}});
       for (int i = 0; i < 8; i++) hosts.push_back({{K::kProbe, 2000 + i * 2130, i % 2 == 0}});
       return hosts;
     }()},
    // Four hosts with one silent connection each, and newcomers.
    {20, false, 20,
     [] {
       std::vector<std::vector<Agent>> hosts = {{{K::kWorker, 0, false}}, {{K::kWorker, 0, false}}};
       for (int h = 0; h < 4; h++) hosts.push_back({{K::kSilent, 500 + h * 20, false, 0}});
       for (int i = 0; i < 8; i++) hosts.push_back({{K::kProbe, 2000 + i * 2110, i % 2 == 1}});
       return hosts;
     }()},
    // Three hosts with four tricklers each, and newcomers.
    {21, false, 20,
     [] {
       std::vector<std::vector<Agent>> hosts = {{{K::kWorker, 0, false}}, {{K::kWorker, 0, false}}};
       for (int h = 0; h < 3; h++) hosts.push_back(std::vector<Agent>(4, {K::kTrickler, 500, false, 0}));
       for (int i = 0; i < 8; i++) hosts.push_back({{K::kProbe, 2000 + i * 2070, i % 2 == 0}});
       return hosts;
     }()},
    // Silent squatters beside a host in all three slots: the newcomers wait, and are handed a slot 5 s after.
    {22, false, 30,
     [] {
       std::vector<std::vector<Agent>> hosts = {
           {{K::kWorker, 0, false}, {K::kWorker, 0, false}, {K::kWorker, 0, false}}};
       for (int h = 0; h < 3; h++) hosts.push_back({{K::kSilent, 500, false, 0}, {K::kSilent, 500, false, 0}});
       for (int i = 0; i < 4; i++) hosts.push_back({{K::kProbe, 2000 + i * 5030, i % 2 == 0}});
       return hosts;
     }()},
    // Three hosts with three connections each that shut their sending side before a whole request, back at once.
    {23, false, 20,
     [] {
       std::vector<std::vector<Agent>> hosts = {{{K::kWorker, 0, false}}, {{K::kWorker, 0, false}}};
       for (int h = 0; h < 3; h++) hosts.push_back(std::vector<Agent>(3, {K::kHalfCloser, 500, true, 0}));
       for (int i = 0; i < 4; i++) hosts.push_back({{K::kProbe, 2000 + i * 3010, i % 2 == 0}});
       return hosts;
     }()},
    // One host's 40 connections each waiting with a whole request beside three working hosts: four wait, 32 are held
    // and the rest closed at once.
    {24, false, 12,
     [] {
       std::vector<std::vector<Agent>> hosts = {
           {{K::kWorker, 0, false}}, {{K::kWorker, 0, false}}, {{K::kReader, 0, false}}};
       hosts.push_back(std::vector<Agent>(40, {K::kRetrier, 500, false, 0}));
       return hosts;
     }()},
    // Four hosts with 30 such connections each: twelve wait, 64 are held in all.
    {25, false, 12,
     [] {
       std::vector<std::vector<Agent>> hosts = {
           {{K::kWorker, 0, false}}, {{K::kWorker, 0, false}}, {{K::kReader, 0, false}}};
       for (int h = 0; h < 4; h++) hosts.push_back(std::vector<Agent>(30, {K::kRetrier, 500 + h * 200, true, 0}));
       return hosts;
     }()},
    // Requests larger than the socket takes before the server reads, of two hosts that also work, upload and guess:
    // a waiting one that holds kLargeRequest bytes, its sender blocked on the socket.
    {1592021726814114600ull, true, 78, {{{K::kGuesser, 0, true}, {K::kRightLogin, 1820, false}, {K::kGuesser, 1320, false}, {K::kRightLogin, 1620, false}}, {{K::kRightLogin, 19820, false}}, {{K::kBriefGuesser, 1020, true}}, {{K::kUploader, 12660, true}, {K::kBigSender, 8780, true}, {K::kBigSender, 19960, false}, {K::kBigSender, 18820, true}}, {{K::kBigSender, 10060, true}, {K::kReader, 10340, false}, {K::kBigSender, 1800, true}}}},
    // A request larger than the socket takes, waiting beside hosts that retry, churn, guess and shut.
    {5543764039527903579ull, false, 109, {{{K::kRetrier, 15480, false}, {K::kRetrier, 15480, true}}, {{K::kBriefGuesser, 1620, true}, {K::kRetrier, 11500, false}, {K::kRetrier, 11500, true}, {K::kCommandChurner, 6100, false}}, {{K::kCommandChurner, 6380, false}, {K::kHalfCloser, 18320, false}}, {{K::kBigSender, 7620, true}}, {{K::kRetrier, 9400, true}, {K::kRetrier, 9400, true}, {K::kGuesser, 8900, true}}, {{K::kHalfCloser, 6260, true}, {K::kHalfCloser, 11600, true}, {K::kBriefGuesser, 8260, false}}, {{K::kBriefGuesser, 12600, false}, {K::kTrickler, 12760, true}}}},
    // Two working hosts and three hosts with two connections each that ask, read the answer and connect again at
    // once; a newcomer every 3 s: each is seated after the turns of the hosts that waited before it.
    {26, false, 30,
     [] {
       std::vector<std::vector<Agent>> hosts = {{{K::kWorker, 0, false}}, {{K::kWorker, 0, false}}};
       for (int h = 0; h < 3; h++) hosts.push_back({{K::kRetrier, 500, false, 0}, {K::kRetrier, 500, true, 0}});
       for (int i = 0; i < 8; i++) hosts.push_back({{K::kProbe, 2000 + i * 3010, i % 2 == 0}});
       return hosts;
     }()},
    // The same with no working hosts: all three slots are anyone's.
    {27, false, 30,
     [] {
       std::vector<std::vector<Agent>> hosts;
       for (int h = 0; h < 3; h++) hosts.push_back({{K::kRetrier, 500, false, 0}, {K::kRetrier, 500, true, 0}});
       for (int i = 0; i < 8; i++) hosts.push_back({{K::kProbe, 2000 + i * 3010, i % 2 == 1}});
       return hosts;
     }()},
    // Two working hosts and two hosts with four connections each that ask once, read, stay silent until closed and
    // come back at once; newcomers.
    {28, false, 40,
     [] {
       std::vector<std::vector<Agent>> hosts = {{{K::kWorker, 0, false}}, {{K::kWorker, 0, false}}};
       for (int h = 0; h < 2; h++) hosts.push_back(std::vector<Agent>(4, {K::kAskStay, 500, false, 0}));
       for (int i = 0; i < 4; i++) hosts.push_back({{K::kProbe, 2000 + i * 7010, i % 2 == 0}});
       return hosts;
     }()},
    // A client that runs a command every 6 s beside a working host and the askers that connect again at once.
    {29, false, 40,
     [] {
       std::vector<std::vector<Agent>> hosts = {{{K::kWorker, 0, false}}, {{K::kRester, 0, false}}};
       for (int h = 0; h < 3; h++) hosts.push_back({{K::kRetrier, 500, false, 0}, {K::kRetrier, 500, true, 0}});
       hosts.push_back({{K::kProbe, 9000, false}});
       return hosts;
     }()},
    // Pairs of one host that connect again at once, beside three working hosts.
    {9, false, 60,
     [] {
       std::vector<std::vector<Agent>> hosts = {
           {{K::kWorker, 0, false}}, {{K::kReader, 0, false}}, {{K::kWorker, 0, true}}};
       for (int i = 0; i < 4; i++) hosts.push_back({{K::kRetrier, 1000 + i * 300, false}, {K::kRetrier, 1000, true}});
       return hosts;
     }()},
    // Searched hosts whose connections the server refuses as they come, closed once the pass has taken the backlog:
    // judged as things were when each came, not after what the rest of the pass did. A whole request refused while
    // every place held one, where a give-way later in the pass seated one of them and emptied its place.
    {13395787669366994416ull, false, 17, {{{K::kWorker, 0, false}}, {{K::kReader, 0, false}}, {{K::kCommandChurner, 1700, true, 20}, {K::kCommandChurner, 1700, true, 20}, {K::kCommandChurner, 1700, true, 20}, {K::kCommandChurner, 1700, true, 20}}, {{K::kBigSender, 760, false, 30000}}, {{K::kBigSender, 980, false, 20}, {K::kAskStay, 1060, false, 20}, {K::kDeaf, 1220, false, 20}, {K::kAskStay, 780, false, 20}, {K::kDeaf, 1320, true, 20}}, {{K::kAskStay, 1040, true, 20}, {K::kAskStay, 940, true, 0}, {K::kResetter, 580, false, 20}, {K::kBigSender, 500, false, 20}, {K::kDeaf, 400, true, 20}, {K::kAskStay, 340, true, 30020}, {K::kDeaf, 380, false, 20}, {K::kTrickler, 1120, false, 20}, {K::kSlowReader, 320, false, 20}, {K::kSilent, 760, false, 20}, {K::kRetrier, 700, true, 20}, {K::kSilent, 380, false, 20}, {K::kTrickler, 360, false, 20}, {K::kDeaf, 600, true, 5000}, {K::kResetter, 760, true, 20}, {K::kAskStay, 780, true, 1000}, {K::kTrickler, 380, false, 4980}, {K::kSilent, 720, false, 20}, {K::kRetrier, 560, false, 30020}, {K::kRetrier, 1140, true, 20}, {K::kCommandChurner, 960, true, 20}, {K::kSlowReader, 380, true, 20}}, {{K::kHalfCloser, 3340, true, 30000}, {K::kRetrier, 2780, true, 1020}, {K::kHalfCloser, 2740, false, 1020}, {K::kResetter, 3280, true, 5020}, {K::kCommandChurner, 3380, true, 1020}, {K::kRetrier, 2560, true, 1020}, {K::kRetrier, 3160, false, 1020}, {K::kTrickler, 2900, false, 1020}, {K::kDeaf, 3000, true, 5020}, {K::kTrickler, 3320, true, 1020}, {K::kDeaf, 3360, true, 1020}, {K::kAskStay, 2680, true, 1020}, {K::kAskStay, 2800, true, 1020}, {K::kAskStay, 3040, false, 0}, {K::kSlowReader, 3340, false, 1020}, {K::kCommandChurner, 3380, true, 30000}, {K::kTrickler, 3080, false, 1020}, {K::kSilent, 2460, false, 1020}, {K::kAskStay, 3100, false, 1020}, {K::kDeaf, 2780, false, 30000}, {K::kRetrier, 2440, true, 1020}, {K::kRetrier, 3340, true, 5000}, {K::kSilent, 3340, false, 1000}, {K::kRetrier, 2780, true, 1020}, {K::kSilent, 2460, false, 1020}}, {{K::kTrickler, 720, false, 30020}}, {{K::kTrickler, 920, false, 5020}, {K::kTrickler, 920, false, 5020}, {K::kTrickler, 920, false, 5020}, {K::kTrickler, 920, true, 5020}}, {{K::kProbe, 7460, true}}, {{K::kProbe, 5920, false}}}, 11560},
    // A connection holding 40,000 bytes of a request refused as it came, where a later connection of its host took
    // the place of a host seated more recently in the same pass.
    {7097238965874350236ull, false, 13, {{{K::kHalfCloser, 1940, true, 4980}, {K::kDeaf, 2020, true, 20}, {K::kDeaf, 1380, false, 0}, {K::kSlowReader, 1780, true, 20}, {K::kResetter, 1420, true, 4980}, {K::kDeaf, 1380, true, 20}, {K::kSlowReader, 1540, true, 20}, {K::kRetrier, 1860, false, 20}, {K::kRetrier, 1640, false, 20}, {K::kSlowReader, 1380, false, 20}, {K::kTrickler, 1760, false, 20}, {K::kSlowReader, 1340, false, 20}, {K::kDeaf, 1420, false, 20}, {K::kHalfCloser, 1040, true, 20}, {K::kHalfCloser, 1080, true, 20}, {K::kRetrier, 1720, true, 20}, {K::kRetrier, 1400, false, 20}, {K::kHalfCloser, 1240, false, 0}, {K::kResetter, 1180, true, 20}, {K::kAskStay, 1060, true, 5020}, {K::kTrickler, 1080, true, 20}, {K::kTrickler, 1880, true, 20}, {K::kTrickler, 1860, true, 20}, {K::kRetrier, 1300, true, 20}, {K::kHalfCloser, 1320, true, 20}, {K::kDeaf, 1160, true, 20}, {K::kHalfCloser, 1980, true, 20}, {K::kCommandChurner, 1300, true, 20}, {K::kHalfCloser, 1840, true, 20}}, {{K::kSilent, 860, false, 29980}}, {{K::kDeaf, 1240, false, 980}, {K::kDeaf, 1240, false, 980}}, {{K::kBigSender, 2440, false, 4980}, {K::kDeaf, 2540, false, 0}, {K::kDeaf, 2840, true, 0}, {K::kTrickler, 2460, true, 30020}, {K::kDeaf, 2580, false, 0}, {K::kResetter, 2780, false, 0}, {K::kCommandChurner, 3100, true, 0}, {K::kResetter, 2260, false, 0}, {K::kAskStay, 2580, true, 1020}, {K::kResetter, 2240, true, 4980}, {K::kAskStay, 2760, false, 4980}, {K::kAskStay, 2560, true, 20}, {K::kSilent, 2280, false, 0}, {K::kResetter, 2800, false, 980}, {K::kHalfCloser, 2960, false, 0}, {K::kRetrier, 2680, true, 0}, {K::kSlowReader, 2880, false, 0}, {K::kAskStay, 3140, false, 0}, {K::kTrickler, 2920, true, 5000}, {K::kRetrier, 2820, false, 1020}, {K::kAskStay, 2940, true, 0}, {K::kCommandChurner, 2460, true, 0}, {K::kAskStay, 2860, false, 0}, {K::kCommandChurner, 2900, true, 1000}, {K::kHalfCloser, 2620, true, 0}, {K::kSilent, 2300, false, 0}, {K::kTrickler, 2320, false, 0}, {K::kAskStay, 3020, true, 0}, {K::kSilent, 2960, false, 0}, {K::kTrickler, 2240, false, 0}, {K::kSilent, 3040, false, 0}, {K::kResetter, 2760, false, 30020}, {K::kDeaf, 2400, false, 0}}, {{K::kResetter, 2980, true, 5000}}, {{K::kResetter, 3080, false, 1020}, {K::kBigSender, 2840, true, 980}, {K::kHalfCloser, 2320, false, 980}, {K::kHalfCloser, 2820, true, 980}}, {{K::kSilent, 2980, false, 30020}}, {{K::kHalfCloser, 1440, false, 5000}, {K::kHalfCloser, 1440, true, 5000}, {K::kHalfCloser, 1440, false, 5000}, {K::kHalfCloser, 1440, false, 5000}, {K::kHalfCloser, 1440, true, 5000}, {K::kHalfCloser, 1440, false, 5000}, {K::kHalfCloser, 1440, false, 5000}, {K::kHalfCloser, 1440, true, 5000}, {K::kHalfCloser, 1440, false, 5000}, {K::kHalfCloser, 1440, false, 5000}, {K::kHalfCloser, 1440, true, 5000}}, {{K::kProbe, 8040, false}}, {{K::kProbe, 1720, true}}, {{K::kProbe, 8820, false}}}, 4620},
    // Whole requests refused as they came beside such churn, with the holds full.
    {4253096432071160717ull, false, 12, {{{K::kWorker, 0, false}}, {{K::kReader, 0, false}}, {{K::kReader, 0, false}}, {{K::kBigSender, 2820, true, 0}, {K::kDeaf, 3140, true, 0}, {K::kAskStay, 3020, false, 0}, {K::kCommandChurner, 3280, true, 20}, {K::kRetrier, 2560, true, 0}, {K::kAskStay, 3480, false, 0}, {K::kSilent, 3440, false, 0}}, {{K::kAskStay, 1320, true, 5000}, {K::kAskStay, 1320, true, 5000}, {K::kAskStay, 1320, false, 5000}}, {{K::kDeaf, 660, false, 1020}, {K::kSlowReader, 1120, false, 0}, {K::kBigSender, 840, true, 5000}, {K::kAskStay, 940, true, 0}, {K::kHalfCloser, 520, false, 0}, {K::kHalfCloser, 640, false, 0}, {K::kRetrier, 1000, false, 0}, {K::kHalfCloser, 800, false, 0}, {K::kRetrier, 980, true, 5020}, {K::kHalfCloser, 740, true, 0}, {K::kRetrier, 720, true, 1000}, {K::kSilent, 1300, false, 0}, {K::kDeaf, 760, true, 0}, {K::kDeaf, 1180, true, 4980}, {K::kCommandChurner, 860, true, 0}, {K::kResetter, 1000, true, 0}, {K::kResetter, 440, true, 0}, {K::kRetrier, 760, true, 0}, {K::kSlowReader, 920, true, 0}, {K::kResetter, 1140, false, 0}, {K::kHalfCloser, 1240, true, 0}, {K::kAskStay, 500, true, 0}, {K::kDeaf, 1060, false, 0}, {K::kRetrier, 860, false, 0}, {K::kRetrier, 700, true, 0}, {K::kRetrier, 1140, true, 0}, {K::kRetrier, 1040, false, 5020}, {K::kSilent, 1040, false, 0}, {K::kRetrier, 1040, true, 0}, {K::kAskStay, 660, false, 0}, {K::kRetrier, 800, false, 0}, {K::kHalfCloser, 780, false, 0}, {K::kTrickler, 420, true, 0}}, {{K::kSilent, 1120, false, 20}, {K::kSilent, 1120, false, 20}, {K::kSilent, 1120, false, 20}, {K::kSilent, 1120, false, 20}, {K::kSilent, 1120, false, 20}, {K::kSilent, 1120, false, 20}, {K::kSilent, 1120, false, 20}, {K::kSilent, 1120, false, 20}, {K::kSilent, 1120, false, 20}}, {{K::kSlowReader, 2460, true, 20}, {K::kSlowReader, 2460, true, 20}, {K::kSlowReader, 2460, true, 20}}, {{K::kProbe, 2540, false}}, {{K::kProbe, 7100, false}}}},
    {8413955879149068537ull, false, 14, {{{K::kWorker, 0, false}}, {{K::kRester, 0, false}}, {{K::kAskStay, 3220, true, 980}, {K::kSlowReader, 3100, true, 20}, {K::kHalfCloser, 2820, true, 980}, {K::kBigSender, 2600, false, 980}, {K::kDeaf, 2540, true, 980}, {K::kCommandChurner, 2600, true, 980}}, {{K::kHalfCloser, 600, false, 5000}, {K::kTrickler, 500, true, 30000}, {K::kAskStay, 460, true, 5000}, {K::kBigSender, 420, false, 5000}, {K::kHalfCloser, 160, true, 5000}, {K::kSilent, 440, false, 5000}, {K::kDeaf, 540, true, 5000}, {K::kRetrier, 1020, true, 5000}, {K::kSlowReader, 960, true, 5000}, {K::kSilent, 480, false, 5000}, {K::kRetrier, 180, true, 5000}, {K::kAskStay, 500, true, 5000}, {K::kDeaf, 180, false, 20}, {K::kHalfCloser, 580, false, 5000}, {K::kDeaf, 560, false, 5000}, {K::kTrickler, 940, true, 5000}, {K::kRetrier, 260, false, 5000}, {K::kHalfCloser, 520, false, 5000}, {K::kDeaf, 620, true, 0}, {K::kAskStay, 800, true, 5000}, {K::kCommandChurner, 160, true, 5000}, {K::kSilent, 320, false, 29980}, {K::kCommandChurner, 480, true, 5000}, {K::kAskStay, 420, false, 5000}, {K::kRetrier, 760, false, 5000}, {K::kSilent, 200, false, 30020}, {K::kResetter, 880, true, 5000}, {K::kHalfCloser, 220, true, 5000}, {K::kTrickler, 940, false, 5000}, {K::kRetrier, 660, true, 5000}, {K::kTrickler, 860, true, 5020}, {K::kSilent, 920, false, 5000}, {K::kSlowReader, 720, true, 5000}, {K::kRetrier, 740, false, 30020}, {K::kHalfCloser, 440, true, 5000}, {K::kRetrier, 920, true, 5000}, {K::kAskStay, 900, true, 5000}, {K::kSilent, 700, false, 5000}}, {{K::kCommandChurner, 1000, true, 0}, {K::kCommandChurner, 1000, true, 0}, {K::kCommandChurner, 1000, true, 0}, {K::kCommandChurner, 1000, true, 0}}, {{K::kAskStay, 160, true, 20}, {K::kAskStay, 160, false, 20}, {K::kAskStay, 160, false, 20}}, {{K::kCommandChurner, 2020, true, 0}, {K::kCommandChurner, 2020, true, 0}}, {{K::kCommandChurner, 2480, true, 20}, {K::kCommandChurner, 2480, true, 20}}, {{K::kSlowReader, 1240, false, 4980}, {K::kSlowReader, 1240, false, 4980}, {K::kSlowReader, 1240, true, 4980}}, {{K::kProbe, 4280, true}}, {{K::kProbe, 2440, true}}, {{K::kProbe, 7500, false}}, {{K::kProbe, 8800, true}}}, 7460},
    // A newcomer held once, then back at once whenever closed, each connection taken before its request came and
    // closed at once while hosts of new addresses kept every hold full: coming back keeps its place in line.
    {5792586449744659936ull, false, 15, {{{K::kRester, 580, false}}, {{K::kFresh, 480, true}}, {{K::kAskStay, 920, false, 29980}}, {{K::kSilent, 1480, false, 5000}}, {{K::kCommandChurner, 780, true, 20, true}, {K::kCommandChurner, 780, true, 20, true}}, {{K::kTrickler, 2720, true, 1020, true}, {K::kSlowReader, 2520, true, 1020, true}, {K::kTrickler, 1920, true, 3500, true}, {K::kDeaf, 2480, false, 20, true}, {K::kSlowReader, 2500, false, 1020, true}, {K::kCommandChurner, 2820, true, 1020, true}, {K::kTrickler, 2860, true, 0, true}, {K::kDeaf, 2280, true, 1020, true}, {K::kDeaf, 2560, false, 1020, true}, {K::kRetrier, 2480, true, 1020, true}, {K::kResetter, 2520, false, 1020, true}, {K::kSlowReader, 2540, true, 1020, true}, {K::kHalfCloser, 2080, true, 1020, true}, {K::kSlowReader, 2220, true, 1020, true}, {K::kSlowReader, 2560, true, 1020, true}, {K::kResetter, 2140, false, 4980, true}, {K::kSilent, 2600, false, 1020, true}, {K::kSilent, 2000, false, 1020, true}, {K::kHalfCloser, 2240, false, 30000, true}, {K::kHalfCloser, 2380, false, 1020, true}, {K::kRetrier, 2060, true, 3520, true}, {K::kRetrier, 2520, true, 1020, true}, {K::kHalfCloser, 2560, true, 1020, true}, {K::kResetter, 2840, true, 1020, true}, {K::kCommandChurner, 2700, true, 1020, true}, {K::kSlowReader, 2280, false, 4980, true}, {K::kAskStay, 2900, true, 1000, true}, {K::kResetter, 1960, true, 30020, true}}, {{K::kDeaf, 2440, false, 980}, {K::kDeaf, 2640, true, 20}}, {{K::kRetrier, 240, true, 3520}, {K::kRetrier, 240, true, 3520}, {K::kRetrier, 240, true, 3520}, {K::kRetrier, 240, true, 3520}}, {{K::kDeaf, 1240, true, 5000}}, {{K::kSilent, 3280, false, 3480}, {K::kAskStay, 3600, false, 3520}, {K::kSlowReader, 2860, false, 3520}, {K::kSilent, 2860, false, 3520}, {K::kTrickler, 2820, true, 3520}, {K::kAskStay, 3240, false, 3520}, {K::kDeaf, 3700, true, 3520}, {K::kResetter, 3660, false, 3520}, {K::kRetrier, 3160, false, 1020}, {K::kAskStay, 3160, false, 3520}, {K::kRetrier, 3100, false, 3520}, {K::kRetrier, 3480, true, 3520}, {K::kRetrier, 3280, true, 3520}, {K::kRetrier, 3500, true, 3520}, {K::kSlowReader, 3100, true, 30020}, {K::kDeaf, 3620, false, 980}, {K::kAskStay, 3180, false, 30020}, {K::kRetrier, 3420, true, 3520}, {K::kRetrier, 3120, false, 3520}, {K::kRetrier, 3140, true, 3520}, {K::kTrickler, 3400, false, 3520}, {K::kRetrier, 2980, false, 3520}, {K::kDeaf, 2920, false, 3520}}, {{K::kProbe, 2120, false}}, {{K::kProbe, 1200, true}}}, 10800},
    // Hosts from new addresses whose connections are closed at once, every hold being full: each joined the line as
    // it came and must leave it again, or such hosts stand in line without ever waiting and keep a newcomer's whole
    // request out of a place held by a host later in line.
    {8212446759836768238ull, false, 13, {{{K::kWorker, 0, false}}, {{K::kWorker, 0, false}}, {{K::kCommandChurner, 800, true, 29980, true}, {K::kCommandChurner, 800, true, 29980, true}, {K::kCommandChurner, 800, true, 29980, true}, {K::kCommandChurner, 800, true, 29980, true}}, {{K::kTrickler, 1720, false, 3480}, {K::kTrickler, 1720, true, 3480}, {K::kTrickler, 1720, true, 3480}, {K::kTrickler, 1720, true, 3480}, {K::kTrickler, 1720, false, 3480}, {K::kTrickler, 1720, true, 3480}, {K::kTrickler, 1720, true, 3480}, {K::kTrickler, 1720, true, 3480}, {K::kTrickler, 1720, false, 3480}, {K::kTrickler, 1720, true, 3480}, {K::kTrickler, 1720, false, 3480}, {K::kTrickler, 1720, true, 3480}}, {{K::kAskStay, 500, false, 1020, true}, {K::kAskStay, 500, true, 1020, true}, {K::kAskStay, 500, false, 1020, true}, {K::kAskStay, 500, false, 1020, true}, {K::kAskStay, 500, false, 1020, true}, {K::kAskStay, 500, false, 1020, true}, {K::kAskStay, 500, false, 1020, true}, {K::kAskStay, 500, false, 1020, true}, {K::kAskStay, 500, true, 1020, true}, {K::kAskStay, 500, false, 1020, true}, {K::kAskStay, 500, false, 1020, true}, {K::kAskStay, 500, false, 1020, true}, {K::kAskStay, 500, false, 1020, true}, {K::kAskStay, 500, false, 1020, true}, {K::kAskStay, 500, true, 1020, true}, {K::kAskStay, 500, true, 1020, true}, {K::kAskStay, 500, false, 1020, true}, {K::kAskStay, 500, false, 1020, true}, {K::kAskStay, 500, true, 1020, true}, {K::kAskStay, 500, true, 1020, true}, {K::kAskStay, 500, true, 1020, true}, {K::kAskStay, 500, true, 1020, true}, {K::kAskStay, 500, true, 1020, true}}, {{K::kTrickler, 3140, true, 4980}, {K::kResetter, 2740, true, 4980}, {K::kCommandChurner, 2740, true, 5000}, {K::kAskStay, 3160, false, 4980}, {K::kSlowReader, 2820, false, 4980}, {K::kRetrier, 3260, false, 4980}, {K::kRetrier, 3160, false, 4980}, {K::kSlowReader, 2600, false, 4980}, {K::kAskStay, 3260, true, 5020}, {K::kAskStay, 2500, false, 4980}, {K::kAskStay, 3460, false, 4980}, {K::kTrickler, 2820, false, 4980}, {K::kDeaf, 2580, false, 3480}, {K::kResetter, 3020, false, 4980}, {K::kHalfCloser, 2740, false, 4980}, {K::kCommandChurner, 2760, true, 4980}, {K::kResetter, 2880, false, 4980}, {K::kAskStay, 2580, true, 4980}, {K::kSilent, 2680, false, 4980}, {K::kHalfCloser, 2940, false, 4980}, {K::kRetrier, 2760, false, 4980}, {K::kSlowReader, 2560, false, 4980}, {K::kCommandChurner, 2780, true, 4980}, {K::kResetter, 2800, false, 4980}, {K::kTrickler, 2540, true, 3520}, {K::kDeaf, 2860, true, 4980}, {K::kCommandChurner, 2980, true, 4980}, {K::kRetrier, 2700, false, 4980}, {K::kHalfCloser, 3340, true, 29980}, {K::kResetter, 2620, false, 4980}, {K::kSilent, 2560, false, 4980}, {K::kTrickler, 3000, false, 4980}, {K::kResetter, 2540, true, 4980}, {K::kSilent, 3000, false, 4980}, {K::kAskStay, 3280, false, 4980}, {K::kSlowReader, 2640, true, 29980}}, {{K::kTrickler, 1780, false, 29980}, {K::kTrickler, 1780, false, 29980}, {K::kTrickler, 1780, false, 29980}, {K::kTrickler, 1780, true, 29980}}, {{K::kHalfCloser, 2140, true, 5000}, {K::kHalfCloser, 2140, false, 5000}, {K::kHalfCloser, 2140, true, 5000}, {K::kHalfCloser, 2140, false, 5000}, {K::kHalfCloser, 2140, true, 5000}, {K::kHalfCloser, 2140, true, 5000}, {K::kHalfCloser, 2140, false, 5000}, {K::kHalfCloser, 2140, true, 5000}, {K::kHalfCloser, 2140, true, 5000}, {K::kHalfCloser, 2140, false, 5000}, {K::kHalfCloser, 2140, false, 5000}, {K::kHalfCloser, 2140, true, 5000}, {K::kHalfCloser, 2140, true, 5000}, {K::kHalfCloser, 2140, false, 5000}, {K::kHalfCloser, 2140, false, 5000}, {K::kHalfCloser, 2140, false, 5000}, {K::kHalfCloser, 2140, true, 5000}, {K::kHalfCloser, 2140, false, 5000}, {K::kHalfCloser, 2140, true, 5000}, {K::kHalfCloser, 2140, true, 5000}, {K::kHalfCloser, 2140, true, 5000}, {K::kHalfCloser, 2140, false, 5000}, {K::kHalfCloser, 2140, false, 5000}, {K::kHalfCloser, 2140, true, 5000}, {K::kHalfCloser, 2140, true, 5000}}, {{K::kBigSender, 3620, true, 29980}, {K::kCommandChurner, 3520, true, 5020}, {K::kSlowReader, 3040, false, 29980}, {K::kDeaf, 3040, false, 29980}, {K::kResetter, 2800, true, 29980}, {K::kSlowReader, 3620, false, 29980}, {K::kCommandChurner, 2680, true, 20}, {K::kRetrier, 3660, true, 29980}, {K::kHalfCloser, 3600, true, 29980}, {K::kResetter, 3180, false, 29980}, {K::kSlowReader, 3280, false, 30000}, {K::kHalfCloser, 3500, false, 29980}, {K::kDeaf, 3060, true, 29980}, {K::kResetter, 2720, true, 29980}, {K::kSilent, 3140, false, 29980}, {K::kAskStay, 2720, true, 29980}, {K::kHalfCloser, 2680, false, 29980}, {K::kSilent, 2840, false, 30020}, {K::kAskStay, 3540, false, 29980}, {K::kHalfCloser, 3360, false, 29980}, {K::kCommandChurner, 2680, true, 29980}, {K::kAskStay, 2880, true, 1020}, {K::kRetrier, 3560, false, 29980}, {K::kAskStay, 3300, false, 29980}, {K::kDeaf, 3660, true, 29980}, {K::kSilent, 3660, false, 29980}, {K::kCommandChurner, 2720, true, 29980}, {K::kResetter, 3640, false, 29980}, {K::kRetrier, 3320, false, 29980}, {K::kAskStay, 3200, false, 29980}, {K::kHalfCloser, 3220, true, 29980}, {K::kTrickler, 2780, false, 29980}, {K::kSlowReader, 3340, false, 29980}, {K::kRetrier, 3340, false, 29980}, {K::kHalfCloser, 2920, false, 29980}, {K::kRetrier, 3380, true, 29980}, {K::kResetter, 2920, true, 29980}, {K::kDeaf, 3140, true, 29980}, {K::kHalfCloser, 2880, true, 5000}}, {{K::kProbe, 6460, false}}, {{K::kProbe, 4560, false}}, {{K::kProbe, 2960, false}}, {{K::kProbe, 3840, true}}}},
    // A whole request that joined the line in the pass whose accept failed, before the server built itself anew: its
    // host keeps its place across the rebuild, and takes the place of a host that joined after it.
    {13495968415722934010ull, false, 14, {{{K::kWorker, 0, false}, {K::kWorker, 0, false}, {K::kWorker, 0, false}}, {{K::kRester, 1060, false}}, {{K::kSilent, 2680, false, 1020}, {K::kSilent, 2680, false, 1020}, {K::kSilent, 2680, false, 1020}}, {{K::kSilent, 2780, false, 1020, true}, {K::kSilent, 2780, false, 1020, true}, {K::kSilent, 2780, false, 1020, true}, {K::kSilent, 2780, false, 1020, true}}, {{K::kDeaf, 3680, false, 5000, true}, {K::kAskStay, 3380, false, 5000, true}, {K::kHalfCloser, 3080, true, 5000, true}, {K::kRetrier, 3060, true, 5000, true}, {K::kSilent, 3080, false, 5000, true}, {K::kRetrier, 3660, true, 5000, true}, {K::kAskStay, 3020, false, 5000, true}, {K::kTrickler, 3740, false, 3520, true}, {K::kCommandChurner, 3000, true, 1000, true}, {K::kCommandChurner, 3300, true, 5000, true}, {K::kHalfCloser, 3720, false, 20, true}, {K::kAskStay, 3300, false, 5000, true}, {K::kResetter, 3420, false, 5000, true}, {K::kRetrier, 3720, true, 4980, true}, {K::kRetrier, 3620, true, 5000, true}, {K::kAskStay, 3440, true, 5000, true}, {K::kCommandChurner, 3480, true, 30000, true}, {K::kAskStay, 3280, false, 5000, true}, {K::kHalfCloser, 3440, false, 5000, true}, {K::kCommandChurner, 3420, true, 5000, true}, {K::kDeaf, 3800, false, 5000, true}, {K::kRetrier, 3040, true, 5000, true}, {K::kResetter, 3400, true, 5000, true}, {K::kRetrier, 3820, false, 5000, true}, {K::kResetter, 3080, true, 5000, true}, {K::kSilent, 3060, false, 5000, true}, {K::kResetter, 3880, false, 5000, true}}, {{K::kTrickler, 560, false, 1000}, {K::kTrickler, 560, true, 1000}, {K::kTrickler, 560, true, 1000}, {K::kTrickler, 560, false, 1000}, {K::kTrickler, 560, false, 1000}, {K::kTrickler, 560, true, 1000}, {K::kTrickler, 560, false, 1000}, {K::kTrickler, 560, true, 1000}, {K::kTrickler, 560, false, 1000}, {K::kTrickler, 560, false, 1000}, {K::kTrickler, 560, true, 1000}, {K::kTrickler, 560, true, 1000}, {K::kTrickler, 560, false, 1000}, {K::kTrickler, 560, true, 1000}, {K::kTrickler, 560, false, 1000}, {K::kTrickler, 560, false, 1000}, {K::kTrickler, 560, false, 1000}, {K::kTrickler, 560, true, 1000}, {K::kTrickler, 560, false, 1000}, {K::kTrickler, 560, false, 1000}, {K::kTrickler, 560, false, 1000}, {K::kTrickler, 560, true, 1000}, {K::kTrickler, 560, true, 1000}, {K::kTrickler, 560, true, 1000}}, {{K::kSilent, 3320, false, 20}, {K::kCommandChurner, 3320, true, 29980}, {K::kHalfCloser, 3320, false, 20}, {K::kSilent, 2940, false, 5000}, {K::kAskStay, 3540, true, 20}, {K::kCommandChurner, 3360, true, 20}, {K::kTrickler, 2920, true, 3520}, {K::kSilent, 2960, false, 20}, {K::kCommandChurner, 3540, true, 20}, {K::kHalfCloser, 3320, true, 20}, {K::kRetrier, 2880, false, 20}, {K::kAskStay, 2940, true, 20}, {K::kSilent, 3540, false, 20}, {K::kSlowReader, 2960, true, 30000}, {K::kTrickler, 3200, false, 0}, {K::kCommandChurner, 2800, true, 1020}, {K::kRetrier, 3100, false, 20}, {K::kTrickler, 3260, false, 20}, {K::kSlowReader, 3440, false, 20}, {K::kDeaf, 3560, false, 20}, {K::kSilent, 2580, false, 20}, {K::kRetrier, 2600, false, 4980}, {K::kRetrier, 3060, false, 20}, {K::kTrickler, 3340, true, 20}, {K::kRetrier, 2620, true, 20}, {K::kRetrier, 3000, false, 20}, {K::kDeaf, 3300, false, 20}, {K::kSlowReader, 3260, false, 20}, {K::kSilent, 2780, false, 20}, {K::kRetrier, 3080, true, 20}, {K::kTrickler, 2680, true, 20}}, {{K::kCommandChurner, 600, true, 0}}, {{K::kAskStay, 1260, false, 1000}, {K::kAskStay, 1260, true, 1000}, {K::kAskStay, 1260, false, 1000}, {K::kAskStay, 1260, false, 1000}, {K::kAskStay, 1260, false, 1000}, {K::kAskStay, 1260, false, 1000}, {K::kAskStay, 1260, false, 1000}, {K::kAskStay, 1260, false, 1000}, {K::kAskStay, 1260, false, 1000}}, {{K::kProbe, 9600, true}}}, 9640},
};

// The promises, as the README words the rules; each failure names one.
enum Promise {
  kFreeSlot,        // no slot stays free while a waiting connection holds a whole request (or kLargeRequest of one)
  kCloses,          // a client is closed only for a reason of its own, or to give way; never while its answer is held
  kUpload,          // the upload's slot is never given up
  kKeptSlots,       // no client with a reason to give way keeps its slot while a whole request waits
  kWaiting,         // a connection without a slot is closed when its peer resets, and held within the bounds of
                    // waiting: silent or unfinished, never longer than those allow
  kLogin,           // a login answer is held only for a host that answered wrongly
  kSeatingOrder,    // the waiting take free slots in the order they came
  kGiveWayOrder,    // a client that gives way is the first by the order of reasons
  kKeptOut,         // a whole request is never closed unanswered while a place is free, held by a host that holds no
                    // whole request, or held by a host seated more recently than its own (its host's place full of
                    // whole requests aside, and a place taken from it with the holds full)
  kGuessers,        // a client that has logged in is never given up as a guesser
  kGuessesAMinute,  // a host gets no more checked wrong answers a minute than one count allows
  kReplyGoingOut,   // a client whose reply moved within kIdleTimeoutUs is closed only to give way
  kLoginTurn,       // the waiting answers of a count are checked one at a time, in turn
  kHeldBounds,      // a host has at most kHeldPerHost connections held and all hosts kHeldInAll, beside those waiting
  kTaken,           // a whole request in a slot is taken in the pass it can be: answered, or held for its turn
  kBacklog,         // every connection in the backlog as a pass begins is taken from it in the pass
  kHolding,         // a connection closed unanswered (or after its peer shut in a slot before a whole request) has
                    // been open kHoldUs at least, unless its peer reset or the holds were full
  kSockets,         // the server closes each socket once, uses none after its close, and closes every one when it
                    // stops or builds itself anew
  kLarge,           // a waiting connection that holds kLargeRequest bytes of a request (its sender may be blocked on
                    // the socket) is closed unanswered only after kPartialHoldUs, or when it may have been held: more
                    // than two other hosts without a slot, its host's place full of whole requests, or another of
                    // its host's connections holding as much
  kTurn,            // while at most two hosts keep working, a newcomer's or a returning honest client's whole request
                    // is seated after at most one turn of each host that waited as it came, and no host seated
                    // since goes ahead of it
  kPromises
};
const char* const kPromiseNames[kPromises] = {
    "free slot",      "closes",   "upload",   "kept slots",       "waiting",         "login",      "seating order",
    "give-way order", "kept out", "guessers", "guesses a minute", "reply going out", "login turn", "held bounds",
    "taken",          "backlog",  "holding",  "sockets",          "large request",   "turn"};

// What the promises are about, which the default run must reach.
enum Reach {
  kGaveWay,          // a client gave its slot up to a waiting whole request
  kHeldAnswer,       // a login answer was held
  kSlowReply,        // a reply went out over more than kIdleTimeoutUs
  kChoiceInOrder,    // a waiting connection was seated while two or more held a whole request
  kRememberedGuess,  // a host beyond those counted apart guessed again on another connection
  kLargeSeated,      // a waiting connection holding kLargeRequest bytes of a request, and no whole one, took a slot
  kHeldClosed,       // a connection was closed unanswered a second or more after it came, its peer still there
  kShutHeld,         // a client that shut its side in a slot before a whole request was closed a second later
  kLateWhole,        // a connection whose request became whole after it was taken waited unseated, then took a slot
  kHostBound,        // a connection was closed at once with kHeldPerHost of its host held
  kAllBound,         // a connection was closed at once with kHeldInAll held
  kRebuilt,          // the server built itself anew while it held connections
  kReaches
};
const char* const kReachNames[kReaches] = {"a give-way",
                                           "a held answer",
                                           "a slow reply",
                                           "a choice in order",
                                           "a remembered guesser",
                                           "a large request seated",
                                           "a connection closed a second after it came",
                                           "a client that shut in a slot held",
                                           "a request whole after it came, seated",
                                           "the held bound of a host",
                                           "the held bound of all",
                                           "a rebuild while connections were held"};

struct Totals {
  int64_t passes = 0;
  int64_t wholeClosedFull = 0;          // whole requests closed unanswered with the holds full
  std::map<std::string, int> failures;  // failed mixes by the promise that broke first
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
             std::to_string(a.startMs) + ", " + (a.variant ? "true" : "false") +
             (a.pauseMs >= 0 || a.spray ? ", " + std::to_string(a.pauseMs) : "") + (a.spray ? ", true" : "") + "}";
    }
    row += "}";
  }
  return row + "}" + (mix.rebuildMs >= 0 ? ", " + std::to_string(mix.rebuildMs) : "") + "},";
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

// The pauses an adversary's connections are drawn from: at once, one pass, and each of the server's own times and
// one pass either side of it.
std::vector<int> adversary_pauses() {
  const int pass = static_cast<int>(kPass / kMs);
  std::vector<int> pauses = {0, pass};
  for (int64_t us : {SlotPolicy::kSilentYieldUs, SlotPolicy::kHoldUs, SlotPolicy::kDisplaceAfterUs,
                     SlotPolicy::kIdleTimeoutUs, SlotPolicy::kHandOverUs, SlotPolicy::kPartialHoldUs, kGraceUs}) {
    const int ms = static_cast<int>(us / kMs);
    for (int at : {ms - pass, ms, ms + pass}) {
      if (std::find(pauses.begin(), pauses.end(), at) == pauses.end()) pauses.push_back(at);
    }
  }
  return pauses;
}

// An adversary set: hostile hosts searched by `seed` (how many, how many connections each, what each does and when
// it comes back), a few honest working hosts, and newcomer hosts that each send one whole request.
Mix generate_adversary(uint64_t seed) {
  static const std::vector<int> pauses = adversary_pauses();
  static const Kind hostile[] = {Kind::kSilent,         Kind::kTrickler, Kind::kHalfCloser, Kind::kResetter,
                                 Kind::kCommandChurner, Kind::kRetrier,  Kind::kAskStay,    Kind::kDeaf,
                                 Kind::kSlowReader,     Kind::kBigSender};
  constexpr int kHostileKinds = static_cast<int>(std::size(hostile));
  std::mt19937_64 g(seed);
  const auto pick = [&g](int n) { return static_cast<int>(g() % static_cast<uint64_t>(n)); };
  Mix mix;
  mix.seed = seed;
  mix.password = pick(4) == 0;
  mix.seconds = 12 + pick(9);
  // Honest hosts at work: none to three, or one in all three slots.
  const int workers = pick(5);
  if (workers == 4) {
    mix.hosts.push_back({{Kind::kWorker, 0, false}, {Kind::kWorker, 0, false}, {Kind::kWorker, 0, false}});
  } else {
    for (int h = 0; h < workers; h++) mix.hosts.push_back({{pick(2) == 0 ? Kind::kWorker : Kind::kReader, 0, false}});
  }
  // Now and then an honest client that rests longer than a slot is kept for it, or one that connects afresh for each
  // request.
  if (pick(3) == 0) mix.hosts.push_back({{Kind::kRester, pick(100) * 20, false}});
  if (pick(3) == 0) mix.hosts.push_back({{Kind::kFresh, pick(100) * 20, pick(2) == 0}});
  const int hostiles = 1 + pick(8);
  for (int h = 0; h < hostiles; h++) {
    const int count = 1 + (pick(2) == 0 ? pick(4) : pick(40));
    const int start = pick(150) * 20;
    const int pause = pauses[static_cast<size_t>(pick(static_cast<int>(pauses.size())))];
    // Half of the hosts in lock-step: one kind, one pause, one start; a third of them from a new address with each
    // connection.
    const bool lockStep = pick(2) == 0;
    const bool spray = pick(3) == 0;
    const Kind hostKind = hostile[pick(kHostileKinds)];
    std::vector<Agent> agents;
    for (int i = 0; i < count; i++) {
      Agent a{lockStep ? hostKind : hostile[pick(kHostileKinds)], start, pick(2) == 0, pause, spray};
      if (!lockStep) {
        a.startMs = start + pick(50) * 20;
        if (pick(4) == 0) a.pauseMs = pauses[static_cast<size_t>(pick(static_cast<int>(pauses.size())))];
      }
      if (a.kind == Kind::kSilent) a.variant = false;         // silent for good
      if (a.kind == Kind::kCommandChurner) a.variant = true;  // closes as soon as it has sent
      // Large requests from a few connections of a host: each fills a socket's buffer, which the mix carries.
      if (a.kind == Kind::kBigSender && i >= 4) a.kind = Kind::kRetrier;
      agents.push_back(a);
    }
    mix.hosts.push_back(agents);
  }
  const int probes = 1 + pick(4);
  for (int p = 0; p < probes; p++) {
    mix.hosts.push_back({{Kind::kProbe, 1000 + pick((mix.seconds - 4) * 50) * 20, pick(2) == 0}});
  }
  if (pick(4) == 0) mix.rebuildMs = 2000 + pick((mix.seconds - 4) * 50) * 20;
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
    // The turn promise holds while at most two hosts keep working and nobody guesses, uploads or types; it judges
    // the hosts of one honest client or newcomer.
    int working = 0;
    bool plain = true;
    for (const std::vector<Agent>& host : mix.hosts) {
      bool works = false;
      for (const Agent& a : host) {
        works |= a.kind == Kind::kWorker || a.kind == Kind::kReader;
        plain &= a.kind != Kind::kTypist && a.kind != Kind::kUploader && a.kind != Kind::kGuesser &&
                 a.kind != Kind::kRightLogin && a.kind != Kind::kLapsedLogin && a.kind != Kind::kBriefGuesser &&
                 a.kind != Kind::kBigSender && !(a.kind == Kind::kSilent && a.variant);
      }
      working += works;
    }
    for (size_t h = 0; h < mix.hosts.size(); h++) {
      const std::vector<Agent>& host = mix.hosts[h];
      const Kind k = host[0].kind;
      hosts_[h].judged =
          plain && working <= 2 && host.size() == 1 &&
          (k == Kind::kProbe || k == Kind::kWorker || k == Kind::kReader || k == Kind::kRester || k == Kind::kFresh);
    }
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
    // QV_SLOT_GO_ON: to the mix's end after a broken promise (for the counts), the first one still reported.
    const bool goOn = std::getenv("QV_SLOT_GO_ON") != nullptr;
    for (int64_t p = 0; p < passes && (failure_.empty() || goOn); p++) {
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
    tornDown("stopped");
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
    rebuilding_ = false;
    return 0;
  }
  int boundPort(int) override { return 8080; }
  int accept(int listener, uint32_t* peer) override {
    if (mix_.rebuildMs >= 0 && !rebuilt_ && now_ >= mix_.rebuildMs * kMs) {
      // The server fails to take a connection (out of descriptors) and builds itself anew.
      rebuilt_ = true;
      rebuilding_ = true;
      for (const Conn& c : live()) {
        if (unseated(c)) {
          totals_.reached[kRebuilt]++;
          break;
        }
      }
      errno = EMFILE;
      return -1;
    }
    if (listener != kListener || backlog_.empty()) {
      acceptsEnded_ = true;
      errno = EAGAIN;
      return -1;
    }
    const int id = backlog_.front();
    backlog_.pop_front();
    Conn& c = conns_[id];
    c.accepted = true;
    c.placed = now_;
    c.order = ++accepts_;
    hosts_[static_cast<size_t>(c.host)].lastAccepted = now_;
    if (ready(c)) hosts_[static_cast<size_t>(c.host)].readyArrivedAt = now_;
    arrival_ = id;
    trace("accepted", c);
    *peer = static_cast<uint32_t>(0x0a000001 + c.host);
    return kFirstConnection + id;
  }
  // As Linux gives them: a peer that shut its sending side or closed shows POLLIN and POLLRDHUP; POLLHUP and
  // POLLERR come only after a reset.
  int poll(int fd, short events, short* revents) override {
    const Conn* c = used(fd);
    if (c == nullptr) {
      *revents = POLLNVAL;
      return 1;
    }
    int r = 0;
    if (!c->inbound.empty() || c->shut || c->reset) r |= POLLIN;
    if (c->shut || c->reset) r |= POLLRDHUP;
    if (c->reset) r |= POLLHUP | POLLERR;
    *revents = static_cast<short>(r & (events | POLLHUP | POLLERR));
    return *revents != 0 ? 1 : 0;
  }
  int queued(int fd, int* bytes) override {
    const Conn* c = used(fd);
    if (c == nullptr) {
      errno = EBADF;
      return -1;
    }
    *bytes = static_cast<int>(std::min<size_t>(c->inbound.size(), INT_MAX));
    return 0;
  }
  ssize_t recv(int fd, void* buffer, size_t length, bool peek) override {
    Conn* c = used(fd);
    if (c == nullptr) {
      errno = EBADF;
      return -1;
    }
    if (!peek) seatedNow(*c);
    if (c->reset) {
      errno = ECONNRESET;
      return -1;
    }
    if (c->inbound.empty()) {
      if (c->shut && !peek) endOfInput(*c);
      if (c->shut) return 0;
      errno = EAGAIN;
      return -1;
    }
    const size_t n = std::min(length, c->inbound.size());
    std::memcpy(buffer, c->inbound.data(), n);
    if (!peek) {
      c->requests += static_cast<int>(std::count(c->inbound.begin(), c->inbound.begin() + static_cast<long>(n), '\0'));
      c->read.append(c->inbound, 0, n);
      c->inbound.erase(0, n);
      c->inboundWhole = has_nul(c->inbound);
      readFrom(*c);
    }
    return static_cast<ssize_t>(n);
  }
  ssize_t send(int fd, const void* data, size_t length) override {
    Conn* c = used(fd);
    if (c == nullptr) {
      errno = EBADF;
      return -1;
    }
    seatedNow(*c);
    if (c->reset) {
      errno = EPIPE;
      return -1;
    }
    // A peer that closed takes the bytes and answers with a reset.
    if (c->peerClosed) c->reset = true;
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
  void close(int fd) override {
    check(kSockets);
    if (fd == kListener && listening_) {
      listening_ = false;
      accepting_ = false;
      // Closed last when the server builds itself anew; the kernel refuses what its queue held.
      if (!stopping_) tornDown("built itself anew");
      for (int id : backlog_) conns_[static_cast<size_t>(id)].closed = true;
      backlog_.clear();
      return;
    }
    Conn* c = open(fd);
    if (c == nullptr) {
      fail(kSockets, "the server closed socket " + std::to_string(fd) + ", which is not open");
      return;
    }
    c->closed = true;
    c->closedAsOf = acceptsEnded_ ? UINT64_MAX : accepts_;
    trace("closed", *c);
    if (stopping_ || rebuilding_) return;
    if (!c->seated && acceptsEnded_ && c->placed == now_) {
      // Taken in this pass and closed once the pass has taken every connection of the backlog: refused as it came
      // (or reset as it came), whatever the rest of the pass did. Judged as things were when the server took it.
      c->closedAsOf = c->order;
      asOf_ = c->order;
      unseatedClosed(*c);
      asOf_ = 0;
    } else if (!c->seated) {
      unseatedClosed(*c);
    } else if (c->eofAt == kNever) {
      closes_.push_back({idOf(*c), c->reset || c->shut, idle(*c), tooLong(*c), seatedThisPass_.size()});
    } else if (c->requests == 0) {
      // Its peer shut its side in a slot before a whole request: held as a refused connection is.
      check(kHolding);
      if (now_ - c->eofAt < kHoldUs && !holdsFull(*c)) {
        fail(kHolding, who(*c) + " was closed " + seconds(now_ - c->eofAt) + " after it shut its side in a slot");
      } else if (now_ - c->eofAt >= kHoldUs) {
        totals_.reached[kShutHeld]++;
      }
    }
  }

 private:
  // One TCP connection: what each end has sent that the other has not read, what the client did, and what the
  // server did to it through the socket calls.
  struct Conn {
    int actor = -1;
    int host = 0;
    std::string inbound;        // from the client, unread by the server
    bool inboundWhole = false;  // `inbound` holds a whole request (kept with it: the promises ask often)
    std::string unsent;         // from the client, waiting for room in `inbound`
    std::string outbound;       // from the server, unread by the client
    bool shut = false;          // the client sends no more (it shut its sending side, or closed)
    bool peerClosed = false;    // the client closed: it reads nothing more, and a reply sent to it brings a reset
    bool reset = false;         // the connection was reset
    int64_t sent = 0;           // bytes the client sent
    int64_t lastByte = kNever;
    // What the server did.
    bool accepted = false;
    bool seated = false;  // the server has read from it or written to it
    bool closed = false;
    int64_t eofAt = kNever;    // the server read the end of its input in a slot: the slot is free
    int requests = 0;          // whole requests the server read
    int64_t wholeAt = kNever;  // a whole request had come from the client
    uint64_t order = 0;        // of the accepts
    int64_t placed = 0;        // accepted
    int64_t seatedAt = 0;
    bool wholeWhenSeated = false;
    bool readyWhenSeated = false;
    // The order of the last accept when the server closed it (UINT64_MAX: once its pass had taken the backlog).
    uint64_t closedAsOf = 0;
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
    // Its place in the line as far as the network can tell (at the end of the last pass): when it joined (kNever:
    // not in line), whether the server may have dropped it and taken it in again at the back (it came back about
    // when its grace ran out, or the server built itself anew), and the last passes in which the server surely and
    // perhaps saw a connection of it.
    int64_t joined = kNever;
    bool unsure = false;
    int64_t presentLo = kNever;
    int64_t presentHi = kNever;
    int64_t lastAccepted = kNever;
    bool judged = false;  // the line's promise applies to its whole requests
    // The line's promise, across its client's tries: its first try (kNever: none waits), the hosts that may have
    // been in line before it then, those seated since, when one last was, and since when it has waited unbroken.
    int64_t firstTry = kNever;
    std::set<int> before;
    std::set<int> ahead;
    int64_t lastAhead = kNever;
    int64_t presentSince = kNever;
    bool wasReady = false;            // it had a whole request waiting at the end of the last pass
    int64_t wholeOutAt = kNever;      // the last pass at whose end it had a whole request without a slot
    bool readyAtStart = false;        // it had one as the pass began (its client's bytes come before the pass)
    int64_t readyArrivedAt = kNever;  // a connection of it came with one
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
  // A socket the server uses: one that is not open is a broken promise.
  Conn* used(int fd) {
    Conn* c = open(fd);
    check(kSockets);
    if (c == nullptr) fail(kSockets, "the server used socket " + std::to_string(fd) + ", which is not open");
    return c;
  }
  // Taken from the backlog and open, never read: waiting in a place or held.
  static bool unseated(const Conn& c) { return c.accepted && !c.closed && !c.seated; }
  // In a slot: seated, open, and its input not at its end.
  static bool inSlot(const Conn& c) { return c.seated && !c.closed && c.eofAt == kNever; }
  // Open without a slot: unseated, or held after its peer shut its side in a slot.
  static bool outside(const Conn& c) { return c.accepted && !c.closed && (!c.seated || c.eofAt != kNever); }
  // The same as things were once the server had taken the connection of order `asOf_` (0: as they are now). Between
  // two accepts of a pass nothing changes but what the server takes and closes: it seats in a pass (moving a
  // connection to a slot) before its reads and writes show it, and a slot's end of input shows only as it reads.
  bool seatedAsOf(const Conn& c) const { return c.seated && (asOf_ == 0 || c.seatedAt < now_); }
  bool outsideAsOf(const Conn& c) const {
    if (asOf_ == 0) return outside(c);
    if (!c.accepted || (c.placed == now_ && c.order > asOf_) || (c.closed && c.closedAsOf <= asOf_)) return false;
    return !seatedAsOf(c) || (c.eofAt != kNever && c.eofAt < now_);
  }
  bool wholeAsOf(const Conn& c) const { return c.seated && !seatedAsOf(c) ? c.wholeWhenSeated : c.inboundWhole; }
  bool readyAsOf(const Conn& c) const { return c.seated && !seatedAsOf(c) ? c.readyWhenSeated : ready(c); }
  // A reply to a peer that closed brings a reset: not before the server wrote to it.
  bool resetAsOf(const Conn& c) const { return c.reset && !(c.seated && !seatedAsOf(c) && c.peerClosed); }
  // Whether the connection holds what lets it take a slot.
  static bool ready(const Conn& c) { return c.inboundWhole || c.inbound.size() >= static_cast<size_t>(kLargeRequest); }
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
    // QV_SLOT_ONLY names the one promise judged (to see what a search finds of it alone).
    const char* only = std::getenv("QV_SLOT_ONLY");
    if (!failure_.empty() || (only != nullptr && *only && only != std::string(kPromiseNames[promise]))) return;
    char at[48];
    std::snprintf(at, sizeof at, " at %.2f s: ", static_cast<double>(now_) / kSecond);
    failure_ = kPromiseNames[promise] + std::string(at) + what;
  }

  // With QV_SLOT_TRACE set: what the server did to a connection, for reading a failing mix.
  void trace(const char* what, const Conn& c) const {
    if (std::getenv("QV_SLOT_TRACE") == nullptr) return;
    std::printf("%.2f %s #%d %s whole=%d shut=%d reset=%d placed=%.2f\n", static_cast<double>(now_) / kSecond, what,
                idOf(c), who(c).c_str(), c.inboundWhole, c.shut, c.reset, static_cast<double>(c.placed) / kSecond);
  }
  // The server read from the connection or wrote to it: it has a slot.
  void seatedNow(Conn& c) {
    if (c.seated) return;
    trace("seated", c);
    c.seated = true;
    c.seatedAt = now_;
    c.lastActivity = now_;
    c.lastWork = now_;
    c.wholeWhenSeated = c.inboundWhole;
    c.readyWhenSeated = ready(c);
    if (c.placed < now_ && !c.wholeWhenSeated && ready(c)) totals_.reached[kLargeSeated]++;
    if (c.placed < now_ && c.wholeWhenSeated && c.wholeAt > c.placed) totals_.reached[kLateWhole]++;
    check(kFreeSlot);
    if (c.placed < now_ && !ready(c)) {
      fail(kFreeSlot, "a waiting " + who(c) + " took a slot before it held a whole request");
    }
    // Its answers count with its host's wrong ones when its host had a burst going or a client counting so as the
    // pass began (the server seats before it serves).
    const Host& h = hosts_[static_cast<size_t>(c.host)];
    c.counted = h.lastWrongBefore != kNever && now_ - h.lastWrongBefore <= LoginThrottle::kBurstEndUs;
    for (const Conn& other : live()) {
      if (&other != &c && inSlot(other) && other.host == c.host && other.countedAt < now_) {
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

  // What the network can tell of the connections without a slot, `except` aside: how many each host has open, how
  // many of those hold a whole request, and the most of them that may wait in places (all that hold a whole request
  // and one more, kPerPlace at most; three hosts at most): the rest are held. And the fewest that surely wait once
  // the server has looked at them: while fewer than three other hosts hold a whole request and none of them was
  // seated less recently (which may take its place), a host that held one as the pass began has a place, with every
  // one of those it held (kPerPlace at most), seated since or not; and the places of the hosts that hold whole
  // requests hold the fewest of those.
  struct Outside {
    std::map<int, int> open;
    std::map<int, int> whole;
    std::map<int, int> wholeBefore;
    int all = 0;
    const Network* net = nullptr;
    // Whether another host that holds a whole request may be before `host` in line: its place may have been taken.
    bool mayBeTaken(int host) const {
      for (const auto& [h, count] : whole) {
        if (h != host && count > 0 && net->mayBeBefore(h, host)) return true;
      }
      return false;
    }
    int minWait(int host) const {
      int others = 0;
      for (const auto& [h, count] : whole) others += h != host && count > 0;
      const auto w = wholeBefore.find(host);
      return others < SlotPolicy::kPlaces && w != wholeBefore.end() && !mayBeTaken(host)
                 ? std::min(kPerPlace, w->second)
                 : 0;
    }
    int minWaitInAll() const {
      std::vector<int> each;
      for (const auto& [host, count] : whole) {
        const auto w = wholeBefore.find(host);
        // A host whose place may be taken may be leaving it, every one of its connections held.
        if (count > 0) each.push_back(w == wholeBefore.end() || mayBeTaken(host) ? 0 : std::min(kPerPlace, w->second));
      }
      std::sort(each.begin(), each.end());
      int sum = 0;
      for (size_t i = 0; i < each.size() && i < static_cast<size_t>(SlotPolicy::kPlaces); i++) sum += each[i];
      return sum;
    }
    int heldAtMost(int host) const {
      const auto o = open.find(host);
      return o == open.end() ? 0 : o->second - minWait(host);
    }
    int heldInAllAtMost() const { return all - minWaitInAll(); }
    int mayWait(int host) const {
      const auto w = whole.find(host);
      return std::min(kPerPlace, (w == whole.end() ? 0 : w->second) + 1) * (open.count(host) ? 1 : 0);
    }
    int mayWaitInAll() const {
      std::vector<int> each;
      for (const auto& [host, count] : open) each.push_back(std::min(count, mayWait(host)));
      std::sort(each.rbegin(), each.rend());
      int sum = 0;
      for (size_t i = 0; i < each.size() && i < static_cast<size_t>(SlotPolicy::kPlaces); i++) sum += each[i];
      return sum;
    }
    // The fewest of `host`'s and of all that are held.
    int heldAtLeast(int host) const {
      const auto o = open.find(host);
      return o == open.end() ? 0 : o->second - std::min(o->second, mayWait(host));
    }
    int heldInAllAtLeast() const { return all - mayWaitInAll(); }
  };
  // `asSeating`: those seated in this pass counted as without a slot, as they were while the server made room.
  Outside outsideNow(const Conn* except, bool asSeating = false) const {
    Outside o;
    o.net = this;
    for (const Conn& c : live()) {
      if (asOf_ != 0) {
        if (&c == except || !outsideAsOf(c)) continue;
        o.open[c.host]++;
        o.all++;
        if (seatedAsOf(c) || resetAsOf(c) || !wholeAsOf(c)) continue;
        o.whole[c.host]++;
        if (c.placed < now_) o.wholeBefore[c.host]++;
        continue;
      }
      const bool seatedInPass = asSeating && c.seated && c.seatedAt == now_ && c.placed < now_ && c.eofAt == kNever;
      if (&c == except || (!outside(c) && !seatedInPass)) continue;
      if (seatedInPass) {
        o.open[c.host]++;
        o.all++;
        if (c.wholeWhenSeated) {
          o.whole[c.host]++;
          o.wholeBefore[c.host]++;
        }
        continue;
      }
      o.open[c.host]++;
      o.all++;
      if (c.seated || c.reset || !c.inboundWhole) continue;
      o.whole[c.host]++;
      if (c.placed < now_) o.wholeBefore[c.host]++;
    }
    return o;
  }
  // Whether the server may close `c` at once rather than hold it: as many of its host, or of all, are held as may be.
  bool holdsFull(const Conn& c) {
    const Outside o = outsideNow(&c, true);
    const bool host = o.heldAtMost(c.host) >= kHeldPerHost;
    const bool all = o.heldInAllAtMost() >= kHeldInAll;
    if (host) totals_.reached[kHostBound]++;
    if (all) totals_.reached[kAllBound]++;
    return host || all;
  }

  // Whether waiting `c`, which holds a whole request, may be held for want of room: its host's place full of whole
  // requests, every place held by a host that holds one, or its place taken by a host seated less recently.
  static bool mayBeHeld(const Conn& c, const Outside& o) {
    int others = 0;
    for (const auto& [host, count] : o.whole) others += host != c.host && count > 0;
    const auto mine = o.whole.find(c.host);
    return (mine != o.whole.end() && mine->second - 1 >= kPerPlace) || others >= SlotPolicy::kPlaces ||
           o.mayBeTaken(c.host);
  }

  // The server read the end of a seated client's input: its slot is free.
  void endOfInput(Conn& c) {
    if (c.eofAt != kNever) return;
    c.eofAt = now_;
    trace("eof", c);
    closes_.push_back({idOf(c), true, false, false, seatedThisPass_.size()});
  }

  // The server stopped or closed its listener to build itself anew: every connection it took is closed.
  void tornDown(const char* what) {
    check(kSockets);
    for (const Conn& c : conns_) {
      if (c.accepted && !c.closed) {
        fail(kSockets, who(c) + " was left open when the server " + what);
        return;
      }
    }
  }

  // The server closed a connection that never had a slot.
  void unseatedClosed(const Conn& c) {
    check(kHolding);
    check(kKeptOut);
    if (c.reset) return;
    if (c.inboundWhole) {
      // A whole request: closed only when its host's place is full of whole requests, or every place may be held
      // by a host that holds one and was seated no more recently than its host (judged as the pass ends, when what
      // the pass's seatings did to the hosts' turns is known), or its place was taken with the holds full.
      const Outside o = outsideNow(&c);
      const auto mine = o.whole.find(c.host);
      if (mine == o.whole.end() || mine->second < kPerPlace) {
        // The hosts that hold one now, or held one while it may have been held (the one that took its place may
        // have been held in its turn since).
        KeptOut k{idOf(c), holdsFull(c), {}};
        for (size_t h = 0; h < hosts_.size(); h++) {
          const auto now = o.whole.find(static_cast<int>(h));
          if (static_cast<int>(h) != c.host &&
              ((now != o.whole.end() && now->second > 0) || hosts_[h].wholeOutAt >= now_ - kHoldUs - kPass)) {
            k.others.push_back(static_cast<int>(h));
          }
        }
        if (k.holdsFull) totals_.wholeClosedFull++;
        keptOut_.push_back(k);
      }
    }
    if (!c.inboundWhole && ready(c) && !c.shut && now_ - c.placed < SlotPolicy::kPartialHoldUs) {
      // It takes its host's turn from one with fewer bytes, takes room when it is held, and is never silent.
      check(kLarge);
      const Outside o = outsideNow(&c, true);
      int others = 0;
      for (const auto& [host, count] : o.open) others += host != c.host && count > 0;
      const auto mine = o.whole.find(c.host);
      bool large = false;
      for (const Conn& x : live()) {
        large |= &x != &c && x.host == c.host && outsideAsOf(x) && !seatedAsOf(x) && readyAsOf(x) && !wholeAsOf(x);
      }
      if (others < SlotPolicy::kPlaces && (mine == o.whole.end() || mine->second < kPerPlace) && !large) {
        fail(kLarge, who(c) + ", holding " + std::to_string(c.inbound.size()) + " bytes of a request, was closed " +
                         seconds(now_ - c.placed) + " after it came, while it had room");
        return;
      }
    }
    // Held first, so that a client that tries again at once when closed waits a while, unless as many are held as
    // may be.
    if (now_ - c.placed < kHoldUs) {
      if (!holdsFull(c)) {
        const Outside o = outsideNow(&c, true);
        fail(kHolding, who(c) + " was closed unanswered " + seconds(now_ - c.placed) + " after it came (of its host " +
                           std::to_string(o.heldAtMost(c.host)) + " may be held, of all " +
                           std::to_string(o.heldInAllAtMost()) + ")");
      }
      return;
    }
    totals_.reached[kHeldClosed]++;
  }

  // A whole request closed unanswered for want of room, judged as the pass ends: the other hosts that held one then.
  struct KeptOut {
    int id;
    bool holdsFull;
    std::vector<int> others;
  };
  void judgeKeptOut(const KeptOut& k) {
    const Conn& c = conns_[static_cast<size_t>(k.id)];
    // A host seated in the pass left the line: every host in it may take its place.
    if (std::any_of(seatedThisPass_.begin(), seatedThisPass_.end(),
                    [&](int id) { return conns_[static_cast<size_t>(id)].host == c.host; })) {
      return;
    }
    // The hosts that may be before its host in line keep their places, and may take its own.
    int keep = 0;
    for (int h : k.others) keep += mayBeBefore(h, c.host);
    const bool taker = keep > 0;
    if (keep >= SlotPolicy::kPlaces || (k.holdsFull && taker)) return;
    fail(kKeptOut, "a whole request of " + who(c) + " was closed unanswered " + seconds(now_ - c.placed) +
                       " after it came, while a place was free, held by a host that holds no whole request, or held" +
                       " by a host later in line than its own" + lineOf(c.host, k.others));
  }

  // A client that logged in and then answered wrongly.
  bool lapsed(const Conn& c) const { return mix_.password && c.loggedIn && c.wrongLast; }

  // When the upload last moved on, within kUploadHoldUs, and how many seated clients moved it on then (the slot
  // of one of them carries it).
  std::pair<int64_t, int> uploadMoved() const {
    std::pair<int64_t, int> last{kNever, 0};
    for (const Conn& c : live()) {
      if (!inSlot(c) || now_ - c.uploadMoved >= SlotPolicy::kUploadHoldUs) continue;
      if (c.uploadMoved > last.first) last = {c.uploadMoved, 0};
      if (c.uploadMoved == last.first) last.second++;
    }
    return last;
  }

  void beginPass() {
    arrival_ = -1;
    acceptsEnded_ = false;
    closes_.clear();
    seatedThisPass_.clear();
    seatedBefore_.clear();
    const auto upload = uploadMoved();
    keptOut_.clear();
    for (Host& h : hosts_) {
      h.lastWrongBefore = h.lastWrong;
      h.readyAtStart = false;
    }
    for (const Conn& c : live()) {
      if (unseated(c) && !c.reset && ready(c)) hosts_[static_cast<size_t>(c.host)].readyAtStart = true;
    }
    lineFull_ = lineMayBeFull();
    for (Conn& c : live()) {
      c.repliedThisPass = false;
      if (!inSlot(c)) continue;
      const bool carries = upload.second > 0 && c.uploadMoved == upload.first;
      seatedBefore_.push_back({idOf(c), c.host, c.sent > 0 || c.shut || c.reset, c.lastWork, c.seatedAt,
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
    // The newcomer's host has waited since it joined the line, which the network sees within a pass; one that was
    // not in line as the pass began joins in it.
    const Host& h = hosts_[static_cast<size_t>(newcomer.host)];
    if (surely) {
      if (!placeKnown(h) || lineFull_ || now_ - (h.joined + kPass) < SlotPolicy::kHandOverUs) {
        return kRankNone;
      }
      return mine.before - mine.closed >= theirs.before + theirs.taken - (newcomerSeated ? 1 : 0) + 2 ? kRankShare
                                                                                                      : kRankNone;
    }
    if (h.joined == kNever || now_ - (h.joined - kPass) < SlotPolicy::kHandOverUs) return kRankNone;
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
    if (rebuilding_ || !accepting_) {
      // Built anew: every connection it had is closed, and nothing is promised until it listens again. A host
      // whose whole request waited in the pass whose accept failed may have joined the line before it failed.
      for (int id : live_) {
        const Conn& c = conns_[static_cast<size_t>(id)];
        Host& h = hosts_[static_cast<size_t>(c.host)];
        if (unseated(c) && !c.reset && ready(c) && h.joined == kNever) h.joined = h.presentLo = h.presentHi = now_;
      }
      live_.erase(
          std::remove_if(live_.begin(), live_.end(), [this](int id) { return conns_[static_cast<size_t>(id)].closed; }),
          live_.end());
      // It keeps its line; the network can no longer tell where in it each host stands, nor judge its promise
      // across the rebuild.
      for (Host& h : hosts_) {
        h.unsure = h.joined != kNever;
        h.firstTry = kNever;
      }
      return;
    }
    for (const KeptOut& k : keptOut_) judgeKeptOut(k);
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

    judgeLine();
    std::vector<const Conn*> wholeWaiting;   // without a slot, with a whole request
    std::vector<const Conn*> surelyWaiting;  // of those, the ones that cannot be held for want of room
    const Outside o = outsideNow(nullptr);
    // Room as the server saw it while it seated: those it seated in this pass were still without a slot.
    Outside before = o;
    for (int id : seatedThisPass_) {
      const Conn& c = conns_[static_cast<size_t>(id)];
      if (c.placed < now_ && c.wholeWhenSeated) before.whole[c.host]++;
    }
    for (const Conn& c : live()) {
      if (!outside(c)) continue;
      check(kWaiting);
      // The server looks at every connection without a slot in each pass: one whose peer reset is closed in it.
      if (c.reset) fail(kWaiting, who(c) + " is left open after its peer reset");
      if (c.seated) continue;
      const bool whole = c.inboundWhole;
      // Held, a connection is closed a second on; waiting without a whole request, once it has been silent a
      // second or has waited kPartialHoldUs.
      if (!whole && now_ - c.placed > SlotPolicy::kPartialHoldUs + kHoldUs + kPass) {
        fail(kWaiting, who(c) + " without a whole request is open unseated " + seconds(now_ - c.placed) + " on");
      }
      const int64_t silent = now_ - std::max(c.placed, c.lastByte);
      if (!ready(c) && silent > SlotPolicy::kSilentYieldUs + kHoldUs + 2 * kPass) {
        fail(kWaiting, who(c) + " without a whole request is open unseated, silent for " + seconds(silent));
      }
      if (!whole) continue;
      wholeWaiting.push_back(&c);
      if (!mayBeHeld(c, before)) surelyWaiting.push_back(&c);
    }
    check(kHeldBounds);
    for (const auto& [host, count] : o.open) {
      if (o.heldAtLeast(host) > kHeldPerHost) {
        fail(kHeldBounds, "host " + std::to_string(host) + " has " + std::to_string(count) +
                              " connections open without a slot, " + std::to_string(o.heldAtLeast(host)) +
                              " of them held at least");
      }
    }
    if (o.heldInAllAtLeast() > kHeldInAll) {
      fail(kHeldBounds, std::to_string(o.all) + " connections are open without a slot, " +
                            std::to_string(o.heldInAllAtLeast()) + " of them held at least");
    }

    // The backlog is emptied in each pass.
    check(kBacklog);
    if (!backlog_.empty()) {
      fail(kBacklog, std::to_string(backlog_.size()) + " connections are left in the backlog, the first of " +
                         who(conns_[static_cast<size_t>(backlog_.front())]));
    }

    // Free slots, and the order of the waiting.
    int seatedNowCount = 0;
    for (const Conn& c : live()) seatedNowCount += inSlot(c);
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
        // The line: the host earliest in it first (a host that took a slot, in this pass too, is no longer in
        // it), then of a host the connection that came first.
        for (const Conn* w : surelyWaiting) {
          if (w->placed >= now_ || n.placed >= now_) continue;
          const int64_t theirs = keyAt(w->host, -1);
          const int64_t mine = keyAt(n.host, seatedThisPass_[i]);
          if (w->host == n.host ? w->order < n.order && mine != kNever
                                : theirs != kNever && mine != kNever && theirs < mine) {
            fail(kSeatingOrder,
                 who(n) + " took a slot while " + who(*w) + ", whose host is earlier in line, waited with a request");
          }
        }
      }
    }
    // No client keeps a slot it has a reason to give up while a whole request waits.
    if (seatedNowCount == SlotPolicy::kSlots) {
      for (const Seated& s : seatedBefore_) {
        const Conn& c = conns_[static_cast<size_t>(s.id)];
        if (c.closed) continue;
        if (lapsed(c) && !surelyWaiting.empty()) check(kGuessers);  // kept its slot
        for (const Conn* w : surelyWaiting) {
          check(kKeptSlots);
          const Rank rank = rankOf(s, *w, true);
          // A hand-over goes by turns: to none behind one whose host has not waited long enough.
          if (rank == kRankShare && std::any_of(wholeWaiting.begin(), wholeWaiting.end(), [&](const Conn* x) {
                return x->host != w->host && mayBeBefore(x->host, w->host);
              })) {
            continue;
          }
          if (rank != kRankNone) {
            fail(kKeptSlots, who(c) + " keeps its slot with reason " + std::to_string(rank) + " while " + who(*w) +
                                 " waits with a whole request");
          }
        }
      }
    }

    // What each connection holds as the pass ends.
    for (Conn& c : live()) {
      if (!inSlot(c)) continue;
      const bool replying = c.wrote < c.replyEnd;
      // With its last reply all out and nothing of it in hand, the server reads on: a whole request the client sent
      // is not left unread.
      check(kTaken);
      if (!replying && !has_nul(c.read) && c.inboundWhole && !tooLong(c)) {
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
        if (&other != &c && inSlot(other) && other.host == c.host) r.before[idOf(other)] = 0;
      }
    }
    live_.erase(
        std::remove_if(live_.begin(), live_.end(), [this](int id) { return conns_[static_cast<size_t>(id)].closed; }),
        live_.end());
    updateLine();
  }

  // Where `host` stood in line as the pass began, as far as the network can tell: kNever when it cannot (the line
  // may be full, or the server may have taken the host in again), kAfter when the host held a slot (it is in no
  // line, after all that are), otherwise when it joined (now: it had no place, and joins in this pass if it waits).
  static constexpr int64_t kAfter = INT64_MAX;
  // Whether the line may be full: the hosts in it, and those whose whole request came within a grace (the server
  // may have taken them in, and have held their connection or closed it at once), are as many as it holds.
  bool lineMayBeFull() const {
    return std::count_if(hosts_.begin(), hosts_.end(), [this](const Host& h) {
             return h.joined != kNever || h.readyArrivedAt >= now_ - kGraceUs - 2 * kPass;
           }) >= kLine;
  }
  int64_t lineKey(int host) const {
    if (lineFull_) return kNever;
    if (std::any_of(seatedBefore_.begin(), seatedBefore_.end(), [host](const Seated& s) { return s.host == host; })) {
      return kAfter;
    }
    const Host& h = hosts_[static_cast<size_t>(host)];
    if (h.joined == kNever) return now_;
    return placeKnown(h) ? h.joined : kNever;
  }
  // Whether the network knows where the host stands in line: it is in it, was not taken in again, and its grace
  // cannot have run out before this pass (a connection of it now may be its coming back).
  bool placeKnown(const Host& h) const {
    return h.joined != kNever && !h.unsure && now_ - h.presentLo <= kGraceUs - 2 * kPass;
  }
  // The same as connection `id` took its slot in this pass: kNever when another connection of the host took one in
  // it too (which went first is not told: the server first reads from them in the order of its slots).
  int64_t keyAt(int host, int id) const {
    for (int other : seatedThisPass_) {
      if (other != id && conns_[static_cast<size_t>(other)].host == host) return kNever;
    }
    return lineKey(host);
  }
  bool surelyBefore(int a, int b) const {
    const int64_t first = lineKey(a);
    const int64_t second = lineKey(b);
    return first != kNever && second != kNever && first < second;
  }
  bool mayBeBefore(int a, int b) const { return !surelyBefore(b, a); }
  // Where `host` and `others` stand in line, for a failure's message.
  std::string lineOf(int host, const std::vector<int>& others) const {
    std::string text = " (in line, joined: host " + std::to_string(host) + " " + seconds(lineKey(host));
    for (int h : others) text += ", host " + std::to_string(h) + " " + seconds(lineKey(h));
    return text + ")";
  }

  // The line's promise to a judged client, across its tries: its whole request is seated after at most one turn of
  // each host that may have been in line before its first try, and of no host that came after it, as far as it
  // was there to be seated (a whole request waiting or held at both ends of the pass); and within one turn
  // (kIdleTimeoutUs) of its first try, of the last host that went ahead of it, or of its coming back.
  void judgeLine() {
    for (size_t hi = 0; hi < hosts_.size(); hi++) {
      Host& h = hosts_[hi];
      if (!h.judged || h.firstTry == kNever) continue;
      const int me = static_cast<int>(hi);
      const bool seatedMe = std::any_of(seatedThisPass_.begin(), seatedThisPass_.end(),
                                        [&](int id) { return conns_[static_cast<size_t>(id)].host == me; });
      bool waits = false;
      for (const Conn& c : live()) waits |= c.host == me && unseated(c) && !c.reset && ready(c);
      const bool stayed = h.wasReady && (seatedMe || waits);
      // Those seated in the pass it is seated in are not ahead of it.
      for (int id : seatedMe ? std::vector<int>() : seatedThisPass_) {
        const Conn& c = conns_[static_cast<size_t>(id)];
        h.lastAhead = now_;
        const bool again = !h.ahead.insert(c.host).second;
        if (!stayed) continue;
        check(kTurn);
        if (h.before.count(c.host) == 0) {
          fail(kTurn, who(c) + ", whose host was not in line as host " + std::to_string(me) + " first tried " +
                          seconds(now_ - h.firstTry) + " ago, took a slot before it");
        } else if (again) {
          fail(kTurn, who(c) + " took a second turn before host " + std::to_string(me) + ", which first tried " +
                          seconds(now_ - h.firstTry) + " ago");
        }
      }
      if (!stayed || seatedMe) continue;
      check(kTurn);
      // One turn from its first try, from the last host that went ahead, from its coming back, or from the coming
      // of a host that may be before it in line.
      int64_t from = std::max({h.firstTry, h.lastAhead, h.presentSince});
      for (const Conn& x : live()) {
        if (unseated(x) && x.host != me && ready(x) && mayBeBefore(x.host, me)) {
          from = std::max(from, std::max(x.placed, x.wholeAt));
        }
      }
      if (now_ - from > SlotPolicy::kIdleTimeoutUs + 3 * kPass) {
        fail(kTurn, "host " + std::to_string(me) + " waits " + seconds(now_ - h.firstTry) +
                        " since its first try with a whole request, " + seconds(now_ - from) +
                        " since a host went ahead, it came back or one that may be before it came");
      }
    }
  }

  // The line as the pass leaves it, as far as the network can tell, and the first tries of the judged hosts.
  void updateLine() {
    const size_t n = hosts_.size();
    const bool full = lineMayBeFull();
    std::vector<char> slot(n), seated(n), waiting(n), readyOut(n), stayed(n);
    for (int id : seatedThisPass_) seated[static_cast<size_t>(conns_[static_cast<size_t>(id)].host)] = 1;
    for (const Conn& c : live()) {
      const size_t h = static_cast<size_t>(c.host);
      if (inSlot(c)) slot[h] = 1;
      if (!unseated(c) || c.reset) continue;
      waiting[h] = 1;
      if (c.inboundWhole) hosts_[h].wholeOutAt = now_;
      if (c.placed < now_) stayed[h] = 1;
      if (ready(c)) readyOut[h] = 1;
    }
    for (size_t hi = 0; hi < n; hi++) {
      Host& h = hosts_[hi];
      if (slot[hi] || seated[hi]) {
        h.joined = kNever;  // it took a slot: out of the line
        h.unsure = false;
      }
      if (h.joined != kNever) {
        if (waiting[hi] || h.lastAccepted == now_) {
          // Back about when its grace ran out: the server may have dropped it and taken it in again at the back.
          if (now_ - h.presentLo > kGraceUs - 2 * kPass) h.unsure = true;
          h.presentHi = now_;
          if (stayed[hi]) h.presentLo = now_;
        } else if (now_ - h.presentHi > kGraceUs + 2 * kPass) {
          h.joined = kNever;  // surely dropped
          h.unsure = false;
        }
      }
      // A host whose whole request waited as the pass began, without a slot then, joined as it began, though the
      // request may have gone since.
      const bool slotBefore = std::any_of(seatedBefore_.begin(), seatedBefore_.end(),
                                          [hi](const Seated& x) { return x.host == static_cast<int>(hi); });
      if (h.joined == kNever && !slot[hi] && (readyOut[hi] || (h.readyAtStart && !slotBefore && !seated[hi]))) {
        // One that lost its slot in the pass joins as the next begins, beside those that join then.
        h.joined = slotBefore || seated[hi] ? now_ + kPass : now_;
        h.unsure = full;  // the server may have found no room for it in line
        h.presentLo = now_;
        h.presentHi = now_;
      }
    }
    for (size_t hi = 0; hi < n; hi++) {
      Host& h = hosts_[hi];
      if (!h.judged) continue;
      if (seated[hi] || h.joined == kNever) h.firstTry = kNever;  // served, or gone beyond its grace
      if (h.firstTry == kNever && readyOut[hi] && !slot[hi] && !full && !h.unsure) {
        h.firstTry = now_;
        h.before.clear();
        h.ahead.clear();
        h.lastAhead = kNever;
        for (size_t x = 0; x < n; x++) {
          if (x != hi && (hosts_[x].joined != kNever || seated[x])) h.before.insert(static_cast<int>(x));
        }
      }
      if (readyOut[hi] && !h.wasReady) h.presentSince = now_;
    }
    for (size_t hi = 0; hi < n; hi++) hosts_[hi].wasReady = readyOut[hi];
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
    const size_t take = a.agent.kind == Kind::kDeaf                       ? 0
                        : a.agent.kind == Kind::kSlowReader && !c->closed ? 300
                                                                          : std::string::npos;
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

  // A connection attempt. With the backlog full the kernel drops it, and the client's kernel sends it again on its
  // schedule; after that the attempt fails, and the client tries anew after its pause.
  bool connect(Actor& a) {
    if (!accepting_) {
      a.next = now_ + between(100, 1000) * kMs;  // refused: nothing listens yet
      return false;
    }
    if (a.attempts == 0) a.firstAttempt = now_;
    if (static_cast<int>(backlog_.size()) >= kQueueHolds) {
      // The kernel's schedule of handshake resends: this mix's kernel, new or old.
      const bool newKernel = mix_.seed % 2 == 0;
      const int* resends = newKernel ? kSynResendsNew : kSynResendsOld;
      const int count =
          newKernel ? static_cast<int>(std::size(kSynResendsNew)) : static_cast<int>(std::size(kSynResendsOld));
      if (a.attempts < count) {
        a.next = a.firstAttempt + resends[a.attempts++] * kSecond;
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
    if (a.agent.spray) {
      c.host = static_cast<int>(hosts_.size());
      hosts_.emplace_back();
    }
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
    c.shut = true;
    c.peerClosed = true;
    a.conn = -1;
    a.next = now_ + pause;
  }
  int64_t reconnectPause(const Actor& a) {
    if (a.agent.pauseMs >= 0) return a.agent.pauseMs * kMs;
    switch (a.agent.kind) {
      case Kind::kByteChurner:
      case Kind::kGuesser:
        return a.agent.variant ? 0 : between(0, 200) * kMs;
      case Kind::kCommandChurner:
        return between(0, 200) * kMs;
      case Kind::kRetrier:
      case Kind::kRester:
      case Kind::kProbe:  // closed unanswered: again at once, as the project's client does
      case Kind::kFresh:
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
    if (c.reset || c.shut) return;
    c.unsent += bytes;
    flush(c);
  }
  void flush(Conn& c) {
    if (c.unsent.empty() || c.reset || c.closed) return;
    const size_t room = kReceiveBuffer - std::min(kReceiveBuffer, c.inbound.size());
    const size_t n = std::min(room, c.unsent.size());
    if (n == 0) return;
    c.inboundWhole = c.inboundWhole || std::memchr(c.unsent.data(), '\0', n) != nullptr;
    c.inbound.append(c.unsent, 0, n);
    c.unsent.erase(0, n);
    c.sent += static_cast<int64_t>(n);
    c.lastByte = now_;
    if (c.wholeAt == kNever && c.inboundWhole) c.wholeAt = now_;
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
          // The variant shuts a while later, or now and then as it comes.
          a.next = now_ + (agent.variant ? between(0, 2) * between(100, 1000) * kMs : 0);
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
      case Kind::kResetter:
        if (agent.variant && !a.said) {
          a.said = true;
          send(c, "w");
          break;
        }
        c.reset = true;
        a.conn = -1;
        a.next = now_ + reconnectPause(a);
        break;
      case Kind::kAskStay:
        if (!a.said) {
          a.said = true;
          send(c, std::string("browse root\\app") + '\0');
        }
        break;
      case Kind::kDeaf:
        if (!a.said) {
          a.said = true;
          send(c, std::string("browse root") + '\0');
        }
        break;
      case Kind::kRester:
      case Kind::kFresh:
        if (!a.outstanding && now_ >= a.next) {
          send(c, std::string("write w") + '\0');
          a.outstanding = true;
        }
        break;
      case Kind::kProbe:
        // At once, or as a request sent after the handshake comes: a pass or two after it connects.
        if (!a.said && (!agent.variant || now_ - a.connected >= kPass * (1 + a.host % 2))) {
          a.said = true;
          send(c, std::string("browse root\\app") + '\0');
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
        leave(a, c, reconnectPause(a));
        break;
      case Kind::kProbe:
        leave(a, c, INT64_MAX / 2);  // answered: it has what it came for
        break;
      case Kind::kRester:
        a.next = now_ + 6 * kSecond;
        break;
      case Kind::kFresh:
        leave(a, c, (agent.variant ? 6 : 1) * kSecond);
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
  bool lineFull_ = false;  // the line may be full: where a host stands in it is not told
  std::vector<RightAnswer> rightAnswers_;
  std::vector<KeptOut> keptOut_;
  std::string failure_;
  bool listening_ = false;
  bool accepting_ = false;  // listening
  bool stopping_ = false;
  bool rebuilt_ = false;     // the mix's rebuild has come
  bool rebuilding_ = false;  // from the failed accept until the server listens again
  // The server found the backlog empty in this pass.
  bool acceptsEnded_ = false;
  // The server closes the connections it refuses as they come only once its pass has taken every connection of the
  // backlog, after its later decisions of the pass (later arrivals taking places, seatings, give-ways): such a
  // close is judged as things were when it took the connection, this accept's order (0: as things are now).
  uint64_t asOf_ = 0;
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
    mixes++;
    Network network(mix, password, totals);
    const std::string failure = network.run(passes);
    if (failure.empty()) return true;
    totals.failures[failure.substr(0, failure.find(" at "))]++;
    ADD_FAILURE() << "mix " << mixes << ": promise " << failure << "\nthe mix, as a row of kRegressionMixes:\n    "
                  << row_of(mix);
    return false;
  }
  static int64_t passesOf(const Mix& mix) { return mix.seconds * kSecond / kPass; }

  LogCapture log;  // one warning line per burst of wrong answers
  remotetest::TestPassword password;
  std::string record;
  Totals totals;
  int mixes = 0;
};

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text ? std::strtoull(text, nullptr, 0) : fallback;
}

TEST_F(SlotPolicyTest, RegressionMixesKeepEveryPromise) {
  const uint64_t only = env_number("QV_SLOT_SET", 0);  // one mix alone, by its number, to trace it
  for (size_t i = 0; i < std::size(kRegressionMixes); i++) {
    if (only == 0 || i + 1 == only) runMix(kRegressionMixes[i], passesOf(kRegressionMixes[i]));
  }
}

// The reaches only the adversary sets make.
bool adversary_reach(int r) {
  return r == kHostBound || r == kAllBound || r == kRebuilt || r == kLateWhole || r == kShutHeld;
}

TEST_F(SlotPolicyTest, GeneratedMixesKeepEveryPromise) {
  constexpr int64_t kDefaultSteps = 200000;
  const uint64_t seed = env_number("QV_SLOT_SEED", 20240611);
  const int64_t steps = static_cast<int64_t>(env_number("QV_SLOT_STEPS", kDefaultSteps));
  std::mt19937_64 seeds(seed);
  const uint64_t only = env_number("QV_SLOT_SET", 0);  // one mix alone, by its number, to trace it
  for (uint64_t i = 1; totals.passes < steps; i++) {
    const Mix mix = generate(seeds());
    const int64_t passes = std::min(passesOf(mix), steps - totals.passes);
    if (only != 0 && i != only) {
      totals.passes += passes;
      continue;
    }
    runMix(mix, passes);
  }
  if (steps < kDefaultSteps) return;
  // The run reaches what every promise is about.
  for (int p = 0; p < kPromises; p++) {
    if (p != kHeldBounds && p != kKeptOut && p != kTurn) {
      EXPECT_GE(totals.checks[p], 1) << "promise " << kPromiseNames[p];
    }
  }
  for (int r = 0; r < kReaches; r++) {
    if (!adversary_reach(r)) {
      EXPECT_GE(totals.reached[r], 1) << kReachNames[r];
    }
  }
}

// Hostile hosts searched: each set's hosts, connections, kinds and pauses drawn anew. A failing set prints itself as
// a row of kRegressionMixes; the run says which bounds of the held connections it reached.
TEST_F(SlotPolicyTest, AdversarySetsKeepEveryPromise) {
  constexpr uint64_t kDefaultSets = 300;
  const uint64_t seed = env_number("QV_SLOT_SEED", 20240611);
  const uint64_t sets = env_number("QV_SLOT_ADVERSARY_SETS", kDefaultSets);
  std::mt19937_64 seeds(seed ^ 0xadfe25a1u);
  const auto began = std::chrono::steady_clock::now();
  uint64_t failed = 0;
  uint64_t firstFailed = 0;
  double firstFailedAfter = 0;
  const uint64_t only = env_number("QV_SLOT_SET", 0);  // one set alone, by its number, to trace it
  for (uint64_t i = 0; i < sets; i++) {
    const Mix mix = generate_adversary(seeds());
    if (only != 0 && i + 1 != only) continue;
    if (!runMix(mix, passesOf(mix)) && failed++ == 0) {
      firstFailed = i + 1;
      firstFailedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%llu adversary sets (%lld passes) in %.1f s; %llu failed", static_cast<unsigned long long>(sets),
              static_cast<long long>(totals.passes), took, static_cast<unsigned long long>(failed));
  if (failed > 0) {
    std::printf(", the first at set %llu after %.2f s", static_cast<unsigned long long>(firstFailed), firstFailedAfter);
  }
  for (const auto& [promise, count] : totals.failures) std::printf("; %d broke \"%s\"", count, promise.c_str());
  std::printf(
      "\nbounds reached: %lld closes at once with a host's %d held, %lld with %d held in all; %lld whole requests"
      " closed unanswered with the holds full\n",
      static_cast<long long>(totals.reached[kHostBound]), kHeldPerHost,
      static_cast<long long>(totals.reached[kAllBound]), kHeldInAll, static_cast<long long>(totals.wholeClosedFull));
  if (sets < kDefaultSets) return;
  for (int p : {kKeptOut, kHeldBounds, kHolding, kWaiting, kSockets, kTurn}) {
    EXPECT_GE(totals.checks[p], 1) << "promise " << kPromiseNames[p];
  }
  for (int r = 0; r < kReaches; r++) {
    if (adversary_reach(r) || r == kHeldClosed) {
      EXPECT_GE(totals.reached[r], 1) << kReachNames[r];
    }
  }
}

}  // namespace

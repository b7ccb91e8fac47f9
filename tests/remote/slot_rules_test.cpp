// Rules of the TCP slot policy that the generated mixes reach too seldom to judge, each played on the policy alone:
// a few connections behind a small Io that keeps where each one is (a slot, a waiting place, held, closed), the
// clock moved a pass at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "remote/ComInterface.h"
#include "remote/SlotPolicy.h"

namespace {

using Conn = SlotPolicy::Conn;

constexpr int64_t kPass = Com::kPassDelayUs;
constexpr int64_t kSecond = 1000000;

// Where each connection is, as the policy moves it.
class Network : public SlotPolicy::Io {
 public:
  struct Client {
    SlotPolicy::Host host = 0;
    SlotPolicy::Look look;
    bool closed = false;
    int held = 0;  // times it was held
  };

  // A connection of `host` that sent `bytes` (a whole request when `whole`), queued for the next pass.
  int connect(SlotPolicy::Host host, bool whole, int bytes = 16) {
    Client c;
    c.host = host;
    c.look.whole = whole;
    c.look.queued = bytes;
    clients_.push_back(c);
    backlog_.push_back(static_cast<int>(clients_.size()) - 1);
    return static_cast<int>(clients_.size()) - 1;
  }
  const Client& client(int id) const { return clients_[static_cast<size_t>(id)]; }
  Client& client(int id) { return clients_[static_cast<size_t>(id)]; }
  // Whether connection `id` is where `kind` says (open, as a waiter, held or in a slot).
  bool is(int id, Conn::Kind kind) const {
    for (const auto& [at, who] : at_) {
      if (who == id) return at.first == kind;
    }
    return false;
  }
  bool waits(int id) const { return is(id, Conn::kWaiter); }
  bool isHeld(int id) const { return is(id, Conn::kHeld); }
  // The server closes the client in `seat` (idle, or its peer gone).
  void dropSeat(int seat) { at_.erase({Conn::kSeat, seat}); }
  // The server closes every connection it has, as when it builds itself anew.
  void closeAll() {
    for (const auto& [at, id] : at_) client(id).closed = true;
    at_.clear();
  }

  SlotPolicy::Look look(Conn c) override { return client(at_.at(key(c))).look; }
  bool accept(SlotPolicy::Host* host, SlotPolicy::Look* look) override {
    if (backlog_.empty()) return false;
    const int id = backlog_.front();
    backlog_.erase(backlog_.begin());
    at_[{Conn::kArrival, 0}] = id;
    *host = client(id).host;
    *look = client(id).look;
    return true;
  }
  void close(Conn c) override {
    client(at_.at(key(c))).closed = true;
    at_.erase(key(c));
  }
  void move(Conn from, Conn to) override {
    const int id = at_.at(key(from));
    at_.erase(key(from));
    place(to, id);
  }
  void swap(Conn a, Conn b) override {
    const int first = at_.at(key(a));
    const int second = at_.at(key(b));
    place(a, second);
    place(b, first);
  }
  bool saidSomething(int) override { return false; }

 private:
  static std::pair<int, int> key(Conn c) { return {c.kind, c.index}; }
  void place(Conn c, int id) {
    at_[key(c)] = id;
    if (c.kind == Conn::kHeld) client(id).held++;
  }

  std::vector<Client> clients_;
  std::vector<int> backlog_;
  std::map<std::pair<int, int>, int> at_;
};

class SlotRulesTest : public ::testing::Test {
 protected:
  // One pass: the seated clients work (a command each pass, so none gives way), then the policy admits.
  void pass() {
    now_ += kPass;
    for (int s = 0; s < SlotPolicy::kSlots; s++) {
      if (!policy_.seat(s).taken) continue;
      policy_.spoke(s);
      policy_.requestTaken(s, true, now_);
    }
    policy_.admit(net_, now_);
  }
  void passUntil(int64_t at) {
    while (now_ < at) pass();
  }
  // Three working hosts in the slots.
  void fillSlots() {
    for (SlotPolicy::Host h = 1; h <= SlotPolicy::kSlots; h++) net_.connect(h, true);
    pass();
    for (int s = 0; s < SlotPolicy::kSlots; s++) ASSERT_TRUE(policy_.seat(s).taken);
  }
  // A whole request of `host` that takes a free place (and so joins the line) in the next pass.
  int waitWithWhole(SlotPolicy::Host host) {
    const int id = net_.connect(host, true);
    pass();
    EXPECT_TRUE(net_.waits(id)) << "host " << host;
    return id;
  }

  SlotPolicy policy_;
  Network net_;
  int64_t now_ = 0;
};

// When every place holds a whole request, one of a host earlier in line takes the place whose turn comes last: the
// host latest in line gives way, and no host between them is disturbed (it would only take that last place in turn).
TEST_F(SlotRulesTest, AWholeRequestTakesThePlaceOfTheHostLatestInLine) {
  fillSlots();
  const int a = waitWithWhole(10);
  const int x = waitWithWhole(11);
  // X's client is closed by its peer's reset; its host keeps its place in line for the grace.
  net_.client(x).look.gone = true;
  pass();
  ASSERT_TRUE(net_.client(x).closed);
  const int b = waitWithWhole(12);
  const int c = waitWithWhole(13);
  // X comes back: in line after A and before B and C, every place holding a whole request.
  const int back = net_.connect(11, true);
  for (int i = 0; i < 5; i++) pass();
  EXPECT_TRUE(net_.waits(back));
  EXPECT_TRUE(net_.waits(a));
  EXPECT_TRUE(net_.waits(b)) << "host 12, before 13 in line, lost its place";
  EXPECT_EQ(net_.client(b).held, 0);
  EXPECT_TRUE(net_.isHeld(c));
}

// A held whole request whose hold ends in the pass in which a seating empties a place takes that place: it is not
// closed beside room it may have.
TEST_F(SlotRulesTest, AHeldRequestTakesTheRoomASeatingLeavesInItsPass) {
  fillSlots();
  waitWithWhole(10);
  waitWithWhole(11);
  waitWithWhole(12);
  const int x = net_.connect(13, true);
  pass();
  ASSERT_TRUE(net_.isHeld(x));
  const int64_t heldAt = now_;
  // Its hold ends as a slot frees: the first in line is seated from its place, which empties.
  passUntil(heldAt + SlotPolicy::kHoldUs - kPass);
  ASSERT_TRUE(net_.isHeld(x));
  net_.dropSeat(0);
  policy_.release(0);
  pass();
  EXPECT_FALSE(net_.client(x).closed) << "closed as its hold ended, with a place emptied in the same pass";
  EXPECT_TRUE(net_.waits(x));
}

// Two hosts' requests larger than the socket takes, neither whole: one takes the other's place once that one has
// waited there kDisplaceAfterUs, counted from when it took the place, so the place changes hands once a second at
// most and not every pass.
TEST_F(SlotRulesTest, TwoUnfinishedLargeRequestsDoNotTakeAPlaceFromEachOtherEveryPass) {
  fillSlots();
  waitWithWhole(10);
  waitWithWhole(11);
  const int d = net_.connect(20, false, SlotPolicy::kLargeRequest + 1000);
  pass();
  ASSERT_TRUE(net_.waits(d));
  const int e = net_.connect(21, false, SlotPolicy::kLargeRequest + 1000);
  pass();
  ASSERT_TRUE(net_.isHeld(e));
  const int64_t from = now_;
  constexpr int kSeconds = 4;
  passUntil(from + kSeconds * kSecond);
  // Both still open: large requests wait for their senders.
  EXPECT_FALSE(net_.client(d).closed);
  EXPECT_FALSE(net_.client(e).closed);
  const int held = net_.client(d).held + net_.client(e).held;
  EXPECT_GE(held, 2) << "the place never changed hands";
  EXPECT_LE(held, kSeconds + 1) << "the place changed hands " << held << " times in " << kSeconds << " s";
}

// The line outlives a rebuild of the server (its accept failed: every connection closed, the listening socket made
// anew): hosts whose clients come back within the grace keep their order, so the one that came first is seated first
// even when its client comes back after the other's.
TEST_F(SlotRulesTest, TheLineIsKeptAcrossARebuildOfTheServer) {
  fillSlots();
  const int first = waitWithWhole(10);
  const int second = waitWithWhole(11);
  ASSERT_TRUE(net_.waits(first));
  ASSERT_TRUE(net_.waits(second));
  // The rebuild: every connection closed, the policy's slots, places and held released.
  net_.closeAll();
  policy_.releaseAll();
  pass();
  // The working clients come back first and take the free slots; then host 11's client, then host 10's.
  for (SlotPolicy::Host h = 1; h <= SlotPolicy::kSlots; h++) net_.connect(h, true);
  pass();
  for (int s = 0; s < SlotPolicy::kSlots; s++) ASSERT_TRUE(policy_.seat(s).taken);
  const int secondBack = net_.connect(11, true);
  pass();
  const int firstBack = net_.connect(10, true);
  pass();
  ASSERT_TRUE(net_.waits(secondBack));
  ASSERT_TRUE(net_.waits(firstBack));
  // A slot frees: it goes to host 10, first in line before the rebuild.
  net_.dropSeat(0);
  policy_.release(0);
  pass();
  EXPECT_TRUE(net_.is(firstBack, Conn::kSeat)) << "host 10, first in line before the rebuild, lost its turn";
  EXPECT_TRUE(net_.waits(secondBack));
}

// A host that holds a slot is not in line: a further client of it waits until no host without a slot waits, so
// beside a client of its own that keeps working it waits for as long as other hosts keep coming.
TEST_F(SlotRulesTest, AFurtherClientOfASeatedHostWaitsWhileOtherHostsKeepComing) {
  fillSlots();
  const int further = waitWithWhole(1);
  for (SlotPolicy::Host newcomer = 20; newcomer < 28; newcomer++) {
    const int id = waitWithWhole(newcomer);
    // A slot of host 2 or 3 (or of a newcomer seated since) frees: the newcomer takes it.
    const int seat = 1 + static_cast<int>(newcomer % 2);
    net_.dropSeat(seat);
    policy_.release(seat);
    pass();
    EXPECT_TRUE(net_.is(id, Conn::kSeat)) << "host " << newcomer;
    EXPECT_TRUE(net_.waits(further)) << "host " << newcomer;
  }
  // Nobody else waits: the next slot that frees is its.
  net_.dropSeat(1);
  policy_.release(1);
  pass();
  EXPECT_TRUE(net_.is(further, Conn::kSeat));
}

// A host's place outlives its connections for the grace (kGraceUs) only: a client that comes back within it is
// seated before a host that joined the line meanwhile; one that comes back later joins behind it.
class LineGrace : public SlotRulesTest, public ::testing::WithParamInterface<std::pair<int64_t, bool>> {};

TEST_P(LineGrace, AClientThatComesBackKeepsItsPlaceWithinTheGraceOnly) {
  const auto [away, keeps] = GetParam();
  fillSlots();
  const int first = waitWithWhole(10);
  net_.client(first).look.gone = true;  // reset by its peer: closed, its host's place kept for the grace
  pass();
  ASSERT_TRUE(net_.client(first).closed);
  const int64_t closedAt = now_;
  const int other = waitWithWhole(11);
  passUntil(closedAt + away);
  const int back = net_.connect(10, true);
  pass();
  ASSERT_TRUE(net_.waits(back));
  net_.dropSeat(0);
  policy_.release(0);
  pass();
  EXPECT_EQ(net_.is(back, Conn::kSeat), keeps) << "back after " << away / 1000 << " ms";
  EXPECT_EQ(net_.is(other, Conn::kSeat), !keeps) << "back after " << away / 1000 << " ms";
}

INSTANTIATE_TEST_SUITE_P(Away, LineGrace,
                         ::testing::Values(std::pair<int64_t, bool>{SlotPolicy::kGraceUs - 100000, true},
                                           std::pair<int64_t, bool>{SlotPolicy::kGraceUs + 100000, false}));

// Every address is a host: a client that comes back from many addresses, each within the grace, holds a place in
// line for each, and a newcomer waits a turn of each of them.
TEST_F(SlotRulesTest, AClientComingFromManyAddressesHoldsAPlaceForEach) {
  constexpr SlotPolicy::Host kFirst = 100;
  constexpr int kAddresses = 20;
  fillSlots();
  // Its connections, one an address, each with a whole request and sent again at once when the unit closes it.
  std::map<SlotPolicy::Host, int> open;
  for (SlotPolicy::Host h = kFirst; h < kFirst + kAddresses; h++) open[h] = net_.connect(h, true);
  const auto again = [&] {
    for (auto& [host, id] : open) {
      if (net_.client(id).closed) id = net_.connect(host, true);
    }
  };
  for (int i = 0; i < 50; i++) {
    pass();
    again();
  }
  constexpr SlotPolicy::Host kNewcomer = 500;
  open[kNewcomer] = net_.connect(kNewcomer, true);
  // A slot frees every half second: the addresses are seated one by one before the newcomer, each a host in line.
  int seatedBefore = 0;
  for (int turn = 0; turn < 2 * kAddresses && !net_.is(open[kNewcomer], Conn::kSeat); turn++) {
    const int seat = turn % SlotPolicy::kSlots;
    const SlotPolicy::Host leaving = policy_.seat(seat).host;
    net_.dropSeat(seat);
    policy_.release(seat);
    if (open.count(leaving) != 0 && leaving != kNewcomer) open.erase(leaving);  // served: it comes no more
    for (int i = 0; i < 25; i++) {
      pass();
      again();
    }
    const SlotPolicy::Host now = policy_.seat(seat).host;
    if (now >= kFirst && now < kFirst + kAddresses) seatedBefore++;
  }
  EXPECT_TRUE(net_.is(open[kNewcomer], Conn::kSeat)) << "the newcomer was never seated";
  EXPECT_EQ(seatedBefore, kAddresses) << "addresses seated before the newcomer";
}

}  // namespace

// The TCP server's rules of who gets a slot, a waiting place and a login turn.
#include "remote/SlotPolicy.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <utility>

void SlotPolicy::admit(Io& io, int64_t now) {
  releaseHeld(io, now);
  int order[kWaitEntries];
  int count = inOrder(order);
  for (int i = 0; i < count; i++) {
    Waiter& waiter = waiters_[order[i]];
    if (!review(waiter, io.look(order[i]), now)) {
      waiter.taken = false;
      io.closeWaiter(order[i]);
    } else if (waiter.whole || waiter.queued >= kLargeRequest) {
      // Once it holds a request: one still being typed would be closed in a slot, where only a whole request
      // counts as activity.
      const int free = freeSeat();
      if (free >= 0) {
        seatClient(free, waiter.host, waiter.spoke, now);
        waiter.taken = false;
        io.seatWaiter(order[i], free);
      }
    }
  }
  // Every connection of the backlog: the free slots first, then the hosts' places, the free places and the places
  // held too long without a request; those without room are held, so that their hosts alone wait on them.
  for (int taken = 0; taken < kAcceptsAPass; taken++) {
    Host host = 0;
    Look look;
    if (!io.accept(&host, &look)) break;
    placeArrival(io, host, look, now);
  }
  // Only one that holds a whole request may have a slot freed for it.
  count = inOrder(order);
  for (int i = 0; i < count; i++) {
    Waiter& newcomer = waiters_[order[i]];
    if (!newcomer.whole) continue;
    const int freed = giveWay(io, newcomer, now);
    if (freed >= 0) {
      seatClient(freed, newcomer.host, newcomer.spoke, now);
      newcomer.taken = false;
      io.seatWaiter(order[i], freed);
    }
  }
}

bool SlotPolicy::review(Waiter& waiter, const Look& look, int64_t now) const {
  if (look.gone) return false;
  if (look.queued > waiter.queued) {
    waiter.lastByte = now;
    waiter.spoke = true;
    waiter.queued = look.queued;
  }
  if (look.whole) waiter.whole = true;
  // A whole request waits for its slot, even when its peer has stopped sending: its reply can still go out.
  if (waiter.whole) return true;
  if (look.shut) return false;  // can no longer complete a request
  if (now - waiter.arrived >= kPartialHoldUs) return false;
  // A large request may have filled what the socket takes before it: its sender waits on us.
  return now - waiter.lastByte < kSilentYieldUs || waiter.queued >= kLargeRequest;
}

void SlotPolicy::placeArrival(Io& io, Host host, const Look& look, int64_t now) {
  const int free = freeSeat();
  if (free >= 0) {
    seatClient(free, host, look.queued > 0, now);  // nobody waits while a slot is free
    io.seatArrival(free);
    return;
  }
  Waiter arrived;
  arrived.taken = true;
  arrived.host = host;
  arrived.since = now;
  arrived.arrived = now;
  arrived.arrival = ++arrivals_;
  arrived.lastByte = now;
  if (!review(arrived, look, now)) {
    io.closeArrival();  // gone, or shut before a whole request: nobody waits on it
    return;
  }
  // A host that holds a place: the newcomer joins it, and the host's wait goes on (rules 3 and 5).
  int at = -1;
  int mine = 0;
  for (int i = 0; i < kWaitEntries; i++) {
    const Waiter& w = waiters_[i];
    if (!w.taken || w.host != host) continue;
    mine++;
    arrived.since = std::min(arrived.since, w.since);
    if (!w.whole) at = i;
  }
  if (at >= 0) {
    waiters_[at].taken = false;
    const int h = holdEntry(host);
    if (h >= 0) {
      held_[h] = Held{true, host, now};
      io.holdWaiter(at, h);
    } else {
      io.closeWaiter(at);
    }
  } else if (mine >= kPerPlace) {
    refuseArrival(io, host, now);
    return;
  } else if (mine == 0 && placesHeld() >= kPlaces) {
    // Every place is held: the one that came first of those that have waited long without a whole request.
    at = displaceable(now);
    if (at < 0) {
      refuseArrival(io, host, now);
      return;
    }
    waiters_[at].taken = false;
    io.closeWaiter(at);
  }
  // Room is certain here: each of at most kPlaces hosts has at most kPerPlace waiters, and this host has fewer or
  // holds no place while fewer than kPlaces are held.
  if (at < 0) at = freeEntry();
  assert(at >= 0);
  waiters_[at] = arrived;
  io.waitArrival(at);
}

int SlotPolicy::holdEntry(Host host) const {
  int mine = 0;
  int free = -1;
  for (int i = 0; i < kHeld; i++) {
    if (!held_[i].taken) {
      if (free < 0) free = i;
    } else if (held_[i].host == host) {
      mine++;
    }
  }
  return mine < kHeldPerHost ? free : -1;
}

void SlotPolicy::refuseArrival(Io& io, Host host, int64_t now) {
  const int h = holdEntry(host);
  if (h < 0) {
    io.closeArrival();
    return;
  }
  held_[h] = Held{true, host, now};
  io.holdArrival(h);
}

void SlotPolicy::releaseHeld(Io& io, int64_t now) {
  for (int i = 0; i < kHeld; i++) {
    if (held_[i].taken && now - held_[i].since >= kHoldUs) {
      held_[i].taken = false;
      io.closeHeld(i);
    }
  }
}

SlotPolicy::Yield SlotPolicy::giveWayRank(int seat, const Waiter& newcomer, int64_t now) const {
  const Seat& s = seats_[seat];
  // A login answer held for its turn protects its slot until it is checked, whatever else holds: the client waits
  // on us, and the time it waits is not its own.
  if (s.session.answerWaiting != 0) return Yield::kNone;
  if (!s.spoke && now - s.lastWork >= kSilentYieldUs) return Yield::kSilent;
  if (s.spoke && now - s.lastWork >= kYieldAfterUs) return Yield::kIdle;
  const ControlSession& c = s.session;
  if (loginRequired_ && c.answeredWrong && !c.loggedIn && c.answerWaiting == 0) return Yield::kGuesser;
  if (now - newcomer.since >= kHandOverUs && now - s.joined >= kHandOverUs &&
      heldBy(s.host) >= heldBy(newcomer.host) + 2) {
    return Yield::kShare;
  }
  return Yield::kNone;
}

int SlotPolicy::giveWay(Io& io, const Waiter& newcomer, int64_t now) {
  // The slot that carries the image upload while it moves on stays, whatever else holds: the upload is one for the
  // unit, so it is the slot that moved it last.
  const int upload = uploadSeat(now);
  // Best first: a connection that has said nothing (a client connects to send), then the one idle longest, then a
  // guesser whose last answer has been checked, then the longest held of a host with more than its share.
  int chosen = -1;
  std::pair<Yield, int64_t> best;
  for (int i = 0; i < kSlots; i++) {
    Seat& s = seats_[i];
    if (!s.taken || i == upload) continue;
    // Bytes that have come but that the server has not read yet count as said.
    if (!s.spoke && io.saidSomething(i)) s.spoke = true;
    const Yield rank = giveWayRank(i, newcomer, now);
    if (rank == Yield::kNone) continue;
    const bool byWork = rank == Yield::kSilent || rank == Yield::kIdle;
    const std::pair<Yield, int64_t> key{rank, byWork ? s.lastWork : s.joined};
    if (chosen < 0 || key < best) {
      chosen = i;
      best = key;
    }
  }
  if (chosen >= 0) {
    seats_[chosen].taken = false;
    io.closeSeat(chosen);
  }
  return chosen;
}

void SlotPolicy::seatClient(int seat, Host host, bool spoke, int64_t now) {
  // A new client starts with a session of its own; its wrong login answers count with those of its host.
  Seat& s = seats_[seat];
  s.taken = true;
  s.host = host;
  s.lastActivity = now;
  s.lastWork = now;
  s.joined = now;
  s.spoke = spoke;
  s.session.reset();
  s.session.login = nullptr;  // not counted as in use while the counts are searched
  LoginThrottle* count = countFor(seat, host, now);
  s.session.login = count;
  // It joins its count as if just checked: behind every client of the count already there.
  s.session.lastChecked = count->order;
}

void SlotPolicy::requestTaken(int seat, bool ranCommand, int64_t now) {
  seats_[seat].lastActivity = now;
  if (ranCommand) seats_[seat].lastWork = now;
}

void SlotPolicy::answered(int seat, int64_t now) {
  Seat& s = seats_[seat];
  ControlSession& c = s.session;
  if (c.login == &shared_ && c.answeredWrong && !c.loggedIn) remember(s.host, now);
  LoginThrottle& fresh = fresh_[seat];
  if (c.login != &fresh || fresh.failures == 0) return;
  // Its host's first wrong answer: from now on they count where the host's count.
  LoginThrottle* count = countOfGuesser(s.host, now);
  count->endBurstIfOver(now);
  for (int i = 0; i < fresh.failures; i++) count->noteWrong(now);
  c.login = count;
  c.lastChecked = ++count->order;
  fresh = LoginThrottle{};
}

void SlotPolicy::release(int seat) {
  seats_[seat].taken = false;
}

void SlotPolicy::releaseAll() {
  for (Seat& s : seats_) s.taken = false;
  for (Waiter& w : waiters_) w.taken = false;
  for (Held& h : held_) h.taken = false;
}

bool SlotPolicy::hasLoginTurn(int seat) const {
  const ControlSession& mine = seats_[seat].session;
  if (mine.answerWaiting == 0) return true;
  for (int i = 0; i < kSlots; i++) {
    const Seat& other = seats_[i];
    if (i != seat && other.taken && other.session.login == mine.login && other.session.answerWaiting != 0 &&
        ControlSession::answerComesBefore(other.session, mine)) {
      return false;
    }
  }
  return true;
}

int SlotPolicy::heldBy(Host host) const {
  return static_cast<int>(
      std::count_if(std::begin(seats_), std::end(seats_), [host](const Seat& s) { return s.taken && s.host == host; }));
}

int SlotPolicy::uploadSeat(int64_t now) const {
  int upload = -1;
  for (int i = 0; i < kSlots; i++) {
    const ControlSession& c = seats_[i].session;
    if (seats_[i].taken && c.uploadMoved != 0 && now - c.uploadMoved < kUploadHoldUs &&
        (upload < 0 || c.uploadMoved > seats_[upload].session.uploadMoved)) {
      upload = i;
    }
  }
  return upload;
}

int SlotPolicy::freeSeat() const {
  for (int i = 0; i < kSlots; i++) {
    if (!seats_[i].taken) return i;
  }
  return -1;
}

int SlotPolicy::freeEntry() const {
  for (int i = 0; i < kWaitEntries; i++) {
    if (!waiters_[i].taken) return i;
  }
  return -1;
}

int SlotPolicy::placesHeld() const {
  int held = 0;
  for (int i = 0; i < kWaitEntries; i++) {
    const Waiter& w = waiters_[i];
    bool first = w.taken;
    for (int j = 0; j < i && first; j++) first = !(waiters_[j].taken && waiters_[j].host == w.host);
    held += first;
  }
  return held;
}

int SlotPolicy::displaceable(int64_t now) const {
  int at = -1;
  for (int i = 0; i < kWaitEntries; i++) {
    const Waiter& w = waiters_[i];
    if (!w.taken || w.whole || now - w.arrived < kDisplaceAfterUs) continue;
    // A place that holds a whole request is its host's however long the request waits.
    const bool placeHoldsWhole = std::any_of(std::begin(waiters_), std::end(waiters_), [&w](const Waiter& other) {
      return other.taken && other.host == w.host && other.whole;
    });
    if (!placeHoldsWhole && (at < 0 || w.arrival < waiters_[at].arrival)) at = i;
  }
  return at;
}

int SlotPolicy::inOrder(int* order) const {
  int count = 0;
  for (int i = 0; i < kWaitEntries; i++) {
    if (waiters_[i].taken) order[count++] = i;
  }
  std::sort(order, order + count, [this](int a, int b) { return waiters_[a].arrival < waiters_[b].arrival; });
  return count;
}

bool SlotPolicy::peerFree(const Peer& peer, int64_t now) const {
  return !peer.login.inBurst(now) && std::none_of(std::begin(seats_), std::end(seats_), [&](const Seat& s) {
    return s.taken && s.session.login == &peer.login;
  });
}

SlotPolicy::Remembered* SlotPolicy::remembered(Host host, int64_t now) {
  for (Remembered& r : remembered_) {
    if (r.taken && r.host == host && now - r.lastFailure <= LoginThrottle::kBurstEndUs) return &r;
  }
  return nullptr;
}

void SlotPolicy::remember(Host host, int64_t now) {
  Remembered* r = remembered(host, now);
  if (r == nullptr) {
    for (Remembered& candidate : remembered_) {
      if (!candidate.taken || now - candidate.lastFailure > LoginThrottle::kBurstEndUs) {
        r = &candidate;
        break;
      }
    }
  }
  if (r == nullptr) return;  // as many guessing hosts as can be told apart: the newest are not remembered
  r->taken = true;
  r->host = host;
  r->lastFailure = now;
}

LoginThrottle* SlotPolicy::countFor(int seat, Host host, int64_t now) {
  for (Peer& peer : peers_) {
    if (peer.host == host && !peerFree(peer, now)) return &peer.login;
  }
  if (remembered(host, now) != nullptr) return &shared_;
  // A host with no wrong answer on record is not delayed by the guesses of others, as long as its first wrong
  // answer can still be told apart; beyond that many guessing hosts, every further host counts on the shared count.
  const bool room =
      std::any_of(std::begin(peers_), std::end(peers_), [&](const Peer& p) { return peerFree(p, now); }) ||
      std::any_of(std::begin(remembered_), std::end(remembered_),
                  [now](const Remembered& r) { return !r.taken || now - r.lastFailure > LoginThrottle::kBurstEndUs; });
  if (!room) return &shared_;
  fresh_[seat] = LoginThrottle{};
  return &fresh_[seat];
}

LoginThrottle* SlotPolicy::countOfGuesser(Host host, int64_t now) {
  for (Peer& peer : peers_) {
    if (peer.host == host && !peerFree(peer, now)) return &peer.login;
  }
  for (Peer& peer : peers_) {
    if (peerFree(peer, now)) {
      peer.host = host;
      peer.login = LoginThrottle{};
      return &peer.login;
    }
  }
  remember(host, now);
  return &shared_;
}

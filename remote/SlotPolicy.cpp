// The TCP server's rules of who gets a slot, a waiting place and a login turn.
#include "remote/SlotPolicy.h"

#include <algorithm>
#include <iterator>
#include <utility>

void SlotPolicy::admit(Io& io, int64_t now) {
  int order[kPlaces];
  int count = inOrder(order);
  for (int i = 0; i < count; i++) {
    Place& waiting = places_[order[i]];
    Why why = Why::kGone;
    if (!review(waiting, io.look(order[i]), now, &why)) {
      waiting.taken = false;
      io.closePlace(order[i], why);
    } else if (waiting.whole || waiting.queued >= kLargeRequest) {
      // Once it holds a request: one still being typed would be closed in a slot, where only a whole request
      // counts as activity.
      const int free = freeSeat();
      if (free >= 0) {
        seatClient(free, waiting.host, waiting.spoke, now);
        waiting.taken = false;
        io.seatWaiting(order[i], free);
      }
    }
  }
  // New connections take the free slots, then the free places, then the places held too long without a request.
  for (int taken = 0; taken < kListenBacklog + kPlaces && mayAccept(now); taken++) {
    Host host = 0;
    Look look;
    if (!io.accept(&host, &look)) break;
    placeArrival(io, host, look, now);
  }
  // Only one that holds a whole request may have a slot freed for it.
  count = inOrder(order);
  for (int i = 0; i < count; i++) {
    Place& newcomer = places_[order[i]];
    if (!newcomer.whole) continue;
    const int freed = giveWay(io, newcomer, now);
    if (freed >= 0) {
      seatClient(freed, newcomer.host, newcomer.spoke, now);
      newcomer.taken = false;
      io.seatWaiting(order[i], freed);
    }
  }
}

bool SlotPolicy::review(Place& place, const Look& look, int64_t now, Why* why) const {
  if (look.gone) {
    *why = Why::kGone;
    return false;
  }
  if (look.queued > place.queued) {
    place.lastByte = now;
    place.spoke = true;
    place.queued = look.queued;
  }
  if (look.whole) place.whole = true;
  // A whole request waits for its slot, even when its peer has stopped sending: its reply can still go out.
  if (place.whole) return true;
  if (look.shut) {
    *why = Why::kShut;  // can no longer complete a request
    return false;
  }
  if (now - place.arrived >= kPartialHoldUs) {
    *why = Why::kUnfinished;
    return false;
  }
  // A large request may have filled what the socket takes before it: its sender waits on us.
  if (now - place.lastByte >= kSilentYieldUs && place.queued < kLargeRequest) {
    *why = Why::kSilent;
    return false;
  }
  return true;
}

bool SlotPolicy::mayAccept(int64_t now) const {
  if (freeSeat() >= 0 || freePlace() >= 0) return true;
  return std::any_of(std::begin(places_), std::end(places_),
                     [now](const Place& p) { return p.taken && !p.whole && now - p.arrived >= kDisplaceAfterUs; });
}

void SlotPolicy::placeArrival(Io& io, Host host, const Look& look, int64_t now) {
  const int free = freeSeat();
  if (free >= 0) {
    seatClient(free, host, look.queued > 0, now);  // nobody waits while a slot is free
    io.seatArrival(free);
    return;
  }
  Place arrived;
  arrived.taken = true;
  arrived.host = host;
  arrived.since = now;
  arrived.arrived = now;
  arrived.arrival = ++arrivals_;
  arrived.lastByte = now;
  Why why = Why::kGone;
  if (!review(arrived, look, now, &why)) {
    io.refuseArrival();
    return;
  }
  // One place for each host: a newer connection takes the place of the older (a client that tried again, or one
  // that opens connection after connection, holds one place), and the host's wait goes on.
  int at = -1;
  for (int i = 0; i < kPlaces; i++) {
    Place& older = places_[i];
    if (older.taken && older.host == host) {
      arrived.since = std::min(arrived.since, older.since);
      older.taken = false;
      io.closePlace(i, Why::kReplaced);
      at = i;
    }
  }
  if (at < 0) at = freePlace();
  if (at < 0) {
    // Every place is taken: the one that came first of those that have waited long without a whole request.
    for (int i = 0; i < kPlaces; i++) {
      const Place& p = places_[i];
      if (p.taken && !p.whole && now - p.arrived >= kDisplaceAfterUs && (at < 0 || p.arrival < places_[at].arrival)) {
        at = i;
      }
    }
    if (at >= 0) {
      places_[at].taken = false;
      io.closePlace(at, Why::kDisplaced);
    }
  }
  if (at < 0) {
    io.refuseArrival();
    return;
  }
  places_[at] = arrived;
  io.placeArrival(at);
}

SlotPolicy::Yield SlotPolicy::giveWayRank(int seat, const Place& newcomer, int64_t now) const {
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

int SlotPolicy::giveWay(Io& io, const Place& newcomer, int64_t now) {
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
    io.closeSeat(chosen, Why::kGaveWay);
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
  for (Place& p : places_) p.taken = false;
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

int SlotPolicy::freePlace() const {
  for (int i = 0; i < kPlaces; i++) {
    if (!places_[i].taken) return i;
  }
  return -1;
}

int SlotPolicy::inOrder(int* order) const {
  int count = 0;
  for (int i = 0; i < kPlaces; i++) {
    if (places_[i].taken) order[count++] = i;
  }
  std::sort(order, order + count, [this](int a, int b) { return places_[a].arrival < places_[b].arrival; });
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

// The TCP server's rules of who gets a slot, a waiting place and a login turn.
#include "remote/SlotPolicy.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <utility>

void SlotPolicy::admit(Io& io, int64_t now) {
  // Every waiting and held connection is looked at; those whose peers are gone are closed.
  const auto lookAt = [&](Waiter* conns, int count, Conn::Kind kind) {
    for (int i = 0; i < count; i++) {
      if (conns[i].taken && !review(conns[i], io.look({kind, i}), now)) {
        conns[i].taken = false;
        io.close({kind, i});
      }
    }
  };
  lookAt(waiters_, kWaitEntries, Conn::kWaiter);
  lookAt(held_, kHeld, Conn::kHeld);
  keepLine(now);
  // The held whose request has become whole take room, before their time is up (waiting-place rule 5).
  placeHeld(io, now);
  // The waiting that are shut before a whole request or outstayed leave their places.
  int order[kWaitEntries];
  int count = inOrder(order);
  for (int i = 0; i < count; i++) {
    const int w = order[i];
    Waiter& waiter = waiters_[w];
    if (waiter.shut && !waiter.whole) {
      waiter.taken = false;  // it can no longer complete a request: held as a refused connection
      refuse(io, {Conn::kWaiter, w}, waiter, now);
    } else if (outstayed(waiter, now)) {
      waiter.taken = false;
      io.close({Conn::kWaiter, w});
    }
  }
  // The waiting that hold a request take the free slots by the line: once it holds a request, as one still being
  // typed would be closed in a slot, where only a whole request counts as activity.
  for (int free = freeSeat(); free >= 0; free = freeSeat()) {
    const int w = nextInTurn(ready);
    if (w < 0) break;
    seatWaiter(io, w, free, now);
  }
  // Places may have emptied, so a held one may now take room: before the new connections do, and before the held
  // whose time is up are closed.
  placeHeld(io, now);
  releaseHeld(io, now);
  // Every connection of the backlog: the free slots first, then the places; those without room are held, so that
  // their hosts alone wait on them.
  for (int taken = 0; taken < kAcceptsAPass; taken++) {
    Host host = 0;
    Look look;
    if (!io.accept(&host, &look)) break;
    placeArrival(io, host, look, now);
  }
  // Only one that holds a whole request may have a slot freed for it, by the line.
  bool tried[kWaitEntries] = {};
  for (;;) {
    const int w = nextInTurn([&](const Waiter& waiter) { return waiter.whole && !tried[&waiter - waiters_]; });
    if (w < 0) break;
    tried[w] = true;
    const int freed = giveWay(io, waiters_[w], now);
    if (freed >= 0) {
      seatWaiter(io, w, freed, now);
    } else if (now - waitingSince(waiters_[w].host, now) < kHandOverUs) {
      break;  // a hand-over is its before it is a later turn's
    }
  }
}

template <typename Eligible>
int SlotPolicy::nextInTurn(Eligible eligible) const {
  int next = -1;
  for (int i = 0; i < kWaitEntries; i++) {
    const Waiter& w = waiters_[i];
    if (!w.taken || !eligible(w)) continue;
    if (next < 0 || comesBefore(w, waiters_[next])) next = i;
  }
  return next;
}

bool SlotPolicy::review(Waiter& conn, const Look& look, int64_t now) {
  if (look.gone) return false;
  if (look.queued > conn.queued) {
    conn.lastByte = now;
    conn.spoke = true;
    conn.queued = look.queued;
  }
  if (look.whole) conn.whole = true;
  if (look.shut) conn.shut = true;
  return true;
}

bool SlotPolicy::outstayed(const Waiter& waiter, int64_t now) {
  // A whole request waits for its slot, even when its peer has stopped sending: its reply can still go out.
  if (waiter.whole) return false;
  if (now - waiter.cameAt >= kPartialHoldUs) return true;
  // A large request may have filled what the socket takes before it: its sender waits on us.
  return now - waiter.lastByte >= kSilentYieldUs && waiter.queued < kLargeRequest;
}

void SlotPolicy::placeArrival(Io& io, Host host, const Look& look, int64_t now) {
  const int free = freeSeat();
  if (free >= 0) {
    seatClient(free, host, look.queued > 0, now);  // nobody waits while a slot is free
    io.move({Conn::kArrival, 0}, {Conn::kSeat, free});
    return;
  }
  // Its client is back: a host in line keeps its place while it comes, even when it is closed before it has sent.
  if (Place* p = placeOf(host)) p->seen = now;
  Waiter arrived{.taken = true, .host = host, .cameAt = now, .placedAt = now, .order = ++arrivals_, .lastByte = now};
  if (!review(arrived, look, now)) {
    io.close({Conn::kArrival, 0});  // reset as it came: nobody waits on it
    return;
  }
  // In line before it looks for room, as it may take the place of a host later in line; out again when it is
  // closed at once, the holds being full.
  const bool joined = ready(arrived) && join(host, now);
  int ousted = -1;
  bool vacated = false;
  const int at = arrived.shut && !arrived.whole ? -1 : roomFor(arrived, now, &ousted, &vacated);
  if (at < 0) {
    if (refuse(io, {Conn::kArrival, 0}, arrived, now) < 0 && joined) leave(host);
    return;
  }
  if (vacated) vacate(io, at, now);
  if (ousted >= 0) {
    waiters_[ousted].taken = false;
    refuse(io, {Conn::kWaiter, ousted}, waiters_[ousted], now);
  }
  waiters_[at] = arrived;
  io.move({Conn::kArrival, 0}, {Conn::kWaiter, at});
}

int SlotPolicy::roomFor(const Waiter& conn, int64_t now, int* ousted, bool* vacated) const {
  *ousted = -1;
  *vacated = false;
  int mine = 0;
  int open = -1;  // the host's waiting connection without a whole request
  for (int i = 0; i < kWaitEntries; i++) {
    const Waiter& w = waiters_[i];
    if (!w.taken || w.host != conn.host) continue;
    mine++;
    if (!w.whole) open = i;
  }
  if (mine > 0) {
    // Its host's place (rule 3): beside the others, or the turn of the one without a whole request (which one that
    // holds kLargeRequest bytes of a request, and so can only wait on the server, also takes from one with fewer).
    if (!conn.whole && open >= 0) {
      if (conn.queued < kLargeRequest || waiters_[open].queued >= kLargeRequest) return -1;
      *ousted = open;
      return open;
    }
    if (mine >= kPerPlace) {
      if (!conn.whole || open < 0) return -1;
      *ousted = open;
      return open;
    }
  } else if (placesHeld() >= kPlaces) {
    // Every place is held: the first to come of those whose host holds no whole request, or for a whole request the
    // place of the host latest in line of those later than its own (rule 4).
    *ousted = displaceable(conn, now);
    if (*ousted < 0 && conn.whole) {
      *ousted = takeable(conn);
      *vacated = *ousted >= 0;
    }
    return *ousted;
  }
  // Room is certain here: each of at most kPlaces hosts has at most kPerPlace waiters, and this host has fewer or
  // holds no place while fewer than kPlaces are held.
  const int at = freeEntry();
  assert(at >= 0);
  return at;
}

void SlotPolicy::placeHeld(Io& io, int64_t now) {
  int order[kHeld];
  int count = 0;
  for (int h = 0; h < kHeld; h++) {
    if (held_[h].taken && ready(held_[h])) order[count++] = h;
  }
  std::sort(order, order + count, [this](int a, int b) { return comesBefore(held_[a], held_[b]); });
  for (int i = 0; i < count; i++) {
    const int h = order[i];
    if (!held_[h].taken) continue;  // closed as another took its host's place
    // One that has waited kPartialHoldUs without a whole request waits no more (rule 6): were it to take room, it
    // could be held anew each time another took that room, and never be closed.
    if (outstayed(held_[h], now)) continue;
    Waiter conn = held_[h];
    int ousted = -1;
    bool vacated = false;
    const int at = roomFor(conn, now, &ousted, &vacated);
    if (at < 0) continue;
    conn.placedAt = now;
    if (vacated) vacate(io, at, now);
    const Waiter out = waiters_[at];
    waiters_[at] = conn;
    // The connection whose turn or place it takes is held in its stead, or closed. In exchange: entry `h` is left
    // to it (refuse swaps the two connections), so `h` stays taken, now by the ousted one, whose copy `out` was
    // made before `conn` overwrote its waiter entry.
    if (ousted >= 0 && refuse(io, {Conn::kWaiter, at}, out, now, h) == h) continue;
    held_[h].taken = false;
    io.move({Conn::kHeld, h}, {Conn::kWaiter, at});
  }
}

void SlotPolicy::vacate(Io& io, int at, int64_t now) {
  const Host host = waiters_[at].host;
  int order[kWaitEntries];
  const int count = inOrder(order);
  for (int i = 0; i < count; i++) {
    const int w = order[i];
    if (w == at || waiters_[w].host != host) continue;
    waiters_[w].taken = false;
    refuse(io, {Conn::kWaiter, w}, waiters_[w], now);
  }
}

int SlotPolicy::takeable(const Waiter& conn) const {
  const uint64_t mine = lineOrder(conn.host);
  int at = -1;
  for (int i = 0; i < kWaitEntries; i++) {
    const Waiter& w = waiters_[i];
    // The place whose turn comes last: of the host latest in line (or not in it), the connection that came last.
    if (w.taken && w.host != conn.host && lineOrder(w.host) > mine && (at < 0 || comesBefore(waiters_[at], w))) {
      at = i;
    }
  }
  return at;
}

bool SlotPolicy::ready(const Waiter& conn) {
  return conn.whole || conn.queued >= kLargeRequest;
}

bool SlotPolicy::comesBefore(const Waiter& a, const Waiter& b) const {
  const uint64_t first = lineOrder(a.host);
  const uint64_t second = lineOrder(b.host);
  return first != second ? first < second : a.order < b.order;
}

const SlotPolicy::Place* SlotPolicy::placeOf(Host host) const {
  for (const Place& p : line_) {
    if (p.taken && p.host == host) return &p;
  }
  return nullptr;
}

uint64_t SlotPolicy::lineOrder(Host host) const {
  const Place* p = placeOf(host);
  return p != nullptr ? p->order : UINT64_MAX;
}

int64_t SlotPolicy::waitingSince(Host host, int64_t now) const {
  const Place* p = placeOf(host);
  return p != nullptr ? p->since : now;
}

bool SlotPolicy::join(Host host, int64_t now) {
  // A host with a slot joins once it holds none.
  if (heldBy(host) > 0 || placeOf(host) != nullptr) return false;
  Place* free = std::find_if(std::begin(line_), std::end(line_), [](const Place& p) { return !p.taken; });
  // A full line takes nobody: no host in it goes for a newer one, and this one tries again.
  if (free == std::end(line_)) return false;
  *free = Place{true, host, ++joins_, now, now};
  return true;
}

void SlotPolicy::leave(Host host) {
  if (Place* p = placeOf(host)) p->taken = false;
}

void SlotPolicy::keepLine(int64_t now) {
  for (Place& p : line_) {
    if (!p.taken) continue;
    const auto mine = [&p](const Waiter& w) { return w.taken && w.host == p.host; };
    if (std::any_of(std::begin(waiters_), std::end(waiters_), mine) ||
        std::any_of(std::begin(held_), std::end(held_), mine)) {
      p.seen = now;
    } else if (now - p.seen > kGraceUs) {
      p.taken = false;  // its host did not come back
    }
  }
  // Hosts whose whole requests wait and that hold no slot (any more) join, in the order their connections came.
  int order[kWaitEntries];
  const int count = inOrder(order);
  for (int i = 0; i < count; i++) {
    if (ready(waiters_[order[i]])) join(waiters_[order[i]].host, now);
  }
  for (const Waiter& h : held_) {
    if (h.taken && ready(h)) join(h.host, now);
  }
}

int SlotPolicy::holdEntry(Host host, int leaving) const {
  int mine = 0;
  int free = leaving;
  for (int i = 0; i < kHeld; i++) {
    if (!held_[i].taken) {
      if (free < 0) free = i;
    } else if (held_[i].host == host && i != leaving) {
      mine++;
    }
  }
  return mine < kHeldPerHost ? free : -1;
}

int SlotPolicy::refuse(Io& io, Conn c, const Waiter& conn, int64_t now, int leaving) {
  const int h = holdEntry(conn.host, leaving);
  if (h < 0) {
    io.close(c);
    return h;
  }
  held_[h] = conn;
  held_[h].taken = true;
  held_[h].heldSince = now;
  if (h == leaving) {
    io.swap(c, {Conn::kHeld, h});
  } else {
    io.move(c, {Conn::kHeld, h});
  }
  return h;
}

void SlotPolicy::releaseHeld(Io& io, int64_t now) {
  for (int i = 0; i < kHeld; i++) {
    if (held_[i].taken && now - held_[i].heldSince >= kHoldUs) {
      held_[i].taken = false;
      io.close({Conn::kHeld, i});
    }
  }
}

void SlotPolicy::peerShut(Io& io, int seat, int64_t now) {
  Seat& s = seats_[seat];
  s.taken = false;
  if (s.requested) {
    io.close({Conn::kSeat, seat});
    return;
  }
  const Waiter conn{
      .host = s.host, .cameAt = s.joined, .order = ++arrivals_, .lastByte = now, .spoke = s.spoke, .shut = true};
  refuse(io, {Conn::kSeat, seat}, conn, now);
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
  if (now - waitingSince(newcomer.host, now) >= kHandOverUs && now - s.joined >= kHandOverUs &&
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
    io.close({Conn::kSeat, chosen});
  }
  return chosen;
}

void SlotPolicy::seatWaiter(Io& io, int w, int seat, int64_t now) {
  waiters_[w].taken = false;
  seatClient(seat, waiters_[w].host, waiters_[w].spoke, now);
  io.move({Conn::kWaiter, w}, {Conn::kSeat, seat});
}

void SlotPolicy::seatClient(int seat, Host host, bool spoke, int64_t now) {
  leave(host);  // it has its turn
  // A new client starts with a session of its own; its wrong login answers count with those of its host.
  Seat& s = seats_[seat];
  s.taken = true;
  s.host = host;
  s.lastActivity = now;
  s.lastWork = now;
  s.joined = now;
  s.spoke = spoke;
  s.requested = false;
  s.session.reset();
  s.session.login = nullptr;  // not counted as in use while the counts are searched
  LoginThrottle* count = countFor(seat, host, now);
  s.session.login = count;
  // It joins its count as if just checked: behind every client of the count already there.
  s.session.lastChecked = count->order;
}

void SlotPolicy::requestTaken(int seat, bool ranCommand, int64_t now) {
  seats_[seat].lastActivity = now;
  seats_[seat].requested = true;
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
  for (Waiter& h : held_) h.taken = false;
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
    const auto before = [this, i](const Waiter& w) { return w.taken && w.host == waiters_[i].host; };
    held += waiters_[i].taken && std::none_of(waiters_, waiters_ + i, before);
  }
  return held;
}

int SlotPolicy::displaceable(const Waiter& newcomer, int64_t now) const {
  int at = -1;
  for (int i = 0; i < kWaitEntries; i++) {
    const Waiter& w = waiters_[i];
    if (!w.taken || w.whole || (!newcomer.whole && now - w.placedAt < kDisplaceAfterUs)) continue;
    // A place that holds a whole request is its host's however long the request waits.
    const bool placeHoldsWhole = std::any_of(std::begin(waiters_), std::end(waiters_), [&w](const Waiter& other) {
      return other.taken && other.host == w.host && other.whole;
    });
    if (!placeHoldsWhole && (at < 0 || w.order < waiters_[at].order)) at = i;
  }
  return at;
}

int SlotPolicy::inOrder(int* order) const {
  int count = 0;
  for (int i = 0; i < kWaitEntries; i++) {
    if (waiters_[i].taken) order[count++] = i;
  }
  std::sort(order, order + count, [this](int a, int b) { return waiters_[a].order < waiters_[b].order; });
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

// Who gets the TCP server's client slots, its waiting places and its login turns, and who is held or closed: the
// rules alone, without sockets or threads. The server (remote/TcpServer.h) tells the policy what it sees of each
// connection and carries out its decisions through Io; the clock comes in with every call. Runs on "comTasks" only.
// The README and docs/architecture.md ("Who gets the TCP slots") say the same in prose.
//
// Ready: a connection holding a whole request, or kLargeRequest bytes of one (all its socket may take before the
// server reads).
// - The line. Hosts whose ready connections find no free slot wait in one line, in the order they came; a host
//   never seen joins at its back. A host in a slot is not in line (it joins once it holds none) and leaves the line
//   when seated. A place outlives its host's connections for kGraceUs, and a connection of the host coming (even one
//   closed before its request came) keeps it: a client closed unanswered that tries again at once, or whose handshake
//   the kernel sends again 1-3 s later, keeps its place; hosts that do not come back drop out. The line has kLine
//   places; when they are taken a further host is not taken in (nobody in line goes for it) and tries again.
// - Slots. A connection made while a slot is free takes it. Otherwise ready waiting connections take free slots by
//   the line (hosts not in line after all in it; of one host, the first to come). A slot is closed when nothing has
//   moved on it (a whole request taken, part of a reply sent) for kIdleTimeoutUs.
// - Waiting places: kPlaces, each of one host (peer address).
//   1. Each pass takes the kernel's whole queue (kAcceptsAPass at most), so that it never holds one host's connection
//      behind another's from pass to pass. Between passes it holds kListenBacklog + 1; beyond, the kernel drops.
//   2. A connection without a free slot waits in its host's place: up to kPerPlace there, each ready but one.
//   3. A newer connection of a host with a place waits beside the others while there is room; a full place gives it
//      the turn of the one that is not ready when it holds a whole request (or when it holds kLargeRequest bytes
//      and that one fewer). A waiting whole request is never closed by a newer connection of its host.
//   4. A host without a place takes a free one, or the place of a host with no whole request (the first to come of
//      those): at once when it holds a whole request, otherwise once that connection has waited kDisplaceAfterUs
//      since it took the place (so that two hosts do not take a place from each other every pass). When every place
//      holds a whole request, a whole request takes the place of the host latest in line of those later than its
//      own (or not in it), and every connection of that place is held. So hosts that hold no whole request never
//      keep a whole request out, and hosts later in line never keep out one before them.
//   5. A connection without room, one whose turn or place another took, and one whose peer shuts its sending side
//      before a whole request (waiting, new, or in a slot, which is freed at once) is held: open and unread, closed
//      kHoldUs later, so that a client that tries again at once when closed costs about a close a second. The held
//      are looked at as the waiting are: one that becomes ready takes room as an arriving one would (unless it has
//      waited kPartialHoldUs), by the line, before the pass's arrivals and before the held whose time is up are
//      closed (after the pass's seatings too); one whose peer is gone is closed. kHeldPerHost a host and kHeld in
//      all; beyond, closed at once.
//   6. A waiting connection is closed when its peer is gone, after kSilentYieldUs without a byte (unless it has sent
//      kLargeRequest bytes), and after kPartialHoldUs without a whole request. A whole request waits however long,
//      even once its peer has shut its side or closed (the two look the same), until it is seated and answered.
// - Giving way. Only a waiting whole request makes a client give its slot up, tried by the line; one whose host has
//   waited in line less than kHandOverUs and gets no slot stops the trying (reason 4 is its before a later turn's).
//   The reasons, best first (the best any client has decides; among those clients, the one named):
//   1. nothing sent for kSilentYieldUs since it got the slot: the longest silent;
//   2. no command for kYieldAfterUs: the longest without;
//   3. while a password is set, a checked wrong login answer, no right one and no answer held: the first seated;
//   4. the newcomer's host has waited kHandOverUs, and the client, seated kHandOverUs, is of a host holding two slots
//      more than the newcomer's: the first seated.
//   The slot that moved the image upload last (within kUploadHoldUs) and one whose login answer is held are kept.
// - Login counts. Wrong answers count per host: kPeers hosts apart, further ones on one shared count (its hosts
//   remembered, kRemembered at most, while their burst lasts). A host with no wrong answer on record counts on a
//   fresh count of its slot until its first. The waiting answers of one count are checked one at a time once its
//   delay is over, least recently checked first; a client joins its count as if just checked, so a right answer
//   waits at most one delay behind each client of its count there before it. A waiting answer keeps its slot.
#pragma once

#include <cstdint>
#include <utility>

#include "remote/ControlSession.h"

class SlotPolicy {
 public:
  using Host = uint32_t;  // the peer's IPv4 address, as the socket gives it

  static constexpr int kSlots = 3;
  static constexpr int kPlaces = kSlots;
  static constexpr int kPerPlace = 4;
  // Room for the connections that wait in the places.
  static constexpr int kWaitEntries = kPlaces * kPerPlace;
  static constexpr int kHeldPerHost = 32;
  static constexpr int kHeld = 64;
  static constexpr int kListenBacklog = 8;
  // More than the kernel queues for kListenBacklog: the loop ends on an empty queue well before.
  static constexpr int kAcceptsAPass = 64;
  static constexpr int kBufferSize = 65536;
  static constexpr int kLargeRequest = kBufferSize / 2;
  static constexpr int64_t kIdleTimeoutUs = 5000000;
  static constexpr int64_t kSilentYieldUs = 1000000;
  static constexpr int64_t kYieldAfterUs = kIdleTimeoutUs;
  static constexpr int64_t kHandOverUs = kIdleTimeoutUs;
  static constexpr int64_t kUploadHoldUs = kIdleTimeoutUs;
  static constexpr int64_t kDisplaceAfterUs = kSilentYieldUs;
  static constexpr int64_t kHoldUs = kSilentYieldUs;
  // The longest a waiting connection may take to send its request, bytes coming or not (in a slot a request must
  // be whole within kIdleTimeoutUs: typing into a raw connection is no way to use the unit).
  static constexpr int64_t kPartialHoldUs = 30000000;
  static constexpr int kPeers = 16;
  static constexpr int kRemembered = 256;
  // The line's places, and how long a host's place outlives its connections: beyond a client's retry at once
  // after its close, and the kernel's first two resends of a dropped handshake (1 and 2 s after it, or 1 and 3 s).
  static constexpr int kLine = 256;
  static constexpr int64_t kGraceUs = 3500000;

  // A client slot as the policy sees it. `session` is the client's protocol standing, which the command
  // interface updates as it runs the client's requests.
  struct Seat {
    bool taken = false;
    Host host = 0;
    int64_t joined = 0;        // when the client got the slot
    int64_t lastActivity = 0;  // connection, last whole request or last progress of a reply
    int64_t lastWork = 0;      // connection or last request that ran a command
    bool spoke = false;        // some bytes came since the connection was made
    bool requested = false;    // a whole request came on the connection
    ControlSession session;
  };
  // A connection that waits in its host's place, or is held.
  struct Waiter {
    bool taken = false;
    Host host = 0;
    int64_t cameAt = 0;    // when the server took the connection from the backlog
    int64_t placedAt = 0;  // when it took its waiting entry (the last time, when it was held between)
    uint64_t order = 0;    // orders the connections by when they came
    int64_t lastByte = 0;  // when the bytes it has sent last grew (when it came until it sends)
    int queued = 0;        // bytes it has sent, unread
    bool spoke = false;
    bool whole = false;     // they hold a whole request
    bool shut = false;      // its peer sends no more
    int64_t heldSince = 0;  // when it was held, if it is
  };
  // What the server sees of a waiting or held connection, without reading it.
  struct Look {
    bool gone = false;   // reset (a peer that closed looks as one that shut its sending side)
    bool shut = false;   // its peer will send no more
    int queued = 0;      // bytes it has sent
    bool whole = false;  // they hold a whole request (the server searches only what came since it last looked)
  };
  // A connection the server has: the one just taken from the backlog, a waiter (0 to kWaitEntries - 1), a held
  // connection (0 to kHeld - 1) or a slot's (0 to kSlots - 1).
  struct Conn {
    enum Kind { kArrival, kWaiter, kHeld, kSeat } kind;
    int index;
  };
  // What the server does with the sockets while the policy admits connections.
  class Io {
   public:
    virtual ~Io() = default;
    // What waiter or held connection `c` has sent.
    virtual Look look(Conn c) = 0;
    // Takes the next connection from the backlog and looks at it; false when there is none.
    virtual bool accept(Host* host, Look* look) = 0;
    // Closes `c` (a slot's connection: the slot with it).
    virtual void close(Conn c) = 0;
    // Connection `from` becomes `to`, which is free: takes a slot, waits, or is held.
    virtual void move(Conn from, Conn to) = 0;
    // Connections `a` and `b` take each other's places (a held one waits, and the waiter it replaces is held).
    virtual void swap(Conn a, Conn b) = 0;
    // Whether bytes have come from the client in `seat` that the server has not read yet.
    virtual bool saidSomething(int seat) = 0;
  };

  SlotPolicy() = default;
  SlotPolicy(const SlotPolicy&) = delete;
  SlotPolicy& operator=(const SlotPolicy&) = delete;

  // Whether a password is set (the guessers' rule applies only then).
  void setLoginRequired(bool required) { loginRequired_ = required; }

  // One pass over the waiting: closes those that went away, fell silent or took too long, gives the free slots to
  // those that hold a request, takes new connections from the backlog, and has clients give way to the waiting that
  // hold a whole request.
  void admit(Io& io, int64_t now);

  // What the server tells of a client in a slot.
  void spoke(int seat) { seats_[seat].spoke = true; }
  // A whole request of the client is in hand: run now, or held for its login turn (`ranCommand` false); `ranCommand`:
  // it ran a command (an empty keep-alive does not).
  void requestTaken(int seat, bool ranCommand, int64_t now);
  // Part of a reply went out.
  void replyMoved(int seat, int64_t now) { seats_[seat].lastActivity = now; }
  // The request that the client's session has just run may have held a checked login answer.
  void answered(int seat, int64_t now);
  // The peer of the client in `seat` shut its sending side: its slot is free at once, and its connection is held as a
  // refused one is when no whole request came on it (waiting-place rule 5), otherwise closed.
  void peerShut(Io& io, int seat, int64_t now);
  // The slot's connection was closed by the server (its peer went away, or nothing moved on it: see idle).
  void release(int seat);
  // The server builds itself anew: every connection is gone (the line stays, for the clients that come back).
  void releaseAll();

  // Whether the client has had nothing move for kIdleTimeoutUs.
  bool idle(int seat, int64_t now) const { return now - seats_[seat].lastActivity > kIdleTimeoutUs; }
  // Whether the waiting login answer of the client (if any) is the one of its count to be checked next.
  bool hasLoginTurn(int seat) const;

  const Seat& seat(int seat) const { return seats_[seat]; }
  Seat& seat(int seat) { return seats_[seat]; }
  const Waiter& waiter(int w) const { return waiters_[w]; }
  const Waiter& held(int h) const { return held_[h]; }

 private:
  // Why a slot may be given up to a newcomer, best first.
  enum class Yield { kSilent, kIdle, kGuesser, kShare, kNone };
  struct Peer {
    Host host = 0;
    LoginThrottle login;
  };
  struct Remembered {
    Host host = 0;
    int64_t lastFailure = 0;
    bool taken = false;
  };
  // A host's place in line.
  struct Place {
    bool taken = false;
    Host host = 0;
    uint64_t order = 0;  // orders the places by when their hosts joined
    int64_t since = 0;   // when it joined
    int64_t seen = 0;    // when a connection of its host last waited or was held
  };

  // Looks at a waiter's or held connection's bytes; false when its peer is gone.
  static bool review(Waiter& conn, const Look& look, int64_t now);
  // Whether a waiter without a whole request has waited too long or fallen silent (waiting-place rule 6).
  static bool outstayed(const Waiter& waiter, int64_t now);
  // Where a new connection of `host` goes: a free slot, room in the places, held, or closed.
  void placeArrival(Io& io, Host host, const Look& look, int64_t now);
  // Where `conn` may wait (waiting-place rules 2 to 4): the waiter entry it takes, -1 when there is no room;
  // `*ousted`: that entry's waiter, to be held, -1 when the entry is free; `*vacated`: it takes the place of a host
  // that holds a whole request, whose other waiting connections are to be held too.
  int roomFor(const Waiter& conn, int64_t now, int* ousted, bool* vacated) const;
  // The held connections that became ready take room where there is some, by the line.
  void placeHeld(Io& io, int64_t now);
  // The connections of the host waiting in entry `at`'s place, but that one, are held (waiting-place rule 4).
  void vacate(Io& io, int at, int64_t now);
  // The waiting connection of a host later in line than `conn`'s (or not in it), whose place `conn` may take
  // (waiting-place rule 4): of the host latest in line; -1 when none.
  int takeable(const Waiter& conn) const;
  static bool ready(const Waiter& conn);
  // Whether `a`'s turn comes before `b`'s: its host earlier in line, or of one host it came first.
  bool comesBefore(const Waiter& a, const Waiter& b) const;
  const Place* placeOf(Host host) const;
  Place* placeOf(Host host) { return const_cast<Place*>(std::as_const(*this).placeOf(host)); }
  // Where `host` is in line: the larger the later, UINT64_MAX when it is not in line.
  uint64_t lineOrder(Host host) const;
  // Since when `host` has waited in line: now when it is not in line.
  int64_t waitingSince(Host host, int64_t now) const;
  // `host`, whose ready connection finds no free slot, joins the line at its back unless it is in it, holds a
  // slot or finds the line full; true when it joined.
  bool join(Host host, int64_t now);
  void leave(Host host);
  // Hosts that did not come back within kGraceUs leave the line; hosts whose ready connections wait or are held
  // join.
  void keepLine(int64_t now);
  // The waiting connection whose turn it is (slot rule) among those `eligible` admits; -1 when none.
  template <typename Eligible>
  int nextInTurn(Eligible eligible) const;
  // Where a connection of `host` may be held; -1 when the host or all hosts hold as many as may be.
  // `leaving`: a held entry about to be left, which it may be (and is not counted as the host's).
  int holdEntry(Host host, int leaving = -1) const;
  // Holds `c` (as `conn`), or closes it when the holds are full: the held entry it takes, -1 when closed. With
  // `leaving`, the held connection there, about to take `c`'s place, takes it in exchange.
  int refuse(Io& io, Conn c, const Waiter& conn, int64_t now, int leaving = -1);
  // Closes the held connections whose time is up.
  void releaseHeld(Io& io, int64_t now);
  // Why the client in `seat` would give its slot up to `newcomer` now (kNone: it keeps it).
  Yield giveWayRank(int seat, const Waiter& newcomer, int64_t now) const;
  // The slot given up to `newcomer` (closed through io), -1 when none.
  int giveWay(Io& io, const Waiter& newcomer, int64_t now);
  void seatClient(int seat, Host host, bool spoke, int64_t now);
  // Waiter `w` takes slot `seat`.
  void seatWaiter(Io& io, int w, int seat, int64_t now);
  int heldBy(Host host) const;
  // The slot of the image upload that moved last within kUploadHoldUs; -1 when none.
  int uploadSeat(int64_t now) const;
  int freeSeat() const;
  int freeEntry() const;
  // How many hosts hold a place.
  int placesHeld() const;
  // The waiting connection of a place that holds no whole request and may be taken by `newcomer`, of another host
  // (the first to come of those); -1 when none.
  int displaceable(const Waiter& newcomer, int64_t now) const;
  // The waiting in the order they came.
  int inOrder(int* order) const;
  // The count of a client of `host` getting slot `seat`.
  LoginThrottle* countFor(int seat, Host host, int64_t now);
  // Where the wrong answers of `host` count from its first one on.
  LoginThrottle* countOfGuesser(Host host, int64_t now);
  bool peerFree(const Peer& peer, int64_t now) const;
  Remembered* remembered(Host host, int64_t now);
  void remember(Host host, int64_t now);

  Seat seats_[kSlots];
  Waiter waiters_[kWaitEntries];
  Waiter held_[kHeld];     // held before their close (waiting-place rule 5)
  uint64_t arrivals_ = 0;  // the order of the last connection taken from the backlog
  bool loginRequired_ = false;
  // Kept across rebuilds of the server: reconnecting does not start a burst afresh.
  Peer peers_[kPeers];
  LoginThrottle shared_;
  Remembered remembered_[kRemembered];
  LoginThrottle fresh_[kSlots];
  // Kept across rebuilds too: a client that comes back keeps its place.
  Place line_[kLine];
  uint64_t joins_ = 0;
};

// Who gets the TCP server's client slots, its waiting places and its login turns, and who is closed: the rules
// alone, without sockets or threads. The server (remote/TcpServer.h) tells the policy what it sees of each
// connection and carries out what the policy decides; the policy's state is the slots, the waiting places, the
// held connections and the login counts, and the clock comes in with every call. Runs on "comTasks" only.
//
// The rules, on the server's clock (docs/architecture.md, "Who gets the TCP slots", says the same in prose):
// - The line. Hosts whose whole requests (or kLargeRequest bytes of one, which may be all the socket takes before the
//   server reads) find no free slot wait in one line, in the order they came: such a host joins at its back, a host
//   never seen before too. A host that holds a slot is not in line: its other whole requests join at the back once it
//   holds none, and a host leaves the line when it takes a slot. A host's place outlives its connections for kGraceUs
//   (a client closed unanswered that tries again at once, or whose handshake the kernel dropped and sends again a
//   second or two later, keeps it); a host that does not come back within it drops out. The line has kLine places:
//   when they are all taken a host not in it is not taken in (no host in line goes for a newer one): its request
//   takes no place of another's whole requests (rule 4) and, without room, is held (rule 5); its client tries again.
// - Slots. A connection made while a slot is free takes it at once. A waiting connection takes a free slot once it
//   holds a whole request (or kLargeRequest bytes of one): the one whose host is earliest in line first (hosts not in
//   line after all those in it), and of a host's the one that came first. A slot is closed when nothing has moved on
//   it (a whole request taken, part of a reply sent) for kIdleTimeoutUs.
// - Waiting places. There are kPlaces places, each held by one host (peer address).
//   1. The server takes every connection of the backlog in each pass (kAcceptsAPass at most), so that the kernel's
//      queue, first come first served, never holds one host's connection behind another's from one pass to the
//      next. Between two passes it holds kListenBacklog + 1: connections that come faster (reset as they come, or
//      closed at once beyond the held and tried again at once) can fill it, and the kernel drops further attempts.
//   2. A connection that finds no free slot waits in its host's place: up to kPerPlace connections of that host wait
//      in it, every one that holds a whole request and at most one that does not.
//   3. A newer connection of a host that holds a place joins it while there is room: beside the others while fewer
//      than kPerPlace wait there, the one without a whole request keeping its turn; one that holds a whole request
//      takes the turn of the host's waiting connection without one when the place is full (as one that holds
//      kLargeRequest bytes of a request takes the turn of one with fewer). A waiting whole request is therefore never
//      closed by a newer connection of its host.
//   4. A connection of a host without a place takes a free place, or the place of a host that holds no whole request
//      (the first to come of those, an order not promised): at once when it holds a whole request itself, and otherwise
//      once that host's connection has waited kDisplaceAfterUs there (since it took the place: one held between counts
//      afresh, so that two hosts' connections cannot take the place from each other in every pass, each held anew, and
//      outlast rule 6 and their holds). Hosts that hold no whole request therefore never keep a whole request out: it
//      takes such a place in the pass it is whole, held (rule 5) or not. When every place holds a whole request, one
//      that holds a whole request itself takes the place of the host latest in line of those later in line than its
//      own (or not in it), and every connection waiting there is held (rule 5). Hosts later in line therefore never
//      keep out a host before them.
//   5. A connection that finds no room (its host's place is full, or no place can be its host's), one whose turn or
//      place another connection took, and one whose peer shuts its sending side before a whole request (waiting,
//      just taken, or in a slot, whose slot is free at once), is held: left open and unread, and closed kHoldUs
//      later. Its client, which waits on the open socket, cannot try again before then, so a host's clients that
//      try again at once when closed cost about one close a second each. The held are looked at as the waiting
//      are: one whose request becomes whole (or kLargeRequest bytes) takes room as an arriving one would (rules 3
//      and 4) unless it has waited kPartialHoldUs without a whole request, before the connections that arrive in the
//      same pass and before the held whose time is up are closed (among themselves by the line); one whose peer is gone
//      is closed at once. A host has kHeldPerHost held at most and all hosts kHeld; beyond those, such a connection is
//      closed at once. Holding costs only the host it counts.
//   6. A waiting connection is closed when its peer is gone (reset), when it has sent nothing for kSilentYieldUs
//      (its bytes are looked at, not read) unless it has sent kLargeRequest bytes (its sender may be waiting on the
//      socket), and when it has waited kPartialHoldUs without a whole request. One that holds a whole request waits
//      however long, even when its peer has shut its sending side (or closed: the two look the same) until it is
//      seated, answered and closed.
// - Giving way. Only a waiting connection that holds a whole request makes a client give its slot up, and only a
//   client that does not use its slot or a host that holds more than its share. The waiting are tried by the line
//   (as for a free slot), and one whose host has waited in line less than kHandOverUs and gets no slot stops the
//   trying: the hand-over of reason 4, which depends on the newcomer, goes to no later turn before it. The reasons,
//   best first (the first that any client has decides, and among clients with it the one named):
//   1. a connection that has sent nothing for kSilentYieldUs (since it got the slot): the longest silent;
//   2. a client that has run no command for kYieldAfterUs: the one longest without;
//   3. while a password is set, a client whose last checked login answer was wrong, that has given no right one and
//      whose next answer is not held: the one seated first;
//   4. once the newcomer's host has waited kHandOverUs, a client seated kHandOverUs at least of a host that holds at
//      least two slots more than the newcomer's host: the one seated first.
//   The slot whose client moved the image upload on last, within kUploadHoldUs, and a slot whose login answer is
//   held for its count's turn, are never given up.
// - Login counts. Wrong answers count per host: kPeers hosts apart, further ones together on one shared count (the
//   hosts on it are remembered, kRemembered at most, while their burst lasts). A host with no wrong answer on
//   record counts on a fresh count of its slot until its first wrong answer, so it is never delayed by the
//   guesses of others. The waiting answers of one count are checked one at a time, once the count's delay is
//   over, the client checked least recently first; a client joins its count as if just checked, so a client that
//   reconnects goes behind those already waiting, and a right answer waits at most one delay behind each client
//   of its count that was there before it. A waiting answer protects its slot until it is checked.
#pragma once

#include <cstdint>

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
  // The longest a waiting connection may take to send its request, whether or not its bytes still come (in a slot
  // each request has kIdleTimeoutUs: a request must be whole within 5 s, so typing into a raw connection is no way
  // to use the unit).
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
    bool whole = false;  // they hold a whole request
    bool shut = false;   // its peer sends no more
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
  const Waiter& held(int h) const { return held_[h].conn; }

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

  // A connection held before its close (waiting-place rule 5): as it was when held, and looked at since.
  struct Held {
    bool taken = false;
    int64_t since = 0;
    Waiter conn;
  };

  // Looks at a waiter's or held connection's bytes; false when its peer is gone.
  static bool review(Waiter& conn, const Look& look, int64_t now);
  // Whether a waiter without a whole request has waited too long or fallen silent (waiting-place rule 6).
  static bool outstayed(const Waiter& waiter, int64_t now);
  // Where a new connection of `host` goes: a free slot, room in the places, held, or closed.
  void placeArrival(Io& io, Host host, const Look& look, int64_t now);
  // Where `conn` may wait (waiting-place rules 2 to 4): the waiter entry it takes, -1 when there is no room;
  // `*ousted`: that entry's waiter when `conn` takes its turn or its place (to be held), -1 when the entry is free;
  // `*vacated`: whether it takes the place of a host that holds a whole request, whose other waiting connections
  // are to be held too.
  int roomFor(const Waiter& conn, int64_t now, int* ousted, bool* vacated) const;
  // The held connections whose request has become whole take room where there is some, in the order they came.
  void placeHeld(Io& io, int64_t now);
  // The connections of the host waiting in entry `at`'s place, but that one, are held (waiting-place rule 4).
  void vacate(Io& io, int at, int64_t now);
  // The waiting connection of a host later in line than `conn`'s (or not in it), whose place `conn` may take
  // (waiting-place rule 4): of the host latest in line; -1 when none.
  int takeable(const Waiter& conn) const;
  // Whether `conn` holds what lets it take a slot: a whole request or kLargeRequest bytes of one.
  static bool ready(const Waiter& conn);
  // Whether `a`'s turn comes before `b`'s: its host earlier in line, or of one host it came first.
  bool comesBefore(const Waiter& a, const Waiter& b) const;
  const Place* placeOf(Host host) const;
  // Where `host` is in line: the larger the later, UINT64_MAX when it is not in line.
  uint64_t lineOrder(Host host) const;
  // Since when `host` has waited in line: now when it is not in line.
  int64_t waitingSince(Host host, int64_t now) const;
  // `host`, whose whole request finds no free slot, joins the line at its back unless it is in it, holds a slot or
  // finds the line full; true when it joined.
  bool join(Host host, int64_t now);
  void leave(Host host);
  // The places of hosts that did not come back within kGraceUs go; hosts whose whole requests wait and that hold no
  // slot join.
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
  Held held_[kHeld];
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

// The TCP side of the Wi-Fi transport: a non-blocking server for up to three clients of the remote protocol.
//
// Each client slot keeps its own receive buffer, its own login session and the unsent rest of its reply, so a
// client that sends slowly, stops reading or goes away never holds up the other clients or the other transports.
// A client that closes its end frees its slot at once. A connection made while every slot is taken waits in one of
// a few waiting places, taken from the listen backlog so that the server can see what it sends without reading
// it; a peer address holds one place at most (a newer connection from it takes the place of the older). A waiting
// connection that says nothing for kSilentYieldUs, or goes away before it has sent a whole request, is closed there
// and never costs a client its slot; one that holds a whole request waits, even with its sending side shut down
// (a script that sends and half-closes), and is answered once it has a slot.
//
// A slot is given up to a waiting newcomer that holds a whole request only by a client that is not using it, or by
// an address that holds more than its share (see yieldSlot): a client that keeps working keeps its slot, so three
// hosts that keep working hold the three slots and a fourth waits until one of them leaves or goes idle. The slot
// that carries the image upload while it moves on is never given up. Wrong login answers are counted per peer
// address, so one guessing host does not delay another host's login, and the waiting answers of one address are
// checked one at a time, so several connections guess no faster than one.
// Owned by Wifi; runs on "comTasks" only.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "remote/ComInterface.h"

class TcpServer {
 public:
  static constexpr int kSlots = 3;
  static constexpr int kBufferSize = 65536;
  static constexpr int64_t kIdleTimeoutUs = 5000000;
  // While a newcomer that holds a whole request waits and every slot is taken, one slot is given to it, the first
  // of: a connection that has sent nothing for kSilentYieldUs since it was made; the slot whose client has gone
  // longest without running a command, once that is kYieldAfterUs (an empty keep-alive does not count); while a
  // login is required, a client whose last checked login answer was wrong, that has given no right one and has no
  // answer waiting (wrong answers given at once keep no slot for ever); once the newcomer has waited kHandOverUs,
  // the slot held longest (for kHandOverUs at least) of an address that holds at least two slots more than the
  // newcomer's address (three connections from one host give one up to a second host; one each from three hosts
  // give none). The slot whose client moved the image upload on within kUploadHoldUs is never given up.
  static constexpr int64_t kSilentYieldUs = 1000000;
  static constexpr int64_t kYieldAfterUs = kIdleTimeoutUs;
  static constexpr int64_t kHandOverUs = kIdleTimeoutUs;
  static constexpr int64_t kUploadHoldUs = kIdleTimeoutUs;
  // Connections made while every slot is taken wait in the backlog and then in a waiting place, rather than being
  // refused. A waiting connection is closed when its peer goes away, when its peer shuts down its sending side
  // before a whole request, and when it holds no whole request and has sent nothing for kSilentYieldUs (a person
  // typing a request by hand keeps its place while the bytes come). It takes a free slot once it holds a whole
  // request, or kLargeRequest bytes of one (which may be all that the socket takes before the server reads).
  static constexpr int kListenBacklog = 8;
  static constexpr int kLargeRequest = kBufferSize / 2;
  static constexpr int kWaitingPlaces = kSlots;
  // Peer addresses whose wrong login answers are counted apart; beyond them the answers of further addresses
  // (while every entry is in a burst) share one count.
  static constexpr int kPeers = 16;

  enum class State { kCreate, kSetUp, kServe, kClose };

  // Serves the protocol of `iface` on `port` (0: a port the system chooses, see boundPort).
  TcpServer(ComInterface& iface, int port);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Back to State::kCreate with fresh buffers; the next passes create the server.
  void initialize();
  // One step of the server state machine.
  void tasks();

  State state() const { return state_; }
  // The port the listen socket is bound to, 0 when there is none.
  int boundPort() const;
  int clientCount() const;
  // Replaces the monotonic microsecond clock of the idle and yield times (and of the interface's login delays).
  void setClockForTest(std::function<int64_t()> clock) {
    iface_.setClockForTest(clock);
    clock_ = std::move(clock);
  }

 private:
  struct Slot {
    int socket = -1;
    in_addr_t address = 0;     // of the peer
    int64_t lastActivity = 0;  // connection, last complete request or last progress of a reply
    int64_t lastWork = 0;      // connection or last request that ran a command
    int64_t joined = 0;        // when the client got the slot
    bool spoke = false;        // some bytes came since the connection was made
    std::vector<char> buffer;
    int fill = 0;
    std::string out;  // the reply being sent with its NUL; empty when none
    size_t sent = 0;
    ControlSession session;
  };

  void resetSlots();
  void closeSlot(Slot& slot);
  struct Peer {
    in_addr_t address = 0;
    LoginThrottle login;
  };
  // An accepted connection that has no slot yet; nothing it sends is read until it has one.
  struct Waiting {
    int socket = -1;
    in_addr_t address = 0;
    int64_t since = 0;     // when it was taken from the backlog
    uint64_t arrival = 0;  // orders the waiting by when they came
    int64_t lastByte = 0;  // when the bytes it has sent last grew (its arrival until it sends)
    int queued = 0;        // bytes it has sent, unread
    bool spoke = false;    // it has sent some bytes
    bool whole = false;    // they hold a whole request
  };

  // Takes waiting connections from the backlog, closes the waiting ones that went silent or away, and gives slots
  // to the waiting in the order they came.
  void admit(int64_t now);
  // Looks at what a waiting connection has sent, without reading it; false when it is to be closed.
  bool lookAt(Waiting& waiting, int64_t now);
  // Frees a slot that may be given to `newcomer` (see kSilentYieldUs); null when there is none.
  Slot* yieldSlot(const Waiting& newcomer, int64_t now);
  // Whether the waiting login answer of `slot` (if any) is the one of its count to be checked next.
  bool hasLoginTurn(const Slot& slot) const;
  // Gives `slot` to a waiting connection.
  void seat(Slot& slot, Waiting& newcomer, int64_t now);
  void closeWaiting(Waiting& waiting);
  // Where the wrong answers of a client at `address` count.
  LoginThrottle* throttleFor(in_addr_t address, int64_t now);
  void serve(Slot& slot, int64_t now);
  // Sends what the socket takes of the slot's reply; false when the connection failed.
  bool sendPending(Slot& slot, int64_t now);

  ComInterface& iface_;
  int port_;
  int listen_ = -1;
  State state_ = State::kCreate;
  std::function<int64_t()> clock_;
  sockaddr_in address_{};
  Slot slots_[kSlots];
  Waiting waiting_[kWaitingPlaces];
  uint64_t arrivals_ = 0;
  std::vector<char> peek_;  // what a waiting connection has sent, looked at in place
  // Kept across rebuilds of the server: reconnecting does not start a burst afresh.
  Peer peers_[kPeers];
  LoginThrottle sharedLogin_;
};

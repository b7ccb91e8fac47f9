// The TCP side of the Wi-Fi transport: a non-blocking server for up to three clients of the remote protocol.
//
// Each client slot keeps its own receive buffer, its own login session and the unsent rest of its reply, so a
// client that sends slowly, stops reading or goes away never holds up the other clients or the other transports.
// A client that closes its end frees its slot at once, and clients that only hold their connections open give way
// to a waiting newcomer; a client that works keeps its slot however many others connect and close. Wrong login
// answers are counted per peer address, so one guessing host does not delay another host's login.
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
  // While a new client waits and every slot is taken, one slot is given to the newcomer: first a connection that
  // has sent nothing for kSilentYieldUs since it was made, else the slot whose client has gone longest without
  // running a command, once that is kYieldAfterUs (an empty keep-alive does not count). A client that works, or
  // whose login answer is being held, keeps its slot.
  static constexpr int64_t kSilentYieldUs = 1000000;
  static constexpr int64_t kYieldAfterUs = kIdleTimeoutUs;
  // Connections made while every slot is taken wait here rather than being refused.
  static constexpr int kListenBacklog = 8;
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
    int64_t lastActivity = 0;  // connection, last complete request or last progress of a reply
    int64_t lastWork = 0;      // connection or last request that ran a command
    bool spoke = false;        // some bytes came since the connection was made
    bool holding = false;      // a login answer is waiting for its time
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

  // Accepts one waiting connection, freeing a slot for it when one may be given up; false when none was taken.
  bool accept(int64_t now);
  // Frees a slot that may be given to a newcomer (see kYieldAfterUs); false when there is none.
  bool yieldSlot(int64_t now);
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
  // Kept across rebuilds of the server: reconnecting does not start a burst afresh.
  Peer peers_[kPeers];
  LoginThrottle sharedLogin_;
};

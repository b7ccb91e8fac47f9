// The TCP side of the Wi-Fi transport: a non-blocking server for up to three clients of the remote protocol.
//
// Each client slot keeps its own receive buffer, its own login session and the unsent rest of its reply, so a
// client that sends slowly, stops reading or goes away never holds up the other clients or the other transports.
// A client that closes its end frees its slot at once. Every connection is taken from the listen backlog at once;
// those made while every slot is taken wait in a few waiting places (one per host), where the server sees what they
// send without reading it, or are held for a while before their close when there is no room for them: left open and
// unread, so that their clients wait on them, and looked at as the waiting are.
// Who gets a slot, a waiting place and a login turn, and who is closed, is decided by SlotPolicy
// (remote/SlotPolicy.h), which holds the rules; the server looks at the sockets and carries its decisions out.
// Owned by Wifi; runs on "comTasks" only.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "remote/ComInterface.h"
#include "remote/SlotPolicy.h"
#include "remote/TcpSockets.h"

class TcpServer {
 public:
  static constexpr int kSlots = SlotPolicy::kSlots;
  static constexpr int kBufferSize = SlotPolicy::kBufferSize;
  static constexpr int64_t kIdleTimeoutUs = SlotPolicy::kIdleTimeoutUs;
  static constexpr int64_t kSilentYieldUs = SlotPolicy::kSilentYieldUs;
  static constexpr int64_t kYieldAfterUs = SlotPolicy::kYieldAfterUs;
  static constexpr int64_t kHandOverUs = SlotPolicy::kHandOverUs;
  static constexpr int64_t kUploadHoldUs = SlotPolicy::kUploadHoldUs;
  static constexpr int64_t kPartialHoldUs = SlotPolicy::kPartialHoldUs;
  static constexpr int kListenBacklog = SlotPolicy::kListenBacklog;
  static constexpr int kLargeRequest = SlotPolicy::kLargeRequest;
  static constexpr int kWaitEntries = SlotPolicy::kWaitEntries;
  static constexpr int kHeld = SlotPolicy::kHeld;
  static constexpr int kPeers = SlotPolicy::kPeers;

  enum class State { kCreate, kSetUp, kServe, kClose };

  // Serves the protocol of `iface` on `port` (0: a port the system chooses, see boundPort).
  TcpServer(ComInterface& iface, int port);
  // The same over other sockets than the system's (a simulated network); `sockets` outlives the server.
  TcpServer(ComInterface& iface, int port, TcpSockets& sockets);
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
  // The sockets and buffers of a slot; who holds it is the policy's seat of the same index.
  struct Slot {
    int socket = -1;
    std::vector<char> buffer;
    int fill = 0;
    std::string out;  // the reply being sent with its NUL; empty when none
    size_t sent = 0;
  };
  // Carries the policy's decisions out on the sockets.
  class Sockets;
  friend class Sockets;

  // What a look at a slot's client before the pass serves it found of its close.
  enum class Close {
    kNone,          // its peer has not closed
    kTaken,         // it had closed (or reset): its link has ended, its slot is free
    kAfterRequests  // it has closed after whole requests, which are answered before its close is taken
  };

  void closeSlot(int slot);
  // Takes the close of the slot's client when its peer has reset, or has closed with no whole request still to
  // answer: its link ends (what it began is let go) and its slot is free, as serve would find at its read.
  Close takeClose(int slot, int64_t now);
  // Whether the slot's buffer holds a whole request.
  static bool holdsRequest(const Slot& s);
  // Reads what the slot's client has sent into its buffer; false when the connection ended with it (its peer's
  // close taken, or a failure).
  bool receive(int slot, int64_t now);
  // Closes `fd` when it is open and marks it closed.
  void closeSocket(int& fd);
  // Every socket, the listener's included; the policy forgets every connection.
  void closeAll();
  // What the connection `fd` has sent, without reading it; `seen` bytes of it were looked at before.
  SlotPolicy::Look lookAt(int fd, int seen);
  void serve(int slot, int64_t now);
  // Sends what the socket takes of the slot's reply; false when the connection failed.
  bool sendPending(int slot, int64_t now);

  ComInterface& iface_;
  TcpSockets& sockets_;
  int port_;
  int listen_ = -1;
  State state_ = State::kCreate;
  int listenFailure_ = 0;        // the set-up failure last logged while the server retries; 0 while it listens
  std::string unusableAddress_;  // the listen address asked for when it is no address (host simulation)
  std::function<int64_t()> clock_;
  sockaddr_in address_{};
  Slot slots_[kSlots];
  int waiters_[kWaitEntries];  // the socket of each connection in a waiting place, -1 when none
  int held_[kHeld];            // the socket of each held connection (open, unread), -1 when none
  std::vector<char> peek_;     // what a waiting connection has sent, looked at in place
  // Kept across rebuilds of the server: reconnecting does not start a burst afresh.
  SlotPolicy policy_;
};

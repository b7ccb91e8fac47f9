// TCP server of the remote protocol.
#include "remote/TcpServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "remote/Security.h"
#include "zuro/ChangeSource.h"

namespace {

constexpr const char* TAG = "Wifi";

// The unit listens on every address; the host simulation on the loopback address unless the user names another
// in QUINTARVELLO_LISTEN. `unusable`: the value named there when it is no IPv4 address (empty when none), which
// the server says once it listens.
in_addr listen_address(std::string* unusable) {
  in_addr address{};
  unusable->clear();
#if QV_PLATFORM_HOST
  address.s_addr = htonl(INADDR_LOOPBACK);
  const char* wanted = std::getenv("QUINTARVELLO_LISTEN");
  if (wanted != nullptr && *wanted && inet_pton(AF_INET, wanted, &address) != 1) {
    address.s_addr = htonl(INADDR_LOOPBACK);
    *unusable = wanted;
  }
#else
  address.s_addr = htonl(INADDR_ANY);
#endif
  return address;
}

// The listen socket's set-up is retried at every pass until it succeeds (a port another program holds may come
// free): a failure is logged when it first happens or changes, not at every retry. True when `step` failing with
// `err` is not the failure last logged.
bool new_listen_failure(int* logged, int step, int err) {
  int failure = (step << 16) | (err & 0xffff);
  if (*logged == failure) return false;
  *logged = failure;
  return true;
}

}  // namespace

// The policy's hands on the sockets during one admission pass, or as a client's peer shuts its side.
class TcpServer::Sockets : public SlotPolicy::Io {
 public:
  using Conn = SlotPolicy::Conn;

  explicit Sockets(TcpServer& server) : server_(server) {}

  SlotPolicy::Look look(Conn c) override {
    const SlotPolicy::Waiter& seen =
        c.kind == Conn::kHeld ? server_.policy_.held(c.index) : server_.policy_.waiter(c.index);
    return server_.lookAt(socket(c), seen.queued);
  }
  bool accept(SlotPolicy::Host* host, SlotPolicy::Look* look) override {
    SlotPolicy::Host peer = 0;
    int fd = server_.sockets_.accept(server_.listen_, &peer);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        qv_printf("ERROR (%s): Error when accepting connection\n", TAG);
        server_.state_ = State::kClose;
      }
      return false;
    }
    if (!server_.sockets_.setNonBlocking(fd)) {
      qv_printf("ERROR (%s): Unable to set server socket non blocking\n", TAG);
      server_.sockets_.close(fd);
      server_.state_ = State::kClose;
      return false;
    }
    arrival_ = fd;
    *host = peer;
    *look = server_.lookAt(fd, 0);
    return true;
  }
  // The connections closed as they came in the pass, closed once it has taken every connection of the backlog.
  ~Sockets() {
    for (int i = 0; i < closingCount_; i++) server_.sockets_.close(closing_[i]);
  }

  void close(Conn c) override {
    if (c.kind == Conn::kSeat) {
      server_.closeSlot(c.index);
    } else if (c.kind == Conn::kArrival && closingCount_ < kMostClosing) {
      // Not before the pass ends: a client that connects again at once when closed would otherwise be back in the
      // backlog within the pass, taken and closed again, many times a pass. (The waiting and held, closed before
      // the backlog is taken, may be back in it within the pass: once a pass at most, their time being up.)
      int& fd = socket(c);
      closing_[closingCount_++] = fd;
      fd = -1;
    } else {
      server_.closeSocket(socket(c));
    }
  }
  void move(Conn from, Conn to) override {
    int& fd = socket(from);
    if (to.kind == Conn::kSeat) {
      give(to.index, fd);
    } else {
      // A held connection stays open and unread until its close: its client waits on it.
      socket(to) = fd;
    }
    fd = -1;
    if (from.kind == Conn::kSeat) server_.closeSlot(from.index);  // the slot is free, its socket elsewhere
  }
  void swap(Conn a, Conn b) override { std::swap(socket(a), socket(b)); }
  bool saidSomething(int seat) override {
    short said = 0;
    return server_.sockets_.poll(server_.slots_[seat].socket, POLLIN, &said) == 1 && (said & POLLIN) != 0;
  }

 private:
  int& socket(Conn c) {
    switch (c.kind) {
      case Conn::kArrival:
        return arrival_;
      case Conn::kWaiter:
        return server_.waiters_[c.index];
      case Conn::kHeld:
        return server_.held_[c.index];
      case Conn::kSeat:
        break;
    }
    return server_.slots_[c.index].socket;
  }
  // A new client starts with its own empty buffer.
  void give(int seat, int fd) {
    Slot& slot = server_.slots_[seat];
    slot.socket = fd;
    slot.fill = 0;
    slot.out.clear();
    slot.sent = 0;
  }

  TcpServer& server_;
  int arrival_ = -1;
  static constexpr int kMostClosing = SlotPolicy::kAcceptsAPass;  // the pass takes no more
  int closing_[kMostClosing];
  int closingCount_ = 0;
};

TcpServer::TcpServer(ComInterface& iface, int port) : TcpServer(iface, port, TcpSockets::system()) {}

TcpServer::TcpServer(ComInterface& iface, int port, TcpSockets& sockets)
    : iface_(iface), sockets_(sockets), port_(port), clock_(esp_timer_get_time), peek_(kBufferSize) {
  for (Slot& slot : slots_) slot.buffer.assign(kBufferSize, 0);
  std::fill(std::begin(waiters_), std::end(waiters_), -1);
  std::fill(std::begin(held_), std::end(held_), -1);
}

TcpServer::~TcpServer() {
  closeAll();
}

void TcpServer::initialize() {
  closeAll();
  for (Slot& slot : slots_) slot.buffer.assign(kBufferSize, 0);
  state_ = State::kCreate;
}

void TcpServer::closeAll() {
  for (int i = 0; i < kSlots; i++) closeSlot(i);
  for (int& fd : waiters_) closeSocket(fd);
  for (int& fd : held_) closeSocket(fd);
  closeSocket(listen_);
  policy_.releaseAll();
}

int TcpServer::boundPort() const {
  if (listen_ < 0) return 0;
  return sockets_.boundPort(listen_);
}

int TcpServer::clientCount() const {
  return static_cast<int>(
      std::count_if(std::begin(slots_), std::end(slots_), [](const Slot& s) { return s.socket >= 0; }));
}

void TcpServer::closeSlot(int slot) {
  Slot& s = slots_[slot];
  // Its client's link ends with it (or has ended already: a free slot's): what it began (a list transfer) is let go.
  end_change_source(policy_.seat(slot).session.sourceId);
  if (s.socket >= 0) sockets_.close(s.socket);
  s.socket = -1;
  s.fill = 0;
  s.out.clear();
  s.sent = 0;
  policy_.release(slot);
}

void TcpServer::closeSocket(int& fd) {
  if (fd >= 0) sockets_.close(fd);
  fd = -1;
}

void TcpServer::tasks() {
  int64_t now = clock_();
  switch (state_) {
    case State::kCreate: {
      address_ = {};
      address_.sin_family = AF_INET;
      address_.sin_addr = listen_address(&unusableAddress_);
      address_.sin_port = htons(static_cast<uint16_t>(port_));
      listen_ = sockets_.openListener();
      if (listen_ < 0) {
        int err = errno;
        if (new_listen_failure(&listenFailure_, 1, err)) {
          qv_printf("ERROR (%s): Unable to create listen socket: errno %d\n", TAG, err);
        }
      } else {
        if (listenFailure_ == 0) qv_printf("I (%s): Listen socket created\n", TAG);
        state_ = State::kSetUp;
      }
      break;
    }
    case State::kSetUp: {
      sockets_.reuseAddress(listen_);
      if (!sockets_.setNonBlocking(listen_)) {
        // A blocking listener would stop the thread in accept: tried again as a bind failure is.
        int err = errno;
        if (new_listen_failure(&listenFailure_, 4, err)) {
          qv_printf("ERROR (%s): Can not set server not blocking %d\n", TAG, err);
        }
        state_ = State::kClose;
      } else if (sockets_.bind(listen_, address_) != 0) {
        int err = errno;
        if (new_listen_failure(&listenFailure_, 2, err)) {
          qv_printf("ERROR (%s): Listen socket unable to bind: errno %d\n", TAG, err);
          char address[INET_ADDRSTRLEN] = "?";
          inet_ntop(AF_INET, &address_.sin_addr, address, sizeof address);
          // The line above keeps its number alone; this one says what it means.
          if (err == EADDRINUSE) {
            qv_printf(
                "W (%s): %s:%d is in use by another program; tried again at every pass, logged again when it "
                "listens or the error changes\n",
                TAG, address, port_);
          } else {
            qv_printf(
                "W (%s): %s:%d cannot be bound: %s; tried again at every pass, logged again when it listens or "
                "the error changes\n",
                TAG, address, port_, std::strerror(err));
          }
        }
        state_ = State::kClose;
      } else if (sockets_.listen(listen_, kListenBacklog) != 0) {
        int err = errno;
        if (new_listen_failure(&listenFailure_, 3, err)) {
          qv_printf("ERROR (%s): Error occurred during listen: errno %d\n", TAG, err);
        }
        state_ = State::kClose;
      } else {
        if (listenFailure_ != 0) qv_printf("I (%s): Listen socket bound after failed attempts, serving\n", TAG);
        char address[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &address_.sin_addr, address, sizeof address);
        if (!unusableAddress_.empty()) {
          qv_printf("W (%s): QUINTARVELLO_LISTEN=\"%.64s\" is no IPv4 address; listening on %s instead\n", TAG,
                    unusableAddress_.c_str(), address);
        }
        qv_printf("I (%s): Listening on %s:%d\n", TAG, address, boundPort());
        listenFailure_ = 0;
        state_ = State::kServe;
      }
      break;
    }
    case State::kServe: {
      policy_.setLoginRequired(Security::hasPassword());
      Sockets sockets(*this);
      policy_.admit(sockets, now);
      if (state_ != State::kServe) break;
      // Every close that has come is taken before any request of the pass is served: what its link began (a list
      // transfer, an upload) is let go first, so a client that closed and sends again at once on a new connection
      // is never told that its own gone link holds it. A client that closed after whole requests has them answered
      // first (one that shut only its sending side reads on), and its close is taken right after its last.
      bool closing[kSlots] = {};
      for (int i = 0; i < kSlots; i++) {
        closing[i] = slots_[i].socket >= 0 && takeClose(i, now) == Close::kAfterRequests;
      }
      for (int i = 0; i < kSlots; i++) {
        if (!closing[i]) continue;
        serve(i, now);
        if (slots_[i].socket >= 0) takeClose(i, now);
      }
      for (int i = 0; i < kSlots; i++) {
        if (!closing[i] && slots_[i].socket >= 0) serve(i, now);
      }
      break;
    }
    case State::kClose: {
      closeAll();
      state_ = State::kCreate;
      break;
    }
  }
}

SlotPolicy::Look TcpServer::lookAt(int fd, int seen) {
  SlotPolicy::Look look;
  short revents = 0;
  if (sockets_.poll(fd, POLLIN | POLLRDHUP, &revents) < 0) {
    look.queued = seen;
    return look;
  }
  look.gone = (revents & (POLLHUP | POLLERR)) != 0;  // reset, or gone both ways
  look.shut = (revents & POLLRDHUP) != 0;
  int queued = 0;
  if (sockets_.queued(fd, &queued) != 0) queued = 0;
  look.queued = std::max(queued, seen);
  if (queued > seen) {
    // Only the bytes that came since the last look are searched; a request longer than the buffer never completes.
    const int seen_before = std::min(seen, kBufferSize);
    ssize_t n = sockets_.recv(fd, peek_.data(), static_cast<size_t>(std::min(queued, kBufferSize)), true);
    if (n > seen_before) look.whole = std::memchr(peek_.data() + seen_before, '\0', n - seen_before) != nullptr;
  }
  return look;
}

TcpServer::Close TcpServer::takeClose(int slot, int64_t now) {
  Slot& s = slots_[slot];
  short revents = 0;
  if (sockets_.poll(s.socket, POLLRDHUP, &revents) <= 0) return Close::kNone;
  const bool reset = (revents & (POLLHUP | POLLERR)) != 0;  // or gone both ways: nobody reads a reply any more
  if (!reset && (revents & POLLRDHUP) == 0) return Close::kNone;
  // Its peer sends no more: what it sent is read up to its end, as serve reads it, unless a whole request of it is
  // still to answer.
  while (reset || (s.out.empty() && !holdsRequest(s))) {
    if (s.fill == kBufferSize) {
      closeSlot(slot);  // a request longer than the buffer can hold, refused as serve refuses it
      return Close::kTaken;
    }
    const int before = s.fill;
    if (!receive(slot, now)) return Close::kTaken;  // its end, or its reset, read
    if (s.fill == before) {
      // Nothing to read after all: looked at again next pass, unless its peer is gone.
      if (!reset) return Close::kNone;
      closeSlot(slot);
      return Close::kTaken;
    }
  }
  return Close::kAfterRequests;
}

bool TcpServer::holdsRequest(const Slot& s) {
  const char* begin = s.buffer.data();
  return std::find(begin, begin + s.fill, '\0') != begin + s.fill;
}

bool TcpServer::receive(int slot, int64_t now) {
  Slot& s = slots_[slot];
  ssize_t n = sockets_.recv(s.socket, s.buffer.data() + s.fill, static_cast<size_t>(kBufferSize - s.fill), false);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == EINTR) return true;
    closeSlot(slot);
    return false;
  }
  if (n == 0) {
    // The peer closed or half-closed its end: no request can complete any more, so the slot is free at once.
    // Its connection is held before its close when no whole request came on it, as a refused one is.
    Sockets sockets(*this);
    policy_.peerShut(sockets, slot, now);
    return false;
  }
  s.fill += static_cast<int>(n);
  policy_.spoke(slot);
  return true;
}

bool TcpServer::sendPending(int slot, int64_t now) {
  Slot& s = slots_[slot];
  while (s.sent < s.out.size()) {
    ssize_t n = sockets_.send(s.socket, s.out.data() + s.sent, s.out.size() - s.sent);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == EINTR) return true;
      return false;
    }
    s.sent += static_cast<size_t>(n);
    policy_.replyMoved(slot, now);  // a reply that moves keeps its client
  }
  s.out.clear();
  s.sent = 0;
  return true;
}

void TcpServer::serve(int slot, int64_t now) {
  Slot& s = slots_[slot];
  ControlSession& session = policy_.seat(slot).session;
  if (!s.out.empty()) {
    // The rest of the last reply goes first; no new request is taken until it is out.
    if (!sendPending(slot, now)) {
      closeSlot(slot);
      return;
    }
  }
  if (s.out.empty()) {
    char* begin = s.buffer.data();
    // Requests already buffered are answered before the socket is read again, so a client that sends several and
    // then closes its sending side still gets every reply.
    if (!holdsRequest(s) && s.fill < kBufferSize && !receive(slot, now)) return;
    char* end = begin + s.fill;
    char* nul = std::find(begin, end, '\0');
    if (nul != end) {
      std::string request(begin, nul);
      // A login answer that must wait stays buffered and is taken on a later pass, when its count's time has come
      // and no other client's answer of the count comes before it; the client is waiting on us.
      if (iface_.holdLoginAnswer(request, session) != 0 || !policy_.hasLoginTurn(slot)) {
        policy_.requestTaken(slot, false, now);
        return;
      }
      std::memmove(begin, nul + 1, static_cast<size_t>(end - (nul + 1)));
      s.fill = static_cast<int>(end - (nul + 1));
      uint64_t commands_before = session.commandsRun;
      char peer[INET_ADDRSTRLEN] = "?";
      in_addr address{};
      address.s_addr = policy_.seat(slot).host;
      inet_ntop(AF_INET, &address, peer, sizeof peer);
      session.source = std::string("TCP from ") + peer;
      session.connection = true;
      std::string reply = iface_.processRequest(request, session);
      policy_.requestTaken(slot, session.commandsRun != commands_before, now);
      policy_.answered(slot, now);
      if (!reply.empty()) {
        s.out = std::move(reply);
        s.out.push_back('\0');
        s.sent = 0;
        if (!sendPending(slot, now)) {
          closeSlot(slot);
          return;
        }
      }
    } else if (s.fill == kBufferSize) {
      // A request longer than the buffer can hold is refused by closing its connection.
      closeSlot(slot);
      return;
    }
  }
  if (policy_.idle(slot, now)) closeSlot(slot);
}

// TCP server of the remote protocol.
#include "remote/TcpServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "porting/esp_port.h"
#include "porting/port_log.h"

namespace {

constexpr const char* TAG = "Wifi";

bool set_non_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The unit listens on every address; the host simulation on the loopback address unless the user names another
// in QUINTARVELLO_LISTEN.
in_addr listen_address() {
  in_addr address{};
#if QV_PLATFORM_HOST
  address.s_addr = htonl(INADDR_LOOPBACK);
  const char* wanted = std::getenv("QUINTARVELLO_LISTEN");
  if (wanted != nullptr && *wanted && inet_pton(AF_INET, wanted, &address) != 1) {
    address.s_addr = htonl(INADDR_LOOPBACK);
  }
#else
  address.s_addr = htonl(INADDR_ANY);
#endif
  return address;
}

}  // namespace

TcpServer::TcpServer(ComInterface& iface, int port) : iface_(iface), port_(port), clock_(esp_timer_get_time) {
  for (Slot& slot : slots_) slot.buffer.assign(kBufferSize, 0);
}

TcpServer::~TcpServer() {
  for (Slot& slot : slots_) closeSlot(slot);
  if (listen_ >= 0) close(listen_);
}

void TcpServer::initialize() {
  for (Slot& slot : slots_) {
    closeSlot(slot);
    slot.buffer.assign(kBufferSize, 0);
  }
  if (listen_ >= 0) close(listen_);
  listen_ = -1;
  state_ = State::kCreate;
}

int TcpServer::boundPort() const {
  if (listen_ < 0) return 0;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  return ntohs(bound.sin_port);
}

int TcpServer::clientCount() const {
  return static_cast<int>(
      std::count_if(std::begin(slots_), std::end(slots_), [](const Slot& s) { return s.socket >= 0; }));
}

void TcpServer::resetSlots() {
  for (Slot& slot : slots_) {
    closeSlot(slot);
    slot.lastActivity = 0;
    slot.lastWork = 0;
  }
}

void TcpServer::closeSlot(Slot& slot) {
  if (slot.socket >= 0) close(slot.socket);
  slot.socket = -1;
  slot.holding = false;
  slot.fill = 0;
  slot.out.clear();
  slot.sent = 0;
}

void TcpServer::tasks() {
  int64_t now = clock_();
  switch (state_) {
    case State::kCreate: {
      address_ = {};
      address_.sin_family = AF_INET;
      address_.sin_addr = listen_address();
      address_.sin_port = htons(static_cast<uint16_t>(port_));
      listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      if (listen_ < 0) {
        qv_printf("ERROR (%s): Unable to create listen socket: errno %d\n", TAG, errno);
      } else {
        qv_printf("I (%s): Listen socket created\n", TAG);
        state_ = State::kSetUp;
      }
      resetSlots();
      break;
    }
    case State::kSetUp: {
      int one = 1;
      setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (!set_non_blocking(listen_)) qv_printf("ERROR (%s): Can not set server not blocking %d\n", TAG, errno);
      if (bind(listen_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0) {
        qv_printf("ERROR (%s): Listen socket unable to bind: errno %d\n", TAG, errno);
        state_ = State::kClose;
      } else if (listen(listen_, kListenBacklog) != 0) {
        qv_printf("ERROR (%s): Error occurred during listen: errno %d\n", TAG, errno);
        state_ = State::kClose;
      } else {
        state_ = State::kServe;
      }
      break;
    }
    case State::kServe: {
      for (int i = 0; i < kSlots; i++) {
        if (!accept(now)) break;
      }
      if (state_ != State::kServe) break;
      for (Slot& slot : slots_) {
        if (slot.socket >= 0) serve(slot, now);
      }
      break;
    }
    case State::kClose: {
      if (listen_ >= 0) close(listen_);
      listen_ = -1;
      for (Slot& slot : slots_) closeSlot(slot);
      state_ = State::kCreate;
      break;
    }
  }
}

bool TcpServer::yieldSlot(int64_t now) {
  // Best first: a connection that has said nothing (a client connects to send), then the one idle longest.
  Slot* chosen = nullptr;
  auto rank = [](const Slot& slot) { return std::pair(slot.spoke, slot.lastWork); };
  for (Slot& slot : slots_) {
    if (slot.socket < 0 || slot.holding) continue;
    if (!slot.spoke) {
      // Bytes that have come but that this pass has not read yet count as said.
      pollfd said{slot.socket, POLLIN, 0};
      slot.spoke = poll(&said, 1, 0) == 1 && (said.revents & POLLIN) != 0;
    }
    if (slot.spoke ? now - slot.lastWork < kYieldAfterUs : now - slot.lastWork < kSilentYieldUs) continue;
    if (chosen == nullptr || rank(slot) < rank(*chosen)) chosen = &slot;
  }
  if (chosen == nullptr) return false;
  closeSlot(*chosen);
  return true;
}

LoginThrottle* TcpServer::throttleFor(in_addr_t address, int64_t now) {
  // An entry is free once its burst is over and no connected client counts with it.
  auto is_free = [&](const Peer& peer) {
    bool over = peer.login.failures == 0 || now - peer.login.lastFailure > ComInterface::kLoginBurstEndUs;
    return over && std::none_of(std::begin(slots_), std::end(slots_),
                                [&](const Slot& s) { return s.socket >= 0 && s.session.login == &peer.login; });
  };
  for (Peer& peer : peers_) {
    if (peer.address == address && !is_free(peer)) return &peer.login;
  }
  for (Peer& peer : peers_) {
    if (is_free(peer)) {
      peer.address = address;
      peer.login = LoginThrottle{};
      return &peer.login;
    }
  }
  return &sharedLogin_;
}

bool TcpServer::accept(int64_t now) {
  auto free_slot = [this]() -> Slot* {
    for (Slot& slot : slots_) {
      if (slot.socket < 0) return &slot;
    }
    return nullptr;
  };
  Slot* slot = free_slot();
  if (slot == nullptr) {
    // Clients that only keep their connections open must not lock a newcomer out for as long as they like.
    pollfd waiting{listen_, POLLIN, 0};
    if (poll(&waiting, 1, 0) != 1 || (waiting.revents & POLLIN) == 0 || !yieldSlot(now)) return false;
    slot = free_slot();
  }
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      qv_printf("ERROR (%s): Error when accepting connection\n", TAG);
      state_ = State::kClose;
    }
    return false;
  }
  // A new client starts with its own empty buffer and a session of its own; its wrong login answers count with
  // those of its address.
  slot->socket = fd;
  slot->lastActivity = now;
  slot->lastWork = now;
  slot->spoke = false;
  slot->holding = false;
  slot->fill = 0;
  slot->out.clear();
  slot->sent = 0;
  slot->session.reset();
  slot->session.login = nullptr;  // not counted as in use while the table is searched
  slot->session.login = throttleFor(peer.sin_addr.s_addr, now);
  if (!set_non_blocking(fd)) {
    qv_printf("ERROR (%s): Unable to set server socket non blocking\n", TAG);
    state_ = State::kClose;
    return false;
  }
  return true;
}

bool TcpServer::sendPending(Slot& slot, int64_t now) {
  while (slot.sent < slot.out.size()) {
    ssize_t n = send(slot.socket, slot.out.data() + slot.sent, slot.out.size() - slot.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == EINTR) return true;
      return false;
    }
    slot.sent += static_cast<size_t>(n);
    slot.lastActivity = now;  // a reply that moves keeps its client
  }
  slot.out.clear();
  slot.sent = 0;
  return true;
}

void TcpServer::serve(Slot& slot, int64_t now) {
  if (!slot.out.empty()) {
    // The rest of the last reply goes first; no new request is taken until it is out.
    if (!sendPending(slot, now)) {
      closeSlot(slot);
      return;
    }
  }
  if (slot.out.empty()) {
    char* begin = slot.buffer.data();
    // Requests already buffered are answered before the socket is read again, so a client that sends several and
    // then closes its sending side still gets every reply.
    bool buffered = std::find(begin, begin + slot.fill, '\0') != begin + slot.fill;
    if (!buffered && slot.fill < kBufferSize) {
      ssize_t n = recv(slot.socket, slot.buffer.data() + slot.fill, static_cast<size_t>(kBufferSize - slot.fill), 0);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS && errno != EINTR) {
          closeSlot(slot);
          return;
        }
      } else if (n == 0) {
        // The peer closed or half-closed its end: no request can complete any more, so the slot is free at once.
        closeSlot(slot);
        return;
      } else {
        slot.fill += static_cast<int>(n);
        slot.spoke = true;
      }
    }
    char* end = begin + slot.fill;
    char* nul = std::find(begin, end, '\0');
    if (nul != end) {
      slot.lastActivity = now;
      std::string request(begin, nul);
      // A login answer that must wait stays buffered and is taken on a later pass; the client is waiting on us.
      slot.holding = iface_.loginWaitUntil(request, slot.session) != 0;
      if (slot.holding) return;
      std::memmove(begin, nul + 1, static_cast<size_t>(end - (nul + 1)));
      slot.fill = static_cast<int>(end - (nul + 1));
      uint64_t commands_before = slot.session.commandsRun;
      std::string reply = iface_.processRequest(request, slot.session);
      if (slot.session.commandsRun != commands_before) slot.lastWork = now;
      if (!reply.empty()) {
        slot.out = std::move(reply);
        slot.out.push_back('\0');
        slot.sent = 0;
        if (!sendPending(slot, now)) {
          closeSlot(slot);
          return;
        }
      }
    } else if (slot.fill == kBufferSize) {
      // A request longer than the buffer can hold is refused by closing its connection.
      closeSlot(slot);
      return;
    }
  }
  if (now - slot.lastActivity > kIdleTimeoutUs) closeSlot(slot);
}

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
  for (Waiting& waiting : waiting_) closeWaiting(waiting);
  if (listen_ >= 0) close(listen_);
}

void TcpServer::initialize() {
  for (Slot& slot : slots_) {
    closeSlot(slot);
    slot.buffer.assign(kBufferSize, 0);
  }
  for (Waiting& waiting : waiting_) closeWaiting(waiting);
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
  for (Waiting& waiting : waiting_) closeWaiting(waiting);
}

void TcpServer::closeSlot(Slot& slot) {
  if (slot.socket >= 0) close(slot.socket);
  slot.socket = -1;
  slot.fill = 0;
  slot.out.clear();
  slot.sent = 0;
}

void TcpServer::closeWaiting(Waiting& waiting) {
  if (waiting.socket >= 0) close(waiting.socket);
  waiting.socket = -1;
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
      admit(now);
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
      for (Waiting& waiting : waiting_) closeWaiting(waiting);
      state_ = State::kCreate;
      break;
    }
  }
}

bool TcpServer::yieldSlot(int64_t now, int64_t waited) {
  // Best first: a connection that has said nothing (a client connects to send), then the one idle longest, then,
  // once the newcomer has waited its turn, the one that has held its slot longest. A held login answer counts
  // for nothing here: wrong answers given at once would otherwise keep every slot for ever.
  Slot* chosen = nullptr;
  std::pair<int, int64_t> best;
  for (Slot& slot : slots_) {
    if (slot.socket < 0) continue;
    if (!slot.spoke) {
      // Bytes that have come but that this pass has not read yet count as said.
      pollfd said{slot.socket, POLLIN, 0};
      slot.spoke = poll(&said, 1, 0) == 1 && (said.revents & POLLIN) != 0;
    }
    std::pair<int, int64_t> rank;
    if (!slot.spoke && now - slot.lastWork >= kSilentYieldUs) {
      rank = {0, slot.lastWork};
    } else if (slot.spoke && now - slot.lastWork >= kYieldAfterUs) {
      rank = {1, slot.lastWork};
    } else if (waited >= kHandOverUs && now - slot.joined >= kHandOverUs) {
      rank = {2, slot.joined};
    } else {
      continue;
    }
    if (chosen == nullptr || rank < best) {
      chosen = &slot;
      best = rank;
    }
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

void TcpServer::admit(int64_t now) {
  // New connections join behind those already waiting, as many as there are places; the rest stay in the backlog.
  for (Waiting& waiting : waiting_) {
    if (waiting.socket >= 0) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        qv_printf("ERROR (%s): Error when accepting connection\n", TAG);
        state_ = State::kClose;
      }
      break;
    }
    if (!set_non_blocking(fd)) {
      qv_printf("ERROR (%s): Unable to set server socket non blocking\n", TAG);
      close(fd);
      state_ = State::kClose;
      return;
    }
    waiting = Waiting{fd, peer.sin_addr.s_addr, now, ++arrivals_, false};
  }
  // The waiting in the order they came.
  Waiting* order[kWaitingPlaces];
  int count = 0;
  uint64_t after = 0;
  while (count < kWaitingPlaces) {
    Waiting* next = nullptr;
    for (Waiting& waiting : waiting_) {
      if (waiting.socket >= 0 && waiting.arrival > after && (next == nullptr || waiting.arrival < next->arrival)) {
        next = &waiting;
      }
    }
    if (next == nullptr) break;
    order[count++] = next;
    after = next->arrival;
  }
  auto free_slot = [this]() -> Slot* {
    for (Slot& slot : slots_) {
      if (slot.socket < 0) return &slot;
    }
    return nullptr;
  };
  for (int i = 0; i < count; i++) {
    Slot* slot = free_slot();
    if (slot == nullptr) break;
    seat(*slot, *order[i], now);
  }
  // Those left are looked at, not read: one whose peer has closed its end (a client that gave up, a churner) can no
  // longer be answered, and one that says nothing is not worth a working client's slot. Only one that has spoken
  // may have a slot freed for it.
  for (int i = 0; i < count; i++) {
    Waiting& newcomer = *order[i];
    if (newcomer.socket < 0) continue;
    pollfd seen{newcomer.socket, POLLIN | POLLRDHUP, 0};
    if (poll(&seen, 1, 0) == 1) {
      if ((seen.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        closeWaiting(newcomer);
        continue;
      }
      if ((seen.revents & POLLIN) != 0) newcomer.spoke = true;
    }
    if (!newcomer.spoke) {
      if (now - newcomer.since >= kSilentYieldUs) closeWaiting(newcomer);
    } else if (yieldSlot(now, now - newcomer.since)) {
      seat(*free_slot(), newcomer, now);
    }
  }
}

void TcpServer::seat(Slot& slot, Waiting& newcomer, int64_t now) {
  // A new client starts with its own empty buffer and a session of its own; its wrong login answers count with
  // those of its address.
  slot.socket = newcomer.socket;
  slot.lastActivity = now;
  slot.lastWork = now;
  slot.joined = now;
  slot.spoke = newcomer.spoke;
  slot.fill = 0;
  slot.out.clear();
  slot.sent = 0;
  slot.session.reset();
  slot.session.login = nullptr;  // not counted as in use while the table is searched
  slot.session.login = throttleFor(newcomer.address, now);
  newcomer.socket = -1;  // the slot owns it now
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
      if (iface_.holdLoginAnswer(request, slot.session) != 0) return;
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

// TCP server of the remote protocol.
#include "remote/TcpServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "remote/Security.h"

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

TcpServer::TcpServer(ComInterface& iface, int port)
    : iface_(iface), port_(port), clock_(esp_timer_get_time), peek_(kBufferSize) {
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

TcpServer::Slot* TcpServer::yieldSlot(const Waiting& newcomer, int64_t now) {
  // The slot that carries the image upload while it moves on stays, whatever else holds: the upload is one for the
  // unit, so it is the slot that moved it last.
  const Slot* upload = nullptr;
  for (const Slot& slot : slots_) {
    if (slot.socket >= 0 && slot.session.uploadMoved != 0 && now - slot.session.uploadMoved < kUploadHoldUs &&
        (upload == nullptr || slot.session.uploadMoved > upload->session.uploadMoved)) {
      upload = &slot;
    }
  }
  auto held_by = [this](in_addr_t address) {
    return std::count_if(std::begin(slots_), std::end(slots_),
                         [&](const Slot& s) { return s.socket >= 0 && s.address == address; });
  };
  const bool login_required = Security::hasPassword();
  const bool newcomer_waited = now - newcomer.since >= kHandOverUs;
  const auto newcomer_holds = held_by(newcomer.address);
  // Best first: a connection that has said nothing (a client connects to send), then the one idle longest, then a
  // guesser whose last answer has been checked, then the longest held of an address with more than its share.
  Slot* chosen = nullptr;
  std::pair<int, int64_t> best;
  for (Slot& slot : slots_) {
    if (slot.socket < 0 || &slot == upload) continue;
    if (!slot.spoke) {
      // Bytes that have come but that this pass has not read yet count as said.
      pollfd said{slot.socket, POLLIN, 0};
      slot.spoke = poll(&said, 1, 0) == 1 && (said.revents & POLLIN) != 0;
    }
    const ControlSession& session = slot.session;
    std::pair<int, int64_t> rank;
    if (!slot.spoke && now - slot.lastWork >= kSilentYieldUs) {
      rank = {0, slot.lastWork};
    } else if (slot.spoke && now - slot.lastWork >= kYieldAfterUs) {
      rank = {1, slot.lastWork};
    } else if (login_required && session.answeredWrong && !session.loggedIn && session.answerWaiting == 0) {
      rank = {2, slot.joined};
    } else if (newcomer_waited && now - slot.joined >= kHandOverUs && held_by(slot.address) >= newcomer_holds + 2) {
      rank = {3, slot.joined};
    } else {
      continue;
    }
    if (chosen == nullptr || rank < best) {
      chosen = &slot;
      best = rank;
    }
  }
  if (chosen != nullptr) closeSlot(*chosen);
  return chosen;
}

bool TcpServer::hasLoginTurn(const Slot& slot) const {
  const ControlSession& mine = slot.session;
  if (mine.answerWaiting == 0) return true;
  return std::none_of(std::begin(slots_), std::end(slots_), [&](const Slot& other) {
    return &other != &slot && other.socket >= 0 && other.session.login == mine.login &&
           other.session.answerWaiting != 0 && ComInterface::answerComesBefore(other.session, mine);
  });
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
  auto free_slot = [this]() -> Slot* {
    for (Slot& slot : slots_) {
      if (slot.socket < 0) return &slot;
    }
    return nullptr;
  };
  // The waiting in the order they came; those that went away or silent are closed, the others take the free slots.
  auto in_order = [this](Waiting** order) {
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
      after = next->arrival;
      order[count++] = next;
    }
    return count;
  };
  Waiting* order[kWaitingPlaces];
  int count = in_order(order);
  for (int i = 0; i < count; i++) {
    if (!lookAt(*order[i], now)) {
      closeWaiting(*order[i]);
    } else if (order[i]->whole || order[i]->queued >= kLargeRequest) {
      // Once it holds a request: one still being typed would be closed in a slot, where only a whole request
      // counts as activity.
      if (Slot* slot = free_slot()) seat(*slot, *order[i], now);
    }
  }
  // New connections take the free slots, then join the waiting, as many as there are places, one place for each
  // peer address: a newer connection from an address that already waits takes the place of the older (a client
  // that tried again, or one that opens connection after connection, holds one place). The rest stay in the
  // backlog.
  for (int taken = 0; taken < kListenBacklog + kWaitingPlaces; taken++) {
    Waiting* place = nullptr;
    for (Waiting& waiting : waiting_) {
      if (waiting.socket < 0) {
        place = &waiting;
        break;
      }
    }
    if (place == nullptr) break;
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
    Waiting arrived{fd, peer.sin_addr.s_addr, now, ++arrivals_, now, 0, false, false};
    if (Slot* slot = free_slot()) {
      seat(*slot, arrived, now);  // nobody waits while a slot is free
      continue;
    }
    for (Waiting& waiting : waiting_) {
      if (waiting.socket >= 0 && waiting.address == arrived.address) closeWaiting(waiting);
    }
    *place = arrived;
  }
  // Only one that holds a whole request may have a slot freed for it.
  count = in_order(order);
  for (int i = 0; i < count; i++) {
    Waiting& newcomer = *order[i];
    if (!newcomer.whole) continue;
    if (Slot* slot = yieldSlot(newcomer, now)) seat(*slot, newcomer, now);
  }
}

bool TcpServer::lookAt(Waiting& waiting, int64_t now) {
  pollfd seen{waiting.socket, POLLIN | POLLRDHUP, 0};
  if (poll(&seen, 1, 0) < 0) return true;
  if ((seen.revents & (POLLHUP | POLLERR)) != 0) return false;  // reset, or gone both ways
  int queued = 0;
  if (ioctl(waiting.socket, FIONREAD, &queued) == 0 && queued > waiting.queued) {
    waiting.lastByte = now;
    waiting.spoke = true;
    if (!waiting.whole) {
      // Only the bytes that came since the last look are searched; a request longer than the buffer never completes.
      const int seen_before = std::min(waiting.queued, kBufferSize);
      ssize_t n = recv(waiting.socket, peek_.data(), static_cast<size_t>(std::min(queued, kBufferSize)), MSG_PEEK);
      if (n > seen_before) waiting.whole = std::memchr(peek_.data() + seen_before, '\0', n - seen_before) != nullptr;
    }
    waiting.queued = queued;
  }
  // A whole request waits for its slot, even when its peer has stopped sending: its reply can still go out.
  if (waiting.whole) return true;
  if ((seen.revents & POLLRDHUP) != 0) return false;  // can no longer complete a request
  // A large request may have filled what the socket takes before it: its sender waits on us.
  return now - waiting.lastByte < kSilentYieldUs || waiting.queued >= kLargeRequest;
}

void TcpServer::seat(Slot& slot, Waiting& newcomer, int64_t now) {
  // A new client starts with its own empty buffer and a session of its own; its wrong login answers count with
  // those of its address.
  slot.socket = newcomer.socket;
  slot.address = newcomer.address;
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
      // A login answer that must wait stays buffered and is taken on a later pass, when its count's time has come
      // and no other client's answer of the count comes before it; the client is waiting on us.
      if (iface_.holdLoginAnswer(request, slot.session) != 0 || !hasLoginTurn(slot)) return;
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

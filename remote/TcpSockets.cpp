// The TCP server's socket calls over the system.
#include "remote/TcpSockets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Hands each call straight to the system and keeps no state of its own, so one shared object
// serves any number of sockets. A failure leaves errno as the system set it for the caller to
// read.
class SystemSockets : public TcpSockets {
 public:
  int openListener() override { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }
  void reuseAddress(int fd) override {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  bool setNonBlocking(int fd) override {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  }
  int bind(int fd, const sockaddr_in& address) override {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  int listen(int fd, int backlog) override { return ::listen(fd, backlog); }
  int boundPort(int fd) override {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
    // The port is stored in network byte order: 80 read unswapped on a little-endian machine would
    // be 20480.
    return ntohs(bound.sin_port);
  }
  int accept(int listener, uint32_t* peer) override {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    // Written only for a real connection, still in network byte order; a failed accept leaves the
    // caller's value alone.
    if (fd >= 0) *peer = from.sin_addr.s_addr;
    return fd;
  }
  int poll(int fd, short events, short* revents) override {
    pollfd polled{fd, events, 0};
    // A timeout of 0 returns at once; with nothing to report, `revents` is 0.
    int n = ::poll(&polled, 1, 0);
    *revents = polled.revents;
    return n;
  }
  int queued(int fd, int* bytes) override { return ::ioctl(fd, FIONREAD, bytes); }
  ssize_t recv(int fd, void* buffer, size_t length, bool peek) override {
    return ::recv(fd, buffer, length, peek ? MSG_PEEK : 0);
  }
  ssize_t send(int fd, const void* data, size_t length) override { return ::send(fd, data, length, MSG_NOSIGNAL); }
  void close(int fd) override { ::close(fd); }
};

}  // namespace

TcpSockets& TcpSockets::system() {
  // Built at the first call.
  static SystemSockets sockets;
  return sockets;
}

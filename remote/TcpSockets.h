// The socket calls of the TCP server (remote/TcpServer.h), behind one small interface: the system's by default,
// a simulated network in the tests that drive the server's own code through generated mixes of clients. Every
// call is non-blocking and answers as the system call it stands for does (-1 with errno set on failure), except
// where its comment says otherwise.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

class TcpSockets {
 public:
  virtual ~TcpSockets() = default;

  // A new IPv4 stream socket (closed on exec) to listen on.
  virtual int openListener() = 0;
  // The listen socket's set-up, one step each. Reusing the address may fail unnoticed (a bind that then fails
  // says why); setNonBlocking answers whether it succeeded, errno set when not.
  virtual void reuseAddress(int fd) = 0;
  virtual bool setNonBlocking(int fd) = 0;
  virtual int bind(int fd, const sockaddr_in& address) = 0;
  virtual int listen(int fd, int backlog) = 0;
  // The port `fd` is bound to, 0 when it has none (never -1).
  virtual int boundPort(int fd) = 0;

  // The next connection of the backlog (closed on exec, blocking until set otherwise) and its peer's IPv4 address
  // as the socket gives it; -1 with errno EAGAIN when there is none.
  virtual int accept(int listener, uint32_t* peer) = 0;
  // Polls `fd` for `events` without waiting; what came is put in `*revents`. As poll() of one descriptor.
  virtual int poll(int fd, short events, short* revents) = 0;
  // The bytes queued on `fd` for reading into `*bytes`; as ioctl(FIONREAD).
  virtual int queued(int fd, int* bytes) = 0;
  // As recv(); `peek` leaves the bytes queued (MSG_PEEK).
  virtual ssize_t recv(int fd, void* buffer, size_t length, bool peek) = 0;
  // As send() with MSG_NOSIGNAL: a connection gone fails with EPIPE, never a signal.
  virtual ssize_t send(int fd, const void* data, size_t length) = 0;
  // As close(); a failure is not reported.
  virtual void close(int fd) = 0;

  // The system calls themselves; lives for the whole process.
  static TcpSockets& system();
};

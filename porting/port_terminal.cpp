/*
 * Turns a hang-up that poll reports on a standard descriptor into a SIGHUP to the whole process.
 * The caller gathers the descriptors that are terminals into a heap block and hands it to a
 * detached thread, which copies and frees it. That thread sleeps in poll until a terminal hangs
 * up, then sends the signal and ends.
 */
#include "porting/port_terminal.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "porting/port_log.h"

namespace {
constexpr const char* TAG = "Terminal";

struct Watched {
  pollfd fds[3];
  nfds_t count;
};

void* watch(void* arg) {
  Watched watched = *static_cast<Watched*>(arg);
  delete static_cast<Watched*>(arg);
  pthread_setname_np(pthread_self(), "terminalWatch");
  for (;;) {
    // A hang-up is reported whatever is asked for: nothing else wakes this wait.
    if (poll(watched.fds, watched.count, -1) < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    bool any = false;
    for (nfds_t i = 0; i < watched.count; i++) {
      const short got = watched.fds[i].revents;
      if ((got & (POLLHUP | POLLERR)) != 0) {
        qv_printf("W (%s): the terminal hung up (its window closed or its session dropped): stopping\n", TAG);
        kill(getpid(), SIGHUP);
        return nullptr;
      }
      // poll skips a negative descriptor; left as it was, the closed one would make each poll
      // return at once and the loop spin.
      if ((got & POLLNVAL) != 0) watched.fds[i].fd = -1;  // closed by the program: no longer watched
      any = any || watched.fds[i].fd >= 0;
    }
    if (!any) return nullptr;
  }
}
}  // namespace

namespace port {

void watch_terminal_hangup() {
  auto* watched = new Watched{};
  for (int fd = 0; fd <= 2; fd++) {
    if (isatty(fd) == 1) watched->fds[watched->count++] = pollfd{fd, 0, 0};
  }
  if (watched->count == 0) {
    delete watched;
    return;
  }
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const int rc = pthread_create(&thread, &attr, watch, watched);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the block over, so it is still this function's to free.
    delete watched;
    qv_printf(
        "ERROR (%s): cannot watch the terminal (%s): a closed window does not stop the unit; stop it with "
        "Ctrl-C\n",
        TAG, std::strerror(rc));
  }
}

}  // namespace port

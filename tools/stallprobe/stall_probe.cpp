// qv-stall-probe SECONDS [CPU]
//
// A thread that does what the audio thread does between cycles and nothing else: it sleeps until each 16-frame
// cycle is due (333 µs apart, absolute deadlines on the monotonic clock) and notes how late it woke. With
// SCHED_FIFO (priority 80, as the audio thread) where the process may use it, pinned to CPU when one is given.
// A wake more than 480 µs late is what the unit counts as an overrun; such a wake with no work at all is the
// machine's doing (another guest on the host, the hypervisor, an interrupt storm), not the unit's. After a late
// wake the schedule restarts from that moment, as the codec's pacing does.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t kPeriodNs = 1000000000LL * 16 / 48000;
constexpr int64_t kOverrunNs = 480000;

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: qv-stall-probe SECONDS [CPU]\n");
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  if (!(seconds > 0.0)) {
    std::fprintf(stderr, "qv-stall-probe: SECONDS must be a positive number\n");
    return 2;
  }
  int cpu = -1;
  if (argc == 3) {
    cpu = std::atoi(argv[2]);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      std::fprintf(stderr, "qv-stall-probe: CPU%d: %s\n", cpu, std::strerror(errno));
      return 1;
    }
  }
  sched_param param{};
  param.sched_priority = 80;
  const bool fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;

  const int64_t end = now_ns() + static_cast<int64_t>(seconds * 1e9);
  int64_t due = now_ns() + kPeriodNs;
  int64_t cycles = 0, late = 0, over2ms = 0, longest = 0, lateSum = 0;
  while (due < end) {
    timespec at{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    const int64_t woke = now_ns();
    const int64_t lateness = woke - due;
    cycles++;
    lateSum += lateness;
    longest = std::max(longest, lateness);
    if (lateness > kOverrunNs) {
      late++;
      if (lateness > 2000000) over2ms++;
      due = woke;
    }
    due += kPeriodNs;
  }
  char where[32] = "any CPU";
  if (cpu >= 0) std::snprintf(where, sizeof where, "CPU%d", cpu);
  std::printf(
      "stall probe: %.0f s on %s, %s: %lld cycles, mean lateness %.1f us, %lld wakes more than 480 us late "
      "(%lld more than 2 ms), the latest %.2f ms\n",
      seconds, where, fifo ? "SCHED_FIFO 80" : "normal priority", static_cast<long long>(cycles),
      cycles > 0 ? static_cast<double>(lateSum) / static_cast<double>(cycles) / 1e3 : 0.0, static_cast<long long>(late),
      static_cast<long long>(over2ms), static_cast<double>(longest) / 1e6);
  return 0;
}

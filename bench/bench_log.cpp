// A log line's cost on the thread that logs it, through the log's backlog (qv_printf) beside the plain blocking
// write it replaced (vfprintf and fflush on the standard output), in one run: at one line a millisecond a thread, at
// 40,000 lines a second (the process's), and flat out; one thread and four; to /dev/null, a file, a pipe read at
// once (`| cat`) and a pipe nobody reads (`| less` on its first page). Counters: the median, the 99th percentile and
// the most of a line's cost on its caller (µs); for an output that is read, the lines missing from it ("lost") and
// the lines its counts say were dropped ("counted"). A blocking write held by a pipe nobody reads is let go after
// 100 ms ("held": the pipe is read from then on), which its most shows. Each case runs once, a fraction of a second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "porting/port_log.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Form { kLog, kBlocking };
enum class Output { kDevNull, kFile, kPipeRead, kPipeUnread };

const char* name_of(Form form) {
  return form == Form::kLog ? "log" : "blocking";
}
const char* name_of(Output output) {
  switch (output) {
    case Output::kDevNull:
      return "devnull";
    case Output::kFile:
      return "file";
    case Output::kPipeRead:
      return "pipe_read";
    case Output::kPipeUnread:
      return "pipe_unread";
  }
  return "";
}

// How fast each thread logs: `per_thread_period` between its lines (zero: flat out), `lines` lines each.
struct Pace {
  const char* name;
  std::chrono::nanoseconds period;  // between the process's lines: each of n threads logs every n periods
  bool per_thread;                  // the period (and the lines) are each thread's own
  int lines;                        // lines of the process
};
const Pace kPaces[] = {
    {"1_per_ms_a_thread", std::chrono::milliseconds(1), true, 300},
    {"40000_per_s", std::chrono::microseconds(25), false, 8000},
    {"flat_out", std::chrono::nanoseconds(0), false, 40000},
};

void blocking_printf(const char* fmt, ...) QV_PRINTF_FORMAT(1, 2);
void blocking_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

// The standard output and error replaced by the case's output while it lives; what a pipe got is read by a thread
// of its own, at once or (nobody reads) only from release() on.
class Target {
 public:
  explicit Target(Output output) : output_(output) {
    std::cout.flush();
    std::fflush(stdout);
    qv_log_flush(kLogEndFlushMs);
    int fd = -1;
    if (output == Output::kDevNull) {
      fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else if (output == Output::kFile) {
      char name[] = "/tmp/qv-bench-log-XXXXXX";
      fd = mkstemp(name);
      if (fd >= 0) ::unlink(name);
      file_ = fd >= 0 ? ::dup(fd) : -1;
    } else {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) == 0) {
        fd = ends[1];
        // Nobody reads: a pipe as small as the kernel makes one, full already (what came before the first page).
        if (output == Output::kPipeUnread) {
          const int room = fcntl(fd, F_SETPIPE_SZ, 4096);
          if (room > 0) {
            [[maybe_unused]] const ssize_t n = ::write(fd, std::string(static_cast<size_t>(room), '.').data(), room);
          }
        }
        read_end_ = ends[0];
        reader_ = std::thread([this] { read(); });
        if (output == Output::kPipeRead) release();
      }
    }
    saved_[0] = ::dup(STDOUT_FILENO);
    saved_[1] = ::dup(STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~Target() { finish(); }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Everything logged handed over, the output read to its end, the standard streams put back; what the output got
  // (a file or a pipe).
  const std::string& finish() {
    if (saved_[0] < 0) return text_;
    release();
    std::fflush(stdout);
    qv_log_flush(10000);
    ::dup2(saved_[0], STDOUT_FILENO);
    ::dup2(saved_[1], STDERR_FILENO);
    ::close(saved_[0]);
    ::close(saved_[1]);
    saved_[0] = saved_[1] = -1;
    if (reader_.joinable()) reader_.join();
    if (file_ >= 0) {
      char buffer[65536];
      ::lseek(file_, 0, SEEK_SET);
      for (ssize_t n; (n = ::read(file_, buffer, sizeof buffer)) > 0;) text_.append(buffer, static_cast<size_t>(n));
      ::close(file_);
      file_ = -1;
    }
    return text_;
  }
  void release() { released_ = true; }
  bool released() const { return released_; }

 private:
  void read() {
    while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    char buffer[65536];
    for (ssize_t n; (n = ::read(read_end_, buffer, sizeof buffer)) > 0;) text_.append(buffer, static_cast<size_t>(n));
    ::close(read_end_);
  }

  Output output_;
  int saved_[2] = {-1, -1};
  int file_ = -1;
  int read_end_ = -1;
  std::atomic<bool> released_{false};
  std::thread reader_;
  std::string text_;
};

void run_case(benchmark::State& state, Form form, Output output, const Pace& pace, int threads) {
  const int per_thread = pace.per_thread ? pace.lines : pace.lines / threads;
  const auto period = pace.per_thread ? pace.period : pace.period * threads;
  std::vector<std::vector<double>> costs(static_cast<size_t>(threads));
  for (auto& c : costs) c.reserve(static_cast<size_t>(per_thread));
  bool held = false;
  std::string text;
  for (auto _ : state) {
    {
      Target target(output);
      // When a caller has been held in one line for 100 ms by a pipe nobody reads, the pipe is read from then on.
      std::vector<std::atomic<int64_t>> in_line(static_cast<size_t>(threads));
      for (auto& t : in_line) t = 0;
      std::atomic<int> done{0};
      std::thread watch([&] {
        while (done < threads && !target.released()) {
          const int64_t now = Clock::now().time_since_epoch().count();
          for (auto& t : in_line) {
            const int64_t since = t.load();
            if (since != 0 && now - since > 100'000'000) {
              held = true;
              target.release();
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
      const auto start = Clock::now() + std::chrono::milliseconds(2);
      std::vector<std::thread> callers;
      for (int k = 0; k < threads; k++) {
        callers.emplace_back([&, k] {
          auto& mine = costs[static_cast<size_t>(k)];
          for (int i = 0; i < per_thread; i++) {
            if (period.count() > 0) {
              const auto next = start + period * i + (pace.per_thread ? std::chrono::nanoseconds(0) : pace.period * k);
              if (next - Clock::now() > std::chrono::microseconds(200)) std::this_thread::sleep_until(next);
              while (Clock::now() < next) {
              }
            }
            const auto t0 = Clock::now();
            in_line[static_cast<size_t>(k)] = t0.time_since_epoch().count();
            if (form == Form::kLog) {
              qv_printf("I (Bench): line %06d of caller %d, about as long as a line of the unit's\n", i, k);
            } else {
              blocking_printf("I (Bench): line %06d of caller %d, about as long as a line of the unit's\n", i, k);
            }
            in_line[static_cast<size_t>(k)] = 0;
            mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          }
          done++;
        });
      }
      for (auto& c : callers) c.join();
      watch.join();
      text = target.finish();
    }
  }
  // The lines missing from an output that keeps them, and those its counts say were dropped.
  if (output != Output::kDevNull) {
    const std::regex count(R"(W \(Log\): (\d+) log lines dropped)");
    long shown = 0;
    long counted = 0;
    // After what filled the pipe nobody reads.
    for (size_t start = std::min(text.size(), text.find_first_not_of('.')), end;
         (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      std::smatch m;
      if (line.rfind("I (Bench): line ", 0) == 0) {
        shown++;
      } else if (std::regex_search(line, m, count)) {
        counted += std::stol(m[1]);
      }
    }
    state.counters["lost"] = static_cast<double>(per_thread * threads - shown);
    state.counters["counted"] = static_cast<double>(counted);
  }
  std::vector<double> all;
  for (auto& c : costs) all.insert(all.end(), c.begin(), c.end());
  if (all.empty()) return;
  const auto at = [&](double q) {
    const size_t k = std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())));
    std::nth_element(all.begin(), all.begin() + static_cast<long>(k), all.end());
    return all[k];
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = *std::max_element(all.begin(), all.end());
  state.counters["lines"] = static_cast<double>(all.size());
  if (held) state.counters["held"] = 1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const Pace& pace : kPaces) {
    for (Output output : {Output::kDevNull, Output::kFile, Output::kPipeRead, Output::kPipeUnread}) {
      for (int threads : {1, 4}) {
        for (Form form : {Form::kBlocking, Form::kLog}) {
          const std::string name = std::string("Line/") + name_of(form) + "/" + name_of(output) + "/" + pace.name +
                                   "/threads:" + std::to_string(threads);
          benchmark::RegisterBenchmark(name.c_str(),
                                       [=](benchmark::State& state) { run_case(state, form, output, pace, threads); })
              ->Iterations(1)
              ->UseRealTime()
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

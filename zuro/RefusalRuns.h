// Runs of refusals sent again at once. A client that sends a refused request again at once, not after the wait its
// refusal asks for (a retry in a loop, the rest of a refused transfer), would write a log line for each: one link's
// refusals of one thing (the caller's key), each within a window of the one before, make a run, logged by the caller
// at its first and said with its count when it ends. A run ends at its link's refusal of another thing or after the
// window (which begins a run of its own), when the caller says the link was taken or has gone, or when a new link's
// run needs the room: one run a link, a bounded number of them, the one begun longest ago ending first.
//
// Any thread: it has a mutex of its own, which a caller may take under a lock of its own (a list's transfer mutex).
// The caller's `said` runs with it held, on the thread whose refusal or end of a link ended the run: it writes its
// line, and never calls back in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

// Key: what a refusal refuses (compared with ==), with what the caller's lines say of it.
template <typename Key>
class RefusalRuns {
 public:
  // A run ended: what its link refused, and how many refusals came after its first (never 0: a run of one refusal
  // is said by its first line alone).
  using Said = std::function<void(const Key& key, int repeats)>;

  // windowUs: a refusal that comes within this long of its link's last one of the same key is counted in its run.
  // kept: how many runs are kept at most.
  RefusalRuns(int64_t windowUs, size_t kept, Said said) : windowUs_(windowUs), kept_(kept), said_(std::move(said)) {}
  RefusalRuns(const RefusalRuns&) = delete;
  RefusalRuns& operator=(const RefusalRuns&) = delete;

  // Link `source` is refused `key` at `now` (µs): true when this refusal begins a run (the caller logs it), false
  // when it is counted in the link's run.
  bool refused(uint64_t source, const Key& key, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto run = find(source);
    if (run != runs_.end()) {
      if (run->key == key && now - run->last < windowUs_) {
        run->repeats++;
        run->last = now;
        return false;
      }
      end(run);
    } else if (!runs_.empty() && runs_.size() >= kept_) {
      end(runs_.begin());
    }
    runs_.push_back(Run{source, key, now, 0});
    return true;
  }

  // Link `source`'s request was taken, or the link has gone: its run, if any, ends.
  void ended(uint64_t source) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto run = find(source);
    if (run != runs_.end()) end(run);
  }

 private:
  struct Run {
    uint64_t source;
    Key key;
    int64_t last;  // when its last refusal came
    int repeats;   // refusals after its first
  };
  using Runs = std::vector<Run>;

  typename Runs::iterator find(uint64_t source) {
    return std::find_if(runs_.begin(), runs_.end(), [source](const Run& run) { return run.source == source; });
  }
  void end(typename Runs::iterator run) {
    if (run->repeats > 0) said_(run->key, run->repeats);
    runs_.erase(run);
  }

  const int64_t windowUs_;
  const size_t kept_;
  const Said said_;
  std::mutex mutex_;
  Runs runs_;  // in the order they began
};

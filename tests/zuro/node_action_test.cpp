#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "zuro/ChangeSource.h"
#include "zuro/NodeAction.h"
#include "zuro/TreeLock.h"

namespace {

// Waits (bounded) until the action task has set every action back to idle.
bool wait_idle(const std::vector<NodeAction*>& actions) {
  return qvtest::wait_until([&] {
    for (auto* a : actions)
      if (a->getValue() != "idle") return false;
    return true;
  });
}

struct Recorder {
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
};
Recorder* g_recorder = nullptr;

struct Job {
  int number;
};

void record(void* data) {
  int now = ++g_recorder->inside;
  int seen = g_recorder->most_inside.load();
  while (now > seen && !g_recorder->most_inside.compare_exchange_weak(seen, now)) {
  }
  // A run lasts a while, so that two runs at once would overlap here; a window, not a wait for anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard<std::mutex> lock(g_recorder->mutex);
    g_recorder->order.push_back(static_cast<Job*>(data)->number);
    g_recorder->threads.push_back(std::this_thread::get_id());
  }
  --g_recorder->inside;
}

}  // namespace

TEST(NodeAction, RequestsAndRefusals) {
  Recorder recorder;
  g_recorder = &recorder;
  Job job{1};
  NodeAction action(nullptr, "pst_up", "Preset UP", "smp", record, &job);
  EXPECT_FALSE(action.isParameter());
  EXPECT_EQ(action.getJSON(DESC_FULL),
            "pst_up:{\"desc\":\"Preset UP\",\"value\":\"idle\",\"type\":\"action\",\"action_type\":\"smp\"}");
  EXPECT_FALSE(action.setValue("idle"));
  EXPECT_FALSE(action.fromString("run"));
  {
    TreeGuard hold;  // keep the task from finishing the run while the second request comes
    EXPECT_TRUE(action.fromString("\"run\""));
    EXPECT_FALSE(action.setValue("run"));
    EXPECT_FALSE(action.setValue("idle"));
  }
  ASSERT_TRUE(wait_idle({&action}));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.order, std::vector<int>{1});
  EXPECT_NE(recorder.threads[0], std::this_thread::get_id());

  NodeAction inert(nullptr, "x", "X", "xyz", record, &job);
  EXPECT_FALSE(inert.setValue("run"));
  inert.edit(true);
  EXPECT_EQ(inert.getValue(), "idle");
}

TEST(NodeAction, QueuedActionsRunOneAtATimeInOrder) {
  Recorder recorder;
  g_recorder = &recorder;
  std::vector<Job> jobs{{1}, {2}, {3}, {4}};
  NodeAction a(nullptr, "a", "A", "smp", record, &jobs[0]);
  NodeAction b(nullptr, "b", "B", "smp_cfm", record, &jobs[1]);
  NodeAction c(nullptr, "c", "C", "smp", record, &jobs[2]);
  NodeAction d(nullptr, "d", "D", "smp_cfm", record, &jobs[3]);
  {
    TreeGuard hold;
    a.setValue("run");
    b.edit(false);  // either direction queues it
    c.edit(true);
    d.fromString("\"run\"");
  }
  ASSERT_TRUE(wait_idle({&a, &b, &c, &d}));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(recorder.most_inside.load(), 1);
  for (auto id : recorder.threads) EXPECT_EQ(id, recorder.threads[0]);
}

TEST(NodeAction, OneTaskForAllActions) {
  LogCapture log;
  NodeAction first(nullptr, "a", "A", "smp", nullptr, nullptr);
  NodeAction second(nullptr, "b", "B", "smp", nullptr, nullptr);
  EXPECT_TRUE(NodeAction::actionInitialized.load());
  std::string text = log.text();
  size_t first_at = text.find("Initializing action engine");
  EXPECT_TRUE(first_at == std::string::npos ||
              text.find("Initializing action engine", first_at + 1) == std::string::npos);
  EXPECT_TRUE(NodeAction::initializeAction());
  // A null callback only returns the node to idle.
  EXPECT_TRUE(first.setValue("run"));
  EXPECT_TRUE(wait_idle({&first}));
}

namespace {
std::mutex g_sources_mutex;
std::vector<std::string> g_sources;
void record_source(void*) {
  std::lock_guard<std::mutex> lock(g_sources_mutex);
  g_sources.push_back(change_source());
}
}  // namespace

// The callback runs with the change source of the request that queued it (the log of a factory reset says who
// asked), whichever thread runs it; the requester's own source is put back after its request.
TEST(NodeAction, CallbackRunsWithTheSourceOfItsRequest) {
  NodeAction action(nullptr, "factory", "Factory", "smp_cfm", record_source, nullptr);
  {
    std::lock_guard<std::mutex> lock(g_sources_mutex);
    g_sources.clear();
  }
  const char* sources[] = {"TCP from 127.0.0.9", ""};
  for (const char* source : sources) {
    {
      ChangeSourceScope scope(source);
      EXPECT_TRUE(action.setValue("run"));
    }
    EXPECT_EQ(change_source(), "");
    ASSERT_TRUE(wait_idle({&action}));
  }
  std::lock_guard<std::mutex> lock(g_sources_mutex);
  EXPECT_EQ(g_sources, (std::vector<std::string>{"TCP from 127.0.0.9", ""}));
}

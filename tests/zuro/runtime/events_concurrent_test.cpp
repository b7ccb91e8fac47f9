// Events queued from several threads while "systemTasks" dispatches and pushes and closes pages, and
// "eventTasks" ticks and broadcasts over the same stack.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"
#include "zuro/Event.h"
#include "zuro/SystemLoops.h"

namespace {

constexpr int kProducers = 4;
constexpr int kPerProducer = 2000;
constexpr int kBase = 1000;  // producer p sends kBase + p * kPerProducer + sequence

std::atomic<int> g_broadcasts{0};

class Overlay : public Listener {
 public:
  bool draw() override { return false; }
  bool onEvent(int) override { return false; }
  void onBroadcast(int) override { g_broadcasts++; }
};

class Sink : public Listener {
 public:
  bool draw() override { return true; }
  bool onEvent(int code) override {
    if (code < kBase) return true;
    int p = (code - kBase) / kPerProducer;
    int seq = (code - kBase) % kPerProducer;
    if (seq <= last[p]) out_of_order++;
    last[p] = seq;
    received++;
    // Now and then a page opens above and closes at the next dispatch, as menus do.
    if (received % 50 == 0) {
      new Overlay();
      EventDispatcher::addEvent(EVENT_CLOSE);
    }
    return true;
  }
  int last[kProducers] = {-1, -1, -1, -1};
  int out_of_order = 0;
  int received = 0;
};

TEST(EventsConcurrent, ProducersDispatcherAndTickShareTheStack) {
  EventDispatcher::reset();
  Sink* sink = new Sink();
  std::atomic<bool> done{false};

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([p] {
      for (int i = 0; i < kPerProducer; i++) EventDispatcher::addEvent(kBase + p * kPerProducer + i);
    });
  }
  std::thread ticker([&] {
    EventTasksState state;
    int64_t now = 0;
    while (!done.load()) {
      event_tasks_pass(state, now += 50000);
      EventDispatcher::broadcast(EVENT_TICK);
      std::this_thread::yield();  // the pass's clock is the loop's own, so the passes need no real time between them
    }
  });

  // This thread plays "systemTasks".
  while (sink->received < kProducers * kPerProducer) system_tasks_pass();
  done = true;
  for (auto& t : producers) t.join();
  ticker.join();
  while (EventDispatcher::elements() > 1) system_tasks_pass();

  EXPECT_EQ(sink->out_of_order, 0);
  EXPECT_EQ(sink->received, kProducers * kPerProducer);
  EXPECT_TRUE(EventDispatcher::hasFocus(sink));
  EventDispatcher::reset();
}

}  // namespace

#include "zuro/Event.h"

#include <concurrentqueue/concurrentqueue.h>

#include <algorithm>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "zuro/Board.h"
#include "zuro/Storage.h"

namespace {
constexpr const char* TAG = "Event";
// Queued event codes: 32 blocks of 32 to begin with, growing on demand. Codes from one thread keep their order.
moodycamel::ConcurrentQueue<int> eventQueue;
// An EVENT_CLOSE that a handler queues while its thread dispatches is taken before the next queued event: a dialog
// that has answered is gone before the events queued behind its answer are offered, so those reach the page or
// the next dialog that its opener shows, as they would when a person answers one dialog after the other.
thread_local int t_dispatchDepth = 0;
thread_local int t_pendingCloses = 0;
EventDispatcher::Clock g_clock = esp_timer_get_time;
}  // namespace

std::vector<Listener*> EventDispatcher::events;
std::vector<Listener*> EventDispatcher::published;
uint64_t EventDispatcher::generation = 0;
std::recursive_mutex EventDispatcher::stackMutex;

Bsp* Board::board = nullptr;

Listener::Listener() {
  EventDispatcher::addListener(this);
}

void Listener::onBroadcast(int) {}

void EventDispatcher::addListener(Listener* listener) {
  if (listener == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(stackMutex);
  if (std::find(events.begin(), events.end(), listener) != events.end()) return;
  events.push_back(listener);
  generation++;
}

void EventDispatcher::removeListener(Listener* listener) {
  if (listener == nullptr) return;
  {
    std::lock_guard<std::recursive_mutex> lock(stackMutex);
    events.erase(std::remove(events.begin(), events.end(), listener), events.end());
    published.erase(std::remove(published.begin(), published.end(), listener), published.end());
    generation++;
  }
  delete listener;
}

void EventDispatcher::broadcast(int code) {
  // Holding the lock keeps every listener of the view alive while it is called.
  std::lock_guard<std::recursive_mutex> lock(stackMutex);
  for (size_t i = published.size(); i-- > 0;) {
    if (i < published.size()) published[i]->onBroadcast(code);
  }
}

bool EventDispatcher::hasFocus(Listener* listener) {
  std::lock_guard<std::recursive_mutex> lock(stackMutex);
  return !events.empty() && events.back() == listener;
}

int EventDispatcher::elements() {
  std::lock_guard<std::recursive_mutex> lock(stackMutex);
  return static_cast<int>(events.size());
}

Listener* EventDispatcher::top() {
  std::lock_guard<std::recursive_mutex> lock(stackMutex);
  return events.empty() ? nullptr : events.back();
}

// Offers a call to the listeners from the top down until one returns true. Handlers run without the lock and
// may push pages, close them or run a nested event loop; the walk goes by position and ends as soon as the
// stack has changed, so it never reaches a listener that was added, moved or deleted meanwhile.
template <typename Call>
bool EventDispatcher::offer(Call call) {
  uint64_t started;
  {
    std::lock_guard<std::recursive_mutex> lock(stackMutex);
    started = generation;
  }
  for (size_t depth = 0;; depth++) {
    Listener* listener;
    {
      std::lock_guard<std::recursive_mutex> lock(stackMutex);
      if (generation != started || depth >= events.size()) return false;
      listener = events[events.size() - 1 - depth];
    }
    if (call(listener)) return true;
  }
}

namespace {
// A handler runs on this thread (an EVENT_CLOSE it queues becomes a pending close).
struct HandlerDepth {
  HandlerDepth() { t_dispatchDepth++; }
  ~HandlerDepth() { t_dispatchDepth--; }
  HandlerDepth(const HandlerDepth&) = delete;
  HandlerDepth& operator=(const HandlerDepth&) = delete;
};
}  // namespace

void EventDispatcher::redraw() {
  HandlerDepth depth;
  offer([](Listener* l) { return l->draw(); });
}

void EventDispatcher::setClock(Clock clock) {
  g_clock = clock ? clock : esp_timer_get_time;
}

int EventDispatcher::dispatch() {
  HandlerDepth depth;
  {
    std::lock_guard<std::recursive_mutex> lock(stackMutex);
    published = events;
  }
  const int64_t start = g_clock();
  int handled = 0;
  while (g_clock() - start <= kBudgetUs) {
    if (t_pendingCloses > 0) {
      t_pendingCloses--;
      removeListener(top());
      return 0;
    }
    int code;
    if (!eventQueue.try_dequeue(code)) return 1;
    if (code == EVENT_CLOSE) {
      removeListener(top());
      return 0;
    }
    // A control's event is a person's: a value a page sets for it stays, whatever the value. The tick and the idle
    // time are the unit's own.
    PersonWrite origin(code != EVENT_REDRAW && code != EVENT_TICK && code != EVENT_IDLE);
    if (code == EVENT_REDRAW) {
      offer([](Listener* l) { return l->draw(); });
    } else {
      offer([code](Listener* l) { return l->onEvent(code); });
    }
    if (++handled >= kMaxEventsPerCall) {
      qv_printf("W (%s): Max event per loop = %d\n", TAG, kMaxEventsPerCall);
      return 1;
    }
  }
  return 1;
}

void EventDispatcher::addEvent(int code) {
  if (code == EVENT_CLOSE && t_dispatchDepth > 0) {
    t_pendingCloses++;
    return;
  }
  eventQueue.enqueue(code);
}

bool EventDispatcher::pending() {
  return t_pendingCloses > 0 || eventQueue.size_approx() > 0;
}

void EventDispatcher::reset() {
  int code;
  while (eventQueue.try_dequeue(code)) {
  }
  t_pendingCloses = 0;
  std::vector<Listener*> left;
  {
    std::lock_guard<std::recursive_mutex> lock(stackMutex);
    left.swap(events);
    published.clear();
    generation++;
  }
  for (Listener* l : left) delete l;
}

Bsp::Bsp() {
  Board::board = this;
}

void Board::initialize() {
  if (board != nullptr) board->initialize();
}

void Board::eventLoop() {
  if (board != nullptr) board->eventLoop();
}

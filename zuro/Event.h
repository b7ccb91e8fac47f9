// Input and user-interface events, the listener stack and the dispatcher.
//
// Events are small ints that any thread may queue (addEvent never blocks). "systemTasks" takes them from the
// queue and offers each to the stack of listeners (pages and dialogs) from the top down until one consumes it.
// The stack, and every listener on it, belongs to "systemTasks"; only the pages of the start-up are built on
// the main thread before it starts. "eventTasks" reaches the stack only through broadcast().
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

typedef int EventCode;

enum : EventCode {
  EVENT_REDRAW = 1,  // offer draw() from the top down
  EVENT_CLOSE = 2,   // remove and delete the top listener
  EVENT_IDLE = 3,    // no control used for the board's idle time
  EVENT_TICK = 20,   // every 200 ms, from "eventTasks"

  // Encoders: base + gesture offset (next, previous, press, release, long press, long release).
  EVENT_ENC1_NEXT = 10,
  EVENT_ENC1_PREV,
  EVENT_ENC1_PRESS,
  EVENT_ENC1_RELEASE,
  EVENT_ENC1_LONG,
  EVENT_ENC1_LONG_RELEASE,
  EVENT_ENC2_NEXT = 40,
  EVENT_ENC2_PREV,
  EVENT_ENC2_PRESS,
  EVENT_ENC2_RELEASE,
  EVENT_ENC2_LONG,
  EVENT_ENC2_LONG_RELEASE,
  EVENT_ENC3_NEXT = 240,
  EVENT_ENC3_PREV,
  EVENT_ENC3_PRESS,
  EVENT_ENC3_RELEASE,
  EVENT_ENC3_LONG,
  EVENT_ENC3_LONG_RELEASE,
  EVENT_ENC4_NEXT = 340,
  EVENT_ENC4_PREV,
  EVENT_ENC4_PRESS,
  EVENT_ENC4_RELEASE,
  EVENT_ENC4_LONG,
  EVENT_ENC4_LONG_RELEASE,
  EVENT_ENC5_NEXT = 440,
  EVENT_ENC5_PREV,
  EVENT_ENC5_PRESS,
  EVENT_ENC5_RELEASE,
  EVENT_ENC5_LONG,
  EVENT_ENC5_LONG_RELEASE,

  // Footswitches: base + gesture offset (press, release, long press, long release).
  EVENT_FS1_PRESS = 16,
  EVENT_FS1_RELEASE,
  EVENT_FS1_LONG,
  EVENT_FS1_LONG_RELEASE,
  EVENT_FS2_PRESS = 46,
  EVENT_FS2_RELEASE,
  EVENT_FS2_LONG,
  EVENT_FS2_LONG_RELEASE,
  EVENT_FS3_PRESS = 246,
  EVENT_FS3_RELEASE,
  EVENT_FS3_LONG,
  EVENT_FS3_LONG_RELEASE,

  EVENT_FS12 = 50,  // footswitches 1 and 2 pressed together, released within 1.5 s
  EVENT_FS23 = 51,  // footswitches 2 and 3 likewise
};

// Base of every page and dialog. Constructing one pushes it on the stack, where it becomes the top; it leaves
// the stack only through EVENT_CLOSE (or removeListener), which deletes it.
class Listener {
 public:
  Listener();
  virtual ~Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Build the page's display content; true stops the offer.
  virtual bool draw() = 0;
  // True when the event was consumed; false offers it to the listener below.
  virtual bool onEvent(int code) = 0;
  // Called on "eventTasks" for broadcasts (the tick); does nothing unless overridden.
  virtual void onBroadcast(int code);
};

class EventDispatcher {
 public:
  static constexpr int kMaxEventsPerCall = 129;
  static constexpr int64_t kBudgetUs = 9999;

  // Pushes the listener unless it is already on the stack; null is ignored.
  static void addListener(Listener* listener);
  // Removes every stack entry equal to the listener and deletes it; null is ignored.
  static void removeListener(Listener* listener);
  // onBroadcast(code) of every listener from the top down. Any thread (the tick comes from "eventTasks").
  static void broadcast(int code);
  static bool hasFocus(Listener* listener);
  static int elements();
  // Handles queued events for up to 10 ms or 129 events; 0 right after an EVENT_CLOSE, otherwise 1.
  static int dispatch();
  // Offers draw() from the top down now, as EVENT_REDRAW does from the queue; an EVENT_CLOSE a draw() queues is
  // handled first by the next dispatch. "systemTasks" (the display beat).
  static void redraw();
  // Queues an event. Any thread; never blocks; the code is dropped when the queue cannot grow. An EVENT_CLOSE
  // queued by a handler during a dispatch on its thread is handled before any event still queued.
  static void addEvent(int code);
  // Whether a dispatch on this thread would find something to handle: an event queued, or an EVENT_CLOSE that a
  // handler on this thread has queued. Exact only while no other thread queues events (tests).
  static bool pending();

  // Drops every queued event and deletes every listener on the stack (tests).
  static void reset();
  // The clock that times dispatch()'s budget: esp_timer_get_time, or a test's own (null restores it). Set it
  // only while no dispatch runs.
  using Clock = int64_t (*)();
  static void setClock(Clock clock);

 private:
  template <typename Call>
  static bool offer(Call call);
  static Listener* top();

  // The page stack; the last element is the top. Guarded by stackMutex.
  static std::vector<Listener*> events;
  // The stack as of the start of the last dispatch: what broadcast() walks. Listeners in it are fully
  // constructed, and a listener leaves it (under stackMutex) before it is deleted.
  static std::vector<Listener*> published;
  // Bumped by every change of the stack; an offer ends when it moves.
  static uint64_t generation;
  static std::recursive_mutex stackMutex;
  // The queue of event codes (lock-free, many producers) lives in Event.cpp.
};

// The "systemTasks" and "eventTasks" loops and the nested event loop of dialogs.
//
// "systemTasks": every 10 ms a dispatch of the queued events; every sixth pass (60 ms) the display beat: the pages
// draw from the top down, the frame is rendered and the screen emptied, with no event handled in between.
// "eventTasks": brings the board up, then every 10 ms scans its inputs, posts the 200 ms tick and runs the
// periodic services.
//
// Each loop is split into one pass without the sleep, so a test can step a loop with its own clock.
#pragma once

#include <cstdint>

inline constexpr int kLoopPeriodUs = 10000;
inline constexpr int kSystemTasksStartDelayUs = 1000000;
// A tick goes out when more than this many microseconds have passed since the last one.
inline constexpr int64_t kTickIntervalUs = 199999;
// Passes of "systemTasks" per display beat.
inline constexpr int kRedrawPasses = 6;

// Body of "systemTasks".
void system_tasks(void*);
// One pass of "systemTasks": the 10 ms sleep, then system_tasks_pass(). Returns the result of the dispatch.
int system_tasks_loop();
// The pass without its sleep: dispatch, then the display beat.
int system_tasks_pass();
// The display beat: empties the screen, offers draw() from the top of the stack down, renders the frame and
// empties the screen again. A close (or any event) is handled before or after a beat, never between a draw and
// the render of what it drew. "systemTasks".
void display_beat();
// Nested event loop, run by a page from its onEvent after it has pushed a dialog that closes itself: repeats
// the "systemTasks" pass until a dispatch has handled an EVENT_CLOSE. Runs on "systemTasks".
void waitModal();
// A watch over waitModal, for tests (null, the default: none). It is called after every pass of the nested loop
// that leaves nothing queued, with the count of such passes in a row. On the unit a dialog waits as long as the
// player takes; a page test queues every answer before its gesture, so a dialog still waiting once the queue is dry
// will never be answered, and the watch can say so and queue an EVENT_CLOSE, which ends the wait. Set it only
// while no event loop runs.
using ModalIdleWatch = void (*)(int idlePasses);
void setModalIdleWatch(ModalIdleWatch watch);

// Body of "eventTasks".
void event_tasks(void*);

// State of the "eventTasks" loop across passes.
struct EventTasksState {
  bool started = false;
  int64_t last_tick = 0;
};
// One pass of "eventTasks" at the time `now` (microseconds of esp_timer_get_time), without its sleep.
void event_tasks_pass(EventTasksState& state, int64_t now);

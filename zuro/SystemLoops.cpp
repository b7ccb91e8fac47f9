#include "zuro/SystemLoops.h"

#include "porting/esp_port.h"
#include "zuro/Board.h"
#include "zuro/BoardServices.h"
#include "zuro/DisplayPort.h"
#include "zuro/Event.h"
#include "zuro/Storage.h"
#include "zuro/Time.h"

namespace {
// Passes since the last display beat. Shared by the outer loop and every nested waitModal, so the beat goes on
// unchanged while a dialog is open. Only "systemTasks" touches it.
int g_passes = 0;
// The tests' watch over waitModal; null on the unit.
ModalIdleWatch g_modalIdleWatch = nullptr;
}  // namespace

int system_tasks_pass() {
  int result = EventDispatcher::dispatch();
  if (g_passes++ >= kRedrawPasses - 1) {
    display_beat();
    g_passes = 0;
  }
  return result;
}

// The graphics layer keeps pointers into what a page hands it (a curve's points, a canvas, a style), and a close
// deletes the page. So the pages build the screen, the frame is rendered and the screen is emptied in one step,
// with no event handled in between: no object the layer holds outlives the beat that drew it.
void display_beat() {
  DisplayPort::clear();
  EventDispatcher::redraw();
  DisplayPort::flush();
  DisplayPort::clear();
}

int system_tasks_loop() {
  vTaskDelay(kLoopPeriodUs);
  return system_tasks_pass();
}

void setModalIdleWatch(ModalIdleWatch watch) {
  g_modalIdleWatch = watch;
}

void waitModal() {
  int idle = 0;
  while (system_tasks_loop() != 0) {
    if (g_modalIdleWatch == nullptr) continue;
    if (EventDispatcher::pending()) {
      idle = 0;
    } else {
      g_modalIdleWatch(++idle);
    }
  }
}

void system_tasks(void*) {
  DisplayPort::waitReady(kSystemTasksStartDelayUs);
  DisplayPort::clear();
  for (;;) system_tasks_loop();
}

void event_tasks_pass(EventTasksState& state, int64_t now) {
  Board::eventLoop();
  if (!state.started) {
    state.last_tick = now;
    state.started = true;
  }
  if (now - state.last_tick > kTickIntervalUs) {
    EventDispatcher::addEvent(EVENT_TICK);
    EventDispatcher::broadcast(EVENT_TICK);
    state.last_tick = now;
  }
  BoardServices::run();
  Time::tasks();
  Storage::tasks();
}

void event_tasks(void*) {
  Board::initialize();
  EventTasksState state;
  for (;;) {
    event_tasks_pass(state, esp_timer_get_time());
    vTaskDelay(kLoopPeriodUs);
  }
}

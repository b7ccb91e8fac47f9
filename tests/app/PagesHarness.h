// Shared set-up of the page tests on a whole edition: events through the dispatcher as the system loop hands them
// over, redraws through the graphics layer and its inspector.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lv_qv.h"
#include "lvgl.h"
#include "porting/esp_port.h"
#include "tests/support/ModalWatch.h"
#include "zuro/Event.h"

namespace edpages {

// Dispatches until nothing is queued. A pass ends after a close, when the queue is empty, at its cap of events
// and when its time budget has run out (a slow event on a busy machine or under a sanitizer, or a modal loop inside
// an event, which also leaves the close its page queued afterwards for the next pass). How a pass ended does not
// tell whether events are left, so the pump asks the dispatcher. A dialog that the queued events leave waiting is
// a failure of the test, and is closed (tests/support/ModalWatch.h).
inline void pump() {
  qvtest::ModalWatch watch;
  do {
    EventDispatcher::dispatch();
  } while (EventDispatcher::pending());
}

inline void send(std::initializer_list<int> codes) {
  for (int c : codes) {
    EventDispatcher::addEvent(c);
    pump();
  }
}

// Only queues them, for a modal flow that a later event starts (waitModal takes them from the queue).
inline void queue(std::initializer_list<int> codes) {
  for (int c : codes) EventDispatcher::addEvent(c);
}

// Closes (and so deletes) the pages above the lowest `pages` of the stack, top first.
inline void close_above(int pages) {
  while (EventDispatcher::elements() > pages) {
    EventDispatcher::addEvent(EVENT_CLOSE);
    pump();
  }
}

// Closes every page, the start pages included, and builds the start pages again with `make` (the edition's own
// builder), so that no page state carries from one test into the next whatever their order.
template <class Make>
void fresh_start_pages(Make make) {
  close_above(0);
  make();
  pump();
}

inline void ticks(int n) {
  for (int i = 0; i < n; i++) send({EVENT_TICK});
}

// One display beat: the screen emptied, the redraw offered from the top of the stack down, the frame rendered.
inline void redraw() {
  static bool ready = [] {
    lv_init();
    lv_display_set_resolution(lv_display_get_default(), 320, 170);
    return true;
  }();
  (void)ready;
  lv_obj_clean(lv_screen_active());
  EventDispatcher::addEvent(EVENT_REDRAW);
  pump();
  lv_obj_invalidate(lv_screen_active());
  lv_timer_handler();
}

inline std::vector<std::string> label_texts() {
  std::vector<std::string> out;
  for (const auto& r : lvqv::rendered_of("label")) out.push_back(r.text);
  return out;
}

inline bool shows(const std::string& text) {
  for (const auto& t : label_texts()) {
    if (t == text) return true;
  }
  return false;
}

inline std::string all_texts() {
  std::string s;
  for (const auto& t : label_texts()) s += "[" + t + "]";
  return s;
}

// The first rendered label with that text, or null.
inline const lvqv::RenderedObject* find_label(const std::string& text) {
  static std::vector<lvqv::RenderedObject> keep;
  keep = lvqv::rendered_of("label");
  for (const auto& r : keep) {
    if (r.text == text) return &r;
  }
  return nullptr;
}

inline uint32_t rgb(lv_color_t c) {
  return (uint32_t{c.red} << 16) | (uint32_t{c.green} << 8) | c.blue;
}

}  // namespace edpages

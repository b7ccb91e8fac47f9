// Helpers of the page tests: a fresh graphics layer and page stack per test, events through the dispatcher,
// redraws as the system loop does them, and the list rows of the last render read back from the inspector.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lv_qv.h"
#include "lvgl.h"
#include "tests/platform/lvgl/LvTestSupport.h"
#include "tests/support/ModalWatch.h"
#include "tests/support/TestSupport.h"
#include "zuro/DisplayPort.h"
#include "zuro/Event.h"
#include "zuro/Node.h"
#include "zuro/Storage.h"

namespace pagetest {

// The display as the LCD service installs it: render, and empty the active screen.
inline const DisplayPort::Backend& backend() {
  static const DisplayPort::Backend b{[] { lv_timer_handler(); }, [] { lv_obj_clean(lv_screen_active()); }};
  return b;
}

// Dispatches until the queue is empty (a dispatch stops after an EVENT_CLOSE and after 129 events). A dialog that
// the queued events leave waiting is a failure of the test, and is closed (tests/support/ModalWatch.h).
inline void pump() {
  qvtest::ModalWatch watch;
  for (int i = 0; i < 8; i++) EventDispatcher::dispatch();
}

// Queues the codes and dispatches them.
inline void send(std::initializer_list<int> codes) {
  for (int c : codes) EventDispatcher::addEvent(c);
  pump();
}

// Only queues them, for a modal flow that a later event starts (waitModal takes them from the queue).
inline void queue(std::initializer_list<int> codes) {
  for (int c : codes) EventDispatcher::addEvent(c);
}

// A redraw as the system loop does it: empty the screen, offer EVENT_REDRAW from the top down, render.
inline void redraw() {
  lv_obj_clean(lv_screen_active());
  EventDispatcher::addEvent(EVENT_REDRAW);
  pump();
  lvtest::render();
}

inline uint32_t rgb(lv_color_t c) {
  return lv_color_to_u32(c) & 0xFFFFFF;
}

// Whether a frame pixel shows the colour, within the steps of the frame's 16-bit colour.
inline bool shows(uint32_t pixel, uint32_t colour) {
  for (int shift : {0, 8, 16}) {
    int a = (pixel >> shift) & 0xFF, b = (colour >> shift) & 0xFF;
    if (a - b > 8 || b - a > 8) return false;
  }
  return true;
}

// One list row of the last render: the highlight at (7, y) and the labels on it.
struct Row {
  int y = 0;
  int width = 0;
  bool selected = false;
  std::string name;   // the label at x 8
  std::string value;  // the labels from x 140 on, joined (a folder mark reads as minus and chevron)
  uint32_t nameColor = 0;
};

// The rows in screen order.
inline std::vector<Row> rows() {
  std::vector<Row> out;
  const auto labels = lvqv::rendered_of("label");
  for (const auto& l : labels) {
    if (l.rect.x1 == 7 && l.text.empty() && l.rect.y2 - l.rect.y1 + 1 == 25) {
      Row r;
      r.y = l.rect.y1;
      r.width = l.rect.x2 - l.rect.x1 + 1;
      r.selected = l.bg_opa == LV_OPA_COVER && rgb(l.bg_color) == 0xFFFFFF;
      out.push_back(r);
    }
  }
  for (auto& r : out) {
    for (const auto& l : labels) {
      if (l.rect.y1 != r.y + 1) continue;
      if (l.rect.x1 == 8) {
        r.name = l.text;
        r.nameColor = rgb(l.text_color);
      } else if (l.rect.x1 >= 140) {
        r.value += l.text;
      }
    }
  }
  return out;
}

inline std::vector<std::string> rowNames() {
  std::vector<std::string> names;
  for (const auto& r : rows()) names.push_back(r.name);
  return names;
}

// Index of the selected row in the window, -1 when none.
inline int selectedRow() {
  const auto rs = rows();
  for (size_t i = 0; i < rs.size(); i++)
    if (rs[i].selected) return static_cast<int>(i);
  return -1;
}

// The scroll bar of the menu frame (the bar at x 305), or null.
inline const lv_obj_t* scrollBar() {
  for (const auto& b : lvqv::rendered_of("bar"))
    if (b.rect.x1 == 305) return b.obj;
  return nullptr;
}

// The title of the menu frame (the label at (7, 6)).
inline std::string title() {
  for (const auto& l : lvqv::rendered_of("label"))
    if (l.rect.x1 == 7 && l.rect.y1 == 6) return l.text;
  return "";
}

// A label showing exactly this text, or null. The record is overwritten by the next call: copy it to keep it.
inline const lvqv::RenderedObject* label(const std::string& text) {
  static lvqv::RenderedObject found;
  for (const auto& l : lvqv::rendered_of("label"))
    if (l.text == text) {
      found = l;
      return &found;
    }
  return nullptr;
}

// Owns the nodes a test builds (the tree does not own its nodes); deletes them in reverse order of making.
class Nodes {
 public:
  template <class T, class... Args>
  T* make(Args&&... args) {
    auto node = std::make_unique<T>(std::forward<Args>(args)...);
    T* raw = node.get();
    owned.push_back(std::move(node));
    return raw;
  }
  ~Nodes() {
    while (!owned.empty()) owned.pop_back();
  }

 private:
  std::vector<std::unique_ptr<Node>> owned;
};

// Every test: an empty page stack and event queue, a fresh dark screen and the LCD's display backend.
class PageTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    // The stored lists a test builds write into its own data folder, not into an earlier test's (gone) one.
    Storage::resetForTest();
    EventDispatcher::reset();
    lvtest::fresh_screen();
    DisplayPort::setBackend(&backend());
  }
  void TearDown() override {
    EventDispatcher::reset();
    Storage::resetForTest();
    DisplayPort::resetForTest();
    lv_obj_clean(lv_screen_active());
  }
};

}  // namespace pagetest

// What the page tests on a whole edition look at besides labels: the dialog a gesture brings up (drawn from inside
// its modal loop), and which parameters of a subtree a gesture changed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "lv_qv.h"
#include "lvgl.h"
#include "tests/app/EditionHarness.h"
#include "tests/app/PagesHarness.h"
#include "tests/support/ModalWatch.h"
#include "zuro/Event.h"
#include "zuro/Node.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace edprobe {

// A message box as a person sees it: its texts and its buttons, the highlighted one marked.
struct Dialog {
  std::vector<std::string> texts;    // the labels that are not button captions, in drawing order
  std::vector<std::string> buttons;  // the button captions, left to right
  int selected = -1;                 // index into buttons of the white one, -1 when none is
  bool shows(const std::string& t) const {
    for (const auto& s : texts)
      if (s == t) return true;
    return false;
  }
};

// Reads the message box of the last render (the last one drawn, when a dialog drew more than once), or an empty
// record.
inline Dialog read_dialog() {
  Dialog d;
  const auto& all = lvqv::rendered();
  size_t box = all.size();
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i].type == "msgbox") box = i;
  }
  if (box == all.size()) return d;
  for (size_t i = box + 1; i < all.size() && all[i].depth > all[box].depth; i++) {
    if (all[i].type == "button") {
      std::string caption;
      for (size_t j = i + 1; j < all.size() && all[j].depth > all[i].depth; j++) {
        if (all[j].type == "label") caption = all[j].text;
      }
      if (edpages::rgb(all[i].bg_color) == 0xFFFFFF && all[i].bg_opa == LV_OPA_COVER)
        d.selected = static_cast<int>(d.buttons.size());
      d.buttons.push_back(caption);
    } else if (all[i].type == "label") {
      bool inButton = false;
      for (size_t k = box + 1; k < i; k++) {
        if (all[k].type == "button" && all[k].depth < all[i].depth) {
          // A label below a button record and deeper than it is that button's caption.
          size_t end = k + 1;
          while (end < all.size() && all[end].depth > all[k].depth) end++;
          if (i < end) inButton = true;
        }
      }
      if (!inButton) d.texts.push_back(all[i].text);
    }
  }
  return d;
}

// Runs a gesture that opens a modal page and lets the page draw itself once from inside its modal loop, before
// the answer events reach it (a display beat while the dialog waits). The screen is emptied first, so the render
// afterwards shows what that page drew. The answers must close every modal page the gesture opens.
inline void gesture_with_look(const std::vector<int>& gesture, const std::vector<int>& answers) {
  edpages::redraw();  // the graphics layer is up
  lv_obj_clean(lv_screen_active());
  for (int c : gesture) EventDispatcher::addEvent(c);
  EventDispatcher::addEvent(EVENT_REDRAW);
  for (int c : answers) EventDispatcher::addEvent(c);
  edpages::pump();
  lv_obj_invalidate(lv_screen_active());
  lv_timer_handler();
}

// As gesture_with_look, with what happens while the person reads the dialog: `during` runs the first time a dialog
// waits (a client's change meanwhile), and the answers come after it. False when no dialog waited.
inline bool gesture_with_client(const std::vector<int>& gesture, const std::function<void()>& during,
                                const std::vector<int>& answers) {
  edpages::redraw();
  lv_obj_clean(lv_screen_active());
  bool waited = false;
  {
    qvtest::ModalHook hook(during, answers);
    for (int c : gesture) EventDispatcher::addEvent(c);
    do {
      EventDispatcher::dispatch();
    } while (EventDispatcher::pending());
    waited = hook.ran();
  }
  lv_obj_invalidate(lv_screen_active());
  lv_timer_handler();
  return waited;
}

// Every parameter value of a subtree by path (status nodes whose id starts with "_" left out: the engine writes
// them).
inline std::map<std::string, std::string> values(Node* top) {
  std::map<std::string, std::string> out;
  for (Node* n : edtest::subtree(top)) {
    if (n->getName()[0] == '_' || !n->isLeaf()) continue;
    out[n->getPath()] = n->toString();
  }
  return out;
}

// The paths whose value differs between two snapshots.
inline std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                        const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [path, value] : after) {
    auto it = before.find(path);
    if (it == before.end() || it->second != value) out.push_back(path);
  }
  return out;
}

// Puts a float's value or an enum's option back when the scope ends (a test's edits of the shared edition).
class Restore {
 public:
  explicit Restore(Node* node) : f(dynamic_cast<NodeFloat*>(node)), e(dynamic_cast<NodeEnum*>(node)) {
    if (f != nullptr) value = f->getValue();
    if (e != nullptr) option = e->getIndex();
  }
  ~Restore() {
    if (f != nullptr) f->setValue(value);
    if (e != nullptr) e->setByIndex(option);
  }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  NodeFloat* f;
  NodeEnum* e;
  float value = 0;
  int option = 0;
};

// Keyboard answers (letter layout, starting on key 0): append the lower-case letters of `letters` (a to j only,
// the first row), erase `erase` characters first, then accept; or cancel with knob 1's click.
inline std::vector<int> type_and_accept(const std::string& letters, int erase = 0) {
  std::vector<int> out;
  int key = 0;
  auto go = [&](int target) {
    for (; key < target; key++) out.push_back(EVENT_ENC1_NEXT);
    for (; key > target; key--) out.push_back(EVENT_ENC1_PREV);
  };
  if (erase > 0) {
    go(11);  // backspace
    for (int i = 0; i < erase; i++) out.push_back(EVENT_ENC1_RELEASE);
  }
  for (char c : letters) {
    go(1 + (c - 'a'));
    out.push_back(EVENT_ENC1_RELEASE);
  }
  go(23);  // accept
  out.push_back(EVENT_ENC1_RELEASE);
  return out;
}

inline std::vector<int> cat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace edprobe

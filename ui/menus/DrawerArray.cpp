/*
 * Edits the values of an array node with encoder 1 and draws them as a chart beside a small menu.
 * The node holds the data and `values` is a working copy, so each handler and each draw refills it
 * first and again after a change. One cursor runs over the values and then the four menu rows, so
 * the index of a row shifts whenever the length changes.
 */
#include "ui/menus/DrawerArray.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ui/glcd.h"
#include "zuro/NodeArray.h"
#include "zuro/NodeTemp.h"

DrawerArray::DrawerArray(NodeArray* array_) : array(array_) {
  loadNode();
  cursor = length() + 3;
}

void DrawerArray::loadNode() {
  values.clear();
  if (array == nullptr) return;
  const int n = array->getLength();
  for (int i = 0; i < n; i++) values.push_back(array->getValueAt(i));
}

bool DrawerArray::onEvent(int code) {
  switch (code) {
    // The close is queued and false is returned, so the idle code is not consumed here.
    case EVENT_IDLE:
      EventDispatcher::addEvent(EVENT_CLOSE);
      return false;
    case EVENT_ENC1_PRESS:
      pressed = 1;
      break;
    case EVENT_ENC1_LONG_RELEASE:
      pressed = 0;
      break;
    case EVENT_ENC1_NEXT:
      move(true);
      break;
    case EVENT_ENC1_PREV:
      move(false);
      break;
    case EVENT_ENC1_RELEASE:
      release();
      break;
    default:
      break;
  }
  return true;
}

// Turning while the button is held edits the value under the cursor, as one or ten single edits;
// otherwise the cursor moves and stops at 0 and at "Back".
void DrawerArray::move(bool up) {
  loadNode();
  if (array != nullptr && cursor < length() && pressed) {
    for (int i = 0; i < (stepTen ? 10 : 1); i++) array->editAt(cursor, up);
    loadNode();
    return;
  }
  if (up && cursor < length() + 3) cursor++;
  if (!up && cursor > 0) cursor--;
}

void DrawerArray::release() {
  pressed = 0;
  loadNode();
  const int n = length();
  if (cursor == n) {
    stepTen = !stepTen;
  } else if (cursor == n + 1) {
    if (array == nullptr) return;
    // A full array takes no value: the cursor stays on "Add".
    if (array->setValueAt(n > 0 ? values[n - 1] : array->getMin(), n)) {
      loadNode();
      // "Add" sits at length + 1: going from 5 to 6 values moves it from 6 to 7, and the cursor
      // follows so that a repeated press adds again.
      cursor++;
    }
  } else if (cursor == n + 2) {
    if (array != nullptr && n > 0) {
      array->setLength(n - 1);
      loadNode();
      // Likewise "Del" moves down with the length, from 7 to 6 when 5 values become 4.
      cursor--;
    }
  } else if (cursor == n + 3) {
    EventDispatcher::addEvent(EVENT_CLOSE);
  }
}

namespace {

// A value in the unit the user chose when the array holds temperatures (a unit of 0xB0 'C').
float shown(float v, const char* unit, std::string* shownUnit) {
  // The literal is split because "\xB0C" would be read as one longer hexadecimal escape.
  if (std::strcmp(unit,
                  "\xB0"
                  "C") == 0) {
    *shownUnit = NodeTemp::getTemperatureUnit();
    return NodeTemp::convertTemperature(v);
  }
  *shownUnit = unit;
  return v;
}

}  // namespace

bool DrawerArray::draw() {
  if (array == nullptr || !array->isLeaf()) return true;
  loadNode();
  const int n = length();
  glcd_drawString(1, 1, array->getDisplayName(), 1);
  glcd_drawLine(0, 12, 127, 12, 1);
  if (n > 0) {
    chart.setData(values.data(), n);
    chart.setSize(1, 18, 90, 55);
    chart.setYLimits(0, 250, true, false);
    chart.setYRange(20, 40, true, true);
    chart.draw(0, n - 1, cursor < n ? cursor : -1);
  }
  const char* items[4] = {stepTen ? "X10" : "X1", "Add", "Del", "Back"};
  for (int i = 0; i < 4; i++) {
    const int y = 17 + 10 * i;
    const bool selected = cursor == n + i;
    if (selected) glcd_fillRect(100, y, 124, y + 9, 1);
    glcd_drawString(102, y + 2, items[i], selected ? 0 : 1);
  }
  // With no values the chart was given no data in this draw, so there is no minimum or maximum to
  // print.
  if (n == 0) return true;
  char left[32], right[32];
  std::string unit;
  if (cursor < n) {
    const float v = shown(values[cursor], array->getUnit(), &unit);
    std::snprintf(left, sizeof left, "VAL %.*f%s", array->getDecimals(), v, unit.c_str());
    const float x = array->getXStart() + array->getXStep() * cursor;
    if (std::strcmp(array->getXUnit(), "s") == 0) {
      // The fraction is dropped: 125.8 gives "2:05".
      const int seconds = static_cast<int>(x);
      std::snprintf(right, sizeof right, "CUR %01d:%02d", seconds / 60, seconds % 60);
    } else {
      std::snprintf(right, sizeof right, "CUR %d%s", static_cast<int>(x), array->getXUnit());
    }
  } else {
    const float low = shown(chart.getMin(), array->getUnit(), &unit);
    std::snprintf(left, sizeof left, "MIN %.0f%s", low, unit.c_str());
    const float high = shown(chart.getMax(), array->getUnit(), &unit);
    std::snprintf(right, sizeof right, "MAX %.0f%s", high, unit.c_str());
  }
  glcd_drawString(1, 57, left, 1);
  // Right-aligned at x 92, counting 4 pixels per character: "CUR 2:05" has 8 and starts at 60.
  glcd_drawString(static_cast<uint8_t>(92 - 4 * static_cast<int>(std::strlen(right))), 57, right, 1);
  return true;
}

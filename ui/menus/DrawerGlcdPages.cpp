/*
 * Implements three pages that turn encoder events into a value and redraw it from their own state
 * or from a node. The colour page writes each edit straight into the caller's text and keeps a
 * backup for "Back". The two slider pages share one frame and map a position of 0 to 1 onto its
 * width; the node page also counts ticks to close itself.
 */
#include "ui/menus/DrawerGlcdPages.h"

#include <cstdio>
#include <cstdlib>

#include "ui/glcd.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

// ---- DrawerColor ----

DrawerColor::DrawerColor(std::string title_, std::string* target_)
    : target(target_), backup(target_ != nullptr ? *target_ : ""), title(std::move(title_)) {
  // Only six characters that strtol reads to the end set the colour; with any other text it stays
  // 0, and the target is left alone until an edit or "Save".
  if (backup.size() == 6) {
    char* end = nullptr;
    const long parsed = std::strtol(backup.c_str(), &end, 16);
    if (end == backup.c_str() + 6) color = static_cast<int>(parsed);
  }
}

void DrawerColor::updateColor() {
  if (target == nullptr) return;
  char text[8];
  std::snprintf(text, sizeof text, "%06X", color & 0xFFFFFF);
  *target = text;
}

void DrawerColor::setChannel(int index, int value) {
  // Index 0 is the top byte (shift 16) and index 2 the lowest (shift 0): setting index 1 of
  // 0x112233 to 0x80 gives 0x118033.
  const int shift = 16 - 8 * index;
  color = (color & ~(0xFF << shift)) | ((value & 0xFF) << shift);
}

bool DrawerColor::onEvent(int code) {
  switch (code) {
    case EVENT_ENC1_NEXT:
      if (!editing) {
        if (cursor < kSave) cursor++;
      } else {
        // The check stops at 255, since setChannel() masks to 8 bits and 256 would become 0.
        if (channel(cursor) != 255) setChannel(cursor, channel(cursor) + 1);
        updateColor();
      }
      break;
    case EVENT_ENC1_PREV:
      if (!editing) {
        if (cursor > kRed) cursor--;
      } else {
        if (channel(cursor) != 0) setChannel(cursor, channel(cursor) - 1);
        updateColor();
      }
      break;
    case EVENT_ENC1_RELEASE:
      if (cursor <= kBlue) {
        // While editing, the encoder changes the channel instead of the cursor, so a second
        // release is needed before leaving the row.
        editing = !editing;
      } else if (cursor == kBack) {
        if (target != nullptr) *target = backup;
        EventDispatcher::addEvent(EVENT_CLOSE);
      } else {
        updateColor();
        EventDispatcher::addEvent(EVENT_CLOSE);
      }
      break;
    case EVENT_TICK:
      // Runs -1, 0, 1 and round again; draw() fills the knob being edited only at 1, one tick in
      // three.
      blink = blink >= 1 ? -1 : blink + 1;
      break;
    default:
      break;
  }
  return true;
}

bool DrawerColor::draw() {
  glcd_drawString(1, 1, title.c_str(), 1);
  glcd_drawLine(0, 12, 127, 12, 1);
  const char* letters[3] = {"R", "G", "B"};
  for (int i = 0; i < 3; i++) {
    const int y = 22 + 12 * i;
    const int value = channel(i);
    glcd_drawLine(11, y, 106, y, 1);
    // Scales 0 to 255 onto the track: 0 gives x 11, 128 gives 58 and 255 gives 105.
    const int x = ((value * 95) >> 8) + 11;
    const bool filled = cursor == i && !(editing && blink <= 0);
    if (filled) {
      glcd_fillCircle(x, y, 3, 1);
    } else {
      // The inside is cleared first, so that the track does not run through the hollow knob.
      glcd_fillCircle(x, y, 3, 0);
      glcd_drawCircle(x, y, 3, 1);
    }
    glcd_drawString(1, 17 + 12 * i, letters[i], 1);
    char number[8];
    std::snprintf(number, sizeof number, "%d", value);
    glcd_drawStringFontRightAligned(126, 17 + 12 * i, number, glcd_font_small, 1);
  }
  const struct {
    int x0, x1;
    const char* text;
    int row;
  } boxes[2] = {{0, 63, "Back", kBack}, {64, 127, "Save", kSave}};
  for (const auto& b : boxes) {
    const bool selected = cursor == b.row;
    if (selected) {
      glcd_fillRect(b.x0, 53, b.x1, 63, 1);
    } else {
      glcd_drawRect(b.x0, 53, b.x1, 63, 1);
    }
    glcd_drawStringCentered(b.x0 + 16, 56, 8, b.text, selected ? 0 : 1);
  }
  return true;
}

// ---- the slider pages ----

void glcd_slider_frame() {
  glcd_drawRect(10, 28, 117, 45, 1);
  // The corners taken off.
  glcd_drawLine(9, 28, 9, 45, 0);
  glcd_drawLine(10, 28, 10, 28, 0);
  glcd_drawLine(10, 45, 10, 45, 0);
  glcd_drawLine(117, 28, 117, 28, 0);
  glcd_drawLine(117, 45, 117, 45, 0);
  glcd_drawLine(118, 28, 118, 45, 0);
}

bool DrawerFastNodes::onEvent(int code) {
  // Testing before the step keeps the value between about 0 and 1.
  if (code == EVENT_ENC1_NEXT && value <= 0.9f) value += 0.1f;
  if (code == EVENT_ENC1_PREV && value >= 0.1f) value -= 0.1f;
  if (code == EVENT_ENC1_RELEASE) EventDispatcher::addEvent(EVENT_CLOSE);
  return true;
}

bool DrawerFastNodes::draw() {
  glcd_drawString(10, 16, "Title", 1);
  glcd_slider_frame();
  glcd_fillRect(10, 29, static_cast<int>(value * 107 + 10), 45, 1);
  return true;
}

DrawerNodeFloat::DrawerNodeFloat(NodeFloat* node_, int upCode_, int downCode_, int timeout_, std::string title_,
                                 NodeEnum* onOff_, int toggleCode_, std::string onText_)
    : node(node_),
      onOff(onOff_),
      upCode(upCode_),
      downCode(downCode_),
      timeout(timeout_),
      title(std::move(title_)),
      toggleCode(toggleCode_),
      onText(std::move(onText_)) {}

bool DrawerNodeFloat::onEvent(int code) {
  // The caller's codes are tested before the tick and the encoder range, so they win if they
  // coincide; each one restarts the idle count.
  if (code == upCode) {
    idle = 0;
    if (node != nullptr) node->edit(true);
    return true;
  }
  if (code == downCode) {
    idle = 0;
    if (node != nullptr) node->edit(false);
    return true;
  }
  if (onOff != nullptr && code == toggleCode) {
    idle = 0;
    onOff->toggle();
    return true;
  }
  if (code == EVENT_TICK) {
    // The count before this tick is compared: with a timeout of 4 the limit is 20, which the
    // eleventh tick finds, as idle grows by 2.
    const int before = idle;
    idle += 2;
    if (before >= 5 * timeout) EventDispatcher::addEvent(EVENT_CLOSE);
    return true;
  }
  // This relies on the event enum keeping the encoder 1 codes together between these two.
  return code >= EVENT_ENC1_NEXT && code <= EVENT_ENC1_LONG_RELEASE;
}

bool DrawerNodeFloat::draw() {
  if (!title.empty()) glcd_drawString(10, 16, title.c_str(), 1);
  glcd_slider_frame();
  const float position = node != nullptr ? node->toSlider() : 0.0f;
  // 107 is the frame's width from x 10 to 117, so 0.5 ends at 63; without a node the bar ends at
  // 10.
  const int end = static_cast<int>(position * 107 + 10);
  if (onOff != nullptr && !onOff->isValue(onText.c_str())) {
    // A hatched bar: every fourth pixel of a diagonal pattern.
    for (int y = 29; y <= 44; y++)
      for (int x = 10; x <= end; x++)
        if ((x + y) % 4 == 0) glcd_drawPixel(x, y, 1);
    // Clears a box in the hatching, so it must come after the loops for "OFF" to be readable.
    glcd_fillRect(47, 30, 75, 44, 0);
    glcd_drawString(49, 31, "OFF", 1);
  } else {
    glcd_fillRect(10, 29, end, 45, 1);
  }
  return true;
}

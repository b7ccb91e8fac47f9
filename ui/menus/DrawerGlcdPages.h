// Three small pages that draw only into the monochrome buffer (ui/glcd.h), which no display of this unit shows,
// and that no page of this unit opens; they are kept for the products of the family with a monochrome display:
// - DrawerColor: an RGB colour editor over a text of six hexadecimal digits; the text follows every change and
//   "Back" puts the old text back;
// - DrawerFastNodes: a demonstration slider;
// - DrawerNodeFloat: a one-parameter pop-up editor driven by event codes the caller chooses, which closes itself
//   after a time without use.
//
// Threads: "systemTasks" only. Owner: the page stack; the target text and the nodes belong to the caller.
#pragma once

#include <string>

#include "zuro/Event.h"

class NodeEnum;
class NodeFloat;

class DrawerColor : public Listener {
 public:
  enum Row { kRed = 0, kGreen = 1, kBlue = 2, kBack = 3, kSave = 4 };

  DrawerColor(std::string title, std::string* target);
  // Writes the colour into the target as six upper-case hexadecimal digits.
  void updateColor();

  bool draw() override;
  // Consumes every code.
  bool onEvent(int code) override;

  int getColor() const { return color; }
  int getCursor() const { return cursor; }
  bool isEditing() const { return editing; }
  int getBlink() const { return blink; }

 private:
  int channel(int index) const { return (color >> (16 - 8 * index)) & 0xFF; }
  void setChannel(int index, int value);

  std::string* target;
  std::string backup;
  std::string title;
  int color = 0;
  int cursor = kRed;
  int blink = -1;
  bool editing = false;
};

class DrawerFastNodes : public Listener {
 public:
  DrawerFastNodes() = default;
  bool draw() override;
  // Consumes every code.
  bool onEvent(int code) override;
  float getValue() const { return value; }

 private:
  float value = 0.5f;
};

class DrawerNodeFloat : public Listener {
 public:
  // `timeout`: the page closes after about timeout seconds without its codes (counted in 200 ms ticks, two per
  // tick); `onOff` (may be null) is toggled by `toggleCode` and shows "OFF" unless its value is `onText`.
  DrawerNodeFloat(NodeFloat* node, int upCode, int downCode, int timeout, std::string title, NodeEnum* onOff,
                  int toggleCode, std::string onText);

  bool draw() override;
  // Its codes and EVENT_TICK, and the codes of encoder 1, are consumed; every other code passes below.
  bool onEvent(int code) override;

  int getIdle() const { return idle; }

 private:
  NodeFloat* node;
  NodeEnum* onOff;
  int upCode;
  int downCode;
  int timeout;
  int idle = 0;
  std::string title;
  int toggleCode;
  std::string onText;
};

// The frame of the two sliders, (10, 28) to (117, 45) with its corners taken off.
void glcd_slider_frame();

// The editor of a float array node: a line chart of the values with a cursor, a step switch (x1 / x10) and the
// items "Add", "Del" and "Back". It draws only into the monochrome buffer (ui/glcd.h), which no display of this
// unit shows, so no menu opens it; it is kept for the array nodes of other products of the family.
//
// Threads: "systemTasks" only. Owner: the page stack; the array node is not owned.
#pragma once

#include <vector>

#include "ui/GlcdChart.h"
#include "zuro/Event.h"

class NodeArray;

class DrawerArray : public Listener {
 public:
  explicit DrawerArray(NodeArray* array);

  // Refills the copy of the values from the node.
  void loadNode();

  bool draw() override;
  // Consumes every code but EVENT_IDLE.
  bool onEvent(int code) override;

  // The cursor: 0 to length - 1 the values, then the step switch, "Add", "Del" and "Back".
  int getCursor() const { return cursor; }
  bool isStepTen() const { return stepTen != 0; }
  const std::vector<float>& getValues() const { return values; }

 private:
  int length() const { return static_cast<int>(values.size()); }
  void move(bool up);
  void release();

  NodeArray* array;
  GlcdChart chart;
  std::vector<float> values;
  int cursor;
  int stepTen = 0;
  int pressed = 0;
};

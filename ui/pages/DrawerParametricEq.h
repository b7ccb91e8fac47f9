// The editor page of the four-band parametric equaliser: the summed response as a curve over a logarithmic
// frequency axis with the area under it filled, a marker per band, and the selected band's four parameters on the
// four knobs. Keeps the block editor's link and trash rows (cursor -1 and -2; 0 to 3 are the bands).
//
// Threads: "systemTasks" only. The graph is recomputed from the nodes at every redraw; the curve points and the
// fill canvas live in the page because the graphics objects refer to them after draw() returns, until the display
// beat that called draw() has rendered them (nothing can close the page in between).
#pragma once

#include <cstdint>

#include "lvgl.h"
#include "ui/pages/DrawerBlock.h"

class NodeEnum;
class NodeFloat;
class NodeItem;

class DrawerParametricEq : public DrawerBlock {
 public:
  static constexpr int kPoints = 96;
  static constexpr int kCanvasW = 282;
  static constexpr int kCanvasH = 81;

  static bool isCompatible(NodeBlock* block);
  DrawerParametricEq(NodeBlock* block, AudioRouter* router, int row, int column);

  float responseDb(float f) const;
  int frequencyToX(float f) const;
  int responseToY(float dB, float range) const;
  void resetBand(int b);
  void drawGraph(lv_obj_t* parent);
  // The graph's range in dB for a largest deviation m.
  static float rangeFor(float m);

  bool draw() override;
  bool onEvent(int code) override;

  int getBand() const { return band; }

 private:
  NodeItem* module = nullptr;
  NodeEnum* enable = nullptr;
  NodeFloat* freq[4] = {};
  NodeFloat* gain[4] = {};
  NodeFloat* q[4] = {};
  NodeEnum* type[4] = {};
  NodeEnum* slope[4] = {};
  lv_point_precise_t curve[kPoints] = {};
  uint16_t canvas[kCanvasW * kCanvasH] = {};
  int band = 0;
};

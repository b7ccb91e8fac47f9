// Line chart of an array of floats in the monochrome buffer (glcd.h), with decibel and logarithmic scales,
// clamping limits, a cursor and min/max/average labels. The caller owns the data; "systemTasks" only.
#pragma once

class GlcdChart {
 public:
  GlcdChart() = default;
  void setData(float* data, int count);
  void setSize(int x0, int y0, int x1, int y1);
  void setAxis(int a, int b);
  void setYLimits(float low, float high, bool lowOn, bool highOn);
  void setYRange(float low, float high, bool lowOn, bool highOn);
  void setOptions(int options);
  float getMax() const { return max; }
  float getMin() const { return min; }
  void draw(int from, int to, int cursor);
  void draw(int from, int to) { draw(from, to, -1); }

 private:
  float value(int i) const;
  int xOf(int i, int from, int to) const;
  int yOf(float v) const;

  float* data = nullptr;
  int count = 0;
  int x = 0, y = 0;
  int width = 0, height = 0;
  int unused = 0;
  int axis = 0;
  int options = 0;
  float yLimitLow = 0, yRangeLow = 0, yLimitHigh = 0, yRangeHigh = 0;
  bool limitHighOn = false, limitLowOn = false, rangeLowOn = false, rangeHighOn = false;
  float max = 0, min = 0;
};

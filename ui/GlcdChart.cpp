/*
 * Plots a stretch of a caller's float array as joined line segments in the glcd buffer. The
 * setters only store settings; draw makes a first pass for the extremes and the average, fixes the
 * vertical scale in min and max, then makes a second pass for the lines. Both passes go through
 * value, so with decibels on, the limits, ranges and labels are decibels too. yOf depends on the
 * scale stored by the latest draw.
 */
#include "ui/GlcdChart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/glcd.h"

namespace {
uint8_t u8(int v) {
  return static_cast<uint8_t>(v);
}
}  // namespace

// Keeps the pointer without copying, so the array must outlive every later draw. A null pointer or
// a count below 1 empties the chart.
void GlcdChart::setData(float* d, int n) {
  if (d && n > 0) {
    data = d;
    count = n;
  } else {
    data = nullptr;
    count = 0;
  }
}
void GlcdChart::setSize(int x0, int y0, int x1, int y1) {
  x = x0;
  y = y0;
  width = x1 - x0;
  height = y1 - y0;
}
void GlcdChart::setAxis(int a, int b) {
  axis = (a != 0) + 2 * (b != 0);
}
void GlcdChart::setYLimits(float low, float high, bool lowOn, bool highOn) {
  yLimitLow = low;
  yLimitHigh = high;
  limitLowOn = lowOn;
  limitHighOn = highOn;
}
// A range can only widen the scale and a limit can only narrow it; limits are applied last. Data
// up to 5 with a high range of 10 and a high limit of 8 is scaled to 8.
void GlcdChart::setYRange(float low, float high, bool lowOn, bool highOn) {
  yRangeLow = low;
  yRangeHigh = high;
  rangeLowOn = lowOn;
  rangeHighOn = highOn;
}
void GlcdChart::setOptions(int o) {
  options = o;
}

float GlcdChart::value(int i) const {
  return (options & 2) ? 20.0f * std::log10(data[i]) : data[i];
}

// With a logarithmic x, index 0 sits at the left edge and a range starting at 0 is scaled as if from 1, so that
// no logarithm of 0 is taken.
int GlcdChart::xOf(int i, int from, int to) const {
  // With width 100 and a range of 1 to 100, index 10 lands at 50.
  if (options & 1) {
    const int f = std::max(from, 1);
    if (i <= 0 || to <= f) return 0;
    const double span = std::log10(static_cast<double>(to)) - std::log10(static_cast<double>(f));
    return static_cast<int>((std::log10(static_cast<double>(i)) - std::log10(static_cast<double>(f))) * width / span);
  }
  // Multiplies before the integer division: step 3 of 8 on width 100 gives 37, where dividing
  // first would give 0.
  return to != from ? (i - from) * width / (to - from) : 0;
}

// Constant data (max equal to min) lies on the bottom line instead of dividing by zero.
int GlcdChart::yOf(float v) const {
  if (limitHighOn) v = std::min(v, yLimitHigh);
  if (limitLowOn) v = std::max(v, yLimitLow);
  if (!(max > min)) return y + height;
  const double h = static_cast<double>(height) / (max - min) * (v - min);
  // Minus infinity from a zero sample in decibels can make h not a number. The clamp below keeps
  // the conversion to int within its range.
  if (!std::isfinite(h)) return y + height;
  return y + height - static_cast<int>(std::clamp(h, -1e6, 1e6));
}

void GlcdChart::draw(int from, int to, int cursor) {
  if (!data || count == 0) return;
  float lo = 0, hi = 0, sum = 0;
  bool first = true;
  for (int i = from; i <= to && i < count; ++i) {
    const float v = value(i);
    if (first || v < lo) lo = v;
    if (first || v > hi) hi = v;
    first = false;
    sum += v;
  }
  const float average = sum / static_cast<float>(to - from + 1);
  if (rangeHighOn) hi = std::max(hi, yRangeHigh);
  if (rangeLowOn) lo = std::min(lo, yRangeLow);
  if (limitHighOn) hi = std::min(hi, yLimitHigh);
  if (limitLowOn) lo = std::max(lo, yLimitLow);
  // Must be stored before the first yOf call, which scales by these members.
  max = hi;
  min = lo;

  const auto dotted_v = [this](int cx) {
    for (int yy = y - 1; yy <= y + height; yy += 2) glcd_drawPixel(u8(cx), u8(yy), 1);
  };
  for (int i = from; i < std::min(to, count - 1); ++i) {
    const int xa = x + xOf(i, from, to), xb = x + xOf(i + 1, from, to);
    glcd_drawLine(u8(xa), u8(yOf(value(i))), u8(xb), u8(yOf(value(i + 1))), 1);
    // Both ends are tested because the last point is never a segment's start.
    if (cursor == i) dotted_v(xa);
    if (cursor == i + 1) dotted_v(xb);
  }
  // A single point makes no segment, so its value is drawn as a level line across the chart.
  if (from == to || count == 1) {
    const int ly = yOf(value(0));
    glcd_drawLine(u8(x), u8(ly), u8(x + width), u8(ly), 1);
    if (cursor == 0) dotted_v(x);
  }
  for (int xx = x; xx <= x + width; xx += 2) {
    glcd_drawPixel(u8(xx), u8(y + height), 1);
    glcd_drawPixel(u8(xx), u8(y), 1);
  }
  char text[48];
  if (options & 16) {
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(max));
    glcd_drawString(u8(x), u8(y - 6), text, 2);
  }
  if (options & 8) {
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(min));
    glcd_drawString(u8(x), u8(y + height + 2), text, 2);
  }
  if (options & 4) {
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(average));
    glcd_drawString(u8(x + width / 2), u8(y + height + 2), text, 2);
  }
}

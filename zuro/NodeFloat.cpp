/*
 * Holds a number within a range and converts it to and from slider positions, text and stored
 * bytes. setValue, fromSlider, fromString and reset bring their input into the range in their own
 * way and then end in store, which notifies when the number differs. The shape bends the slider's
 * travel, and toSlider undoes the curve that fromSlider applies. edit runs through both, so its
 * steps are even in slider travel and not in the value.
 */
#include "zuro/NodeFloat.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zuro/TreeLock.h"

namespace {

float round_half_away(float v) {
  return std::round(v);
}

// Shapes near 0.5 have to take the linear path: there k2 approaches 1 and the curve would divide
// by k2 - 1, which is 0. At 0 taper_k2 itself would divide by zero.
bool exponential_for_slider(float s) {
  double d = s;
  return !(s <= 0.0f || s >= 1.0f) && !(d > 0.49 && d < 0.51);
}

bool exponential_for_position(float s) {
  return s > 0.0f && s < 1.0f && !(s > 0.49f && s < 0.51f);
}

// The shape is the part of the range reached at mid-slider. For s = 0.25, k is 3 and k2 is 9, so
// position 0.5 gives (3 - 1) / (9 - 1) = 0.25.
float taper_k2(float s) {
  float k = static_cast<float>(1.0 / static_cast<double>(s) - 1.0);
  return k * k;
}

std::string format(const char* fmt, float v) {
  char text[64];
  std::snprintf(text, sizeof text, fmt, static_cast<double>(v));
  return text;
}

}  // namespace

// Decimals outside 0..5 become -1, which formatNumber prints with two digits. The default is not
// clamped here, so reset and fromString clamp it when they use it. The unit text is borrowed.
NodeFloat::NodeFloat(Node* parent, const char* id, const char* displayName, float min_, float max_, float def_,
                     const char* unit_, float shape_, bool inverted_, int decimals_, bool integer_)
    : Node(parent, id, displayName),
      value(def_),
      def(def_),
      min(min_),
      max(max_),
      unit(unit_ != nullptr ? unit_ : ""),
      shape(shape_),
      inverted(inverted_),
      decimals(decimals_ >= 0 && decimals_ <= 5 ? decimals_ : -1),
      integer(integer_) {
  // The limits are rounded too, so that rounding a clamped number cannot carry it out of the
  // range.
  if (integer) {
    value = round_half_away(value);
    def = round_half_away(def);
    min = round_half_away(min);
    max = round_half_away(max);
  }
}

NodeFloat::NodeFloat(Node* parent, const char* id, const char* displayName, float min_, float max_, float def_,
                     const char* unit_, float shape_, bool inverted_, int decimals_)
    : NodeFloat(parent, id, displayName, min_, max_, def_, unit_, shape_, inverted_, decimals_, false) {}

NodeFloat::NodeFloat(Node* parent, const char* id, const char* displayName, float min_, float max_, float def_,
                     const char* unit_, float shape_, bool inverted_)
    : NodeFloat(parent, id, displayName, min_, max_, def_, unit_, shape_, inverted_, -1, false) {}

float NodeFloat::integerRule(float v) const {
  if (!integer) return v;
  v = round_half_away(v);
  // Rounding -0.3 gives a negative zero, which would print with a minus sign; this makes it a
  // plain 0.
  if (v > -0.01f && v < 0.01f) v = 0.0f;
  return v;
}

bool NodeFloat::store(float v) {
  // Called before the comparison, so a write of the same number is still recorded as a write.
  valueWritten();
  if (v == value) return false;
  value = v;
  notifyUpdate();
  return true;
}

float NodeFloat::getValue() const {
  TreeGuard guard;
  return value;
}

float NodeFloat::getShape() const {
  TreeGuard guard;
  return shape;
}

bool NodeFloat::setValue(float v) {
  // Both comparisons in clamp are false for a NaN, so it would pass through unchanged; infinities
  // are clamped to a limit.
  if (std::isnan(v)) return false;
  TreeGuard guard;
  return store(integerRule(clamp(v)));
}

// Needs max above min, since the range divides. With k2 = 9, x = 0.25 gives log10(3) / (2 *
// log10(3)) = 0.5.
float NodeFloat::toSlider() const {
  TreeGuard guard;
  float r = max - min;
  float x = (clamp(value) - min) / r;
  if (exponential_for_position(shape)) {
    float k2 = taper_k2(shape);
    float k = std::sqrt(k2);
    return std::log10(1.0f + x * (k2 - 1.0f)) / (2.0f * std::log10(k));
  }
  return x;
}

void NodeFloat::fromSlider(float position) {
  if (std::isnan(position)) return;
  TreeGuard guard;
  float p = position > 1.0f ? 1.0f : (position < 0.0f ? 0.0f : position);
  if (inverted) p = 1.0f - p;
  float r = max - min;
  float v;
  // The shape itself is overwritten, so getShape and the description report 0.5 from here on.
  if (shape <= 0.0f || shape >= 1.0f) {
    shape = 0.5f;
    v = min + p * r;
  } else if (!exponential_for_slider(shape)) {
    v = min + p * r;
  } else {
    float k2 = taper_k2(shape);
    v = min + r * (std::pow(k2, p) - 1.0f) / (k2 - 1.0f);
  }
  store(integerRule(clamp(v)));
}

void NodeFloat::edit(bool up) {
  TreeGuard guard;
  float p = toSlider();
  // fromSlider inverts again, so the position has to be inverted first or the value would jump to
  // the other side. On an inverted node at 0.3, up gives 0.7 + 0.02, which comes back as 0.28.
  if (inverted) p = 1.0f - p;
  // With a linear taper an integer node moves by one whole number: 1/127 of the travel for a range
  // of 0..127.
  float step = integer ? 1.0f / (max - min) : 0.02f;
  fromSlider(up ? p + step : p - step);
}

bool NodeFloat::fromString(std::string text) {
  const char* start = text.c_str();
  char* end = nullptr;
  float v = std::strtof(start, &end);
  TreeGuard guard;
  if (end == start) {
    v = def;  // no number: the default (a text without a number resets the parameter)
    v = clamp(v);
  } else if (!std::isfinite(v) || v > max || v < min) {
    refuseValue(std::isfinite(v) ? "the number is out of its range" : "the number is not finite");
    return false;
  }
  return store(integerRule(v));
}

std::string NodeFloat::formatNumber(float v) const {
  char text[64];
  if (decimals == -1) {
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(v));
  } else {
    std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(v));
  }
  return text;
}

std::string NodeFloat::toString() {
  TreeGuard guard;
  std::string text = formatNumber(value);
  if (unit[0] != '\0') text += std::string(" ") + unit;
  return text;
}

std::string NodeFloat::getValueJSON() {
  TreeGuard guard;
  // Six decimals whatever the display setting, and no unit: 12.5 becomes 12.500000.
  return "\"value\":" + format("%f", value);
}

std::string NodeFloat::getDescription() {
  TreeGuard guard;
  std::string text = ",\"min\":" + format("%f", min) + ",\"max\":" + format("%f", max) +
                     ",\"def\":" + format("%f", def) + ",\"unit\":\"" + unit + "\",\"shape\":" + format("%f", shape) +
                     ",\"inv\":" + (inverted ? "1" : "0");
  if (decimals != -1) text += ",\"dec\":" + std::to_string(decimals);
  return text;
}

void NodeFloat::reset() {
  TreeGuard guard;
  store(integerRule(clamp(def)));
}

void* NodeFloat::getStorageData(int* len) {
  if (len != nullptr) *len = sizeof(float);
  return &value;
}

bool NodeFloat::acceptStored(const void* data, int len) {
  if (len != static_cast<int>(sizeof(float))) return false;
  float v;
  // Copied bytewise, as the stored data need not be aligned for a float.
  std::memcpy(&v, data, sizeof v);
  return std::isfinite(v) && v >= min && v <= max;
}

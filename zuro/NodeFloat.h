// A float parameter with range, default, unit, taper shape, inversion, decimals and an integer flag.
// Threads: as every node (Node.h); the value is read by "compileLoop" through getValue/toSlider.
#pragma once

#include "zuro/Node.h"

class NodeFloat : public Node {
 public:
  NodeFloat(Node* parent, const char* id, const char* displayName, float min, float max, float def, const char* unit,
            float shape, bool inverted, int decimals, bool integer);
  NodeFloat(Node* parent, const char* id, const char* displayName, float min, float max, float def, const char* unit,
            float shape, bool inverted, int decimals);
  NodeFloat(Node* parent, const char* id, const char* displayName, float min, float max, float def, const char* unit,
            float shape, bool inverted);

  float getValue() const;
  // Clamps to the range and applies the integer rule; true when the value changed. A NaN is refused (false).
  bool setValue(float v);
  float getMin() const { return min; }
  float getMax() const { return max; }
  float getDefault() const { return def; }
  const char* getUnit() const { return unit; }
  int getDecimals() const { return decimals; }
  bool isInteger() const { return integer; }
  bool isInverted() const { return inverted; }
  float getShape() const;
  // Slider position 0..1 of the value through the taper, without inversion.
  float toSlider() const;

  void* getStorageData(int* len) override;
  bool acceptStored(const void* data, int len) override;
  void edit(bool up) override;
  void fromSlider(float position) override;
  // Reads the leading number; a text without one sets the default. A number out of the range or not finite is
  // refused (refuseValue) and the value stays.
  bool fromString(std::string text) override;
  std::string toString() override;
  const char* getType() override { return "float"; }
  std::string getDescription() override;
  std::string getValueJSON() override;
  void reset() override;

 protected:
  // Stores v (already in range) and notifies when it differs; tree lock held by the caller.
  bool store(float v);
  float integerRule(float v) const;
  float clamp(float v) const { return v > max ? max : (v < min ? min : v); }
  std::string formatNumber(float v) const;

  float value;
  float def;
  float min;
  float max;
  const char* unit;
  float shape;
  bool inverted;
  int decimals;
  bool integer;
};

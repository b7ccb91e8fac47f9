// A variable-length list of floats with common bounds, a unit, decimals, an x axis and a two-byte-per-value text
// form ("b2d0": whole numbers, "b2d1": tenths). Threads: as every node (Node.h).
#pragma once

#include <vector>

#include "zuro/Node.h"

class NodeArray : public Node {
 public:
  static const char* const EncB2D0;
  static const char* const EncB2D1;

  NodeArray(Node* parent, const char* id, const char* displayName, int maxLength, float min, float max,
            const char* unit, int decimals, const char* encoding);
  NodeArray(Node* parent, const char* id, const char* displayName, int maxLength, float min, float max,
            const char* unit, int decimals, const char* encoding, float xStart, float xStep, const char* xUnit);

  int getLength() const;
  int getMaxLength() const { return maxLength; }
  float getMin() const { return min; }
  float getMax() const { return max; }
  const char* getUnit() const { return unit; }
  int getDecimals() const { return decimals; }
  float getXStart() const { return xStart; }
  float getXStep() const { return xStep; }
  const char* getXUnit() const { return xUnit; }

  bool setLength(int n);
  bool setValueAt(float v, int i);
  float getValueAt(int i) const;
  float getInterpolatedValueAt(float x) const;
  void editAt(int i, bool up);
  void copy(NodeArray* source);
  std::string toStringAt(int i) const;
  std::string encode() const;
  bool decode(std::string text);

  // The buffer: the length word and every value slot.
  void* getStorageData(int* len) override;
  // A stored length outside 0..max length empties the array (logged); non-finite values are refused.
  bool acceptStored(const void* data, int len) override;
  void edit(bool up) override {}
  bool fromString(std::string text) override;
  std::string toString() override;
  const char* getType() override { return "array"; }
  std::string getDescription() override;
  std::string getValueJSON() override;
  void reset() override;

 private:
  int length() const;  // tree lock held
  void putLength(int n);
  float raw(int i) const;
  void putRaw(int i, float v);
  float clamped(int i) const;
  bool validEncoding() const;

  std::vector<uint32_t> values;  // word 0: length (int); words 1..maxLength: values (float)
  int maxLength;
  float min;
  float max;
  const char* unit;
  int decimals;
  const char* encoding;
  float xStart;
  float xStep;
  const char* xUnit;
};

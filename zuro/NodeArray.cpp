/*
 * Keeps a list of floats in one buffer of 32-bit words that doubles as the storage image: the
 * length comes first, then the slots. Writers store values as given; the bounds are applied on
 * reading, in clamped, which the getters, the encoder and copy go through. fromString strips the
 * quotes and hands the text to decode, the reverse of encode, which getValueJSON uses. Public
 * methods call each other with the tree lock held (copy calls reset and setValueAt), so that lock
 * must be re-entrant.
 */
#include "zuro/NodeArray.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "porting/port_log.h"
#include "zuro/TreeLock.h"

namespace {
constexpr const char* TAG = "NodeArray";
}

const char* const NodeArray::EncB2D0 = "b2d0";
const char* const NodeArray::EncB2D1 = "b2d1";

NodeArray::NodeArray(Node* parent, const char* id, const char* displayName, int maxLength_, float min_, float max_,
                     const char* unit_, int decimals_, const char* encoding_)
    : NodeArray(parent, id, displayName, maxLength_, min_, max_, unit_, decimals_, encoding_, 0.0f, 1.0f, "") {}

// A negative maximum counts as 0, which still leaves room for the length word. Decimals outside
// 0..5 become -1, which stands for none given. The unit and encoding texts are kept as pointers,
// so they must outlive the node.
NodeArray::NodeArray(Node* parent, const char* id, const char* displayName, int maxLength_, float min_, float max_,
                     const char* unit_, int decimals_, const char* encoding_, float xStart_, float xStep_,
                     const char* xUnit_)
    : Node(parent, id, displayName),
      values(static_cast<size_t>(maxLength_ > 0 ? maxLength_ : 0) + 1, 0u),
      maxLength(maxLength_ > 0 ? maxLength_ : 0),
      min(min_),
      max(max_),
      unit(unit_ != nullptr ? unit_ : ""),
      decimals(decimals_ >= 0 && decimals_ <= 5 ? decimals_ : -1),
      encoding(encoding_ != nullptr ? encoding_ : ""),
      xStart(xStart_),
      xStep(xStep_),
      xUnit(xUnit_ != nullptr ? xUnit_ : "") {}

int NodeArray::length() const {
  int32_t n;
  // memcpy moves the bits between a word and an int or float without breaking the aliasing rules;
  // raw and putRaw do the same and leave the index check to their callers.
  std::memcpy(&n, &values[0], sizeof n);
  return n;
}

void NodeArray::putLength(int n) {
  int32_t word = n;
  std::memcpy(&values[0], &word, sizeof word);
}

float NodeArray::raw(int i) const {
  float v;
  std::memcpy(&v, &values[static_cast<size_t>(i) + 1], sizeof v);
  return v;
}

void NodeArray::putRaw(int i, float v) {
  std::memcpy(&values[static_cast<size_t>(i) + 1], &v, sizeof v);
}

float NodeArray::clamped(int i) const {
  float v = raw(i);
  return v > max ? max : (v < min ? min : v);
}

bool NodeArray::validEncoding() const {
  return std::strcmp(encoding, EncB2D0) == 0 || std::strcmp(encoding, EncB2D1) == 0;
}

int NodeArray::getLength() const {
  TreeGuard guard;
  return length();
}

bool NodeArray::setLength(int n) {
  TreeGuard guard;
  if (n < 0 || n > maxLength) return false;
  if (n != length()) {
    // Only the length word changes: shortening leaves the old slot contents in the buffer, and
    // lengthening shows them again.
    putLength(n);
    notifyUpdate();
  }
  return true;
}

bool NodeArray::setValueAt(float v, int i) {
  TreeGuard guard;
  if (i < 0 || i >= maxLength) return false;
  // A write past the end lengthens the list to i + 1: index 4 in a list of 2 makes the length 5.
  if (i >= length()) {
    putLength(i + 1);
    notifyUpdate();
  }
  if (raw(i) != v) {
    putRaw(i, v);
    notifyUpdate();
  }
  return true;
}

float NodeArray::getValueAt(int i) const {
  TreeGuard guard;
  if (i < 0 || i >= length()) return 0.0f;
  return clamped(i);
}

float NodeArray::getInterpolatedValueAt(float x) const {
  TreeGuard guard;
  int n = length();
  if (n <= 0) return 0.0f;
  if (x < 0.0f) return clamped(0);
  float k = std::floor(x);
  // x counts slots, not units of xStart and xStep. The comparison is made in float before the
  // cast, so an x too large for an int ends here with the last value. Between slots the result is
  // linear: with 10 and 20 in slots 0 and 1, x = 0.25 gives 10 * 0.75 + 20 * 0.25 = 12.5.
  if (k + 1.0f >= static_cast<float>(n)) return clamped(n - 1);
  int i = static_cast<int>(k);
  float f = x - k;
  return clamped(i) * (1.0f - f) + clamped(i + 1) * f;
}

void NodeArray::editAt(int i, bool up) {
  TreeGuard guard;
  if (i < 0 || i >= maxLength) return;
  float step = std::pow(10.0f, static_cast<float>(-decimals));
  float next;
  if (i < length()) {
    // The step starts from the clamped value, so a stored value far beyond a bound reacts to the
    // first edit.
    next = clamped(i) + (up ? step : -step);
  } else {
    putLength(i + 1);
    notifyUpdate();
    next = up ? step : -step;
  }
  if (next != raw(i)) {
    putRaw(i, next);
    notifyUpdate();
  }
}

void NodeArray::copy(NodeArray* source) {
  if (source == nullptr) return;
  TreeGuard guard;
  if (source->maxLength != maxLength) {
    qv_printf("ERROR (%s): source must have the same size\n", TAG);
    return;
  }
  reset();
  int n = source->length();
  for (int i = 0; i < n; i++) setValueAt(source->clamped(i), i);
}

std::string NodeArray::toStringAt(int i) const {
  TreeGuard guard;
  if (i < 0 || i >= length()) return "";
  char text[64];
  if (decimals == -1) {
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(clamped(i)));
  } else {
    std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(clamped(i)));
  }
  std::string out = text;
  if (unit[0] != '\0') out += std::string(" ") + unit;
  return out;
}

std::string NodeArray::encode() const {
  TreeGuard guard;
  if (!validEncoding()) return "";
  bool tenths = std::strcmp(encoding, EncB2D1) == 0;
  std::string text;
  int n = length();
  for (int i = 0; i < n; i++) {
    float v = clamped(i);
    // Each value becomes 13 bits of magnitude and a sign, with the top bit set in both bytes. For
    // "b2d0", -300 has the magnitude 0x12C: the low seven bits give 0xAC, and the sign bit 0x40
    // with the remaining 2 gives 0xC2.
    long m = std::lround(tenths ? v * 10.0f : v);
    unsigned long magnitude = static_cast<unsigned long>(m < 0 ? -m : m);
    text += static_cast<char>(0x80 | (magnitude & 0x7F));
    text += static_cast<char>(0x80 | (m < 0 ? 0x40 : 0) | ((magnitude >> 7) & 0x3F));
  }
  return text;
}

bool NodeArray::decode(std::string text) {
  TreeGuard guard;
  if (!validEncoding()) return false;
  if (text.size() % 2 != 0) {
    qv_printf("ERROR (%s): wrong item size = %d\n", TAG, static_cast<int>(text.size()));
    return false;
  }
  // All bytes are checked before the first write, so a refused text leaves the list as it was.
  for (size_t i = 0; i < text.size(); i++) {
    if ((static_cast<unsigned char>(text[i]) & 0x80) == 0) {
      qv_printf("ERROR (%s): wrong item at index = %d\n", TAG, static_cast<int>(i));
      return false;
    }
  }
  bool tenths = std::strcmp(encoding, EncB2D1) == 0;
  int pairs = static_cast<int>(text.size() / 2);
  for (int k = 0; k < pairs && k < maxLength; k++) {
    unsigned b0 = static_cast<unsigned char>(text[2 * static_cast<size_t>(k)]);
    unsigned b1 = static_cast<unsigned char>(text[2 * static_cast<size_t>(k) + 1]);
    int magnitude = static_cast<int>((b0 & 0x7F) | ((b1 & 0x3F) << 7));
    int m = (b1 & 0x40) != 0 ? -magnitude : magnitude;
    float v = tenths ? static_cast<float>(m * 0.1) : static_cast<float>(m);
    setValueAt(v, k);
  }
  // setValueAt never shortens the list, so a list that was longer is cut here. Pairs beyond
  // maxLength are dropped by the loop above.
  if (pairs <= maxLength) setLength(pairs);
  return true;
}

void* NodeArray::getStorageData(int* len) {
  // The size follows maxLength, not the current length: a maximum of 16 gives 17 words, 68 bytes.
  // acceptStored demands exactly this size.
  if (len != nullptr) *len = static_cast<int>(values.size() * sizeof(uint32_t));
  return values.data();
}

bool NodeArray::acceptStored(const void* data, int len) {
  if (len != static_cast<int>(values.size() * sizeof(uint32_t))) return false;
  int32_t n;
  std::memcpy(&n, data, sizeof n);
  if (n < 0 || n > maxLength) {
    qv_printf("ERROR (%s): stored length %d of %s outside 0..%d, array emptied\n", TAG, static_cast<int>(n),
              getPath().c_str(), maxLength);
    if (length() != 0) putLength(0);
    return false;
  }
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  // Only the slots within the stored length are checked; what lies behind them does not matter for
  // acceptance.
  for (int i = 0; i < n; i++) {
    float v;
    std::memcpy(&v, bytes + sizeof(uint32_t) * (static_cast<size_t>(i) + 1), sizeof v);
    if (!std::isfinite(v)) return false;
  }
  return true;
}

bool NodeArray::fromString(std::string text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
    refuseValue("the value is no text in double quotes");
    return false;
  }
  if (!decode(text.substr(1, text.size() - 2))) {
    refuseValue("the text is not of the array's encoding");
    return false;
  }
  return true;
}

std::string NodeArray::toString() {
  return std::to_string(getLength());
}

std::string NodeArray::getDescription() {
  char text[128];
  std::snprintf(text, sizeof text, ",\"min\":%f,\"max\":%f", static_cast<double>(min), static_cast<double>(max));
  std::string out = text;
  out += std::string(",\"enc\":\"") + encoding + "\",\"unit\":\"" + unit + "\"";
  if (decimals != -1) out += ",\"dec\":" + std::to_string(decimals);
  return out;
}

std::string NodeArray::getValueJSON() {
  // Encoded bytes have the top bit set, so none can be a quote or a backslash and no escaping is
  // needed.
  return "\"value\":\"" + encode() + "\"";
}

void NodeArray::reset() {
  TreeGuard guard;
  if (length() != 0) {
    putLength(0);
    notifyUpdate();
  }
}

/*
 * Derives the status colour of an effect block from its switch, and edits a colour item by moving
 * its hue. NodeBlock looks at its first child to tell whether it is on and dims its style colour
 * if not. NodeColor keeps its colour as hex text: channels parses it, getHue turns it into
 * degrees, and hueToS100L50 writes a new text for a given hue; edit chains these steps.
 */
#include "zuro/NodeBlock.h"

#include <cstdio>
#include <cstring>

#include "porting/port_log.h"
#include "zuro/NodeEnum.h"
#include "zuro/TreeLock.h"

NodeBlock::NodeBlock(Node* parent, const char* id, const char* displayName, int color, std::string img,
                     std::string category, int priority_)
    : NodeItem(parent, id, displayName, "", "block", ""), priority(priority_) {
  setStyleColor(color);
  setStyleMode("mini");
  setStyleImg(img);
  setStyleCategory(category);
}

int NodeBlock::getPriority() const {
  TreeGuard guard;
  return priority;
}

void NodeBlock::setPriority(int value) {
  TreeGuard guard;
  priority = value;
}

bool NodeBlock::isEnabled() const {
  TreeGuard guard;
  Node* first = childrenAt(0);
  // A block without children, or whose first child is something else, counts as disabled.
  if (first == nullptr || std::strcmp(first->getName(), "on_off") != 0 || std::strcmp(first->getType(), "enum") != 0)
    return false;
  auto* sw = dynamic_cast<NodeEnum*>(first);
  return sw != nullptr && sw->isValue(NodeOnOff::ON);
}

int NodeBlock::getStatusColor() const {
  int color = getStyleColor();
  // The mask removes the bits that the shift carries over from the neighbouring channel: 0xFF8040
  // becomes 0x1FF008 and then 0x1F1008.
  return isEnabled() ? color : (color >> 3) & 0x1F1F1F;
}

NodeColor::NodeColor(Node* parent, const char* id, const char* displayName, std::string value_)
    : NodeItem(parent, id, displayName, value_, "color", value_) {}

bool NodeColor::channels(int* r, int* g, int* b) {
  std::string text = getValue();
  unsigned ur = 0, ug = 0, ub = 0;
  // The outputs are written only when all three numbers were read; text after the third is
  // ignored.
  if (std::sscanf(text.c_str(), "%02x%02x%02x", &ur, &ug, &ub) != 3) return false;
  *r = static_cast<int>(ur);
  *g = static_cast<int>(ug);
  *b = static_cast<int>(ub);
  return true;
}

int NodeColor::getR() {
  int r, g, b;
  return channels(&r, &g, &b) ? r : 0;
}

int NodeColor::getG() {
  int r, g, b;
  return channels(&r, &g, &b) ? g : 0;
}

int NodeColor::getB() {
  int r, g, b;
  return channels(&r, &g, &b) ? b : 0;
}

float NodeColor::getHue() {
  int ri, gi, bi;
  if (!channels(&ri, &gi, &bi)) {
    qv_printf("ERROR (%s): Wrong format %s\n", "NodeColor", getValue().c_str());
    return 0;
  }
  const float scale = 1.0f / 255.0f;
  float r = ri * scale, g = gi * scale, b = bi * scale;
  float M = std::max(r, std::max(g, b));
  float m = std::min(r, std::min(g, b));
  float d = M - m;
  // Greys have no hue and give 0; this also avoids dividing by zero below.
  if (d == 0.0f) return 0;
  float h;
  if (M == r) {
    // Hues between magenta and red would come out negative, so a full turn of 6 sectors is added:
    // ff0080 gives -0.502 + 6, about 330 degrees.
    h = (g - b) / d + (g < b ? 6.0f : 0.0f);
  } else if (M == g) {
    h = (b - r) / d + 2.0f;
  } else {
    h = (r - g) / d + 4.0f;
  }
  h *= 60.0f;
  return h < 0 ? h + 360.0f : h;
}

namespace {
// Height of one channel at position u on the colour circle: rising over the first sixth (1530 = 6
// * 255), full up to a half, falling until two thirds, then 0.
int channel(float u) {
  const float sixth = 1.0f / 6.0f, half = 0.5f, two_thirds = 2.0f / 3.0f;
  if (u < sixth) return static_cast<int>(u * 1530.0f + 0.5f);
  if (u < half) return 255;
  if (u < two_thirds) return static_cast<int>((two_thirds - u) * 1530.0f + 0.5f);
  return 0;
}
}  // namespace

void NodeColor::hueToS100L50(float hue) {
  if (!(hue >= 0.0f)) hue = 0.0f;  // below 0, and NaN
  if (hue > 360.0f) hue = 360.0f;
  float t = hue * (1.0f / 360.0f);
  const float third = 1.0f / 3.0f;
  // Red and blue use the same curve, shifted a third of the circle either way. Hue 20 gives red
  // 255, green 85 and blue 0, so "ff5500".
  float tr = t + third;
  float tg = t;
  float tb = hue < 120.0f ? t + 2.0f * third : t - third;
  if (tr > 1.0f) tr -= 1.0f;
  if (tg > 1.0f) tg -= 1.0f;
  if (tb > 1.0f) tb -= 1.0f;
  char text[16];
  std::snprintf(text, sizeof text, "%02x%02x%02x", channel(tr), channel(tg), channel(tb));
  setValue(text);
}

void NodeColor::edit(bool up) {
  TreeGuard guard;
  qv_printf("I (%s): %f\n", "NodeColorEdit", static_cast<double>(getHue()));
  // The hue stops at 0 and 359 instead of wrapping. Any edit also drops the old saturation and
  // lightness, so a grey turns into a full colour.
  if (up) {
    if (getHue() < 354.0f) {
      hueToS100L50(getHue() + 5.0f);
    } else {
      hueToS100L50(359.0f);
    }
  } else if (getHue() > 5.0f) {
    hueToS100L50(getHue() - 5.0f);
  } else {
    hueToS100L50(0.0f);
  }
}

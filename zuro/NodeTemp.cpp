/*
 * Temperatures are held in Celsius whatever is shown; one shared "temp_unit" node, created on
 * first need, decides whether texts and edit steps use Fahrenheit. Timers step by 1 and print
 * their value as clock text. Both fall back on NodeFloat's text for a unit they do not handle.
 */
#include "zuro/NodeTemp.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "porting/port_log.h"
#include "zuro/TreeAnchors.h"
#include "zuro/TreeLock.h"

namespace {
const char* kUnits[] = {"C", "F"};
std::mutex g_create_mutex;
}  // namespace

std::atomic<NodeEnum*> NodeTemp::temp_unit{nullptr};

NodeTemp::NodeTemp(Node* parent, const char* id, const char* displayName, float min_, float max_, float def_,
                   float shape_, bool inverted_, int decimals_)
    : NodeFloat(parent, id, displayName, min_, max_, def_, "C", shape_, inverted_, decimals_) {
  createSystemNode();
}

void NodeTemp::createSystemNode() {
  if (temp_unit.load(std::memory_order_acquire) != nullptr) return;
  std::lock_guard<std::mutex> lock(g_create_mutex);
  // Tested again under the mutex, as another thread may have created the node since the first
  // test.
  if (temp_unit.load(std::memory_order_acquire) != nullptr) return;
  qv_printf("I (%s): Creating unit node\n", "NodeTemp");
  // Lives until the process ends, like every node.
  auto* node = new NodeEnum(tree_anchors::system_node(), "temp_unit", "Temperature unit", {kUnits[0], kUnits[1]}, "C");
  Storage::addItem(node);
  // Stored last, with release, so that a thread that sees the pointer also sees a finished,
  // registered node.
  temp_unit.store(node, std::memory_order_release);
}

bool NodeTemp::fahrenheit() {
  createSystemNode();
  return temp_unit.load(std::memory_order_acquire)->isValue("F");
}

float NodeTemp::convertTemperature(float celsius) {
  return fahrenheit() ? celsius * 1.8f + 32.0f : celsius;
}

// A difference takes no offset: 10 becomes 18 in Fahrenheit, whereas a reading of 10 becomes 50.
float NodeTemp::convertDeltaTemperature(float celsius) {
  return fahrenheit() ? celsius * 1.8f : celsius;
}

std::string NodeTemp::getTemperatureUnit() {
  // The literals are split because F and C are hex digits and would be read as part of the \xB0
  // escape.
  return fahrenheit() ? "\xB0"
                        "F"
                      : "\xB0"
                        "C";
}

void NodeTemp::edit(bool up) {
  TreeGuard guard;
  if (fahrenheit()) {
    // 20 C is 68 F; a step up gives 70 F, stored as about 21.1 C. Rounding lands on whole
    // Fahrenheit degrees.
    float f = value * 1.8f + 32.0f;
    f += up ? 2.0f : -2.0f;
    f = std::round(f);
    setValue((f - 32.0f) * (5.0f / 9.0f));
  } else {
    setValue(value + (up ? 1.0f : -1.0f));
  }
}

std::string NodeTemp::toString() {
  createSystemNode();
  TreeGuard guard;
  std::string choice = temp_unit.load(std::memory_order_acquire)->getValue();
  float shown;
  if (choice == "F") {
    shown = value * 1.8f + 32.0f;
  } else if (choice == "C") {
    shown = value;
  } else {
    return NodeFloat::toString();
  }
  return formatNumber(shown) + " \xB0" + choice;
}

NodeTimer::NodeTimer(Node* parent, const char* id, const char* displayName, float min_, float max_, float def_,
                     const char* unit_)
    : NodeFloat(parent, id, displayName, min_, max_, def_, unit_, 0.5f, false, 0) {}

void NodeTimer::edit(bool up) {
  TreeGuard guard;
  setValue(value + (up ? 1.0f : -1.0f));
}

std::string NodeTimer::toString() {
  TreeGuard guard;
  float whole = value > 1e9f ? 1e9f : (value < -1e9f ? -1e9f : value);  // keeps the conversion defined
  int s = static_cast<int>(whole);
  char text[64];
  if (std::strcmp(unit, "mm:ss") == 0) {
    // Fractions are already cut off: 90.7 gives "1:30". 3725 gives "62:05" here and "1:02:05" in
    // the next branch.
    std::snprintf(text, sizeof text, "%d:%02d", s / 60, s % 60);
  } else if (std::strcmp(unit, "hh:mm:ss") == 0) {
    std::snprintf(text, sizeof text, "%d:%02d:%02d", s / 3600, (s / 60) % 60, s % 60);
  } else {
    return NodeFloat::toString();
  }
  return text;
}

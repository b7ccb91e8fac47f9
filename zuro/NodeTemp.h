// Floats with a display form of their own: a temperature in °C shown in the user's unit (NodeTemp, with the
// system-wide "temp_unit" setting under "sys"), and a duration in seconds shown as m:ss or h:mm:ss (NodeTimer).
// Threads: as every node (Node.h).
#pragma once

#include <atomic>

#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

class NodeTemp : public NodeFloat {
 public:
  NodeTemp(Node* parent, const char* id, const char* displayName, float min, float max, float def, float shape,
           bool inverted, int decimals);

  // Creates "temp_unit" under the system folder (registered with Storage) unless it exists.
  static void createSystemNode();
  static float convertTemperature(float celsius);
  static float convertDeltaTemperature(float celsius);
  // 0xB0 followed by 'F' or 'C'.
  static std::string getTemperatureUnit();

  void edit(bool up) override;
  std::string toString() override;

  static std::atomic<NodeEnum*> temp_unit;

 private:
  static bool fahrenheit();
};

class NodeTimer : public NodeFloat {
 public:
  NodeTimer(Node* parent, const char* id, const char* displayName, float min, float max, float def, const char* unit);
  void edit(bool up) override;
  std::string toString() override;
};

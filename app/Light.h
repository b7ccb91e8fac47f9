// One RGB status light on three PWM outputs of the shift-register array: a stored colour, an on/off status node,
// a temporary colour, and a red blink while the audio clips. Until initialize() is called the light drives
// nothing; the editions light their LEDs from their own compile instead.
//
// Threads: tasks() runs on "eventTasks" (registered with the event loop by initialize()); the setters may be
// called from any thread. The colour texts are guarded by a lock that only these short calls take.
// Owner: the colour node created by initialize() belongs to the tree and lives until the process ends.
#pragma once

#include <cstdint>
#include <string>

class Node;
class NodeEnum;

class Light {
 public:
  // Once only: creates the stored colour node "color" under `parent` with the default colour and registers the
  // light's pass with the event loop.
  static void initialize(Node* parent);
  // A status node whose value "OFF" darkens the light (null: none).
  static void setStatus(NodeEnum* status);
  static void enable();
  static void disable();
  // The colour a later initialize() starts from (six hexadecimal digits RRGGBB).
  static void setDefaultColor(std::string color);
  // Sets the stored colour and drops the temporary one. Does nothing before initialize().
  static void forceColor(std::string color);
  // A colour of exactly six characters shown instead of the stored one; any other text clears it.
  static void setTempColor(std::string color);

  // Every 10 ms on "eventTasks": writes the colour to the outputs.
  static void tasks();
  // The pass at the time `now` (microseconds of esp_timer_get_time), so tests can drive the blink.
  static void tasksAt(int64_t now);

  // The colour of the last pass before the clip blink, 0xRRGGBB.
  static int getRgb();

  // Tests: the state of a fresh process (the colour node created by initialize is deleted; its parent keeps a
  // stale child entry, so drop the parent too).
  static void resetForTest();

  // Outputs of the array (output numbers of IOArray).
  static constexpr int kRedOutput = 4;
  static constexpr int kGreenOutput = 7;
  static constexpr int kBlueOutput = 2;
  // Blink half period while the audio clips.
  static constexpr int64_t kBlinkUs = 200000;
};

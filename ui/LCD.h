// The display service: brings the graphics layer up on the frame buffer, shows the start-up splash, renders and
// empties the screen.
//
// Threads: initialize, set_custom_splash and splash run once on "eventTasks" (board bring-up); afterwards only
// "systemTasks" calls flush and clear. The hand-over is explicit: splash() publishes a ready flag (release) and
// "systemTasks" calls waitReady() (acquire) before it first touches the display, so a slow bring-up can never
// overlap with the first flush.
#pragma once

#include <atomic>

class LCD {
 public:
  static void initialize();
  static void set_custom_splash(void (*splash)());
  static void splash();
  static void flush();
  static void clear();

  // True once splash() has finished.
  static bool isReady();
  // "systemTasks": waits at least min_us and then until splash() has finished.
  static void waitReady(unsigned min_us = 1000000);

  // Tests: back to the state before the bring-up (not ready, no custom splash).
  static void resetForTest();

  static void (*custom_splash)();

 private:
  static std::atomic<bool> ready;
};

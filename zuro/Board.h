// The board support object of the edition, reached by the event loop.
#pragma once

// Board support: brings the hardware up and scans its inputs. The edition (or the recovery page) constructs
// exactly one on the main thread before "eventTasks" starts; it lives until the process ends.
class Bsp {
 public:
  Bsp();
  // Run once by "eventTasks" before its loop.
  virtual void initialize() = 0;
  // Run every 10 ms by "eventTasks": scan the inputs and queue their events.
  virtual void eventLoop() = 0;

 protected:
  ~Bsp() = default;
};

class Board {
 public:
  // The last Bsp constructed; null until one is.
  static Bsp* board;
  static void initialize();
  static void eventLoop();
};

// The board's periodic services that "eventTasks" runs on every pass, after the board's event loop and the tick
// and before the clock and the storage: the IO array's transfer ring, then the status light. They live in
// libraries above the runtime (the drivers, the application), so each registers its pass here when it is brought
// up; a slot left empty is skipped.
//
// Threads: set() from any thread (the services register from "eventTasks" or during start-up); run() on
// "eventTasks" only.
#pragma once

enum class BoardService : int {
  IoArray = 0,  // IOArray::tasks
  Light = 1,    // Light::tasks
  Count = 2,
};

class BoardServices {
 public:
  // Puts `pass` into the slot (null empties it).
  static void set(BoardService slot, void (*pass)());
  // Runs the registered passes in slot order.
  static void run();
};

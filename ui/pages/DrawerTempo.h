// The tap-tempo page: shows the tempo from the fifth tap of a sequence on, lets the BROWSE encoder nudge it while
// the sequence runs, and counts the sequence's time-out down on the ticks. It sits above the home page for the
// life of the process and lets every event through while no sequence runs.
//
// Threads: "systemTasks" only (the tap state of Tempo lives on that thread). Owner: the edition; never closed.
#pragma once

#include "zuro/Event.h"

class Tempo;

class DrawerTempo : public Listener {
 public:
  explicit DrawerTempo(Tempo* tempo);

  bool draw() override;
  bool onEvent(int code) override;

 private:
  void nudge(float delta);

  Tempo* tempo;
};

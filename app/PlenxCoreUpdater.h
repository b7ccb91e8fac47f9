// The recovery-mode top object of a CORE unit: the update screen on the CORE board (whose BROWSE button is a SoC
// GPIO line that only the CORE input scan reads), with the CORE identity.
//
// Threads: constructed on the main thread before any task; then a page of "systemTasks".
// Owner: the listener stack; the board it creates is never freed.
#pragma once

#include "app/PlenxProCoreBsp.h"
#include "app/UpdatePage.h"

class Node;

class PlenxCoreUpdater : public UpdatePage {
 public:
  // The two folders are not used; the arguments match the editions' constructors.
  PlenxCoreUpdater(Node* app, Node* root);

  PlenxProCoreBsp* board;
};

// The recovery-mode top object of a PRO unit: the update screen on the PRO board, with the PRO identity.
//
// Threads: constructed on the main thread before any task; then a page of "systemTasks".
// Owner: the listener stack; the board it creates is never freed.
#pragma once

#include "app/PlenxProBsp.h"
#include "app/UpdatePage.h"

class Node;

class PlenxProUpdater : public UpdatePage {
 public:
  // The two folders are not used; the arguments match the editions' constructors.
  PlenxProUpdater(Node* app, Node* root);

  PlenxProBsp* board;
};

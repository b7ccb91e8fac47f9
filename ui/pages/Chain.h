// The PRO chain editor: the grid's row of 14 cells with icons, on/off state, links and knob-assignment numbers,
// and a header with the preset. Encoder 1 moves the cursor, lifts and drags blocks, opens the block's editor (the
// EQ graph for the parametric equaliser) or the picker on an empty cell, and switches a block on a long press; the
// four knobs edit the block's first four parameters, and a long press on a knob assigns the cell to it.
//
// Threads: "systemTasks" only. Opened by the PRO home page; closes itself with EVENT_CLOSE.
#pragma once

#include <vector>

#include "ui/pages/ChainRow.h"

class Chain : public ChainRow {
 public:
  Chain(Node* root, Node* second, NodePreset* preset, NodeFloat* level, NodeFloat* volume,
        std::vector<NodeItem*> assigns, AudioRouter* router);

  bool draw() override;
  bool onEvent(int code) override;
  void assignCursor(int knob);
  // The parametric equaliser opens in its own drawer.
  void openBlock(NodeBlock* block) override;

 private:
  std::vector<NodeItem*> assigns;
};

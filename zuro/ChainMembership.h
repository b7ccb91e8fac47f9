// What a preset node asks of the grid runner: whether an effect block is placed in the routing grid.
//
// The grid runner (AudioRouter) implements it; NodePresetRouter consults it while it walks the tree to save a
// preset, so a preset holds exactly the blocks of its chain. The call comes on the saving thread ("systemTasks",
// "comTasks", "action task" or "controlLoop") with the tree lock held: an implementation answers from the grid
// node (NodeRouter::containsBlock of the block's path) and never waits for another thread.
#pragma once

class NodeBlock;

class ChainMembership {
 public:
  virtual ~ChainMembership() = default;
  // True when the block's path stands in some cell of the grid; false for null.
  virtual bool isBlockInChain(NodeBlock* block) const = 0;
};

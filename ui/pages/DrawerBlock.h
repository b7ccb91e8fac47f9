// The editor page of one cell of the routing grid: the node-tree menu over the cell's block, with the link row
// (serial or parallel to the left neighbour) and the trash row (remove the block after a confirmation) above the
// menu's rows, reached through negative cursor values (-1 link, -2 trash).
//
// Threads: "systemTasks" only; the link and the fixed state are read afresh at each event and redraw.
#pragma once

#include <string>

#include "ui/menus/DrawerNode.h"

class AudioRouter;
class NodeBlock;

class DrawerBlock : public DrawerNode {
 public:
  // What the display says when the Ok of "Remove block?" finds the block no longer in the chain (a client's grid
  // write, a preset recalled meanwhile): nothing is removed (its second line is menu::kRefusedGone).
  static constexpr const char* kNotRemoved = "Block not removed";

  DrawerBlock(NodeBlock* block, AudioRouter* router, int row, int column);

  std::string getLink() const;
  bool canRemove() const;
  // Removes the block the page edits from the cell it stands in now (AudioRouter::removeChosenBlock); false when it
  // left the chain.
  bool removeBlock();
  static void drawLink(const std::string& link, bool selected);
  void drawTrash(bool selected);

  bool draw() override;
  bool onEvent(int code) override;

 protected:
  // "Remove block?"; on Ok the block the page edits is removed from the cell it stands in now (a client may have
  // moved it meanwhile), or, when it left the chain meanwhile, nothing is and a popup says so; the page closes.
  void confirmRemove();

  AudioRouter* router;
  NodeBlock* block;
  int row;
  int column;
};

// The editor page of one cell of the routing grid: the node-tree menu over the cell's block, with the link row
// (serial or parallel to the left neighbour) and the trash row (remove the block after a confirmation) above the
// menu's rows, reached through negative cursor values (-1 link, -2 trash). The link row shows and changes the link
// in front of the block the page edits, wherever a client moved it meanwhile; once it left the chain, or stands in
// the first column, a click changes nothing and a popup says so.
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
  // What the display says when a click of a link row changes nothing: the block edited left the chain meanwhile
  // (second line menu::kRefusedGone) or stands first (kFirstNow), or the picker's cell was filled meanwhile.
  static constexpr const char* kLinkNotChanged = "Link not changed";
  static constexpr const char* kFirstNow = "Now in the first cell\nNo link in front";

  DrawerBlock(NodeBlock* block, AudioRouter* router, int row, int column);

  // The link in front of the block edited, where it stands now ("" in the first column or out of the chain).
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
  // The link row's click: the link in front of the block edited toggled where it stands now
  // (AudioRouter::toggleChosenLink), or nothing and a popup that says why.
  void toggleLink();

  AudioRouter* router;
  NodeBlock* block;
  int row;
  int column;
};

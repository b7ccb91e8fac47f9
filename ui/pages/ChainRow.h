// What the PRO chain editor and the CORE chain page share: the cursor over the grid's single row (or the header),
// lifting a block and dragging it along the row past fixed cells, switching a block on and off, stepping the
// preset from the header, and drawing the row of cells. Every change goes through the routing grid's own
// operations, which refuse what the grid forbids.
//
// Threads: "systemTasks" only. The grid and the nodes may change under the page (remote protocol, preset recall):
// they are read afresh at every event and redraw, and the cursor is validated against the column count each time.
// A drag holds the block lifted and the one it displaced, not only their cells: once a change meanwhile moved either
// (or put another block in the cell the drag began in), the next turn moves nothing, ends the drag and says so
// (kNotMoved).
#pragma once

#include <string>
#include <vector>

#include "lvgl.h"
#include "zuro/Event.h"

class AudioRouter;
class Node;
class NodeBlock;
class NodeFloat;
class NodeItem;
class NodePreset;

class ChainRow : public Listener {
 public:
  // What the display says when a turn of a drag finds the chain changed meanwhile (a client's grid write, a preset
  // recalled): nothing is moved and the drag ends. Its second line is menu::kRefusedGone once the block lifted left
  // the chain, else kMovedMeanwhile.
  static constexpr const char* kNotMoved = "Block not moved";
  static constexpr const char* kMovedMeanwhile = "Moved meanwhile\nLift it again";

  ChainRow(Node* root, Node* second, NodePreset* preset, NodeFloat* level, NodeFloat* volume, AudioRouter* router);

  void validateCursor();
  NodeBlock* getBlock(int column);
  NodeBlock* getSelectedBlock();
  static Node* getStatusNode(NodeBlock* block);
  static bool isEnabled(Node* node);
  static std::vector<Node*> getFastNodes(Node* block);
  // Knob k steps the k-th quick parameter of the selected block.
  void editFast(int k, bool up);
  // A turn while a block is lifted: the block lifted steps past fixed cells to the next cell that way, and the block
  // there goes to the cell it was lifted from (AudioRouter::dragChosenBlock); nothing, and a popup, once the chain
  // changed meanwhile.
  void moveSelectedBlock(int direction);
  void setNodes(Node* root, Node* second, NodePreset* preset);
  static void createBlock(lv_obj_t* parent, int x, int y, NodeBlock* block, bool selected, const char* text);
  static void createParallelLink(lv_obj_t* parent, int x, int y);

  int getCursor() const { return cursor; }
  void setCursor(int c) { cursor = c; }
  bool isLifted() const { return lifted; }
  // The viewport's scroll for the current cursor (what draw() applies).
  int scrollX();

 protected:
  int columns() const;
  void clearLift();
  // Events both pages handle alike (encoder 1 except its release on a cell, EVENT_IDLE, EVENT_ENC2_RELEASE,
  // preset stepping on the header). Sets handled and returns the result.
  bool commonEvent(int code, bool& handled);
  void stepPreset(bool forward);
  // Encoder 1's release on a cell: ends a drag that moved the block; otherwise drops the lift and opens the cell,
  // the selected block through openBlock or, on an empty cell, the block picker.
  void releaseCell();
  // The drawer of the selected block: the block's parameter drawer.
  virtual void openBlock(NodeBlock* block);
  // "%02d%c" of the selected preset position ("00-" without a preset).
  std::string presetText() const;
  // The row of cells in its viewport; texts[i] is the caption of column i (may be empty).
  void drawRow(lv_obj_t* screen, const std::vector<std::string>& texts);

  Node* root;
  Node* second;
  NodePreset* preset;
  NodeFloat* volume;
  NodeFloat* level;
  int cursor = -1;
  bool lifted = false;
  bool moved = false;
  int liftOrigin = -1;
  // The block lifted, and the cell text of the block it displaced to liftOrigin ("" for none, or an empty cell).
  NodeBlock* liftedBlock = nullptr;
  std::string displaced;
  NodeItem* master = nullptr;
  AudioRouter* router;
};

// The ring block that runs the user's effect chain as the routing grid (NodeRouter "router") describes it: cells
// in grid order, serial stages on one signal, parallel groups fed the group's input and summed.
//
// Threads: the constructor and the registration operations (addBlock, setBlockDefault, addBlockFixed) run at
// start-up; `compile()` on the compile thread; `exec` on the audio thread; the grid operations on the threads of
// the pages, the protocol and preset recall (they touch only the grid node, under the tree lock).
// What the compile thread hands the audio thread (the block of each cell, its link code and on/off state) is
// published through atomics, a cell emptied before anything in it changes and filled only once its block is
// reset and compiled. A block taken out of a cell is reset only after the audio thread has left the cycle that
// may still be running it.
// Ownership: the router and its grid node live until the process ends; the registered blocks are not owned.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/AudioBlock.h"
#include "zuro/ChainMembership.h"
#include "zuro/driver/AudioCycle.h"

class NodeBlock;
class NodeItem;
class NodeRouter;

class AudioRouter : public AudioBlock, public ChainMembership {
 public:
  AudioRouter(NodeItem* parent, int rows, int columns, int maxBlocks);

  // Audio thread: runs the grid on the cycle in place; returns false. `router` is the router's AudioBlock.
  static bool exec(void* router, CycleBuffer cycle);
  // Compile thread: resolves, resets and compiles the grid's blocks; returns false.
  bool compile() override;

  // ---- Start-up: the blocks the grid may name ----
  void addBlock(AudioBlock* block);
  void setBlockDefault(AudioBlock* block, int row, int col);
  void addBlockFixed(AudioBlock* block, int row, int col);

  // ---- The grid (pages, protocol, presets) ----
  NodeItem* getBlockAt(int row, int col);
  NodeItem* getBlockAtPosition(const std::string& position);
  void setBlockAt(NodeBlock* block, int row, int col);
  std::vector<NodeItem*> getAvailableBlocks();
  bool isBlockInChain(NodeBlock* block) const override;
  int getColumns() const { return columns; }
  std::string getPositionAt(int row, int col) const;
  std::string getLinkAt(int row, int col) const;
  bool setLinkAt(std::string link, int row, int col);
  bool toggleLinkAt(int row, int col);
  void setLinkFixedAt(bool fixed, int row, int col);
  bool isLinkFixedAt(int row, int col) const;
  bool isBlockFixedAt(int row, int col);
  bool swapBlocksAt(int row, int colA, int colB);
  // Changes that waited for a person (the display's "Remove block?", the block picker): each checks what it changes
  // and changes it under one lock (the tree lock), and a refusal is logged with what was chosen and what stands
  // there now, nothing changed.
  // Removes the block chosen in the cell (row, col) from the cell it stands in now (a move meanwhile followed,
  // logged); false when it is in no cell now, or in a fixed one.
  bool removeChosenBlock(NodeBlock* block, int row, int col);
  // Places the block in the cell chosen while it was empty, only while it still is; false when a block stands there
  // now, and as setBlockAt refuses (the block placed in another cell meanwhile, or not registered).
  bool placeInEmptyCell(NodeBlock* block, int row, int col);
  // What a link change of the block editor's or the picker's link row did.
  enum class LinkChange {
    kChanged,
    kFixed,       // a fixed link: it stays, as toggleLinkAt leaves it
    kLeftChain,   // the block chosen stands in no cell now
    kFirstCell,   // the block chosen stands in the first column now: no link is in front of it
    kCellFilled,  // the cell chosen while it was empty holds a block now
  };
  // The link in front of the cell the block stands in now: "" when it stands in none, or in the first column.
  std::string getLinkOf(NodeBlock* block) const;
  // Toggles the link in front of the block chosen in the cell (row, col), in front of the cell it stands in now (a
  // move meanwhile followed, logged); nothing, logged, when it stands in no cell or in the first column now.
  LinkChange toggleChosenLink(NodeBlock* block, int row, int col);
  // Toggles the link in front of the cell (row, col) chosen while it was empty, only while it still is; nothing,
  // logged, when a block stands there now.
  LinkChange toggleEmptyCellLink(int row, int col);
  // What a turn of the chain row's drag did.
  enum class DragStep {
    kMoved,      // the block lifted went to the target (or back to its origin), the one there to the origin
    kLeftChain,  // the block lifted stands in no cell now
    kChanged,    // it stands elsewhere, or the origin no longer holds the block it displaced
  };
  // One turn of a drag along the row: the block lifted from the cell `origin` stands at `*at`, and the block it
  // displaced from there in `origin` (the cell text `*displaced`, "" for an empty cell; none while `*at` is
  // `origin`). It goes to `target`, a cell not fixed, and the block there to `origin`; `*at` and `*displaced`
  // follow. The check and the swaps under one lock: once the block lifted or the one it displaced stands elsewhere
  // (a client or a recall changed the chain meanwhile), nothing is moved, logged.
  DragStep dragChosenBlock(NodeBlock* lifted, int row, int origin, int* at, std::string* displaced, int target);
  void clearChain();
  void loadDefaultChain();
  NodeRouter* getRouter() const { return router; }

  // The block the audio thread runs in a cell (tests and diagnostics).
  AudioBlock* runningAt(int row, int col) const;

 private:
  bool inRange(int row, int col) const { return row >= 0 && row < rows && col >= 0 && col < columns; }
  AudioBlock* registered(const std::string& path) const;
  // The cell the block at `path` stands in now; false when it stands in none. Tree lock held.
  bool cellOf(const std::string& path, int* row, int* col) const;
  // The cell the block chosen in the cell (row, col) stands in now; false, logged as `change` not done, when it left
  // the chain. Tree lock held.
  bool chosenCell(NodeBlock* block, int row, int col, const char* change, int* r, int* c) const;
  // Toggles the link in front of the cell, a fixed one left as it is. Tree lock held.
  LinkChange toggleAt(int row, int col);

  int rows;
  int columns;
  int cells;
  int maxBlocks;
  NodeRouter* router;
  std::unique_ptr<std::atomic<AudioBlock*>[]> blocksNow;  // audio thread reads, compile thread writes
  std::vector<AudioBlock*> blocksNew;                     // compile thread
  std::unique_ptr<std::atomic<int>[]> links;              // audio thread reads, compile thread writes
  std::unique_ptr<std::atomic<int>[]> enabled;            // audio thread reads, compile thread writes
  std::map<std::string, AudioBlock*> registry;            // written at start-up only
  std::unique_ptr<AudioCycle[]> work;                     // audio thread
  std::unique_ptr<AudioCycle[]> split;                    // audio thread
  std::unique_ptr<AudioCycle[]> acc;                      // audio thread
  std::unique_ptr<int[]> branchCount;                     // audio thread
  // Compile thread: blocks taken out of a cell and not yet known to be out of the audio thread's hands, and the
  // audio cycle mark taken after they were taken out.
  std::vector<AudioBlock*> retired;
  uint64_t retiredMark = 0;
};

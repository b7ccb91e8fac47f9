// The page on which the user chooses an effect block for an empty cell: the registered blocks not in the grid,
// grouped by category (a category with several blocks is one folder row that opens a list of its blocks), and
// for a cell right of the first column the link to the left neighbour. Choosing a block places it and closes.
//
// The lists are built from the grid once, when the page opens. A block placed elsewhere meanwhile (from the remote
// protocol) is refused by the grid when chosen: the page then rebuilds its lists and says so, instead of closing
// with the cell still empty. A choice is placed only while the cell is still empty: over a block placed there
// meanwhile nothing is, and a popup says so (kNotPlaced); so does its link row, whose click changes the link in front
// of the cell only while the cell is still empty (DrawerBlock::kLinkNotChanged).
//
// Threads: "systemTasks" only. Consumes every event but EVENT_IDLE.
#pragma once

#include <string>
#include <vector>

#include "lvgl.h"
#include "zuro/Event.h"

class AudioRouter;
class NodeBlock;

class Picker : public Listener {
 public:
  // What the display says when the cell the picker was opened on holds a block by the time one is chosen (a client's
  // grid write, a preset recalled meanwhile): nothing is placed, and the picker closes.
  static constexpr const char* kNotPlaced = "Block not placed";
  static constexpr const char* kCellTaken = "Cell filled meanwhile\nChoose an empty one";

  struct Entry {
    NodeBlock* block;
    std::string name;
    bool isCategory;
  };

  Picker(AudioRouter* router, int row, int column);

  int itemCount() const;
  int visibleItems() const { return topLevel ? 4 : 5; }
  std::string getLink() const;
  const Entry* entryAt(int i) const;
  NodeBlock* blockAt(int i) const;
  int countCategoryItems() const;
  static std::string blockCategory(NodeBlock* block);
  static const char* categoryImage(NodeBlock* block);
  static void createEntry(lv_obj_t* parent, int x, int y, int width, const char* text, NodeBlock* block, bool selected,
                          bool isCategory);

  bool draw() override;
  bool onEvent(int code) override;

  // State for tests and the gallery.
  int getCursor() const { return cursor; }
  int getFirst() const { return first; }
  bool isTopLevel() const { return topLevel; }
  const std::string& getNotice() const { return notice; }

 private:
  void buildLists();
  // Places the block while the cell is empty (AudioRouter::placeInEmptyCell); true when the cell holds it afterwards.
  bool place(NodeBlock* block);

  AudioRouter* router;
  std::vector<NodeBlock*> blocks;
  std::vector<std::string> categories;
  std::vector<Entry> entries;
  std::string category;
  bool topLevel = true;
  int row;
  int column;
  int cursor = 0;
  int first = 0;
  // Shown in place of the title after a refused choice, until the next move.
  std::string notice;
};

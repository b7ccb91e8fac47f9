// The generic menu over one folder of the parameter tree: the folder's visible children as rows, five at a time,
// and a "Back" row when another page lies below. Encoder 1 moves the cursor and opens the row under it: a
// sub-folder as a further menu on top, a value edited in place with encoder 1, and the editors of their own for
// text items (the keyboard), confirmed actions (the popup) and value lists (the list page).
//
// Threads: "systemTasks" only: draw() at each redraw and onEvent() from the dispatcher, including the nested
// modal loops. The nodes shown may change meanwhile on other threads; the menu reads them afresh at each redraw.
// Owner: the page stack (EVENT_CLOSE deletes it); it owns none of the nodes it shows.
#pragma once

#include "ui/kit/MenuFrame.h"
#include "zuro/Event.h"

class Node;

class DrawerNode : public Listener {
 public:
  explicit DrawerNode(Node* node);

  // Shows another folder, from its first row.
  void setNode(Node* node);
  Node* getNode() const { return node; }
  // Rows: the visible children, plus "Back" when another page lies below.
  int itemCount() const;
  bool isEditing() const { return editing != nullptr; }
  Node* getEditing() const { return editing; }
  // Unchecked: a page deriving from the menu keeps rows of its own at negative cursor values.
  int getCursor() const { return window.cursor; }
  void setCursor(int cursor) { window.cursor = cursor; }
  int getFirstRow() const { return window.first; }

  bool draw() override;
  bool onEvent(int code) override;

 protected:
  // The visible children (0 without a node).
  int childCount() const;
  void moveDown();
  void moveUp();
  void openRow();
  void longPress();
  // A text item through the keyboard; the item changes only when the user accepts.
  void editText(Node* child);
  void drawColorSlider(Node* child, int x, int y);

  Node* node;
  menu::RowWindow window;
  Node* editing = nullptr;
};

// The "Setup" menu: the settings folders of the whole unit (the root's folder items of item type "sfolder") and
// the system folder, each opened as a node-tree menu.
//
// Threads: "systemTasks" only. Owner: the page stack. The folders are collected once, at construction.
#pragma once

#include <vector>

#include "ui/kit/MenuFrame.h"
#include "zuro/Event.h"

class Node;

class DrawerSetup : public Listener {
 public:
  DrawerSetup();

  bool draw() override;
  bool onEvent(int code) override;

  const std::vector<Node*>& getFolders() const { return folders; }
  int getCount() const { return count; }
  int getCursor() const { return window.cursor; }

 private:
  std::vector<Node*> folders;
  menu::RowWindow window;
  int count;
};

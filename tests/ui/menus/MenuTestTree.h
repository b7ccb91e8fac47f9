// A small folder of every kind of row the menus show, owned by the test.
#pragma once

#include <string>
#include <vector>

#include "tests/ui/PageTest.h"
#include "zuro/NodeAction.h"
#include "zuro/NodeArray.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

namespace menutest {

// Builds a menu folder with visible children of several node kinds and one hidden child, and
// counts the runs of its action. The folder is made first because its children take it as their
// parent. The node pointers belong to the tree's store, so a tree must outlive the menus opened on
// it. The action only raises a counter that lives as long as the process, so a test compares it
// with its earlier value or sets it back through the reference.
inline int& action_runs() {
  static int runs = 0;
  return runs;
}

// A page below the menus, so that they show their "Back" row; it takes nothing and draws nothing.
struct BasePage : Listener {
  bool draw() override { return false; }
  bool onEvent(int code) override {
    taken.push_back(code);
    return false;
  }
  std::vector<int> taken;
};

struct Tree {
  pagetest::Nodes nodes;
  NodeItem* folder;
  NodeFloat* gain;
  NodeEnum* mode;
  NodeItem* name;
  NodePassword* pwd;
  NodeAction* reset;
  NodeItem* sub;
  NodeColor* color;
  NodeArray* curve;
  NodeItem* hidden;

  Tree() {
    folder = nodes.make<NodeItem>(nullptr, "menu", "Menu", "", "folder");
    gain = nodes.make<NodeFloat>(folder, "gain", "Gain", 0.0f, 10.0f, 5.0f, "dB", 1.0f, false, 1);
    mode = nodes.make<NodeEnum>(folder, "mode", "Mode", std::vector<const char*>{"Warm", "Bright", "Dark"}, "Warm");
    name = nodes.make<NodeItem>(folder, "name", "Name", "unit", "string");
    pwd = nodes.make<NodePassword>(folder, "pwd", "Password", "secret", "string");
    reset = nodes.make<NodeAction>(
        folder, "reset", "Reset", "smp_cfm", [](void*) { action_runs()++; }, nullptr);
    sub = nodes.make<NodeItem>(folder, "sub", "Sub", "", "folder");
    nodes.make<NodeFloat>(sub, "deep", "Deep", 0.0f, 1.0f, 0.5f, "", 1.0f, false, 2);
    color = nodes.make<NodeColor>(folder, "color", "Colour", "00AA00");
    curve = nodes.make<NodeArray>(folder, "curve", "Curve", 8, 0.0f, 100.0f, "", 0, NodeArray::EncB2D0);
    hidden = nodes.make<NodeItem>(folder, "hidden", "Hidden", "x", "string");
    // Hidden after the other children exist, so a menu that failed to skip it would show one more
    // row below "Curve".
    hidden->setStyleVisible(false);
  }
  // Queued actions run here until none is reported, while the nodes still exist: members are
  // destroyed only after this body ends.
  ~Tree() {
    while (NodeAction::runNext()) {
    }
  }
};

}  // namespace menutest

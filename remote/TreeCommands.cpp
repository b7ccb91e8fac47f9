// The protocol's commands over the parameter tree.
#include "ControlCommands.h"

// Not yet connected: the parameter tree is being built; until then no interface over a root node answers.
std::unique_ptr<ControlCommands> make_tree_commands(Node* root) {
  (void)root;
  return nullptr;
}

// The fixed folders of the tree that node types look up: "app" (link targets live under it) and "sys" (home of
// the temperature unit setting). The system tree publishes them once at start, before any node uses them; until
// then both are null. Any thread but the audio and model threads.
#pragma once

class Node;

namespace tree_anchors {
void publish(Node* root, Node* app, Node* sys);
Node* root_node();
Node* app_node();
Node* system_node();
}  // namespace tree_anchors

/*
 * Keeps three node pointers in separate atomics. publish() stores with release order and the
 * getters load with acquire order, so a thread that sees a pointer also sees what was written to
 * that node before publishing.
 */
#include "zuro/TreeAnchors.h"

#include <atomic>

namespace {
std::atomic<Node*> g_root{nullptr};
std::atomic<Node*> g_app{nullptr};
std::atomic<Node*> g_sys{nullptr};
}  // namespace

namespace tree_anchors {
void publish(Node* root, Node* app, Node* sys) {
  g_root.store(root, std::memory_order_release);
  g_app.store(app, std::memory_order_release);
  g_sys.store(sys, std::memory_order_release);
}
Node* root_node() {
  return g_root.load(std::memory_order_acquire);
}
Node* app_node() {
  return g_app.load(std::memory_order_acquire);
}
Node* system_node() {
  return g_sys.load(std::memory_order_acquire);
}
}  // namespace tree_anchors

// The page gallery: renders every page of the user interface in a typical state to a PNG file, so that a person
// can look at them all at once (build/gallery/*.png).
//
// Adding a page: in a new file of this folder (every *.cpp here is part of the tool), write
//
//     QV_GALLERY_PAGE(menu_master, "menu_master", gallery::Tree::Pro) {
//       new DrawerNode(gallery::node("root\\app\\output"));
//       gallery::send({EVENT_ENC1_NEXT});
//     }
//
// The body runs with the edition's tree built (Tree::Pro or Tree::Core: the whole edition in normal mode;
// Tree::Recovery: the system tree and the update page of recovery mode; Tree::None: only the system tree),
// constructs the page or pages to show (each pushes itself on the page stack) and may send events to them.
// The runner then empties the screen, offers EVENT_REDRAW from the top of the stack down, renders the frame and
// writes <out>/<name>.png. Every page starts from the stack its tree starts with, fresh: an edition's start pages
// are built again for each page, so no home-page overlay of the page before shows.
// Bodies must not call waitModal(): construct a dialog and send it events instead.
//
// Each tree kind runs in a process of its own (an edition is built once per process, as in the unit).
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

class Node;

namespace gallery {

enum class Tree { None, Recovery, Pro, Core };

struct Page {
  std::string name;
  Tree tree;
  std::function<void()> build;
};

// Registers a page (called by QV_GALLERY_PAGE at start-up); returns true.
bool add(const char* name, Tree tree, std::function<void()> build);

// Queues the events and dispatches them to the page stack (no redraw in between).
void send(std::initializer_list<int> codes);
// The node of a path from the root ("root\\sys"); aborts the tool with a message when there is none.
Node* node(const std::string& path);
// For pages that draw only into the monochrome buffer (ui/glcd.h): the snapshot shows that buffer, twice its
// size, instead of the colour screen. Applies to the page being built.
void showGlcd();
// Renders the current stack to <out>/<name>.png now (a body may save intermediate states under other names).
void snapshot(const std::string& name);

}  // namespace gallery

#define QV_GALLERY_PAGE(id, name, tree)                                                    \
  static void gallery_page_##id();                                                         \
  static const bool gallery_registered_##id = gallery::add(name, tree, gallery_page_##id); \
  static void gallery_page_##id()

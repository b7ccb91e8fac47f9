// The gallery's runner: one child process per tree kind, each building its tree in a data folder of its own
// under the output folder and rendering its pages.
#include "tools/gallery/Gallery.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/EditionPages.h"
#include "app/PlenxCore.h"
#include "app/PlenxCoreUpdater.h"
#include "app/PlenxPro.h"
#include "app/PlenxProUpdater.h"
#include "app/Update/Update.h"
#include "audio/AudioProcessor.h"
#include "lv_qv.h"
#include "lvgl.h"
#include "porting/esp_port.h"
#include "porting/host/port_host.h"
#include "porting/port_paths.h"
#include "remote/Security.h"
#include "ui/glcd.h"
#include "zuro/Control.h"
#include "zuro/Event.h"
#include "zuro/NodeAction.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"
#include "zuro/System.h"

namespace gallery {

namespace {

std::vector<Page>& pages() {
  static std::vector<Page> list;
  return list;
}

std::string g_out;
bool g_showGlcd = false;
// With --time: how many display beats each page is redrawn for after its snapshot (0: none).
int g_timedBeats = 0;
// The monochrome buffer as the canvas shows it (the canvas keeps the buffer by pointer).
uint32_t g_glcdPixels[256 * 128];

// A canvas of the monochrome buffer at twice its size, lit pixels white on a dark grey screen.
void drawGlcdCanvas() {
  for (int y = 0; y < 128; y++)
    for (int x = 0; x < 256; x++)
      g_glcdPixels[y * 256 + x] =
          glcd_getPixel(static_cast<uint8_t>(x / 2), static_cast<uint8_t>(y / 2)) ? 0xFFFFFFFFu : 0xFF000000u;
  // A dark grey surround, so that the buffer's edges show.
  lv_obj_t* surround = lv_obj_create(lv_screen_active());
  lv_obj_set_pos(surround, 0, 0);
  lv_obj_set_size(surround, 320, 170);
  lv_obj_set_style_radius(surround, 0, LV_PART_MAIN);
  lv_obj_set_style_border_width(surround, 0, LV_PART_MAIN);
  lv_obj_set_style_bg_color(surround, lv_color_hex(0x404040), LV_PART_MAIN);
  lv_obj_set_style_bg_opa(surround, LV_OPA_COVER, LV_PART_MAIN);
  lv_obj_t* canvas = lv_canvas_create(lv_screen_active());
  lv_canvas_set_buffer(canvas, g_glcdPixels, 256, 128, LV_COLOR_FORMAT_ARGB8888);
  lv_obj_set_pos(canvas, 32, 21);
}

const char* treeName(Tree tree) {
  switch (tree) {
    case Tree::None:
      return "none";
    case Tree::Recovery:
      return "recovery";
    case Tree::Pro:
      return "pro";
    case Tree::Core:
      return "core";
  }
  return "?";
}

void pump() {
  // A dispatch handles up to 129 events and stops after an EVENT_CLOSE: a few rounds empty the queue.
  for (int i = 0; i < 8; i++) EventDispatcher::dispatch();
}

// The edition of the tree being rendered (one of them, or none).
PlenxPro* g_pro = nullptr;
PlenxCore* g_core = nullptr;

void buildTree(Tree tree) {
  const std::string data = g_out + "/data-" + treeName(tree);
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  port::set_data_dir(data);
  // A PRO unit unless the tree is CORE's; recovery mode when the launcher input reads 0.
  port::host::write_sim_file("sim/gpio/2", tree == Tree::Core ? "0\n" : "1\n");
  if (tree == Tree::Recovery) {
    port::host::write_sim_file("sim/gpio/40", "0\n");
    unsetenv("APP_CALLED");
  } else {
    setenv("APP_CALLED", "1", 1);
  }
  // The action callbacks are not run: no action thread.
  NodeAction::actionInitialized = true;
  lv_init();
  lv_display_set_resolution(lv_display_get_default(), 320, 170);
  System::initialize();
  Security::initialize(System::systemNode());
  switch (tree) {
    case Tree::None:
      break;
    case Tree::Recovery:
      new PlenxProUpdater(System::appNode(), System::rootNode());
      break;
    case Tree::Pro:
      g_pro = new PlenxPro(System::appNode(), System::rootNode());
      break;
    case Tree::Core:
      g_core = new PlenxCore(System::appNode(), System::rootNode());
      break;
  }
}

// One display beat as "systemTasks" runs it for the page stack: the pages answer EVENT_REDRAW by building their
// objects, the layer renders the frame, and the screen is emptied for the next beat.
double beatMs() {
  const auto start = std::chrono::steady_clock::now();
  EventDispatcher::addEvent(EVENT_REDRAW);
  EventDispatcher::dispatch();
  lv_timer_handler();
  lv_obj_clean(lv_screen_active());
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Redraws the current stack for g_timedBeats beats and prints the median and the longest beat.
void timeBeats(const std::string& name) {
  std::vector<double> ms;
  for (int i = 0; i < g_timedBeats; i++) ms.push_back(beatMs());
  std::sort(ms.begin(), ms.end());
  std::printf("gallery: redraw %-28s median %.3f ms, longest %.3f ms (%d beats)\n", name.c_str(), ms[ms.size() / 2],
              ms.back(), g_timedBeats);
}

// Before each page: the page stack as the tree starts it, fresh. An edition's start pages are closed and built
// again (its home page keeps overlays, a pending bank and the like from one gesture to the next, which a page
// rendered after another would otherwise show); other trees close what the page before left open.
void freshStack(int base) {
  pump();
  if (g_pro != nullptr || g_core != nullptr) {
    for (int guard = 0; EventDispatcher::elements() > 0 && guard < 64; guard++) {
      EventDispatcher::addEvent(EVENT_CLOSE);
      pump();
    }
    if (g_pro != nullptr) make_pro_pages(g_pro, System::appNode());
    if (g_core != nullptr) make_core_pages(g_core, System::appNode(), System::rootNode());
    pump();
    return;
  }
  for (int guard = 0; EventDispatcher::elements() > base && guard < 64; guard++) {
    EventDispatcher::addEvent(EVENT_CLOSE);
    pump();
  }
}

int runTree(Tree tree) {
  buildTree(tree);
  pump();
  const int base = EventDispatcher::elements();
  int failures = 0;
  for (const Page& page : pages()) {
    if (page.tree != tree) continue;
    freshStack(base);
    g_showGlcd = false;
    page.build();
    pump();
    snapshot(page.name);
    if (g_timedBeats > 0) timeBeats(page.name);
    g_showGlcd = false;
    std::printf("gallery: %s (%s)\n", page.name.c_str(), treeName(tree));
  }
  return failures;
}

}  // namespace

bool add(const char* name, Tree tree, std::function<void()> build) {
  pages().push_back(Page{name, tree, std::move(build)});
  return true;
}

void send(std::initializer_list<int> codes) {
  for (int code : codes) EventDispatcher::addEvent(code);
  pump();
}

Node* node(const std::string& path) {
  Node* n = System::rootNode()->pathToNode(path);
  if (n == nullptr) {
    std::fprintf(stderr, "gallery: no node %s\n", path.c_str());
    std::exit(2);
  }
  return n;
}

void showGlcd() {
  g_showGlcd = true;
}

void snapshot(const std::string& name) {
  lv_obj_clean(lv_screen_active());
  glcd_clear(false);
  EventDispatcher::addEvent(EVENT_REDRAW);
  // Only the redraw: events the body queued were dispatched before.
  EventDispatcher::dispatch();
  if (g_showGlcd) {
    lv_obj_clean(lv_screen_active());
    drawGlcdCanvas();
  }
  lv_obj_invalidate(lv_screen_active());
  lv_timer_handler();
  const std::string file = g_out + "/" + name + ".png";
  if (!lvqv::save_png(file)) {
    std::fprintf(stderr, "gallery: cannot write %s\n", file.c_str());
    std::exit(2);
  }
}

}  // namespace gallery

// qv-page-gallery [--time] OUT_DIR [NAME...]: renders every page (or only the named ones) into OUT_DIR; with
// --time it also redraws each page for 200 display beats and prints what a beat costs.
int main(int argc, char** argv) {
  using gallery::Tree;
  if (argc > 1 && std::string(argv[1]) == "--time") {
    gallery::g_timedBeats = 200;
    argv++;
    argc--;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s [--time] OUT_DIR [PAGE...]\n", argv[0]);
    return 2;
  }
  gallery::g_out = std::filesystem::absolute(argv[1]).string();
  std::filesystem::create_directories(gallery::g_out);
  if (argc > 2) {
    std::vector<gallery::Page> chosen;
    for (const auto& page : gallery::pages())
      for (int i = 2; i < argc; i++)
        if (page.name == argv[i]) chosen.push_back(page);
    gallery::pages() = chosen;
  }
  int failed = 0;
  for (Tree tree : {Tree::None, Tree::Recovery, Tree::Pro, Tree::Core}) {
    bool any = false;
    for (const auto& page : gallery::pages()) any = any || page.tree == tree;
    if (!any) continue;
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      // The editions start threads that never end: leave without running destructors.
      int result = gallery::runTree(tree);
      std::fflush(stdout);
      _exit(result == 0 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "gallery: the %s pages failed\n", gallery::treeName(tree));
      failed++;
    }
  }
  return failed == 0 ? 0 : 1;
}

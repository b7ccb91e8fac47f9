// The toolkit itself, on pages of the gallery's own: the menu frame with list rows of every kind, and the four
// knob slots.
#include <string>

#include "tools/gallery/Gallery.h"
#include "ui/kit/MenuFrame.h"
#include "ui/kit/ParamWidgets.h"
#include "zuro/Event.h"
#include "zuro/Node.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/System.h"

namespace {

// Rows of a fixed list over the frame: selected row 1, the window starting at row 2 of 9 rows.
class FrameDemo : public Listener {
 public:
  bool draw() override {
    menu::drawMenuFrame("Menu frame", 9, 2);
    const int width = menu::rowWidth(9);
    menu::drawListRow(menu::rowY(0), width, false, "Leaf row");
    menu::drawRowValue(menu::rowY(0), width, "12.5 dB", false);
    menu::drawListRow(menu::rowY(1), width, true, "Selected row");
    menu::drawRowValue(menu::rowY(1), width, "ON", true);
    menu::drawListRow(menu::rowY(2), width, false, "Folder row");
    menu::drawRowFolderMark(menu::rowY(2), width, false);
    menu::drawListRow(menu::rowY(3), width, false, "A name far too long for its row is cut with dots");
    menu::drawListRow(menu::rowY(4), width, false, "Back");
    return true;
  }
  bool onEvent(int) override { return false; }
};

// The four knob slots over a block of the demo tree: a float, an inverted float, an enum and a slot without node.
class SlotsDemo : public Listener {
 public:
  explicit SlotsDemo(Node* block) : block(block) {}
  bool draw() override {
    menu::applyTheme();
    menu::drawBackground();
    lv_obj_t* screen = lv_screen_active();
    create_param_slider(screen, kParamSlotX[0], block->childrenAt(1), get_param_color(block->childrenAt(1)), nullptr,
                        nullptr);
    create_param_slider(screen, kParamSlotX[1], block->childrenAt(2), get_param_color(block->childrenAt(2)), nullptr,
                        nullptr);
    create_param_slider(screen, kParamSlotX[2], block->childrenAt(3), get_param_color(block->childrenAt(3)), nullptr,
                        nullptr);
    create_param_slider(screen, kParamSlotX[3], nullptr, 0x3399FF, "Free", "text");
    return true;
  }
  bool onEvent(int) override { return false; }

 private:
  Node* block;
};

Node* demoBlock(const char* id, const char* on) {
  auto* block = new NodeItem(System::appNode(), id, "Demo", "", "block");
  block->setStyleColor(0xFF8800);
  new NodeEnum(block, "on_off", "Enable", {"OFF", "ON"}, on);
  auto* gain = new NodeFloat(block, "gain", "Gain", 0, 10, 7.5f, "dB", 0.5f, false, 1);
  gain->setValue(7.5f);
  new NodeFloat(block, "cut", "Cut", 0, 1, 0.25f, "", 0.5f, true, 2);
  new NodeEnum(block, "mode", "Mode", {"Warm", "Bright"}, "Bright");
  return block;
}

}  // namespace

QV_GALLERY_PAGE(kit_frame, "kit_menu_frame", gallery::Tree::None) {
  new FrameDemo();
}

QV_GALLERY_PAGE(kit_slots, "kit_param_slots", gallery::Tree::None) {
  new SlotsDemo(demoBlock("demo_on", "ON"));
}

QV_GALLERY_PAGE(kit_slots_off, "kit_param_slots_off", gallery::Tree::None) {
  new SlotsDemo(demoBlock("demo_off", "OFF"));
}

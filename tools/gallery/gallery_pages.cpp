// The edition pages: home pages with meters and the assign overlay, the low-power screen, the chain editors with
// serial and parallel links, the block editor with its link and trash rows, the equaliser with a boosted band,
// the picker at both levels, tap tempo and the tuner, for PRO and CORE.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/AudioProcessor.h"
#include "audio/AudioRouter.h"
#include "tools/gallery/Gallery.h"
#include "ui/pages/Chain.h"
#include "ui/pages/CoreChain.h"
#include "ui/pages/DrawerBlock.h"
#include "ui/pages/DrawerParametricEq.h"
#include "ui/pages/PageParts.h"
#include "ui/pages/Picker.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodePreset.h"
#include "zuro/System.h"

namespace {

// A few presets, the second selected, and meters with signal (the right output saturated).
void presetsAndMeters() {
  // The tree is built once per process, so the names and the selection written here stay in it
  // when the next page's body runs.
  auto* list = dynamic_cast<NodeList*>(gallery::node("root\\presets"));
  const char* names[5] = {"Clean Sky", "Crunch Lead", "Ambient Wash", "Slap Back", "Heavy Rhythm"};
  for (int i = 0; i < 5; i++) list->setElementAt(i, names[i], nullptr);
  // Selected after the names are in, so index 1 is already "Crunch Lead".
  dynamic_cast<NodePreset*>(gallery::node("root\\app\\preset"))->setByIndex(1);
  // Linear peaks, as the audio thread publishes them.
  AudioProcessor::in_meter[0].store(0.12f);
  AudioProcessor::in_meter[1].store(0.09f);
  AudioProcessor::out_meter[0].store(0.35f);
  AudioProcessor::out_meter[1].store(0.8f);
  // Index 1 is the right channel; only this side is flagged, so the two output meters can be
  // compared in one picture.
  AudioProcessor::out_saturation[1].store(1);
}

// The edition's routing grid, found in the engine's ring of blocks.
AudioRouter* grid() {
  // The blocks lie in a ring, so the end index can be lower than the start. With the start in the
  // last slot, kRingSlots - 1, the next index is 0; a test with < would stop too early. The end
  // slot itself is not read, and equal indices mean an empty ring.
  for (uint32_t i = AudioProcessor::blocks_start; i != AudioProcessor::blocks_end;
       i = (i + 1) % AudioProcessor::kRingSlots) {
    // The router is recognised by its type, not by its position; the first one met is returned.
    if (auto* r = dynamic_cast<AudioRouter*>(AudioProcessor::blocks[i])) return r;
  }
  std::fprintf(stderr, "gallery: no routing grid\n");
  // Ends only the child process of this tree kind: main() sees the non-zero status, reports these
  // pages as failed and goes on with the next tree.
  std::exit(2);
}

NodePreset* preset() {
  return dynamic_cast<NodePreset*>(gallery::node("root\\app\\preset"));
}

// Puts the low-power drawing on the page stack as a page, without bringing the unit into that
// state. It serves both editions.
class LowPower : public Listener {
 public:
  bool draw() override {
    pages::drawLowPower();
    return true;
  }
  bool onEvent(int) override { return false; }
};

// The four assign nodes in order, 1 to 4, as the PRO chain editor takes them. A missing path ends
// the process in node().
std::vector<NodeItem*> assigns() {
  std::vector<NodeItem*> out;
  for (const char* id : {"root\\assign1", "root\\assign2", "root\\assign3", "root\\assign4"})
    out.push_back(dynamic_cast<NodeItem*>(gallery::node(id)));
  return out;
}

}  // namespace

QV_GALLERY_PAGE(pro_home, "pro_home", gallery::Tree::Pro) {
  // No page is constructed: the picture shows the edition's own start pages, which the runner has
  // just built again.
  presetsAndMeters();
}

QV_GALLERY_PAGE(pro_home_assign, "pro_home_assign", gallery::Tree::Pro) {
  presetsAndMeters();
  // The event goes to the home page already on the stack, which opens the overlay itself.
  gallery::send({EVENT_ENC3_RELEASE});
}

QV_GALLERY_PAGE(pro_home_value, "pro_home_value", gallery::Tree::Pro) {
  presetsAndMeters();
  gallery::send({EVENT_ENC2_NEXT, EVENT_ENC2_NEXT});
}

QV_GALLERY_PAGE(pro_low_power, "pro_low_power", gallery::Tree::Pro) {
  new LowPower();
}

QV_GALLERY_PAGE(pro_chain, "pro_chain", gallery::Tree::Pro) {
  presetsAndMeters();
  // A parallel link left of the ir, the cursor on the drive.
  grid()->setLinkAt("p", 0, 7);
  new Chain(System::appNode(), nullptr, preset(), nullptr, nullptr, assigns(), grid());
  // The cursor starts on the header, in front of the cells. The first step reaches column 0 and
  // five more reach column 5, where the drive is.
  gallery::send({EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT});
}

QV_GALLERY_PAGE(pro_chain_header, "pro_chain_header", gallery::Tree::Pro) {
  presetsAndMeters();
  // No events follow, so the cursor stays on the header. This page also hands over the preset
  // level and the output volume, which the other chain pages leave null.
  new Chain(System::appNode(), nullptr, preset(),
            dynamic_cast<NodeFloat*>(gallery::node("root\\app\\output\\pst\\level")),
            dynamic_cast<NodeFloat*>(gallery::node("root\\app\\output\\vol")), assigns(), grid());
}

QV_GALLERY_PAGE(pro_chain_end, "pro_chain_end", gallery::Tree::Pro) {
  new Chain(System::appNode(), nullptr, preset(), nullptr, nullptr, assigns(), grid());
  for (int i = 0; i < 14; i++) gallery::send({EVENT_ENC1_NEXT});
}

// The block and the coordinates are passed separately and must name the same cell, here row 0,
// column 5.
QV_GALLERY_PAGE(pro_block, "pro_block", gallery::Tree::Pro) {
  // The drive (column 5): link row and trash row, the link row selected.
  auto* page = new DrawerBlock(dynamic_cast<NodeBlock*>(grid()->getBlockAt(0, 5)), grid(), 0, 5);
  // Negative cursor values select the rows that belong to the block's place in the chain: -1 is
  // the link row, -2 the trash row.
  page->setCursor(-1);
}

QV_GALLERY_PAGE(pro_block_trash, "pro_block_trash", gallery::Tree::Pro) {
  auto* page = new DrawerBlock(dynamic_cast<NodeBlock*>(grid()->getBlockAt(0, 5)), grid(), 0, 5);
  page->setCursor(-2);
}

QV_GALLERY_PAGE(pro_eq, "pro_eq", gallery::Tree::Pro) {
  auto* eq = dynamic_cast<NodeBlock*>(gallery::node("root\\app\\parametric_eq"));
  // The equaliser is fetched by its path in the tree, so it is first put into the cell whose
  // coordinates the page is given below.
  grid()->setBlockAt(eq, 0, 9);
  // Set before the page is built, so that the curve has a visible boost to show.
  dynamic_cast<NodeFloat*>(gallery::node("root\\app\\parametric_eq\\eq_par\\band_1"))->setValue(12.0f);
  new DrawerParametricEq(eq, grid(), 0, 9);
  gallery::send({EVENT_ENC1_NEXT});
}

QV_GALLERY_PAGE(pro_picker, "pro_picker", gallery::Tree::Pro) {
  new Picker(grid(), 0, 9);
  gallery::send({EVENT_ENC1_NEXT});
}

QV_GALLERY_PAGE(pro_picker_category, "pro_picker_category", gallery::Tree::Pro) {
  auto* picker = new Picker(grid(), 0, 9);
  // Looks for the first category and steps to it from entry 0: for a category at index 3, k runs
  // 0, 1, 2 and sends three steps. With no category in the list nothing is sent and the picture
  // shows the top level.
  for (int i = 0; i < picker->itemCount(); i++) {
    if (picker->entryAt(i)->isCategory) {
      for (int k = 0; k < i; k++) gallery::send({EVENT_ENC1_NEXT});
      // The click opens the category. The loop must end here, since the index belongs to the list
      // as it was before the click.
      gallery::send({EVENT_ENC1_RELEASE});
      break;
    }
  }
}

// The picker with the reverb entry selected (its icon reaches the row's left edge).
QV_GALLERY_PAGE(pro_picker_reverb, "pro_picker_reverb", gallery::Tree::Pro) {
  auto* picker = new Picker(grid(), 0, 9);
  for (int i = 0; i < picker->itemCount(); i++) {
    if (Picker::blockCategory(picker->entryAt(i)->block) == "Reverb") {
      // As many steps as the entry's index, as above, but without a click, so the entry stays
      // selected in the list.
      for (int k = 0; k < i; k++) gallery::send({EVENT_ENC1_NEXT});
      break;
    }
  }
}

QV_GALLERY_PAGE(pro_tap_tempo, "pro_tap_tempo", gallery::Tree::Pro) {
  presetsAndMeters();
  // The presses alone bring up the tap tempo display; each is dispatched before the next, with no
  // wait between them.
  for (int i = 0; i < 5; i++) gallery::send({EVENT_FS2_PRESS});
}

QV_GALLERY_PAGE(pro_tuner, "pro_tuner", gallery::Tree::Pro) {
  // The tuner is switched on through its setting, not by constructing a page. The runner pumps the
  // queue after the body, before it takes the snapshot.
  dynamic_cast<NodeEnum*>(gallery::node("root\\settings\\tuner\\on_off"))->setValue("ON");
}

QV_GALLERY_PAGE(core_home, "core_home", gallery::Tree::Core) {
  presetsAndMeters();
}

QV_GALLERY_PAGE(core_home_alt, "core_home_alt", gallery::Tree::Core) {
  presetsAndMeters();
  // The same event as for PRO's assign overlay, here answered by CORE's home page.
  gallery::send({EVENT_ENC3_RELEASE});
}

QV_GALLERY_PAGE(core_low_power, "core_low_power", gallery::Tree::Core) {
  new LowPower();
}

QV_GALLERY_PAGE(core_chain, "core_chain", gallery::Tree::Core) {
  presetsAndMeters();
  // CORE has a chain editor of its own, which takes no assign nodes.
  new PlenxCoreDrawers::Chain(System::appNode(), nullptr, preset(), nullptr, nullptr, grid());
  // Three steps away from the header; the next page shows the same editor with none.
  gallery::send({EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT});
}

QV_GALLERY_PAGE(core_chain_header, "core_chain_header", gallery::Tree::Core) {
  presetsAndMeters();
  new PlenxCoreDrawers::Chain(System::appNode(), nullptr, preset(), nullptr, nullptr, grid());
}

QV_GALLERY_PAGE(core_block, "core_block", gallery::Tree::Core) {
  // The cursor is not set, so the page shows the selection it opens with.
  new DrawerBlock(dynamic_cast<NodeBlock*>(grid()->getBlockAt(0, 2)), grid(), 0, 2);
}

QV_GALLERY_PAGE(core_tuner, "core_tuner", gallery::Tree::Core) {
  dynamic_cast<NodeEnum*>(gallery::node("root\\settings\\tuner\\on_off"))->setValue("ON");
}

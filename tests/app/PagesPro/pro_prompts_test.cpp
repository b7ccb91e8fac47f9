// The PRO edition's row of the save and discard prompts both editions share (tests/app/PagesPrompts.h). On the PRO
// home page BROWSE held and turned steps the presets, and its release reaches the question that the step opened.
// The chain page's questions ("Remove block?", the block picker) are PRO's alone: CORE's chain holds fixed blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/EditionPages.h"
#include "app/Effects/Tempo.h"
#include "app/Effects/Tuner.h"
#include "app/PlenxPro.h"
#include "audio/AudioRouter.h"
#include "remote/ComInterface.h"
#include "tests/app/EditionHarness.h"
#include "tests/app/PagesPrompts.h"
#include "ui/pages/DrawerBlock.h"
#include "ui/pages/Picker.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeRouter.h"
#include "zuro/System.h"

namespace edprompts {
namespace {

Unit open_pro() {
  PlenxPro* pro = edtest::edition<PlenxPro>();
  return {pro->preset, pro->presets, pro->router};
}

void pro_start_pages() {
  make_pro_pages(edtest::edition<PlenxPro>(), System::appNode());
}

void prepare_pro() {
  PlenxPro* pro = edtest::edition<PlenxPro>();
  pro->tuner->getOnOff()->setValue("OFF");
  pro->tempo->manualReset();
}

// The chain page's questions act on the block chosen, not on the cell: "Remove block?" removes the block it was
// opened on from the cell it stands in when the person answers, and removes nothing once it left the chain; the
// block picker places its choice only in the cell it was opened on while that cell is still empty. Meanwhile a
// client writes the grid (root\\app\\router) or recalls a preset, or a MIDI program change recalls one, whose grid
// has the block elsewhere, not at all, or the cell filled. Judged by the grid, the popup and the log.
TEST_P(EditionPrompts, AChainQuestionActsOnTheBlockChosen) {
  ASSERT_NE(router, nullptr);
  NodeRouter* grid = router->getRouter();
  const std::string found = grid->toString();
  router->loadDefaultChain();
  // The block chosen stands right of column 0 (its editor has a link row); another movable block stands elsewhere.
  std::vector<int> movable;
  for (int c = 0; c < router->getColumns(); c++) {
    if (!router->isBlockFixedAt(0, c) && router->getBlockAt(0, c) != nullptr) movable.push_back(c);
  }
  ASSERT_GE(movable.size(), 2u) << grid->toString();
  const int chosen = movable[0] > 0 ? movable[0] : movable[1];
  const int other = chosen == movable[0] ? movable[1] : movable[0];
  const std::string chosenPath = router->getBlockAt(0, chosen)->getPath();
  // A grid text made from another by a change, the grid left as it was.
  const std::string defaults = grid->toString();
  const auto gridWith = [&](const std::string& from, const std::function<void()>& change) {
    const std::string was = grid->toString();
    grid->setRouterValue(from);
    change();
    const std::string text = grid->toString();
    grid->setRouterValue(was);
    return text;
  };
  const std::string swapped = gridWith(defaults, [&] { ASSERT_TRUE(grid->swapBlocksAt(0, chosen, other)); });
  const std::string without = gridWith(defaults, [&] { grid->setBlockAt("", 0, chosen); });
  const std::string relinked = gridWith(without, [&] { grid->toggleLinkAt(0, other > 0 ? other : chosen); });
  // Presets of those grids at positions 5 to 7 (a MIDI program change recalls a position's preset).
  const struct {
    int position;
    const char* name;
    std::string text;
  } chainPresets[] = {{5, "swapped", swapped}, {6, "without", without}, {7, "defaults", defaults}};
  for (const auto& p : chainPresets) {
    grid->setRouterValue(p.text);
    preset->saveAs(p.position, p.name);
  }
  ComInterface client(System::rootNode());
  const auto clientWrites = [&](const std::string& text) {
    const std::string line = grid->getPath() + ":{\"value\":" + text + "}";
    const std::string reply = client.processRequest("write " + line);
    ASSERT_EQ(reply.find("error"), std::string::npos) << reply;
    ASSERT_EQ(grid->toString(), text);
  };
  const auto clientRecalls = [&](const char* name) {
    const std::string line = preset->getPath() + ":{\"value\":\"" + name + "\"}";
    ASSERT_EQ(client.processRequest("write " + line), line + "\r\n");
  };
  const auto midiRecalls = [&](int position) {
    uint8_t program[2] = {0xC0, static_cast<uint8_t>(position)};
    edtest::midi_source()->send(program, 2);
  };
  const struct Case {
    const char* what;
    bool picker;  // the picker on the chosen cell emptied, else "Remove block?" on the chosen block
    std::function<void()> meanwhile;
    bool done;
  } cases[] = {
      {"Remove block?, a client's grid write swaps it with another block", false, [&] { clientWrites(swapped); }, true},
      {"Remove block?, a client's grid write takes it out", false, [&] { clientWrites(without); }, false},
      {"Remove block?, a client recalls a preset with it in another cell", false, [&] { clientRecalls("swapped"); },
       true},
      {"Remove block?, a MIDI program change recalls a preset without it", false, [&] { midiRecalls(6); }, false},
      {"the picker, a client's grid write fills the cell", true, [&] { clientWrites(defaults); }, false},
      {"the picker, a MIDI program change recalls a preset with the cell filled", true, [&] { midiRecalls(7); }, false},
      {"the picker, a client's grid write leaves the cell empty", true, [&] { clientWrites(relinked); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    edpages::close_above(home);
    grid->setRouterValue(c.picker ? without : defaults);
    // The chain page, its cursor on the chosen cell, and the cell opened.
    std::vector<int> open{EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE};
    for (int k = 0; k <= chosen; k++) open.push_back(EVENT_ENC1_NEXT);
    open.insert(open.end(), {EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
    for (int k : open) edpages::send({k});
    ASSERT_EQ(EventDispatcher::elements(), home + 2);
    std::string afterClient;
    LogCapture log;
    NodeBlock* placed = nullptr;
    if (c.picker) {
      edpages::redraw();
      ASSERT_TRUE(edpages::shows("Choose effect")) << edpages::all_texts();
      // The picker's first row, as one opened on the same grid lists it: a block, or a category whose list shows
      // that block first.
      auto* probe = new Picker(router, 0, chosen);
      const Picker::Entry* first = probe->entryAt(0);
      ASSERT_NE(first, nullptr);
      placed = first->block;
      std::vector<int> choose{EVENT_ENC1_RELEASE};
      if (first->isCategory) choose.push_back(EVENT_ENC1_RELEASE);
      EventDispatcher::removeListener(probe);
      c.meanwhile();
      afterClient = grid->toString();
      if (c.done) {
        for (int k : choose) edpages::send({k});
      } else {
        edprobe::gesture_with_look(choose, {EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
      }
    } else {
      // The editor's trash row (above its link row), and "Remove block?" answered Ok.
      const std::vector<int> answer =
          c.done ? kOk : edprobe::cat({kOk, {EVENT_REDRAW, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE}});
      ASSERT_TRUE(edprobe::gesture_with_client(
          {EVENT_ENC1_PREV, EVENT_ENC1_PREV, EVENT_ENC1_RELEASE},
          [&] {
            c.meanwhile();
            afterClient = grid->toString();
          },
          answer));
    }
    EXPECT_EQ(EventDispatcher::elements(), home + 1) << "back on the chain page";
    const edprobe::Dialog d = edprobe::read_dialog();
    if (c.done) {
      // The block chosen removed from where it stands now, or the choice placed in the cell; nothing else changed.
      const std::string expected = gridWith(afterClient, [&] {
        if (c.picker) {
          ASSERT_TRUE(grid->setBlockAt(placed->getPath(), 0, chosen));
        } else {
          ASSERT_TRUE(grid->setBlockAt("", 0, other));
        }
      });
      EXPECT_EQ(grid->toString(), expected);
      EXPECT_FALSE(d.shows(DrawerBlock::kNotRemoved) || d.shows(Picker::kNotPlaced)) << edpages::all_texts();
    } else {
      EXPECT_EQ(grid->toString(), afterClient) << "nothing changed";
      EXPECT_TRUE(d.shows(c.picker ? Picker::kNotPlaced : DrawerBlock::kNotRemoved)) << edpages::all_texts();
      EXPECT_TRUE(d.shows(c.picker ? Picker::kCellTaken : menu::kRefusedGone)) << edpages::all_texts();
      EXPECT_TRUE(log.contains(c.picker ? "was placed there meanwhile; nothing is changed"
                                        : "left the chain meanwhile; nothing is changed"))
          << log.text();
    }
    if (!c.picker && c.done) {
      EXPECT_FALSE(grid->containsBlock(chosenPath)) << "the block chosen is removed";
    }
  }
  edpages::close_above(home);
  grid->setRouterValue(found);
  for (const auto& p : chainPresets) presets->deleteAt(p.position);
}

INSTANTIATE_TEST_SUITE_P(Pro, EditionPrompts,
                         ::testing::Values(Edition{"Pro",
                                                   open_pro,
                                                   pro_start_pages,
                                                   prepare_pro,
                                                   "p",
                                                   3,
                                                   {EVENT_ENC1_PRESS, EVENT_ENC1_NEXT},
                                                   {EVENT_ENC1_RELEASE},
                                                   false,
                                                   21}),
                         edition_name);

}  // namespace
}  // namespace edprompts

// The PRO edition's row of the save and discard prompts both editions share (tests/app/PagesPrompts.h). On the PRO
// home page BROWSE held and turned steps the presets, and its release reaches the question that the step opened.
// The chain page's questions ("Remove block?", the block picker), the link rows and the drag are PRO's alone: CORE's
// chain holds fixed blocks only, which nothing lifts or removes.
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
#include "ui/pages/ChainRow.h"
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

// The routing grid as the chain page's tests change it, from the default chain: grid texts made from another by a
// change, presets that hold them, and what a client or MIDI does while the person is on a page. The grid and the
// presets saved are put back at the end.
class ChainScene {
 public:
  ChainScene(NodePreset* preset, NodeList* presets, AudioRouter* router)
      : grid(router->getRouter()), preset(preset), presets(presets), router(router), found(grid->toString()) {
    router->loadDefaultChain();
    defaults = grid->toString();
  }
  ~ChainScene() {
    grid->setRouterValue(found);
    for (int p : saved) presets->deleteAt(p);
  }
  ChainScene(const ChainScene&) = delete;
  ChainScene& operator=(const ChainScene&) = delete;

  // The columns whose cell is not fixed and holds a block, left to right.
  std::vector<int> movable() const {
    std::vector<int> out;
    for (int c = 0; c < router->getColumns(); c++) {
      if (!router->isBlockFixedAt(0, c) && router->getBlockAt(0, c) != nullptr) out.push_back(c);
    }
    return out;
  }
  // A grid text made from another by a change, the grid left as it was.
  std::string with(const std::string& from, const std::function<void()>& change) {
    const std::string was = grid->toString();
    grid->setRouterValue(from);
    change();
    const std::string text = grid->toString();
    grid->setRouterValue(was);
    return text;
  }
  // The blocks of a grid text by name, column by column ("-" for an empty cell): what a failing check shows.
  std::string names(const std::string& text) {
    std::string out;
    with(text, [&] {
      for (const std::string& name : edtest::grid_blocks(router)) out += (name.empty() ? "-" : name) + " ";
    });
    return out;
  }
  // The grid text as preset `name` at the position (a MIDI program change recalls a position's preset).
  void save(int position, const char* name, const std::string& text) {
    grid->setRouterValue(text);
    preset->saveAs(position, name);
    saved.push_back(position);
  }
  void clientWrites(const std::string& text) {
    const std::string line = grid->getPath() + ":{\"value\":" + text + "}";
    const std::string reply = client.processRequest("write " + line);
    ASSERT_EQ(reply.find("error"), std::string::npos) << reply;
    ASSERT_EQ(grid->toString(), text);
  }
  void clientRecalls(const char* name) {
    const std::string line = preset->getPath() + ":{\"value\":\"" + name + "\"}";
    ASSERT_EQ(client.processRequest("write " + line), line + "\r\n");
  }
  static void midiRecalls(int position) {
    uint8_t program[2] = {0xC0, static_cast<uint8_t>(position)};
    edtest::midi_source()->send(program, 2);
  }
  // From the home page: the chain page, its cursor on the column.
  static void openChain(int column) {
    std::vector<int> open{EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE};
    for (int k = 0; k <= column; k++) open.push_back(EVENT_ENC1_NEXT);
    for (int k : open) edpages::send({k});
  }
  // ... and the cell opened (the block's editor, or the picker on an empty cell).
  static void openCell(int column) {
    openChain(column);
    for (int k : {EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE}) edpages::send({k});
  }

  NodeRouter* grid;
  std::string defaults;

 private:
  NodePreset* preset;
  NodeList* presets;
  AudioRouter* router;
  std::string found;
  std::vector<int> saved;
  ComInterface client{System::rootNode()};
};

// The chain page's questions act on the block chosen, not on the cell: "Remove block?" removes the block it was
// opened on from the cell it stands in when the person answers, and removes nothing once it left the chain; the
// block picker places its choice only in the cell it was opened on while that cell is still empty. Meanwhile a
// client writes the grid (root\\app\\router) or recalls a preset, or a MIDI program change recalls one, whose grid
// has the block elsewhere, not at all, or the cell filled. Judged by the grid, the popup and the log.
TEST_P(EditionPrompts, AChainQuestionActsOnTheBlockChosen) {
  ASSERT_NE(router, nullptr);
  ChainScene scene(preset, presets, router);
  NodeRouter* grid = scene.grid;
  // The block chosen stands right of column 0 (its editor has a link row); another movable block stands elsewhere.
  const std::vector<int> movable = scene.movable();
  ASSERT_GE(movable.size(), 2u) << grid->toString();
  const int chosen = movable[0] > 0 ? movable[0] : movable[1];
  const int other = chosen == movable[0] ? movable[1] : movable[0];
  const std::string chosenPath = router->getBlockAt(0, chosen)->getPath();
  const std::string& defaults = scene.defaults;
  const std::string swapped = scene.with(defaults, [&] { ASSERT_TRUE(grid->swapBlocksAt(0, chosen, other)); });
  const std::string without = scene.with(defaults, [&] { grid->setBlockAt("", 0, chosen); });
  const std::string relinked = scene.with(without, [&] { grid->toggleLinkAt(0, other > 0 ? other : chosen); });
  // Presets of those grids at positions 5 to 7.
  scene.save(5, "swapped", swapped);
  scene.save(6, "without", without);
  scene.save(7, "defaults", defaults);
  const struct Case {
    const char* what;
    bool picker;  // the picker on the chosen cell emptied, else "Remove block?" on the chosen block
    std::function<void()> meanwhile;
    bool done;
  } cases[] = {
      {"Remove block?, a client's grid write swaps it with another block", false, [&] { scene.clientWrites(swapped); },
       true},
      {"Remove block?, a client's grid write takes it out", false, [&] { scene.clientWrites(without); }, false},
      {"Remove block?, a client recalls a preset with it in another cell", false,
       [&] { scene.clientRecalls("swapped"); }, true},
      {"Remove block?, a MIDI program change recalls a preset without it", false, [] { ChainScene::midiRecalls(6); },
       false},
      {"the picker, a client's grid write fills the cell", true, [&] { scene.clientWrites(defaults); }, false},
      {"the picker, a MIDI program change recalls a preset with the cell filled", true,
       [] { ChainScene::midiRecalls(7); }, false},
      {"the picker, a client's grid write leaves the cell empty", true, [&] { scene.clientWrites(relinked); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    edpages::close_above(home);
    grid->setRouterValue(c.picker ? without : defaults);
    ChainScene::openCell(chosen);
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
      const std::string expected = scene.with(afterClient, [&] {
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
}

// The link row of a block's editor acts on the block it edits, not on the cell it was opened on: a click toggles the
// link in front of the cell the block stands in then (a client's grid write or a preset recalled meanwhile may have
// moved it), and the row shows that link; once the block left the chain, or stands in the first column where no
// link is in front of it, the click changes nothing and the display says so. The picker's link row changes the link
// in front of its cell only while the cell is still empty. The plain editor and the equaliser's alike. Judged by the
// grid, the row drawn, the popup and the log.
TEST_P(EditionPrompts, ALinkRowActsOnTheBlockEdited) {
  ASSERT_NE(router, nullptr);
  ChainScene scene(preset, presets, router);
  NodeRouter* grid = scene.grid;
  auto* eq = dynamic_cast<NodeBlock*>(edtest::node("root\\app\\parametric_eq"));
  ASSERT_NE(eq, nullptr);
  // The equaliser in the first empty cell that is not fixed.
  int eqColumn = -1;
  for (int c = 1; c < router->getColumns() && eqColumn < 0; c++) {
    if (!router->isBlockFixedAt(0, c) && router->getBlockAt(0, c) == nullptr) eqColumn = c;
  }
  ASSERT_GT(eqColumn, 0) << grid->toString();
  const std::string base = scene.with(scene.defaults, [&] { router->setBlockAt(eq, 0, eqColumn); });
  grid->setRouterValue(base);
  const std::vector<int> movable = scene.movable();
  ASSERT_GE(movable.size(), 3u) << grid->toString();
  ASSERT_EQ(movable[0], 0) << "a block that may stand first";
  // A plain block right of column 0 (DrawerBlock) and the equaliser (DrawerParametricEq).
  for (const int chosen : {movable[1], eqColumn}) {
    const std::string chosenPath = router->getBlockAt(0, chosen)->getPath();
    const int other = chosen == movable[1] ? movable[2] : movable[1];
    const std::string swapped = scene.with(base, [&] { ASSERT_TRUE(grid->swapBlocksAt(0, chosen, other)); });
    const std::string without = scene.with(base, [&] { grid->setBlockAt("", 0, chosen); });
    const std::string first = scene.with(base, [&] { ASSERT_TRUE(grid->swapBlocksAt(0, 0, chosen)); });
    const std::string relinked = scene.with(without, [&] { grid->toggleLinkAt(0, other); });
    scene.save(5, "swapped", swapped);
    scene.save(6, "without", without);
    scene.save(7, "base", base);
    const char* gone = "left the chain meanwhile; nothing is changed";
    const char* moved = "(moved meanwhile): changed there";
    const char* filled = "was placed there meanwhile; nothing is changed";
    const struct Case {
      const char* what;
      bool picker;  // the picker's link row on the chosen cell emptied, else the editor's on the chosen block
      std::function<void()> meanwhile;
      int toggled;          // the column whose link the click toggles, -1 when it changes nothing
      const char* refusal;  // the popup's second line when it changes nothing
      const char* logged;   // what the log says, or null
    } cases[] = {
        {"nothing meanwhile", false, [] {}, chosen, nullptr, nullptr},
        {"a client's grid write swaps it with another block", false, [&] { scene.clientWrites(swapped); }, other,
         nullptr, moved},
        {"a client recalls a preset with it in another cell", false, [&] { scene.clientRecalls("swapped"); }, other,
         nullptr, moved},
        {"a client's grid write takes it out", false, [&] { scene.clientWrites(without); }, -1, menu::kRefusedGone,
         gone},
        {"a MIDI program change recalls a preset without it", false, [] { ChainScene::midiRecalls(6); }, -1,
         menu::kRefusedGone, gone},
        {"a client's grid write puts it in the first cell", false, [&] { scene.clientWrites(first); }, -1,
         DrawerBlock::kFirstNow, "where no link is in front of it; nothing is changed"},
        {"the picker, nothing meanwhile", true, [] {}, chosen, nullptr, nullptr},
        {"the picker, a client's grid write leaves the cell empty", true, [&] { scene.clientWrites(relinked); }, chosen,
         nullptr, nullptr},
        {"the picker, a client's grid write fills the cell", true, [&] { scene.clientWrites(base); }, -1,
         Picker::kCellTaken, filled},
        {"the picker, a MIDI program change recalls a preset with the cell filled", true,
         [] { ChainScene::midiRecalls(7); }, -1, Picker::kCellTaken, filled},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + (c.picker ? "the cell of " : "") + chosenPath);
      edpages::close_above(home);
      grid->setRouterValue(c.picker ? without : base);
      ChainScene::openCell(chosen);
      ASSERT_EQ(EventDispatcher::elements(), home + 2);
      edpages::send({EVENT_ENC1_PREV});  // the link row
      edpages::redraw();
      if (c.picker) {
        ASSERT_TRUE(edpages::shows("Choose effect")) << edpages::all_texts();
      } else {
        EXPECT_EQ(edpages::shows("Freq"), chosen == eqColumn) << "the equaliser's editor " << edpages::all_texts();
      }
      c.meanwhile();
      const std::string afterClient = grid->toString();
      LogCapture log;
      edprobe::gesture_with_look({EVENT_ENC1_RELEASE}, c.toggled < 0 ? kBack : std::vector<int>{});
      const edprobe::Dialog d = edprobe::read_dialog();
      if (c.toggled >= 0) {
        EXPECT_EQ(grid->toString(), scene.with(afterClient, [&] { ASSERT_TRUE(grid->toggleLinkAt(0, c.toggled)); }))
            << "the link in front of " << grid->getPositionAt(0, c.toggled) << " toggled, nothing else";
        EXPECT_FALSE(d.shows(DrawerBlock::kLinkNotChanged)) << edpages::all_texts();
        EXPECT_EQ(EventDispatcher::elements(), home + 2) << "the page stays";
        // The row shows the link just changed: its letter on white.
        const lvqv::RenderedObject* serial = edpages::find_label("S");
        ASSERT_NE(serial, nullptr) << edpages::all_texts();
        EXPECT_EQ(edpages::rgb(serial->bg_color) == 0xFFFFFF, grid->getLinkAt(0, c.toggled) == "s");
      } else {
        EXPECT_EQ(grid->toString(), afterClient) << "nothing changed";
        EXPECT_TRUE(d.shows(DrawerBlock::kLinkNotChanged)) << edpages::all_texts();
        EXPECT_TRUE(d.shows(c.refusal)) << edpages::all_texts();
        EXPECT_EQ(EventDispatcher::elements(), home + (c.picker ? 1 : 2)) << "the picker closes, the editor stays";
      }
      if (c.logged != nullptr) {
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
      }
    }
  }
  edpages::close_above(home);
}

// A drag on the chain page moves the block lifted and the block it displaces, nothing else: each turn checks that
// both stand where the drag left them. Once a client's grid write, or a preset a client or MIDI recalls, took the
// block lifted out, moved it or the block it displaced, or put another block in the cell it was lifted from, the turn
// moves nothing, the drag ends, and the display and the log say so; a change of other cells does not stop it.
// Judged by the grid after each turn, the popup and the log.
TEST_P(EditionPrompts, ADragMovesOnlyTheBlockLiftedAndTheOneItDisplaces) {
  ASSERT_NE(router, nullptr);
  ChainScene scene(preset, presets, router);
  NodeRouter* grid = scene.grid;
  const std::string& defaults = scene.defaults;
  const int columns = router->getColumns();
  const auto blockAt = [&](int c) { return grid->getBlockAt(0, c); };
  // The next cell a turn forward reaches from a column: fixed ones are jumped over.
  const auto nextFrom = [&](int c) {
    int t = c + 1;
    while (t < columns && router->isBlockFixedAt(0, t)) t++;
    return t;
  };
  // A block lifted with a block in the next cell (the drag displaces it), and another movable block.
  const std::vector<int> movable = scene.movable();
  int lift = -1;
  for (int c : movable) {
    if (lift < 0 && nextFrom(c) < columns && nextFrom(nextFrom(c)) < columns && !blockAt(nextFrom(c)).empty()) {
      lift = c;
    }
  }
  ASSERT_GE(lift, 0) << grid->toString();
  const int next = nextFrom(lift);
  int other = -1;
  for (int c : movable) {
    if (other < 0 && c != lift && c != next && c != nextFrom(next)) other = c;
  }
  ASSERT_GE(other, 0) << grid->toString();
  // A block lifted with an empty cell next (the drag leaves its own cell empty), and a block that is neither.
  int liftToEmpty = -1;
  for (int c : movable) {
    if (liftToEmpty < 0 && nextFrom(c) < columns && blockAt(nextFrom(c)).empty()) liftToEmpty = c;
  }
  ASSERT_GE(liftToEmpty, 0) << grid->toString();
  const int empty = nextFrom(liftToEmpty);
  int mover = -1;
  for (int c : movable) {
    if (mover < 0 && c != liftToEmpty && c != nextFrom(empty)) mover = c;
  }
  ASSERT_GE(mover, 0) << grid->toString();
  // An empty cell that no drag below reaches, and a block out of the chain to place there.
  int spare = -1;
  for (int c = 0; c < columns; c++) {
    if (!router->isBlockFixedAt(0, c) && blockAt(c).empty() && c != empty && c != nextFrom(next)) spare = c;
  }
  ASSERT_GE(spare, 0) << grid->toString();
  ASSERT_FALSE(router->getAvailableBlocks().empty());
  const std::string outside = router->getAvailableBlocks().front()->getPath();
  const std::string without = scene.with(defaults, [&] { grid->setBlockAt("", 0, lift); });
  scene.save(6, "without", without);
  scene.save(7, "defaults", defaults);
  // A client's grid write of the grid as it stands, changed.
  const auto clientChanges = [&](const std::function<void()>& change) {
    scene.clientWrites(scene.with(grid->toString(), change));
  };
  const auto swap = [&](int a, int b) { ASSERT_TRUE(grid->swapBlocksAt(0, a, b)); };
  const char* moved = "(moved meanwhile); nothing is changed";
  const char* changed = "(changed meanwhile); nothing is changed";
  const char* gone = "left the chain meanwhile; nothing is changed";
  const struct Case {
    const char* what;
    int column;  // the block lifted
    int turns;   // turns forward before the change meanwhile (the drag goes on with one more)
    std::function<void()> meanwhile;
    const char* reason;  // the popup's second line when the turn moves nothing, else null
    const char* logged;  // what the log says then
  } cases[] = {
      {"nothing meanwhile", lift, 1, [] {}, nullptr, nullptr},
      {"a client's grid write places a block in another empty cell", lift, 1,
       [&] { clientChanges([&] { ASSERT_TRUE(grid->setBlockAt(outside, 0, spare)); }); }, nullptr, nullptr},
      {"a client's grid write swaps the block lifted with another", lift, 1,
       [&] { clientChanges([&] { swap(next, other); }); }, ChainRow::kMovedMeanwhile, moved},
      {"a client's grid write swaps the block lifted with another before the first turn", lift, 0,
       [&] { clientChanges([&] { swap(lift, other); }); }, ChainRow::kMovedMeanwhile, moved},
      {"a client's grid write swaps the block displaced with another", lift, 1,
       [&] { clientChanges([&] { swap(lift, other); }); }, ChainRow::kMovedMeanwhile, changed},
      {"a client's grid write moves another block into the cell it was lifted from", liftToEmpty, 1,
       [&] {
         clientChanges([&] {
           const std::string block = blockAt(mover);
           ASSERT_TRUE(grid->setBlockAt("", 0, mover));
           ASSERT_TRUE(grid->setBlockAt(block, 0, liftToEmpty));
         });
       },
       ChainRow::kMovedMeanwhile, changed},
      {"a client's grid write takes the block lifted out", lift, 1,
       [&] { clientChanges([&] { ASSERT_TRUE(grid->setBlockAt("", 0, next)); }); }, menu::kRefusedGone, gone},
      {"a client recalls a preset with both where they stood before the lift", lift, 1,
       [&] { scene.clientRecalls("defaults"); }, ChainRow::kMovedMeanwhile, moved},
      {"a MIDI program change recalls a preset without the block lifted", lift, 1, [] { ChainScene::midiRecalls(6); },
       menu::kRefusedGone, gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    edpages::close_above(home);
    grid->setRouterValue(defaults);
    ChainScene::openChain(c.column);
    ASSERT_EQ(EventDispatcher::elements(), home + 1);
    const std::string path = blockAt(c.column);
    // Lifted, and the turns before the change: the block lifted and the block it displaces swap places.
    int at = c.column;
    edpages::send({EVENT_ENC1_PRESS});
    for (int k = 0; k < c.turns; k++) {
      const std::string before = grid->toString();
      edpages::send({EVENT_ENC1_NEXT});
      const std::string expected = scene.with(before, [&] { swap(at, nextFrom(at)); });
      ASSERT_EQ(grid->toString(), expected)
          << "the first turn: " << scene.names(grid->toString()) << "is not " << scene.names(expected);
      at = nextFrom(at);
    }
    c.meanwhile();
    const std::string afterClient = grid->toString();
    LogCapture log;
    edprobe::gesture_with_look({EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE}, c.reason == nullptr ? std::vector<int>{} : kBack);
    EXPECT_EQ(EventDispatcher::elements(), home + 1) << "back on the chain page";
    const edprobe::Dialog d = edprobe::read_dialog();
    if (c.reason == nullptr) {
      // The block displaced back in the cell it was lifted from, and from there the block lifted goes on to the
      // next cell, whose block comes to that cell.
      const std::string expected = scene.with(afterClient, [&] {
        if (at != c.column) swap(at, c.column);
        swap(c.column, nextFrom(at));
      });
      EXPECT_EQ(grid->toString(), expected) << scene.names(grid->toString()) << "is not " << scene.names(expected);
      EXPECT_EQ(blockAt(nextFrom(at)), path) << "the block lifted went on";
      EXPECT_FALSE(d.shows(ChainRow::kNotMoved)) << edpages::all_texts();
      continue;
    }
    EXPECT_EQ(grid->toString(), afterClient)
        << "nothing moved, the chain as the client made it: " << scene.names(grid->toString()) << "is not "
        << scene.names(afterClient);
    EXPECT_TRUE(d.shows(ChainRow::kNotMoved)) << edpages::all_texts();
    EXPECT_TRUE(d.shows(c.reason)) << edpages::all_texts();
    EXPECT_TRUE(log.contains("Move of " + path + " not done")) << log.text();
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
    // The drag ended: a turn moves the cursor, no block.
    edpages::send({EVENT_ENC1_NEXT});
    EXPECT_EQ(grid->toString(), afterClient)
        << "a turn after the popup moved a block: " << scene.names(grid->toString());
  }
  edpages::close_above(home);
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

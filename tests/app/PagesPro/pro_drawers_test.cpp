// The PRO edition's editors of one cell, opened from the chain editor as a player does: the block editor's link
// row (S and P) and trash row with "Remove block?", the parametric equaliser's knobs, slope or gain switch and
// on/off long press, a model or impulse-response selector row opening its list page, a parameter edited in the
// menu read back at once over the remote protocol, and the picker with nothing to offer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Effects/Tempo.h"
#include "app/Effects/Tuner.h"
#include "app/PlenxPro.h"
#include "audio/AudioRouter.h"
#include "remote/ComInterface.h"
#include "tests/app/EditionHarness.h"
#include "tests/app/PagesHarness.h"
#include "tests/app/PagesProbe.h"
#include "ui/pages/Chain.h"
#include "ui/pages/DrawerBlock.h"
#include "ui/pages/DrawerParametricEq.h"
#include "ui/pages/Picker.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/NodePreset.h"
#include "zuro/System.h"

namespace {

using edpages::redraw;
using edpages::send;
using edpages::shows;

#define BACK EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE
#define OK EVENT_ENC1_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE

class ProDrawers : public ::testing::Test {
 protected:
  void SetUp() override {
    pro = edtest::edition<PlenxPro>();
    keeper.take();
    edpages::close_above(3);
    pro->tuner->getOnOff()->setValue("OFF");
    pro->tempo->manualReset();
    edpages::ticks(45);
    pro->router->loadDefaultChain();
    chain = new Chain(System::appNode(), nullptr, pro->preset, pro->level, pro->vol, pro->assign, pro->router);
  }
  // What the test opened above the edition's start pages is closed (and so deleted).
  void TearDown() override {
    edpages::close_above(3);
    pro->router->loadDefaultChain();
    keeper.putBack();
  }
  // Moves the chain editor's cursor to a column and clicks it (press and release without turning).
  void openCell(int column) {
    while (chain->getCursor() < column) send({EVENT_ENC1_NEXT});
    while (chain->getCursor() > column) send({EVENT_ENC1_PREV});
    send({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  }
  // A label of the last render at a place, or none.
  static std::optional<lvqv::RenderedObject> labelAt(int x, int y) {
    for (const auto& l : lvqv::rendered_of("label")) {
      if (l.rect.x1 == x && l.rect.y1 == y) return l;
    }
    return std::nullopt;
  }
  // What the link row shows: the letter drawn white on black is the link in force; "" without a link row.
  static std::string linkShown() {
    const auto s = labelAt(222, 8);
    const auto p = labelAt(250, 8);
    if (!s || !p) return "";
    EXPECT_EQ(s->text, "S");
    EXPECT_EQ(p->text, "P");
    const bool sOn = edpages::rgb(s->bg_color) == 0xFFFFFF;
    const bool pOn = edpages::rgb(p->bg_color) == 0xFFFFFF;
    EXPECT_NE(sOn, pOn) << "exactly one letter is lit";
    EXPECT_EQ(edpages::rgb(sOn ? s->text_color : p->text_color), 0x000000u);
    return sOn ? "s" : "p";
  }
  // The link row's frame (a cursor mark around both letters).
  static bool linkSelected() {
    const auto f = labelAt(221, 7);
    return f && f->text.empty() && f->border_width == 1;
  }
  // The trash row: -1 absent, 0 shown, 1 shown and selected (black on a white box).
  static int trashShown() {
    const auto t = labelAt(283, 9);
    if (!t || t->text != LV_SYMBOL_TRASH) return -1;
    const auto box = labelAt(283, 7);
    const bool selected = box && edpages::rgb(box->bg_color) == 0xFFFFFF && box->bg_opa == LV_OPA_COVER;
    EXPECT_EQ(edpages::rgb(t->text_color), selected ? 0x000000u : 0xFFFFFFu);
    return selected ? 1 : 0;
  }

  PlenxPro* pro = nullptr;
  Chain* chain = nullptr;
  edtest::UnitKeeper keeper;
};

// Column 3 holds the compressor: movable, linked in series to its left neighbour.
TEST_F(ProDrawers, BlockEditorLinkRowSwitchesSAndP) {
  openCell(3);
  ASSERT_EQ(EventDispatcher::elements(), 5);
  redraw();
  EXPECT_TRUE(shows(pro->router->getBlockAt(0, 3)->getDisplayName())) << edpages::all_texts();
  EXPECT_EQ(linkShown(), "s");
  EXPECT_FALSE(linkSelected());
  EXPECT_EQ(trashShown(), 0);

  send({EVENT_ENC1_PREV});
  redraw();
  EXPECT_TRUE(linkSelected()) << "from the first row back onto the link row";
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(pro->router->getLinkAt(0, 3), "p");
  redraw();
  EXPECT_EQ(linkShown(), "p");
  EXPECT_EQ(EventDispatcher::elements(), 5) << "switching the link keeps the page";
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(pro->router->getLinkAt(0, 3), "s");

  // Back to the rows and up again: the link row, then the trash row, which is the top.
  send({EVENT_ENC1_NEXT});
  redraw();
  EXPECT_FALSE(linkSelected());
  send({EVENT_ENC1_PREV, EVENT_ENC1_PREV, EVENT_ENC1_PREV});
  redraw();
  EXPECT_EQ(trashShown(), 1);
  EXPECT_FALSE(linkSelected());
  send({EVENT_ENC1_NEXT});
  redraw();
  EXPECT_TRUE(linkSelected());
}

TEST_F(ProDrawers, RemoveBlockBackKeepsItOkEmptiesTheCell) {
  NodeItem* comp = pro->router->getBlockAt(0, 3);
  openCell(3);
  send({EVENT_ENC1_PREV, EVENT_ENC1_PREV});
  edprobe::gesture_with_look({EVENT_ENC1_RELEASE}, {BACK});
  const edprobe::Dialog d = edprobe::read_dialog();
  EXPECT_TRUE(d.shows("Remove block?")) << edpages::all_texts();
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Back", "Ok"}));
  EXPECT_EQ(d.selected, 0);
  EXPECT_EQ(pro->router->getBlockAt(0, 3), comp);
  EXPECT_EQ(EventDispatcher::elements(), 5) << "Back keeps the editor";

  edprobe::gesture_with_look({EVENT_ENC1_RELEASE}, {OK});
  EXPECT_EQ(pro->router->getBlockAt(0, 3), nullptr);
  ASSERT_EQ(EventDispatcher::elements(), 4) << "Ok returns to the chain editor";
  EXPECT_EQ(chain->getCursor(), 3);
  // The cell is empty now: its click opens the picker, which offers the removed block again.
  send({EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  redraw();
  EXPECT_TRUE(shows("Choose effect")) << edpages::all_texts();
  send({EVENT_ENC2_RELEASE, EVENT_ENC2_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 3);
}

TEST_F(ProDrawers, FixedBlockHasNoTrashRowAndColumnZeroNoLinkRow) {
  // The amp in column 6 is fixed: the link row is the top.
  openCell(6);
  send({EVENT_ENC1_PREV, EVENT_ENC1_PREV});
  redraw();
  EXPECT_TRUE(linkSelected());
  EXPECT_EQ(trashShown(), -1);
  send({EVENT_ENC1_RELEASE});
  redraw();
  EXPECT_EQ(linkShown(), "p");
  send({EVENT_ENC1_RELEASE, EVENT_ENC2_RELEASE});

  // The gate in column 0 has no neighbour on its left: from the first row straight to the trash row.
  openCell(0);
  send({EVENT_ENC1_PREV});
  redraw();
  EXPECT_EQ(linkShown(), "");
  EXPECT_EQ(trashShown(), 1);
  send({EVENT_ENC1_NEXT});
  redraw();
  EXPECT_EQ(trashShown(), 0);

  // While a value is edited in place on the first row, turning back edits it instead of leaving the rows.
  auto* onOff = edtest::node_as<NodeEnum>("root\\app\\gate\\on_off");
  ASSERT_NE(onOff, nullptr);
  edprobe::Restore keep(onOff);
  onOff->setValue("ON");
  send({EVENT_ENC1_RELEASE, EVENT_ENC1_PREV});
  EXPECT_TRUE(onOff->isValue("OFF"));
  redraw();
  EXPECT_EQ(trashShown(), 0);
  send({EVENT_ENC1_RELEASE, EVENT_ENC2_RELEASE, EVENT_ENC2_RELEASE});
}

class ProEqDrawer : public ProDrawers {
 protected:
  void SetUp() override {
    ProDrawers::SetUp();
    eq = dynamic_cast<NodeBlock*>(edtest::node("root\\app\\parametric_eq"));
    ASSERT_NE(eq, nullptr);
    pro->router->setBlockAt(eq, 0, 9);
    for (Node* n : edtest::subtree(eq)) {
      if (n->isLeaf()) keep.emplace_back(std::make_unique<edprobe::Restore>(n));
    }
    // (the chain editor's click opening this page on the equaliser is tested with the chain editor)
    page = new DrawerParametricEq(eq, pro->router, 0, 9);
    ASSERT_EQ(EventDispatcher::elements(), 5);
  }
  void TearDown() override {
    keep.clear();
    ProDrawers::TearDown();
  }
  std::string band(const char* id, int b) {
    return "root\\app\\parametric_eq\\eq_par\\" + std::string(id) + "_" + std::to_string(b);
  }
  // One turn of a knob changes exactly that node of the whole application.
  void expectTurnEdits(int next, const std::string& expected, const std::string& where) {
    const auto before = edprobe::values(System::appNode());
    send({next});
    auto after = edprobe::values(System::appNode());
    if (edprobe::changed(before, after).empty()) {
      send({next + 1});  // at the top: the other way
      after = edprobe::values(System::appNode());
    }
    EXPECT_EQ(edprobe::changed(before, after), std::vector<std::string>{expected}) << where;
  }
  // The knob row's names under the graph (at y 25 below the bars of the four slots), left to right.
  static std::vector<std::string> knobNames() {
    std::vector<std::string> out;
    for (const char* n : {"Freq", "Gain", "Slope", "Q", "Type"})
      if (edpages::shows(n)) out.push_back(n);
    return out;
  }

  NodeBlock* eq = nullptr;
  DrawerParametricEq* page = nullptr;
  std::vector<std::unique_ptr<edprobe::Restore>> keep;
};

TEST_F(ProEqDrawer, KnobsEditTheSelectedBandFreqGainQType) {
  for (int b : {0, 1, 3}) {
    while (page->getBand() < b) send({EVENT_ENC1_NEXT});
    const std::string where = "band " + std::to_string(b);
    expectTurnEdits(EVENT_ENC2_NEXT, band("freq", b), where + " knob 1");
    expectTurnEdits(EVENT_ENC3_NEXT, band("band", b), where + " knob 2 (a peaking band: its gain)");
    expectTurnEdits(EVENT_ENC4_NEXT, band("q", b), where + " knob 3");
    expectTurnEdits(EVENT_ENC5_NEXT, band("type", b), where + " knob 4");
  }
  // On the link row the knobs still edit the selected band (band 3 here).
  send({EVENT_ENC1_PREV, EVENT_ENC1_PREV, EVENT_ENC1_PREV, EVENT_ENC1_PREV});
  ASSERT_EQ(page->getCursor(), -1);
  expectTurnEdits(EVENT_ENC2_NEXT, band("freq", 0), "link row, band 0 selected");
}

TEST_F(ProEqDrawer, SecondKnobIsTheSlopeForLowAndHighPassElseTheGain) {
  auto* type = edtest::node_as<NodeEnum>(band("type", 0));
  ASSERT_NE(type, nullptr);
  const struct {
    const char* type;
    bool slope;
  } cases[] = {{"LP", true}, {"HP", true}, {"BP", false}, {"LPS", false}, {"HPS", false}};
  for (const auto& c : cases) {
    type->setValue(c.type);
    ASSERT_TRUE(type->isValue(c.type));
    expectTurnEdits(EVENT_ENC3_NEXT, band(c.slope ? "slope" : "band", 0), c.type);
    redraw();
    EXPECT_EQ(shows("Slope"), c.slope) << c.type << edpages::all_texts();
    EXPECT_EQ(shows("Gain"), !c.slope) << c.type;
    EXPECT_TRUE(shows("Freq") && shows("Q") && shows("Type")) << c.type;
  }
}

TEST_F(ProEqDrawer, LongPressSwitchesTheBlockOnlyOnABandRow) {
  auto* onOff = edtest::node_as<NodeEnum>("root\\app\\parametric_eq\\on_off");
  ASSERT_NE(onOff, nullptr);
  const std::string was = onOff->toString();
  send({EVENT_ENC1_PRESS, EVENT_ENC1_LONG, EVENT_ENC1_LONG_RELEASE});
  EXPECT_NE(onOff->toString(), was);
  send({EVENT_ENC1_PRESS, EVENT_ENC1_LONG, EVENT_ENC1_LONG_RELEASE});
  EXPECT_EQ(onOff->toString(), was);
  // On the link row and the trash row a long press does nothing.
  send({EVENT_ENC1_PREV});
  send({EVENT_ENC1_PRESS, EVENT_ENC1_LONG, EVENT_ENC1_LONG_RELEASE});
  EXPECT_EQ(onOff->toString(), was);
  send({EVENT_ENC1_PREV});
  send({EVENT_ENC1_PRESS, EVENT_ENC1_LONG, EVENT_ENC1_LONG_RELEASE});
  EXPECT_EQ(onOff->toString(), was);
  EXPECT_EQ(EventDispatcher::elements(), 5);
}

// A player picks an amp model or an impulse response through the selector row of the block's editor.
TEST_F(ProDrawers, SelectorRowOpensTheListPageAndTheChoiceShowsInTheRow) {
  const struct {
    int column;
    const char* selector;
  } cases[] = {{5, "root\\app\\drive\\model"}, {6, "root\\app\\amp\\model"}, {7, "root\\app\\ir\\ir"}};
  for (const auto& c : cases) {
    auto* selector = edtest::node_as<NodeParList>(c.selector);
    ASSERT_NE(selector, nullptr) << c.selector;
    NodeList* list = selector->getReferenceList();
    ASSERT_NE(list, nullptr);
    list->setElementAt(0, "First", nullptr);
    list->setElementAt(1, "Second", nullptr);

    openCell(c.column);
    send({EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});  // the row after the on/off switch: the selector
    ASSERT_EQ(EventDispatcher::elements(), 6) << c.selector;
    redraw();
    EXPECT_TRUE(shows(selector->getDisplayName())) << "titled with the selector";
    EXPECT_TRUE(shows("01A First")) << edpages::all_texts();
    EXPECT_TRUE(shows("01B Second"));
    EXPECT_TRUE(shows("01C " + std::string(20, '-')));
    send({EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
    EXPECT_EQ(selector->getValue(), "Second") << c.selector;
    EXPECT_EQ(EventDispatcher::elements(), 5) << "the choice closes the list page";
    redraw();
    EXPECT_TRUE(shows("Second")) << "the editor's row shows the choice: " << edpages::all_texts();

    send({EVENT_ENC2_RELEASE});
    list->deleteAt(0);
    list->deleteAt(1);
  }
}

// What the menu sets is what a client reads next.
TEST_F(ProDrawers, MenuEditIsReadBackOverTheProtocol) {
  auto* threshold = edtest::node_as<NodeFloat>("root\\app\\gate\\threshold");
  ASSERT_NE(threshold, nullptr);
  edprobe::Restore keep(threshold);
  ComInterface client(System::rootNode());
  client.processRequest("read root\\app\\gate");  // the client's baseline

  openCell(0);
  send({EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});  // edit the row after the on/off switch in place
  send({EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  const std::string reply = client.processRequest("read root\\app\\gate");
  EXPECT_NE(threshold->getValue(), -60.0f) << "three steps up from the default";
  // One line, for the edited parameter only, with the value the menu set.
  const std::string head = "root\\app\\gate\\threshold:{\"value\":";
  ASSERT_EQ(reply.rfind(head, 0), 0u) << reply;
  EXPECT_EQ(reply.find("\r\n"), std::string::npos) << reply;
  EXPECT_NEAR(std::strtof(reply.c_str() + head.size(), nullptr), threshold->getValue(), 1e-3f) << reply;
  // And the menu row shows the same value.
  redraw();
  EXPECT_TRUE(shows(threshold->toString())) << edpages::all_texts();
  send({EVENT_ENC2_RELEASE});
}

TEST_F(ProDrawers, PickerWithNothingToOfferSaysSo) {
  new Picker(nullptr, 0, 9);
  redraw();
  EXPECT_TRUE(shows("Choose effect")) << edpages::all_texts();
  const auto none = labelAt(7, 88);
  ASSERT_TRUE(none) << edpages::all_texts();
  EXPECT_EQ(none->text, "No blocks available");
  EXPECT_EQ(edpages::rgb(none->text_color), 0x777777u);
  EXPECT_EQ(lvqv::rendered_of("image").size(), 0u) << "no rows";
  const int pages = EventDispatcher::elements();
  send({EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE, EVENT_ENC1_PREV, EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), pages) << "nothing to choose, nothing happens";
  send({EVENT_ENC2_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), pages - 1);
}

}  // namespace

// The node-tree menu: rows and window, moving, opening rows, editing in place, the modal editors it opens (with
// the answers queued before the click that opens them), and the rows it must not edit.
#include <gtest/gtest.h>

#include "tests/ui/menus/MenuTestTree.h"
#include "ui/menus/DrawerNode.h"

namespace {

using menutest::BasePage;
using pagetest::redraw;
using pagetest::send;

class NodeMenu : public pagetest::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    menutest::action_runs() = 0;
  }
  // The menu over the test folder on top of a base page (so with its "Back" row).
  DrawerNode* openOverBase() {
    base = new BasePage();
    return new DrawerNode(tree.folder);
  }
  void moveTo(int row) {
    for (int i = 0; i < row; i++) send({EVENT_ENC1_NEXT});
  }
  menutest::Tree tree;
  BasePage* base = nullptr;
};

TEST_F(NodeMenu, ShowsTheVisibleChildrenAndBackWithTheScrollBar) {
  DrawerNode* menu = openOverBase();
  EXPECT_EQ(menu->itemCount(), 9);
  redraw();
  EXPECT_EQ(pagetest::title(), "Menu");
  const auto rows = pagetest::rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(pagetest::rowNames(), (std::vector<std::string>{"Gain", "Mode", "Name", "Password", "Reset"}));
  EXPECT_EQ(rows[0].value, tree.gain->toString());
  EXPECT_EQ(rows[1].value, "Warm");
  EXPECT_EQ(rows[2].value, "unit");
  EXPECT_EQ(rows[3].value, "");  // a password shows nothing
  for (const auto& r : rows) EXPECT_EQ(r.width, 292);
  EXPECT_EQ(pagetest::selectedRow(), 0);
  const lv_obj_t* bar = pagetest::scrollBar();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(lv_bar_get_max_value(bar), 9);
  EXPECT_EQ(lv_bar_get_value(bar), 9);
  EXPECT_EQ(lv_bar_get_start_value(bar), 4);

  // The window scrolls at the bottom and the top, and stops at both ends.
  moveTo(8);
  EXPECT_EQ(menu->getCursor(), 8);
  EXPECT_EQ(menu->getFirstRow(), 4);
  send({EVENT_ENC1_NEXT});
  EXPECT_EQ(menu->getCursor(), 8);
  redraw();
  EXPECT_EQ(pagetest::rowNames(), (std::vector<std::string>{"Reset", "Sub", "Colour", "Curve", "Back"}));
  EXPECT_EQ(pagetest::selectedRow(), 4);
  EXPECT_EQ(pagetest::rows()[1].value, LV_SYMBOL_MINUS LV_SYMBOL_RIGHT);
  EXPECT_EQ(lv_bar_get_start_value(pagetest::scrollBar()), 0);
  EXPECT_EQ(lv_bar_get_value(pagetest::scrollBar()), 5);
  // The colour row shows its hue slider instead of a value.
  ASSERT_EQ(lvqv::rendered_of("slider").size(), 1u);
  EXPECT_EQ(lvqv::rendered_of("slider")[0].rect.x1, 199);
  EXPECT_EQ(lv_slider_get_value(lvqv::rendered_of("slider")[0].obj),
            static_cast<int>(tree.color->getHue() * (100.0f / 360.0f)));
  for (int i = 0; i < 8; i++) send({EVENT_ENC1_PREV});
  EXPECT_EQ(menu->getCursor(), 0);
  EXPECT_EQ(menu->getFirstRow(), 0);
  send({EVENT_ENC1_PREV});
  EXPECT_EQ(menu->getCursor(), 0);
}

TEST_F(NodeMenu, AloneItHasNoBackRowAndStopsAtTheLastChild) {
  DrawerNode* menu = new DrawerNode(tree.folder);
  EXPECT_EQ(menu->itemCount(), 8);
  moveTo(12);
  EXPECT_EQ(menu->getCursor(), 7);
  redraw();
  EXPECT_EQ(pagetest::rowNames().back(), "Curve");
}

TEST_F(NodeMenu, FiveChildrenFromAnotherPageMakeSixRows) {
  tree.color->setStyleVisible(false);
  tree.curve->setStyleVisible(false);
  tree.sub->setStyleVisible(false);
  DrawerNode* menu = openOverBase();
  EXPECT_EQ(menu->itemCount(), 6);
  redraw();
  EXPECT_NE(pagetest::scrollBar(), nullptr);
  EXPECT_EQ(pagetest::rows()[0].width, 292);
}

TEST_F(NodeMenu, BackClosesAndTheUnknownEventsReachThePageBelow) {
  openOverBase();
  send({EVENT_FS1_PRESS, EVENT_FS2_RELEASE, EVENT_ENC3_RELEASE, EVENT_TICK, EVENT_ENC2_NEXT});
  EXPECT_EQ(base->taken, (std::vector<int>{EVENT_FS1_PRESS, EVENT_FS2_RELEASE, EVENT_ENC3_RELEASE}));
  moveTo(8);
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 1);
}

TEST_F(NodeMenu, IdleClosesTheMenusAndReachesThePageBelow) {
  openOverBase();
  new DrawerNode(tree.sub);
  send({EVENT_IDLE});
  EXPECT_EQ(base->taken, std::vector<int>{EVENT_IDLE});
  pagetest::pump();
  EXPECT_EQ(EventDispatcher::elements(), 1);
}

TEST_F(NodeMenu, EncoderTwoClosesTheMenu) {
  openOverBase();
  send({EVENT_ENC2_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 1);
  EXPECT_TRUE(base->taken.empty());
}

TEST_F(NodeMenu, SubFolderOpensAsAFurtherMenu) {
  openOverBase();
  moveTo(5);
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 3);
  redraw();
  EXPECT_EQ(pagetest::title(), "Sub");
  EXPECT_EQ(pagetest::rowNames(), (std::vector<std::string>{"Deep", "Back"}));
  EXPECT_EQ(pagetest::scrollBar(), nullptr);
}

TEST_F(NodeMenu, FloatIsEditedInPlaceAndALongPressResetsIt) {
  DrawerNode* menu = openOverBase();
  send({EVENT_ENC1_RELEASE});
  ASSERT_TRUE(menu->isEditing());
  NodeFloat probe(nullptr, "p", "P", 0.0f, 10.0f, 5.0f, "dB", 1.0f, false, 1);
  probe.edit(true);
  probe.edit(true);
  send({EVENT_ENC1_NEXT, EVENT_ENC1_NEXT});
  EXPECT_FLOAT_EQ(tree.gain->getValue(), probe.getValue());
  EXPECT_EQ(menu->getCursor(), 0);  // the encoder edits, it does not move

  redraw();
  // The edited row: the name in white without highlight, the value in a white box ending at the value column.
  const auto* value = pagetest::label(tree.gain->toString());
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->rect.x2, 298);
  EXPECT_EQ(value->rect.y1, 39);
  EXPECT_EQ(value->rect.y2 - value->rect.y1 + 1, 25);
  EXPECT_EQ(pagetest::rgb(value->bg_color), 0xFFFFFFu);
  EXPECT_EQ(value->bg_opa, LV_OPA_COVER);
  EXPECT_EQ(pagetest::rgb(value->text_color), 0x000000u);
  EXPECT_EQ(value->font, &lv_font_montserrat_20);
  EXPECT_EQ(pagetest::label("Gain")->text_color.red, 0xFF);

  send({EVENT_ENC1_LONG});
  EXPECT_FALSE(menu->isEditing());
  EXPECT_FLOAT_EQ(tree.gain->getValue(), 5.0f);
}

TEST_F(NodeMenu, LongPressOnAnEditedEnumOnlyEndsTheEdit) {
  DrawerNode* menu = openOverBase();
  send({EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT});
  EXPECT_EQ(tree.mode->getValue(), "Bright");
  send({EVENT_ENC1_LONG});
  EXPECT_FALSE(menu->isEditing());
  EXPECT_EQ(tree.mode->getValue(), "Bright");
  // A release ends an edit as well, and the next release opens the row again.
  send({EVENT_ENC1_RELEASE});
  EXPECT_TRUE(menu->isEditing());
  send({EVENT_ENC1_RELEASE});
  EXPECT_FALSE(menu->isEditing());
}

TEST_F(NodeMenu, EditedColourShowsItsWhiteBox) {
  DrawerNode* menu = openOverBase();
  moveTo(6);
  send({EVENT_ENC1_RELEASE});
  ASSERT_TRUE(menu->isEditing());
  const float hue = tree.color->getHue();
  send({EVENT_ENC1_NEXT});
  EXPECT_NE(tree.color->getHue(), hue);
  redraw();
  bool box = false;
  for (const auto& l : lvqv::rendered_of("label"))
    if (l.text.empty() && l.rect.x1 == 189 && l.rect.x2 - l.rect.x1 + 1 == 110 && l.bg_opa == LV_OPA_COVER) box = true;
  EXPECT_TRUE(box);
  ASSERT_EQ(lvqv::rendered_of("slider").size(), 1u);
}

TEST_F(NodeMenu, ConfirmedActionRunsOnlyOnOk) {
  openOverBase();
  moveTo(4);
  // The popup opens on "Back": a click answers "Back".
  pagetest::queue({EVENT_ENC1_RELEASE, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  pagetest::pump();
  EXPECT_EQ(EventDispatcher::elements(), 2);
  EXPECT_EQ(tree.reset->getValue(), "idle");
  // Turned to "Ok" it runs.
  pagetest::queue({EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_PRESS, EVENT_ENC1_RELEASE});
  pagetest::pump();
  EXPECT_EQ(tree.reset->getValue(), "run");
  EXPECT_TRUE(NodeAction::runNext());
  EXPECT_EQ(menutest::action_runs(), 1);
}

TEST_F(NodeMenu, TextItemTakesTheAcceptedText) {
  openOverBase();
  moveTo(2);
  // Erase all four letters with the backspace key (11), then accept with the check key (23).
  pagetest::queue({EVENT_ENC1_RELEASE});
  for (int i = 0; i < 11; i++) pagetest::queue({EVENT_ENC1_NEXT});
  pagetest::queue({EVENT_ENC1_RELEASE, EVENT_ENC1_RELEASE, EVENT_ENC1_RELEASE, EVENT_ENC1_RELEASE});
  for (int i = 0; i < 12; i++) pagetest::queue({EVENT_ENC1_NEXT});
  pagetest::queue({EVENT_ENC1_RELEASE});
  pagetest::pump();
  EXPECT_EQ(tree.name->getValue(), "");
  EXPECT_EQ(EventDispatcher::elements(), 2);
}

TEST_F(NodeMenu, CancelledPasswordEditKeepsThePassword) {
  openOverBase();
  moveTo(3);
  // The keyboard starts empty (a password reads as ""); encoder 2 cancels.
  pagetest::queue({EVENT_ENC1_RELEASE, EVENT_ENC2_RELEASE});
  pagetest::pump();
  EXPECT_EQ(tree.pwd->toString(), "secret");
  // The close key cancels as well.
  pagetest::queue({EVENT_ENC1_RELEASE, EVENT_ENC1_PREV, EVENT_ENC1_RELEASE});
  pagetest::pump();
  EXPECT_EQ(tree.pwd->toString(), "secret");
  // An accepted text replaces it: "a", then the check key.
  pagetest::queue({EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  for (int i = 0; i < 22; i++) pagetest::queue({EVENT_ENC1_NEXT});
  pagetest::queue({EVENT_ENC1_RELEASE});
  pagetest::pump();
  EXPECT_EQ(tree.pwd->toString(), "a");
}

// A node of a type the menu does not know; encoder steps on it would be a fault.
class Gizmo : public Node {
 public:
  using Node::Node;
  void* getStorageData(int* len) override {
    *len = 0;
    return nullptr;
  }
  void edit(bool) override { ADD_FAILURE() << "edited"; }
  bool fromString(std::string) override { return false; }
  std::string toString() override { return "?"; }
  const char* getType() override { return "gizmo"; }
  std::string getDescription() override { return ""; }
  std::string getValueJSON() override { return "\"value\":\"\""; }
  void reset() override { ADD_FAILURE() << "reset"; }
};

TEST_F(NodeMenu, ArraysAndUnknownTypesAreNotEdited) {
  Gizmo gizmo(tree.folder, "gizmo", "Gizmo");
  DrawerNode* menu = openOverBase();
  const std::string before = tree.curve->toString();
  for (int row : {7, 8}) {
    while (menu->getCursor() < row) send({EVENT_ENC1_NEXT});
    send({EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_PREV, EVENT_ENC1_LONG});
    EXPECT_FALSE(menu->isEditing());
    EXPECT_EQ(EventDispatcher::elements(), 2);
    while (menu->getCursor() > row) send({EVENT_ENC1_PREV});
  }
  EXPECT_EQ(tree.curve->toString(), before);
  redraw();
  EXPECT_EQ(pagetest::rowNames().back(), "Back");
}

TEST_F(NodeMenu, EditedChildStaysUnderTheCursorWhenRowsShift) {
  DrawerNode* menu = openOverBase();
  moveTo(6);
  send({EVENT_ENC1_RELEASE});
  ASSERT_TRUE(menu->isEditing());
  tree.mode->setStyleVisible(false);
  redraw();
  EXPECT_EQ(menu->getCursor(), 5);
  EXPECT_EQ(menu->getEditing(), tree.color);
}

TEST_F(NodeMenu, LeafOrMissingNodeDrawsNothing) {
  new DrawerNode(tree.gain);
  redraw();
  EXPECT_TRUE(lvqv::rendered_of("label").empty());
  EventDispatcher::reset();
  auto* none = new DrawerNode(nullptr);
  EXPECT_EQ(none->itemCount(), 0);
  send({EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  redraw();
  EXPECT_TRUE(lvqv::rendered_of("label").empty());
}

}  // namespace

// The shared page toolkit: menu frame, list row and row window; parameter colour and knob slots.
#include <gtest/gtest.h>

#include "tests/ui/PageTest.h"
#include "ui/kit/MenuFrame.h"
#include "ui/kit/ParamWidgets.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

namespace {

using pagetest::rgb;

// Draws the shared widgets on the fresh screen that PageTest sets up, renders, and reads the
// result back from the inspector as rows, bars, labels and pixels. The frame tests go through
// drawRows or call the menu functions directly, while the RowWindow tests are plain arithmetic on
// a cursor and a first row and need no screen. The slot tests build a small block of parameters
// and draw one slot at a time. Drawing does not remove what is already on the screen, so a test
// that draws a second widget cleans the screen first.
class FrameTest : public pagetest::PageTest {};

// Both first and selected count from the start of the whole list, not from the window. At most
// five rows are drawn, and with five or more in the list first + 5 must not exceed n. It ends with
// a render because the inspector reports the last render only.
void drawRows(int n, int first, int selected) {
  menu::drawMenuFrame("Title", n, first);
  for (int i = 0; i < 5 && i < n; i++) {
    const int r = first + i;
    menu::drawListRow(menu::rowY(i), menu::rowWidth(n), r == selected, ("Row " + std::to_string(r)).c_str());
  }
  lvtest::render();
}

TEST_F(FrameTest, FiveRowsHaveNoScrollBarAndFullWidth) {
  drawRows(5, 0, 0);
  EXPECT_EQ(pagetest::scrollBar(), nullptr);
  const auto rows = pagetest::rows();
  ASSERT_EQ(rows.size(), 5u);
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].width, 306);
    // The tops are 39, 64, 89, 114 and 139; the rows are 25 high, so they touch without a gap.
    EXPECT_EQ(rows[i].y, 39 + 25 * static_cast<int>(i));
  }
  EXPECT_EQ(pagetest::title(), "Title");
}

TEST_F(FrameTest, SixRowsShowTheScrollBarAndNarrowTheRows) {
  drawRows(6, 0, 0);
  const lv_obj_t* bar = pagetest::scrollBar();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(lv_bar_get_min_value(bar), 0);
  EXPECT_EQ(lv_bar_get_max_value(bar), 6);
  EXPECT_EQ(lv_bar_get_mode(bar), LV_BAR_MODE_RANGE);
  // The rows give up 306 - 292 = 14 pixels. Starting at x 7 they now end at 298, clear of the bar
  // at 305.
  for (const auto& r : pagetest::rows()) EXPECT_EQ(r.width, 292);
}

TEST_F(FrameTest, ScrollBarMarksTheWindow) {
  drawRows(10, 3, 4);
  const lv_obj_t* bar = pagetest::scrollBar();
  ASSERT_NE(bar, nullptr);
  // The bar's start is one less than the first row, 3 - 1 = 2, and its end is five further on, at
  // 7. Range mode is what lets it have a start other than its minimum.
  EXPECT_EQ(lv_bar_get_start_value(bar), 2);
  EXPECT_EQ(lv_bar_get_value(bar), 7);
  // The lit part is white, at the top of the bar for the top rows... here rows 3 to 7 of 10: the middle.
  EXPECT_EQ(lvqv::pixel(309, 39 + 125 / 2), 0xFFFFFFu);
  // Row 4 of the list is row 4 - 3 = 1 of the window.
  EXPECT_EQ(pagetest::selectedRow(), 1);
  EXPECT_EQ(pagetest::rowNames(), (std::vector<std::string>{"Row 3", "Row 4", "Row 5", "Row 6", "Row 7"}));
}

TEST_F(FrameTest, SelectedRowIsWhiteWithBlackText) {
  menu::drawMenuFrame("T", 2, 0);
  menu::drawListRow(menu::rowY(0), 306, true, "On");
  menu::drawRowValue(menu::rowY(0), 306, "12", true);
  menu::drawListRow(menu::rowY(1), 306, false, "Off");
  menu::drawRowFolderMark(menu::rowY(1), 306, false);
  lvtest::render();
  const auto rows = pagetest::rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].selected);
  EXPECT_EQ(rows[0].nameColor, 0x000000u);
  EXPECT_EQ(rows[0].value, "12");
  EXPECT_FALSE(rows[1].selected);
  EXPECT_EQ(rows[1].nameColor, 0xFFFFFFu);
  EXPECT_EQ(rows[1].value, LV_SYMBOL_MINUS LV_SYMBOL_RIGHT);
  // The rows start at y 39 and 64, so these two pixels lie just inside the selected and the
  // unselected one, left of most of the text.
  EXPECT_EQ(lvqv::pixel(10, 40), 0xFFFFFFu);
  EXPECT_EQ(lvqv::pixel(10, 65), 0x000000u);
  // The value sits right-aligned with a pad of 4 before the row's end at 313.
  const auto* value = pagetest::label("12");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->rect.x1, 140);
  // This comes to 312, the last column of a row that starts at 7 and is 306 wide. The label's box
  // reaches the row's end, and the pad lies inside the box.
  EXPECT_EQ(value->rect.x2, 140 + 306 - 133 - 1);
}

// Nine rows with the window at 2 bring in the scroll bar and the narrow rows, so one picture
// covers values, a selected row, a folder mark and a name that has to be cut.
TEST_F(FrameTest, GoldenMenuFrame) {
  menu::drawMenuFrame("Menu frame", 9, 2);
  const int w = menu::rowWidth(9);
  menu::drawListRow(menu::rowY(0), w, false, "Leaf row");
  menu::drawRowValue(menu::rowY(0), w, "12.5 dB", false);
  menu::drawListRow(menu::rowY(1), w, true, "Selected row");
  menu::drawRowValue(menu::rowY(1), w, "ON", true);
  menu::drawListRow(menu::rowY(2), w, false, "Folder row");
  menu::drawRowFolderMark(menu::rowY(2), w, false);
  menu::drawListRow(menu::rowY(3), w, false, "A name far too long for its row is cut");
  menu::drawListRow(menu::rowY(4), w, false, "Back");
  lvtest::render();
  EXPECT_TRUE(lvtest::frame_matches("tests/ui/golden/menu_frame.png"));
}

// The argument of down is the largest index the cursor may reach, so 7 allows eight positions. The
// window shows five rows and moves only when the cursor would leave it: cursor 5 needs first 1,
// and cursor 7 needs first 3.
TEST(RowWindow, MovesWithoutWrapping) {
  menu::RowWindow w;
  EXPECT_FALSE(w.up());
  for (int i = 0; i < 5; i++) EXPECT_TRUE(w.down(7));
  EXPECT_EQ(w.cursor, 5);
  EXPECT_EQ(w.first, 1);
  EXPECT_TRUE(w.down(7));
  EXPECT_TRUE(w.down(7));
  EXPECT_FALSE(w.down(7));
  EXPECT_EQ(w.cursor, 7);
  EXPECT_EQ(w.first, 3);
  // Going up from 7 to 3 stays within rows 3 to 7, so the window stands still; the next step, to
  // 2, pulls it along.
  for (int i = 0; i < 4; i++) w.up();
  EXPECT_EQ(w.cursor, 3);
  EXPECT_EQ(w.first, 3);
  w.up();
  EXPECT_EQ(w.first, 2);
}

// Unlike down, clamp takes the number of rows. With 7 rows the cursor drops from 9 to the last
// index, 6, and the window from 6 to 7 - 5 = 2, which keeps it full.
TEST(RowWindow, ClampKeepsTheWindowOnExistingRows) {
  menu::RowWindow w{9, 6};
  w.clamp(7);
  EXPECT_EQ(w.cursor, 6);
  EXPECT_EQ(w.first, 2);
  w = {2, 1};
  w.clamp(3);
  EXPECT_EQ(w.first, 0);
  // The argument is the index to put on the fifth row of the window: 7 - 4 = 3. For index 2 the
  // result would be negative and is held at 0.
  w.showAtBottom(7);
  EXPECT_EQ(w.first, 3);
  w.showAtBottom(2);
  EXPECT_EQ(w.first, 0);
}

// ---- Knob slots ----

class SlotTest : public pagetest::PageTest {
 protected:
  void SetUp() override {
    // Runs first, so that the nodes are built after storage and the event queue have been reset.
    PageTest::SetUp();
    block = nodes.make<NodeItem>(nullptr, "blk", "Block", "", "block");
    onOff = nodes.make<NodeEnum>(block, "on_off", "Enable", std::vector<const char*>{"OFF", "ON"}, "ON");
    gain = nodes.make<NodeFloat>(block, "gain", "Gain", 0, 1, 0, "", 1.0f, false, 2);
    inverted = nodes.make<NodeFloat>(block, "inv", "Inv", 0, 1, 0, "", 1.0f, true, 2);
    mode = nodes.make<NodeEnum>(block, "mode", "Mode", std::vector<const char*>{"Warm", "Bright"}, "Bright");
    folder = nodes.make<NodeItem>(block, "sub", "Sub", "", "folder");
    deep = nodes.make<NodeFloat>(folder, "deep", "Deep", 0, 1, 0.5f, "", 1.0f, false, 2);
    action = nodes.make<NodeItem>(block, "txt", "Text", "abc", "string");
  }
  // The bar and the labels of one slot.
  void draw(Node* node, int colour, const char* name = nullptr, const char* text = nullptr) {
    create_param_slider(lv_screen_active(), 78, node, colour, name, text);
    lvtest::render();
  }
  // Owns every node; the pointers below only borrow them. They stay valid through TearDown, since
  // the nodes go when the fixture itself is destroyed, children before their parents.
  pagetest::Nodes nodes;
  NodeItem* block;
  NodeEnum* onOff;
  NodeFloat* gain;
  NodeFloat* inverted;
  NodeEnum* mode;
  NodeItem* folder;
  NodeFloat* deep;
  NodeItem* action;
};

TEST_F(SlotTest, ColourOfABlockWithoutStyleIsWhiteAndDimsWhenOff) {
  EXPECT_EQ(get_param_color(gain), 0xFFFFFF);
  block->setStyleColor(0xFF8800);
  EXPECT_EQ(get_param_color(gain), 0xFF8800);
  onOff->setValue("OFF");
  // Dimming takes the top bit off each channel and does not halve it: 0xFF becomes 0x7F, but 0x88
  // becomes 0x08, not 0x44. A style colour of 0 counts as none, so white is what gets dimmed
  // below.
  EXPECT_EQ(get_param_color(gain), 0x7F0800);
  block->setStyleColor(0);
  EXPECT_EQ(get_param_color(gain), 0x7F7F7F);
}

TEST_F(SlotTest, FloatBarFollowsThePosition) {
  draw(gain, 0xFF8800);
  auto bars = lvqv::rendered_of("bar");
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(lv_bar_get_value(bars[0].obj), 0);
  // The slot was drawn at x 78, and its bar and name start 7 pixels to the right of that.
  EXPECT_EQ(bars[0].rect.x1, 85);
  EXPECT_EQ(bars[0].rect.y1, 146);
  EXPECT_EQ(bars[0].rect.x2 - bars[0].rect.x1 + 1, 72);
  EXPECT_EQ(bars[0].rect.y2 - bars[0].rect.y1 + 1, 17);
  EXPECT_EQ(lv_obj_get_style_border_side(bars[0].obj, LV_PART_MAIN), LV_BORDER_SIDE_FULL);
  // A float shows its name and no value text.
  auto labels = lvqv::rendered_of("label");
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].text, "Gain");
  EXPECT_EQ(labels[0].rect.x1, 85);
  EXPECT_EQ(labels[0].rect.y1, 129);

  // Without this the first bar would stay on the screen, and index 0 below would still find it.
  lv_obj_clean(lv_screen_active());
  gain->setValue(1.0f);
  draw(gain, 0xFF8800);
  EXPECT_EQ(lv_bar_get_value(lvqv::rendered_of("bar")[0].obj), 100);
  // The indicator fills the bar in the colour.
  EXPECT_TRUE(pagetest::shows(lvqv::pixel(120, 155), 0xFF8800));

  lv_obj_clean(lv_screen_active());
  gain->setValue(0.999f);
  draw(gain, 0xFF8800);
  // The position is cut to a whole percentage, not rounded: 99.9 gives 99, so a value just short
  // of the maximum does not show a full bar.
  EXPECT_EQ(lv_bar_get_value(lvqv::rendered_of("bar")[0].obj), 99);
}

TEST_F(SlotTest, InvertedFloatShowsTheOpposite) {
  draw(inverted, 0xFFFFFF);
  EXPECT_EQ(lv_bar_get_value(lvqv::rendered_of("bar")[0].obj), 100);
  lv_obj_clean(lv_screen_active());
  inverted->setValue(1.0f);
  draw(inverted, 0xFFFFFF);
  EXPECT_EQ(lv_bar_get_value(lvqv::rendered_of("bar")[0].obj), 0);
}

// The name passed in replaces the node's own, Mode. The bar stays at 0 and only its top border is
// drawn, as a line above the option's text.
TEST_F(SlotTest, EnumShowsATopLineItsOptionAndItsName) {
  draw(mode, 0x00FF00, "Tone");
  auto bars = lvqv::rendered_of("bar");
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(lv_bar_get_value(bars[0].obj), 0);
  EXPECT_EQ(lv_obj_get_style_border_side(bars[0].obj, LV_PART_MAIN), LV_BORDER_SIDE_TOP);
  auto labels = lvqv::rendered_of("label");
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].text, "Bright");
  EXPECT_EQ(labels[0].rect.x1, 84);
  EXPECT_EQ(labels[0].rect.y1, 148);
  EXPECT_EQ(labels[1].text, "Tone");
}

TEST_F(SlotTest, SwitchedOffBlockDimsItsParametersAndThoseOfItsFolders) {
  onOff->setValue("OFF");
  gain->setValue(1.0f);
  draw(gain, 0xFF8800);
  // The caller passes the full colour; the slot dims it itself when the block's switch is OFF.
  EXPECT_EQ(rgb(lv_obj_get_style_bg_color(lvqv::rendered_of("bar")[0].obj, LV_PART_INDICATOR)), 0x7F0800u);
  lv_obj_clean(lv_screen_active());
  // This node's parent is the folder, not the block, so the switch has to be found further up the
  // tree.
  draw(deep, 0xFF8800);
  EXPECT_EQ(rgb(lv_obj_get_style_bg_color(lvqv::rendered_of("bar")[0].obj, LV_PART_INDICATOR)), 0x7F0800u);
}

// A node that is neither a float nor an enum gets no bar, and its value, abc, is not shown.
TEST_F(SlotTest, OtherTypesShowOnlyTheName) {
  draw(action, 0xFFFFFF);
  EXPECT_TRUE(lvqv::rendered_of("bar").empty());
  ASSERT_EQ(lvqv::rendered_of("label").size(), 1u);
  EXPECT_EQ(lvqv::rendered_of("label")[0].text, "Text");
}

TEST_F(SlotTest, WithoutANodeBothTextsAreNeeded) {
  draw(nullptr, 0xFFFFFF, "Name", nullptr);
  EXPECT_TRUE(lvqv::rendered().size() <= 1u);  // the screen only
  // No cleaning is needed in between, because the call with a null text has drawn nothing.
  draw(nullptr, 0xFFFFFF, "Name", "Text");
  EXPECT_EQ(lvqv::rendered_of("bar").size(), 1u);
  auto labels = lvqv::rendered_of("label");
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].text, "Text");
  EXPECT_EQ(labels[1].text, "Name");
}

}  // namespace

// The node-tree menu while rows above or at the edited child are hidden (a mode switch hides its neighbours), and
// the keyboard on a text that holds characters of several bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ui/menus/MenuTestTree.h"
#include "ui/menus/DrawerKeyboard.h"
#include "ui/menus/DrawerNode.h"

namespace {

using menutest::BasePage;
using pagetest::redraw;
using pagetest::send;

// A voice folder as a pitch block has it: values above and below the mode switch that hides some of them.
struct Voice {
  pagetest::Nodes nodes;
  NodeItem* folder;
  NodeFloat* a[7];
  Voice() {
    folder = nodes.make<NodeItem>(nullptr, "voice", "Voice", "", "folder");
    const char* ids[] = {"a1", "a2", "a3", "a4", "a5", "a6", "a7"};
    const char* names[] = {"A1", "A2", "A3", "A4", "A5", "A6", "A7"};
    for (int i = 0; i < 7; i++)
      a[i] = nodes.make<NodeFloat>(folder, ids[i], names[i], 0.0f, 1.0f, 0.5f, "", 0.1f, false, 2);
  }
};

class HiddenRows : public pagetest::PageTest {
 protected:
  DrawerNode* editRow(int row) {
    new BasePage();
    auto* menu = new DrawerNode(voice.folder);
    for (int i = 0; i < row; i++) send({EVENT_ENC1_NEXT});
    send({EVENT_ENC1_RELEASE});
    EXPECT_TRUE(menu->isEditing());
    return menu;
  }
  Voice voice;
};

TEST_F(HiddenRows, TheWindowStaysOnItsRowsWhenRowsAboveTheEditedOneHide) {
  // A5 is edited on the fifth row of the window (cursor 4, first 0); the three rows at the top hide.
  DrawerNode* menu = editRow(4);
  redraw();
  for (int i : {0, 1, 2}) voice.a[i]->setStyleVisible(false);
  redraw();
  EXPECT_EQ(menu->getFirstRow(), 0);
  EXPECT_EQ(menu->getCursor(), 1) << "the cursor stays on the edited child";
  // A4, A5 (edited, without a highlight), A6, A7 and "Back" at the bottom: nothing above the first child.
  std::vector<std::string> names;
  for (const auto& r : pagetest::rows()) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A4", "A6", "A7", "Back"}));
  EXPECT_NE(pagetest::label("A5"), nullptr) << "the edited child stays in the window";
  // The encoder still edits the edited child.
  const float before = voice.a[4]->getValue();
  send({EVENT_ENC1_NEXT});
  EXPECT_GT(voice.a[4]->getValue(), before);
}

TEST_F(HiddenRows, ALongPressResetsOnlyTheEditedChildWhenItHides) {
  for (int i = 0; i < 7; i++) voice.a[i]->setValue(0.9f);
  editRow(2);  // A3
  // The edited child and one above it hide: the cursor's index now names a visible neighbour (A5).
  voice.a[0]->setStyleVisible(false);
  voice.a[2]->setStyleVisible(false);
  redraw();
  send({EVENT_ENC1_LONG});
  for (int i = 0; i < 7; i++) {
    if (i != 2) {
      EXPECT_FLOAT_EQ(voice.a[i]->getValue(), 0.9f) << "a neighbour is never reset: A" << i + 1;
    }
  }
  EXPECT_FLOAT_EQ(voice.a[2]->getValue(), 0.5f) << "the edited float goes back to its default";
  // The edit has ended: the encoder moves the cursor instead of editing.
  redraw();
  send({EVENT_ENC1_NEXT, EVENT_ENC1_PREV});
  for (int i = 0; i < 7; i++) {
    if (i != 2) {
      EXPECT_FLOAT_EQ(voice.a[i]->getValue(), 0.9f) << "A" << i + 1;
    }
  }
}

// ---- Keyboard: whole characters ----

class KeyboardUtf8 : public pagetest::PageTest {};

TEST_F(KeyboardUtf8, BackspaceRemovesOneWholeCharacter) {
  // Texts set over the protocol; each backspace takes exactly the last character.
  const struct {
    const char* text;
    const char* after;
  } cases[] = {
      {"Caf\xC3\xA9", "Caf"},            // two bytes
      {"A\xE2\x82\xAC", "A"},            // three bytes (the euro sign)
      {"x\xF0\x9F\x8E\xB8", "x"},        // four bytes
      {"\xC3\xA9\xC3\xA9", "\xC3\xA9"},  // only multi-byte characters
      {"ab", "a"},                       // one byte
  };
  for (const auto& c : cases) {
    EventDispatcher::reset();
    std::string text = c.text;
    auto* kb = new DrawerKeyboard("Name", &text);
    for (int i = 0; i < DrawerKeyboard::kLetterBackspace; i++) send({EVENT_ENC1_NEXT});
    send({EVENT_ENC1_RELEASE});
    EXPECT_EQ(kb->getText(), c.after) << c.text;
  }
  // The digit layout's backspace too.
  EventDispatcher::reset();
  std::string text = "Caf\xC3\xA9";
  auto* kb = new DrawerKeyboard("Name", &text);
  send({EVENT_ENC1_RELEASE});  // the digits key
  for (int i = 0; i < DrawerKeyboard::kDigitBackspace; i++) send({EVENT_ENC1_NEXT});
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(kb->getText(), "Caf");
}

TEST_F(KeyboardUtf8, TheCountBesideTheTitleCountsCharacters) {
  // 55 letters and three accented ones: 58 characters in 61 bytes; every key adds a byte, so 60 characters fit.
  std::string text = std::string(55, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9";
  auto* kb = new DrawerKeyboard("Alias", &text, nullptr, 63, nullptr);
  redraw();
  EXPECT_NE(pagetest::label("58/60"), nullptr);
  send({EVENT_ENC1_NEXT});
  for (int i = 0; i < 4; i++) send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(kb->getText().size(), 63u) << "the limit stays what the target keeps";
  redraw();
  const auto* count = pagetest::label("60/60");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(pagetest::rgb(count->text_color), pagetest::rgb(lv_palette_main(LV_PALETTE_RED)));
}

}  // namespace

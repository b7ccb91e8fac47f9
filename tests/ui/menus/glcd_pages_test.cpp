// The pages that draw into the monochrome buffer: the array editor, the colour editor, the demonstration slider
// and the one-parameter pop-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ui/PageTest.h"
#include "ui/glcd.h"
#include "ui/menus/DrawerArray.h"
#include "ui/menus/DrawerGlcdPages.h"
#include "zuro/NodeArray.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"

namespace {

using pagetest::send;

class GlcdPages : public pagetest::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    glcd_clear(false);
  }
  static int litPixels() {
    int n = 0;
    for (int x = 0; x < 128; x++)
      for (int y = 0; y < 64; y++) n += glcd_getPixel(x, y) ? 1 : 0;
    return n;
  }
  pagetest::Nodes nodes;
};

// ---- Array editor ----

TEST_F(GlcdPages, ArrayEditorStartsOnBackAndMovesWithoutWrapping) {
  auto* curve = nodes.make<NodeArray>(nullptr, "curve", "Curve", 4, 0.0f, 100.0f, "", 0, NodeArray::EncB2D0);
  curve->setValueAt(10, 0);
  curve->setValueAt(20, 1);
  auto* page = new DrawerArray(curve);
  EXPECT_EQ(page->getCursor(), 5);  // length 2: values 0-1, step 2, Add 3, Del 4, Back 5
  send({EVENT_ENC1_NEXT});
  EXPECT_EQ(page->getCursor(), 5);
  for (int i = 0; i < 7; i++) send({EVENT_ENC1_PREV});
  EXPECT_EQ(page->getCursor(), 0);
  // Turning moves the cursor unless the button is held: then it edits.
  send({EVENT_ENC1_PRESS, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT});
  EXPECT_FLOAT_EQ(curve->getValueAt(0), 12.0f);
  send({EVENT_ENC1_LONG_RELEASE, EVENT_ENC1_NEXT});
  EXPECT_EQ(page->getCursor(), 1);
  // The step switch: ten steps per detent.
  send({EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  EXPECT_TRUE(page->isStepTen());
  send({EVENT_ENC1_PREV, EVENT_ENC1_PRESS, EVENT_ENC1_PREV});
  EXPECT_FLOAT_EQ(curve->getValueAt(1), 10.0f);
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(page->getValues(), (std::vector<float>{12.0f, 10.0f}));
  // Footswitches and encoder 2 are consumed; the idle time-out closes and passes on.
  send({EVENT_FS1_PRESS, EVENT_ENC2_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 1);
}

TEST_F(GlcdPages, ArrayEditorAddsAndDeletesValuesUpToItsLimits) {
  auto* curve = nodes.make<NodeArray>(nullptr, "curve", "Curve", 3, 5.0f, 100.0f, "", 0, NodeArray::EncB2D0);
  auto* page = new DrawerArray(curve);
  EXPECT_EQ(page->getCursor(), 3);
  // Empty: "Add" puts the minimum.
  send({EVENT_ENC1_PREV, EVENT_ENC1_PREV, EVENT_ENC1_RELEASE});
  EXPECT_EQ(curve->getLength(), 1);
  EXPECT_FLOAT_EQ(curve->getValueAt(0), 5.0f);
  EXPECT_EQ(page->getCursor(), 2);  // still on "Add"
  curve->setValueAt(42.0f, 0);
  send({EVENT_ENC1_RELEASE, EVENT_ENC1_RELEASE});
  EXPECT_EQ(page->getValues(), (std::vector<float>{42.0f, 42.0f, 42.0f}));
  // Full: "Add" does nothing and stays where it is.
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(curve->getLength(), 3);
  EXPECT_EQ(page->getCursor(), 4);
  // "Del" removes the last value and stays on "Del".
  send({EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  EXPECT_EQ(curve->getLength(), 2);
  EXPECT_EQ(page->getCursor(), 4);
  send({EVENT_ENC1_RELEASE, EVENT_ENC1_RELEASE, EVENT_ENC1_RELEASE});
  EXPECT_EQ(curve->getLength(), 0);
  EXPECT_EQ(page->getCursor(), 2);
  send({EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 0);
}

TEST_F(GlcdPages, ArrayEditorDrawsItsChartAndItems) {
  auto* curve =
      nodes.make<NodeArray>(nullptr, "curve", "Curve", 8, 0.0f, 100.0f, "dB", 1, NodeArray::EncB2D1, 0.0f, 30.0f, "s");
  for (int i = 0; i < 6; i++) curve->setValueAt(20.0f + 3.0f * i, i);
  auto* page = new DrawerArray(curve);
  EXPECT_TRUE(page->draw());
  // The title line and the selected "Back" box.
  for (int x = 0; x < 128; x++) EXPECT_TRUE(glcd_getPixel(x, 12)) << x;
  EXPECT_TRUE(glcd_getPixel(100, 47 + 5));
  EXPECT_TRUE(glcd_getPixel(124, 47));
  const int before = litPixels();
  EXPECT_GT(before, 200);
  // Without a node nothing is drawn.
  glcd_clear(false);
  auto* empty = new DrawerArray(nullptr);
  EXPECT_EQ(empty->getCursor(), 3);
  EXPECT_TRUE(empty->draw());
  EXPECT_EQ(litPixels(), 0);
}

// ---- Colour editor ----

TEST_F(GlcdPages, ColourEditorFollowsAndBackRestores) {
  std::string colour = "102030";
  auto* page = new DrawerColor("Colour", &colour);
  EXPECT_EQ(page->getColor(), 0x102030);
  send({EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT});
  EXPECT_EQ(colour, "122030");
  send({EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  for (int i = 0; i < 60; i++) send({EVENT_ENC1_PREV});
  EXPECT_EQ(colour, "122000");  // the blue channel stops at 0
  send({EVENT_ENC1_RELEASE, EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE});
  EXPECT_EQ(colour, "102030");
  EXPECT_EQ(EventDispatcher::elements(), 0);
}

TEST_F(GlcdPages, ColourEditorSavesAndTakesOnlySixDigits) {
  std::string colour = "zz";
  auto* page = new DrawerColor("Colour", &colour);
  EXPECT_EQ(page->getColor(), 0);
  send({EVENT_ENC1_RELEASE});
  for (int i = 0; i < 300; i++) send({EVENT_ENC1_NEXT});
  EXPECT_EQ(colour, "FF0000");  // the red channel stops at 255
  // The edited knob blinks with the ticks.
  send({EVENT_TICK});
  EXPECT_EQ(page->getBlink(), 0);
  send({EVENT_TICK, EVENT_TICK});
  EXPECT_EQ(page->getBlink(), -1);
  send({EVENT_ENC1_RELEASE});
  for (int i = 0; i < 6; i++) send({EVENT_ENC1_NEXT});
  EXPECT_EQ(page->getCursor(), DrawerColor::kSave);
  EXPECT_TRUE(page->draw());
  EXPECT_TRUE(glcd_getPixel(66, 54));  // the selected "Save" box
  send({EVENT_ENC1_RELEASE});
  EXPECT_EQ(colour, "FF0000");
  EXPECT_EQ(EventDispatcher::elements(), 0);
}

// ---- Sliders ----

TEST_F(GlcdPages, DemonstrationSliderStaysWithinItsRange) {
  auto* page = new DrawerFastNodes();
  for (int i = 0; i < 12; i++) send({EVENT_ENC1_NEXT});
  EXPECT_NEAR(page->getValue(), 1.0f, 0.11f);
  EXPECT_LE(page->getValue(), 1.0f + 1e-4f);
  EXPECT_TRUE(page->draw());
  EXPECT_TRUE(glcd_getPixel(100, 40));
  for (int i = 0; i < 12; i++) send({EVENT_ENC1_PREV});
  EXPECT_GE(page->getValue(), -1e-4f);
  send({EVENT_FS1_PRESS, EVENT_ENC1_RELEASE});
  EXPECT_EQ(EventDispatcher::elements(), 0);
}

TEST_F(GlcdPages, FloatPopUpEditsTogglesAndTimesOut) {
  auto* level = nodes.make<NodeFloat>(nullptr, "lvl", "Level", 0.0f, 10.0f, 5.0f, "", 1.0f, false, 0);
  auto* onOff = nodes.make<NodeEnum>(nullptr, "on_off", "Enable", std::vector<const char*>{"OFF", "ON"}, "ON");
  struct Below : Listener {
    bool draw() override { return false; }
    bool onEvent(int code) override {
      taken.push_back(code);
      return true;
    }
    std::vector<int> taken;
  };
  auto* below = new Below();
  auto* page =
      new DrawerNodeFloat(level, EVENT_ENC4_NEXT, EVENT_ENC4_PREV, 2, "Level", onOff, EVENT_ENC4_RELEASE, "ON");
  NodeFloat probe(nullptr, "p", "P", 0.0f, 10.0f, 5.0f, "", 1.0f, false, 0);
  probe.edit(true);
  send({EVENT_ENC4_NEXT, EVENT_ENC4_NEXT, EVENT_ENC4_PREV});
  EXPECT_FLOAT_EQ(level->getValue(), probe.getValue());
  send({EVENT_ENC1_NEXT, EVENT_ENC1_RELEASE, EVENT_FS1_PRESS});
  EXPECT_EQ(below->taken, std::vector<int>{EVENT_FS1_PRESS});
  send({EVENT_ENC4_RELEASE});
  EXPECT_TRUE(onOff->isValue("OFF"));
  EXPECT_TRUE(page->draw());
  EXPECT_FALSE(glcd_getPixel(60, 40));  // the cleared "OFF" box
  // Five ticks pass without use (the counter reaches 10 = 5 x time-out); the sixth closes.
  send({EVENT_TICK, EVENT_TICK, EVENT_TICK, EVENT_TICK, EVENT_TICK});
  EXPECT_EQ(EventDispatcher::elements(), 2);
  send({EVENT_TICK});
  EXPECT_EQ(EventDispatcher::elements(), 1);
}

}  // namespace

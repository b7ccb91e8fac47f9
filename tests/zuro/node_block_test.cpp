/*
 * Checks how a block node turns its colour, picture and category into style text and a status
 * colour, and how a colour node gets from six hex digits to a hue and back. The texts are compared
 * in full, so key order and separators count. A block's status colour depends on a switch among
 * its children, and editing a colour steps the hue that the node reads from its own value.
 */
#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeBlock.h"
#include "zuro/NodeEnum.h"

TEST(NodeBlock, StyleAndStatusColor) {
  NodeBlock drive(nullptr, "drive", "Drive", 0xFF6600, "drive", "Drive", 3);
  EXPECT_EQ(drive.getStyleProperties(), ",\"style\":\"cat:Drive;color:#FF6600;img:drive;mode:mini;\"");
  EXPECT_EQ(drive.getJSON(DESC_FULL),
            "drive:{\"desc\":\"Drive\",\"value\":\"\",\"type\":\"item\",\"style\":\"cat:Drive;color:#FF6600;img:drive;"
            "mode:mini;\",\"item_type\":\"block\",\"def\":\"\"}");
  EXPECT_EQ(drive.getImage(), "drive");
  EXPECT_EQ(drive.getPriority(), 3);
  EXPECT_FALSE(drive.isEnabled());  // no switch
  NodeOnOff sw(&drive, "Enable", "ON");
  EXPECT_TRUE(drive.isEnabled());
  EXPECT_EQ(drive.getStatusColor(), 0xFF6600);
  sw.setValue("OFF");
  // Switched off, each colour channel drops to an eighth: 0xFF / 8 = 0x1F and 0x66 / 8 = 0x0C.
  EXPECT_EQ(drive.getStatusColor(), 0x1F0C00);
  NodeBlock plain(nullptr, "b", "B", 0, "", "", 0);
  EXPECT_EQ(plain.getStyleProperties(), ",\"style\":\"mode:mini;\"");
  EXPECT_EQ(plain.getStatusColor(), 0);
  NodeBlock second(nullptr, "c", "C", 0x123456, "x", "y", 0);
  TestFolder first(&second, "level");
  NodeOnOff late(&second, "Enable", "ON");
  // An Enable switch that stands behind another child does not count.
  EXPECT_FALSE(second.isEnabled());
}

TEST(NodeColor, HueTable) {
  struct Case {
    const char* value;
    float hue;
  } cases[] = {{"00AA00", 120}, {"808080", 0}, {"ff0000", 0}, {"0000ff", 240}, {"ff1500", 4.9411764f}, {"FF00FF", 300}};
  for (const auto& c : cases) {
    NodeColor color(nullptr, "c", "C", c.value);
    EXPECT_NEAR(color.getHue(), c.hue, 1e-4f) << c.value;
  }
  LogCapture log;
  NodeColor bad(nullptr, "c", "C", "zz0000");
  EXPECT_EQ(bad.getHue(), 0.0f);
  EXPECT_TRUE(log.contains("ERROR (NodeColor): Wrong format zz0000\n"));
  EXPECT_EQ(bad.getR(), 0);
  NodeColor rgb(nullptr, "c", "C", "12aBcD");
  EXPECT_EQ(rgb.getR(), 0x12);
  EXPECT_EQ(rgb.getG(), 0xAB);
  EXPECT_EQ(rgb.getB(), 0xCD);
}

TEST(NodeColor, HueToColourAndEdit) {
  struct Case {
    float hue;
    const char* value;
  } cases[] = {{0, "ff0000"},   {360, "ff0000"}, {120, "00ff00"}, {240, "0000ff"},
               {-10, "ff0000"}, {400, "ff0000"}, {359, "ff0004"}};
  for (const auto& c : cases) {
    NodeColor color(nullptr, "c", "C", "000000");
    // Hues outside the circle are held at its ends, not wrapped: 400 gives red, not the orange of
    // 40.
    color.hueToS100L50(c.hue);
    EXPECT_EQ(color.getValue(), c.value) << c.hue;
  }
  LogCapture log;
  NodeColor color(nullptr, "c", "C", "ff0000");
  color.edit(true);
  EXPECT_EQ(color.getValue(), "ff1500");
  EXPECT_TRUE(log.contains("I (NodeColorEdit): 0.000000\n"));
  // A step is 5 degrees and stops at 359, so 356 does not run over to 1.
  color.hueToS100L50(356);
  color.edit(true);
  EXPECT_EQ(color.getValue(), "ff0004");
  color.hueToS100L50(3);
  color.edit(false);
  EXPECT_EQ(color.getValue(), "ff0000");
  NodeColor bad(nullptr, "c", "C", "nothex");
  bad.edit(true);
  EXPECT_NEAR(bad.getHue(), 5.0f, 0.1f);
}

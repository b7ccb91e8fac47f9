/*
 * Exercises a bounded float node through construction, text, direct setting, slider positions and
 * encoder steps, and checks the value, its display and its description. Input beyond the limits is
 * clamped by setValue and the slider but refused by fromString. The notification count is a global
 * shared by the tests, so a test zeroes it before attaching the callback.
 */
#include <cmath>

#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeFloat.h"

namespace {
int g_notified = 0;
void count_change(Node*) {
  g_notified++;
}
}  // namespace

TEST(NodeFloat, ConstructionAndDisplay) {
  NodeFloat level(nullptr, "lvl", "Level", 0, 100, 100, "%", 0.5f, false);
  EXPECT_EQ(level.getValue(), 100.0f);
  // Without a decimals argument the node reports -1 and shows two decimals.
  EXPECT_EQ(level.getDecimals(), -1);
  EXPECT_EQ(level.toString(), "100.00 %");
  NodeFloat gain(nullptr, "g", "Gain", -20, 20, 0, "dB", 0.5f, false, 0, true);
  EXPECT_EQ(gain.toString(), "0 dB");
  NodeFloat gain2(nullptr, "g", "Gain", -20, 20, 0, "dB", 0.5f, false, -1, true);
  EXPECT_EQ(gain2.toString(), "0.00 dB");
  NodeFloat tempo(nullptr, "t", "Tempo", 40, 300, 120, "BPM", 0.5f, false, 0);
  EXPECT_EQ(tempo.toString(), "120 BPM");
  // Six decimals are not accepted: the node falls back to -1 and so to two decimals.
  NodeFloat bad_dec(nullptr, "b", "B", 0, 1, 0, "", 0.5f, false, 6);
  EXPECT_EQ(bad_dec.getDecimals(), -1);
  EXPECT_EQ(bad_dec.toString(), "0.00");
  // Rounding covers the limits as well as the default, so the range -2.5..7.5 widens to -3..8.
  NodeFloat rounded(nullptr, "r", "R", -2.5f, 7.5f, 2.5f, "", 0.5f, false, 0, true);
  EXPECT_EQ(rounded.getMin(), -3.0f);  // halves away from zero
  EXPECT_EQ(rounded.getMax(), 8.0f);
  EXPECT_EQ(rounded.getValue(), 3.0f);
}

TEST(NodeFloat, FromStringTable) {
  struct Case {
    const char* text;
    bool result;
    float value;
  } cases[] = {
      {"150", false, 50},  {"-0.5", false, 50}, {"75", true, 75},   {" 12.5,\"x\":1", true, 12.5f},
      {"abc", true, 30},   {"", true, 30},      {"nan", false, 50}, {"-inf", false, 50},
      {"1e39", false, 50}, {"50", false, 50},
  };
  for (const auto& c : cases) {
    NodeFloat n(nullptr, "f", "F", 0, 100, 30, "%", 0.5f, false);
    // 50 differs from the default 30, which tells two outcomes apart: text that is no number sets
    // the default and returns true, while a refused number keeps 50 and returns false. "50" also
    // returns false, as nothing changes.
    n.setValue(50);
    EXPECT_EQ(n.fromString(c.text), c.result) << c.text;
    EXPECT_EQ(n.getValue(), c.value) << c.text;
  }
  NodeFloat gain(nullptr, "g", "Gain", -20, 20, 0, "dB", 0.5f, false, 0, true);
  EXPECT_TRUE(gain.fromString("3.6"));
  EXPECT_EQ(gain.getValue(), 4.0f);
  gain.fromString("-0.4");
  EXPECT_EQ(gain.getValue(), 0.0f);
  // Rounding -0.4 can give negative zero, which compares equal to 0, so the sign bit has to be
  // checked separately.
  EXPECT_FALSE(std::signbit(gain.getValue()));
}

TEST(NodeFloat, SetValueClampsAndNotifies) {
  NodeFloat n(nullptr, "f", "F", 0, 10, 5, "", 0.5f, false);
  g_notified = 0;
  n.setOnChange(count_change);
  EXPECT_TRUE(n.setValue(20));
  EXPECT_EQ(n.getValue(), 10.0f);
  // 11 is clamped to 10, the value already held, so this is no change and does not notify.
  EXPECT_FALSE(n.setValue(11));
  EXPECT_TRUE(n.setValue(-3));
  EXPECT_EQ(n.getValue(), 0.0f);
  // NaN compares false with both limits, so a clamp built on comparisons alone could let it
  // through.
  EXPECT_FALSE(n.setValue(NAN));
  EXPECT_EQ(n.getValue(), 0.0f);
  EXPECT_EQ(g_notified, 2);
  n.reset();
  EXPECT_EQ(n.getValue(), 5.0f);
  EXPECT_EQ(g_notified, 3);
  n.reset();
  EXPECT_EQ(g_notified, 3);
}

TEST(NodeFloat, SlidersAndTapers) {
  NodeFloat n(nullptr, "f", "F", 0, 100, 50, "", 0.5f, false);
  n.fromSlider(1.3f);
  EXPECT_EQ(n.getValue(), 100.0f);
  n.fromSlider(-1);
  EXPECT_EQ(n.getValue(), 0.0f);
  NodeFloat inv(nullptr, "i", "I", 0, 100, 50, "", 0.5f, true);
  inv.fromSlider(0);
  EXPECT_EQ(inv.getValue(), 100.0f);

  // Exponential taper: at mid-slider the shape's fraction of the range, and the inverse back to 0.5.
  struct Case {
    // At mid-slider the formula below gives (k - 1) / (k^2 - 1) = 1 / (k + 1), so k = 1 / shape -
    // 1: shape 0.2 gives 4 and 0.05 gives 19. Shape 0.5 would give k = 1 and a zero divisor, which
    // is why shapes near it need the linear case.
    float shape, min, max, position, value;
  } cases[] = {
      {0.2f, 0, 1000, 0.5f, 200.0f},
      {0.15f, 0, 100, 0.5f, 15.0f},
      {0.05f, 20, 20020, 0.5f, 20 + 0.05f * 20000},
      // v = min + r (k^(2p) - 1) / (k^2 - 1) with k = 4 at p = 0.25: (2 - 1) / 15 of the range.
      {0.2f, 0, 1500, 0.25f, 100.0f},
      // Linear inside 0.49..0.51.
      {0.505f, 0, 100, 0.25f, 25.0f},
  };
  for (const auto& c : cases) {
    NodeFloat f(nullptr, "f", "F", c.min, c.max, c.min, "", c.shape, false);
    f.fromSlider(c.position);
    // The tolerance follows the range: 0.1 for a range of 100, 20 for one of 20000.
    EXPECT_NEAR(f.getValue(), c.value, 1e-3f * (c.max - c.min)) << c.shape << " " << c.position;
    EXPECT_NEAR(f.toSlider(), c.position, 1e-5f) << c.shape;
  }
  NodeFloat odd(nullptr, "o", "O", 0, 1, 0, "", 1.5f, false);
  EXPECT_NE(odd.getDescription().find("\"shape\":1.500000"), std::string::npos);
  // Shape 1.5 is reported as given until this slider call, which replaces it with 0.5; position
  // 0.25 then maps linearly to 0.25.
  odd.fromSlider(0.25f);
  EXPECT_EQ(odd.getValue(), 0.25f);
  EXPECT_NE(odd.getDescription().find("\"shape\":0.500000"), std::string::npos);
  EXPECT_FALSE(odd.getDescription().find("\"dec\"") != std::string::npos);
  NodeFloat dec(nullptr, "d", "D", 0, 1, 0, "", 0.5f, false, 1);
  std::string description = dec.getDescription();
  // The expected ending is 8 characters long, so this also checks that the decimals come last.
  EXPECT_EQ(description.substr(description.size() - 8), ",\"dec\":1");
}

TEST(NodeFloat, EncoderSteps) {
  NodeFloat n(nullptr, "f", "F", 0, 100, 50, "", 0.5f, false);
  // One encoder step is 2% of the range here, 50 to 52; the inverted node goes down by the same
  // amount.
  n.edit(true);
  EXPECT_FLOAT_EQ(n.getValue(), 52.0f);
  NodeFloat inv(nullptr, "f", "F", 0, 100, 50, "", 0.5f, true);
  inv.edit(true);
  EXPECT_FLOAT_EQ(inv.getValue(), 48.0f);
  NodeFloat steps(nullptr, "s", "S", -20, 20, 0, "dB", 0.5f, false, 0, true);
  // 2% of this range of 40 would be 0.8, but a rounded node is expected to move by a whole 1.
  steps.edit(true);
  EXPECT_EQ(steps.getValue(), 1.0f);
  steps.edit(false);
  steps.edit(false);
  EXPECT_EQ(steps.getValue(), -1.0f);
  NodeFloat top(nullptr, "t", "T", 0, 100, 100, "", 0.5f, false);
  g_notified = 0;
  top.setOnChange(count_change);
  top.edit(true);
  EXPECT_EQ(top.getValue(), 100.0f);
  EXPECT_EQ(g_notified, 0);
}

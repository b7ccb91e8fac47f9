/*
 * Checks that a temperature node keeps its number in Celsius while its text, its edit steps and
 * the static conversions follow one unit node. That node is shared by the whole process and may
 * exist already from an earlier test, so the fixture puts it back to C afterwards. A timer's text
 * and steps are checked without it.
 */
#include "porting/port_log.h"
#include "tests/support/TestSupport.h"
#include "tests/zuro/TreeTestNodes.h"
#include "zuro/NodeTemp.h"
#include "zuro/TreeAnchors.h"

namespace {
class NodeTempTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override { Storage::resetForTest(); }
  void TearDown() override {
    if (NodeEnum* unit = NodeTemp::temp_unit.load()) unit->setValue("C");
    Storage::resetForTest();
  }
};
}  // namespace

TEST_F(NodeTempTest, UnitsAndSteps) {
  LogCapture log;
  NodeTemp t(nullptr, "t", "Temp", -40, 120, 21.5f, 0.5f, false, 1);
  NodeTemp::convertTemperature(0);
  NodeTemp::convertTemperature(0);
  // Created once per process: by this test or an earlier one.
  int created = 0;
  for (const auto& line : log.lines()) created += line == "I (NodeTemp): Creating unit node";
  EXPECT_LE(created, 1);
  NodeEnum* unit = NodeTemp::temp_unit.load();
  ASSERT_NE(unit, nullptr);
  EXPECT_STREQ(unit->getName(), "temp_unit");
  unit->setValue("C");
  // The literal is split because \xB0C would read as one hex escape.
  EXPECT_EQ(t.toString(),
            "21.5 \xB0"
            "C");
  EXPECT_EQ(NodeTemp::getTemperatureUnit(),
            "\xB0"
            "C");
  EXPECT_EQ(NodeTemp::convertDeltaTemperature(10), 10.0f);
  t.edit(true);
  EXPECT_EQ(t.getValue(), 22.5f);
  unit->setValue("F");
  t.setValue(21.5f);
  EXPECT_EQ(t.toString(),
            "70.7 \xB0"
            "F");
  EXPECT_EQ(t.getValue(), 21.5f);
  // A difference is only scaled, 10 * 1.8 = 18, while a temperature also gets the offset of 32:
  // 100 becomes 212.
  EXPECT_EQ(NodeTemp::convertDeltaTemperature(10), 18.0f);
  EXPECT_EQ(NodeTemp::convertTemperature(100), 212.0f);
  t.setValue(20.0f);
  t.edit(true);
  EXPECT_NEAR(t.getValue(), 21.111f, 1e-3f);
  EXPECT_NEAR(t.getValue() * 1.8f + 32.0f, 70.0f, 1e-4f);
  t.edit(false);
  EXPECT_NEAR(t.getValue() * 1.8f + 32.0f, 68.0f, 1e-4f);
  EXPECT_STREQ(t.getType(), "float");
}

// Values are seconds, shown with the fraction cut. Under mm:ss the minutes run past 59: 3725 = 62
// * 60 + 5.
TEST(NodeTimer, Display) {
  struct Case {
    float value;
    const char* unit;
    const char* text;
  } cases[] = {
      {125.9f, "mm:ss", "2:05"}, {3725, "hh:mm:ss", "1:02:05"}, {3725, "mm:ss", "62:05"}, {12.5f, "s", "12 s"}};
  for (const auto& c : cases) {
    NodeTimer timer(nullptr, "t", "Timer", 0, 100000, c.value, c.unit);
    EXPECT_EQ(timer.toString(), c.text) << c.unit;
  }
  NodeTimer timer(nullptr, "t", "Timer", 0, 10, 5, "mm:ss");
  timer.edit(true);
  EXPECT_EQ(timer.getValue(), 6.0f);
  timer.edit(false);
  timer.edit(false);
  EXPECT_EQ(timer.getValue(), 4.0f);
}

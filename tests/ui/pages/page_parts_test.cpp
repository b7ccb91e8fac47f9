// What the edition pages compute apart from any tree: the power query's pace and failure handling, the chain
// row's scroll, the tuner's cents bar and notes, the tempo readout, the meter scale, the preset position text and
// the equaliser graph's axes and range.
#include <gtest/gtest.h>

#include <string>

#include "ui/pages/DrawerParametricEq.h"
#include "ui/pages/DrawerTuner.h"
#include "ui/pages/Home.h"
#include "ui/pages/PageParts.h"
#include "ui/pages/PowerMonitor.h"
#include "zuro/Event.h"

namespace {

int g_answer = 0;
int g_queries = 0;
int64_t g_now = 0;
int query() {
  g_queries++;
  return g_answer;
}
int64_t fake_clock() {
  return g_now;
}

TEST(PowerMonitor, FailedQueryIsUnknownNotLowPower) {
  g_queries = 0;
  g_now = 5'000'000;
  PowerMonitor m(query, fake_clock);
  const struct {
    int answer;
    bool low;
  } steps[] = {
      {-1, false},       // the command could not run
      {0x50005, true},   // under-voltage and throttled now
      {-1, true},        // a failure keeps what was last known
      {0x50000, false},  // only "has occurred" bits: fine now
      {0x4, true},       // throttled now
  };
  for (const auto& s : steps) {
    g_answer = s.answer;
    m.poll();
    EXPECT_EQ(m.isLowPower(), s.low) << s.answer;
    g_now += PowerMonitor::kIntervalUs;
  }
}

TEST(PowerMonitor, QueriesAtMostOncePerInterval) {
  g_queries = 0;
  g_now = 1'000'000;
  g_answer = 0;
  PowerMonitor m(query, fake_clock);
  // Polled every 60 ms for three seconds.
  for (int i = 0; i < 50; i++) {
    m.poll();
    g_now += 60'000;
  }
  EXPECT_EQ(g_queries, 3);
}

TEST(PowerMonitor, ReadingTheStateNeverQueries) {
  g_queries = 0;
  g_now = 1'000'000;
  g_answer = 0x5;
  PowerMonitor m(query, fake_clock);
  for (int i = 0; i < 50; i++) {
    EXPECT_FALSE(m.isLowPower()) << "nothing known before the first poll";
    g_now += PowerMonitor::kIntervalUs;
  }
  EXPECT_EQ(g_queries, 0);
  m.poll();
  EXPECT_TRUE(m.isLowPower());
  EXPECT_EQ(g_queries, 1);
}

TEST(ChainScroll, KeepsTheCursorCellInView) {
  const struct {
    int cursor, columns, scroll;
  } cases[] = {
      {-1, 14, 0}, {0, 14, 0}, {13, 14, 540}, {1, 14, 60 - 240 / 13}, {6, 14, 360 - 1440 / 13}, {0, 1, 0}, {3, 5, 0},
      {4, 5, 0},   {1, 2, 0},  {0, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(pages::chainScroll(c.cursor, c.columns), c.scroll) << c.cursor << " of " << c.columns;
    // The selected cell is shown between x 8 and 248 of the viewport.
    if (c.cursor >= 0 && c.columns > 0) {
      const int shown = 8 + 60 * c.cursor - c.scroll;
      EXPECT_GE(shown, 8);
      EXPECT_LE(shown, 248);
    }
  }
}

TEST(TunerPage, CentsBar) {
  const struct {
    float cents;
    int start, end;
    bool inTune;
  } cases[] = {{8.0f, 54, 62, true},  {9.0f, 50, 59, false},  {-20.0f, 30, 50, false}, {0.0f, 46, 54, true},
               {-8.0f, 38, 46, true}, {-8.5f, 41, 50, false}, {49.9f, 50, 99, false}};
  for (const auto& c : cases) {
    const DrawerTuner::CentsBar b = DrawerTuner::centsBar(c.cents);
    EXPECT_EQ(b.start, c.start) << c.cents;
    EXPECT_EQ(b.end, c.end) << c.cents;
    EXPECT_EQ(b.inTune, c.inTune) << c.cents;
  }
}

TEST(TunerPage, Notes) {
  const char* letters[12] = {"C", "C", "D", "D", "E", "F", "F", "G", "G", "A", "A", "B"};
  const bool sharp[12] = {false, true, false, true, false, false, true, false, true, false, true, false};
  for (int i = 0; i < 12; i++) {
    EXPECT_STREQ(DrawerTuner::noteLetter(i), letters[i]);
    EXPECT_EQ(DrawerTuner::isSharp(i), sharp[i]) << i;
  }
  EXPECT_STREQ(DrawerTuner::noteLetter(12), "-");
  EXPECT_STREQ(DrawerTuner::noteLetter(-1), "-");
}

TEST(HomePage, TempoReadout) {
  const struct {
    const char* text;
    const char* whole;
    const char* fraction;
  } cases[] = {{"95.5", "095", "5"}, {"120.0", "120", "0"}, {"30.0", "030", "0"}, {"240.0", "240", "0"}};
  for (const auto& c : cases) {
    std::string w, f;
    Home::tempoParts(c.text, w, f);
    EXPECT_EQ(w, c.whole) << c.text;
    EXPECT_EQ(f, c.fraction) << c.text;
  }
}

TEST(HomePage, MeterScaleAndPositionText) {
  EXPECT_EQ(pages::meterBarValue(-110.0f), 0);
  EXPECT_EQ(pages::meterBarValue(0.0f), 100);
  EXPECT_EQ(pages::meterBarValue(-20.8f), 81);  // the top of the green part
  EXPECT_EQ(pages::meterBarValue(-50.0f), 54);
  const struct {
    int position;
    const char* text;
  } cases[] = {{0, "01A"}, {4, "02B"}, {5, "02C"}, {59, "20C"}, {-1, "---"}};
  for (const auto& c : cases) EXPECT_EQ(pages::positionText(c.position), c.text);
}

class EqGraph : public ::testing::Test {
 protected:
  void TearDown() override { EventDispatcher::reset(); }
};

TEST_F(EqGraph, AxesAndRange) {
  // Without a block the page is the plain editor, but its axes are the graph's.
  auto* page = new DrawerParametricEq(nullptr, nullptr, 0, 0);
  const struct {
    float f;
    int x;
  } xs[] = {{50.0f, 30}, {20.0f, 30}, {20000.0f, 311}, {40000.0f, 311}, {1000.0f, 171}, {10000.0f, 278}};
  for (const auto& c : xs) EXPECT_EQ(page->frequencyToX(c.f), c.x) << c.f;
  const struct {
    float dB, range;
    int y;
  } ys[] = {{10.0f, 10.0f, 43}, {0.0f, 10.0f, 83}, {-10.0f, 10.0f, 123}, {30.0f, 10.0f, 43}, {7.5f, 15.0f, 63}};
  for (const auto& c : ys) EXPECT_EQ(page->responseToY(c.dB, c.range), c.y) << c.dB << " of " << c.range;
  const struct {
    float m, range;
  } ranges[] = {{0.0f, 10.0f}, {10.0f, 10.0f}, {12.0f, 15.0f}, {23.0f, 25.0f}, {80.0f, 60.0f}, {5.1f, 10.0f}};
  for (const auto& c : ranges) EXPECT_FLOAT_EQ(DrawerParametricEq::rangeFor(c.m), c.range) << c.m;
  EXPECT_FLOAT_EQ(page->responseDb(1000.0f), 0.0f) << "no bands, no response";
}

}  // namespace

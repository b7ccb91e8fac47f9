// Board support: the pedal reader over a simulated converter, the splashes as the graphics layer drew them, and
// the CORE board's set-up of its button lines in the simulated GPIO registers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/PlenxProBsp.h"
#include "app/PlenxProCoreBsp.h"
#include "lv_qv.h"
#include "lvgl.h"
#include "porting/esp_port.h"
#include "porting/host/port_host.h"
#include "tests/support/TestSupport.h"
#include "ui/LCD.h"
#include "zuro/Control.h"
#include "zuro/driver/Ads1115.h"
#include "zuro/driver/I2cSimBus.h"

namespace {

class Board_ : public qvtest::DataDirTest {
 protected:
  void SetUp() override { Control::resetForTest(); }
};

using BoardPedal = Board_;
using BoardSplash = Board_;
using BoardInitialize = Board_;

// A PRO board whose converter is a simulated ADS1115 on a bus of the test; both live as long as the process,
// like the board.
struct ProBench {
  ProBench() {
    static I2cSimBus bus;
    bus.attach("/dev/i2c-5", 0x48, converter);
    board = new PlenxProBsp(new Ads1115("/dev/i2c-5", 0x48, bus));
  }
  std::shared_ptr<Ads1115Sim> converter = std::make_shared<Ads1115Sim>([this] { return input_mv; });
  double input_mv = 0;
  PlenxProBsp* board = nullptr;
};

TEST_F(BoardPedal, ReadingsThroughTheConverter) {
  static ProBench bench;
  struct Case {
    float heel, toe;
    double mv;
    int expected;
    float position;
  } cases[] = {
      {1.0f, 0.0f, 0, 4095, 1.0f},  // the calibration at construction inverts the pedal
      {1.0f, 0.0f, 3300, 0, 0.0f},         {0.5f, 0.505f, 2000, 0, 0.0f},      // ends closer than 0.01: always 0
      {0.505f, 0.5f, 2000, 0, 0.0f},       {0.2f, 0.8f, 3000, 4095, 1.0f},     // beyond the toe end
      {0.2f, 0.8f, 300, 0, 0.0f},                                              // below the heel end
      {0.0f, 1.0f, 1650, 2047, 0.500121f}, {0.2f, 0.8f, 1650, 2048, 0.5002f},  // 1650 mV is 0.50012 of the span
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.heel << " " << c.toe << " " << c.mv);
    bench.board->pedalValue = 0.5f;
    bench.board->heel = c.heel;
    bench.board->toe = c.toe;
    bench.input_mv = c.mv;
    EXPECT_EQ(bench.board->readPedal(0), c.expected);
    EXPECT_NEAR(bench.board->pedalValue.load(), c.position, 2e-4f);
  }
}

TEST_F(BoardPedal, FailedConverterReadsAsHeel) {
  static ProBench bench;
  bench.converter->failReads(true);
  bench.input_mv = 3000;
  bench.board->heel = 0.0f;
  bench.board->toe = 1.0f;
  bench.board->pedalValue = 0.7f;
  EXPECT_EQ(bench.board->readPedal(0), 0);
  EXPECT_EQ(bench.board->pedalValue.load(), 0.0f);
}

TEST_F(BoardPedal, HalfWayBetweenHeelAndToe) {
  // Whole millivolts never land on half the span exactly; the position of the fraction itself does.
  float v = PlenxProBsp::pedalPosition(0.5f, 0.2f, 0.8f);
  EXPECT_NEAR(v, 0.5f, 1e-6f);
  EXPECT_EQ(static_cast<int>(v * 4095.0f), 2047);
}

TEST_F(BoardPedal, TheControlSourceReadsTheConverter) {
  static ProBench bench;
  Source* ctrl = Control::getSource("ctrl");
  ASSERT_NE(ctrl, nullptr);
  uint64_t before = bench.converter->transferCount();
  ctrl->tasks();
  EXPECT_GT(bench.converter->transferCount(), before);
}

// The records of the labels of the last render, after a fresh screen on the light theme.
void fresh_light_screen() {
  lv_init();
  lv_obj_clean(lv_screen_active());
  lv_display_set_resolution(lv_display_get_default(), 320, 170);
  lv_display_set_theme(lv_display_get_default(),
                       lv_theme_default_init(lv_display_get_default(), lv_palette_main(LV_PALETTE_BLUE),
                                             lv_palette_main(LV_PALETTE_RED), false, &lv_font_montserrat_14));
}

void render() {
  lv_obj_invalidate(lv_screen_active());
  lv_timer_handler();
}

void expect_label(const lvqv::RenderedObject& label, lv_area_t rect, const lv_font_t* font, const char* text) {
  SCOPED_TRACE(text);
  EXPECT_EQ(label.text, text);
  EXPECT_EQ(label.rect.x1, rect.x1);
  EXPECT_EQ(label.rect.y1, rect.y1);
  EXPECT_EQ(label.rect.x2, rect.x2);
  EXPECT_EQ(label.rect.y2, rect.y2);
  EXPECT_EQ(label.font, font);
  EXPECT_EQ(lv_label_get_long_mode(label.obj), LV_LABEL_LONG_MODE_DOTS);
  EXPECT_EQ(lv_obj_get_style_text_align(label.obj, LV_PART_MAIN), LV_TEXT_ALIGN_CENTER);
  EXPECT_EQ(lv_color_to_u32(label.text_color) & 0xFFFFFF, 0xFFFFFFu);  // the dark theme's text
}

TEST_F(BoardSplash, BothBoards) {
  struct Case {
    void (*splash)();
    const char* word;
    int32_t width;
  } cases[] = {{PlenxProBsp::splash, "PRO", 179}, {PlenxProCoreBsp::splash, "CORE", 148}};
  for (const auto& c : cases) {
    fresh_light_screen();
    c.splash();
    render();
    auto labels = lvqv::rendered_of("label");
    ASSERT_EQ(labels.size(), 2u) << c.word;
    expect_label(labels[0], {0, 54, 319, 98}, &lv_font_montserrat_28, "Quintarvello");
    expect_label(labels[1], {126, 82, 126 + c.width - 1, 129}, &lv_font_montserrat_40, c.word);
    auto screens = lvqv::rendered_of("screen");
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(lv_color_to_u32(screens[0].bg_color) & 0xFFFFFF, 0x15171Au);  // dark background
    EXPECT_TRUE(lvqv::rendered_of("obj").empty());                          // no panel of its own
  }
  lv_obj_clean(lv_screen_active());
}

TEST_F(BoardInitialize, ProBringsUpTheDisplayWithItsSplash) {
  LCD::resetForTest();
  fresh_light_screen();
  auto* board = new PlenxProBsp();
  board->initialize();
  EXPECT_TRUE(LCD::isReady());
  EXPECT_EQ(LCD::custom_splash, &PlenxProBsp::splash);
  auto labels = lvqv::rendered_of("label");
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].text, "Quintarvello");
  EXPECT_EQ(labels[1].text, "PRO");
  LCD::clear();
  LCD::resetForTest();
}

TEST_F(BoardInitialize, CoreSetsItsButtonLinesByReadModifyWrite) {
  struct Case {
    uint32_t fill;
    uint32_t gpfsel0, gpfsel1, gpfsel4, pup0, pup2;
  } cases[] = {
      {0xFFFFFFFF, 0xFFFC7FFF, 0xFFFFF1FF, 0xFFFFFFF8, 0xF7FFF7FF, 0xFFFDFFFF},
      {0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x04000400, 0x00010000},
      // Pull-downs (10) become pull-ups (01); other lines' functions are kept.
      {0xAAAAAAAA, 0xAAA82AAA, 0xAAAAA0AA, 0xAAAAAAA8, 0xA6AAA6AA, 0xAAA9AAAA},
  };
  LCD::resetForTest();
  fresh_light_screen();
  auto* block = static_cast<volatile uint32_t*>(map_peripheral(PlenxProCoreBsp::kGpioBase, 256));
  auto* board = new PlenxProCoreBsp();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.fill);
    for (int i = 0; i < 64; i++) block[i] = c.fill;
    board->initialize();
    ASSERT_EQ(board->gpio, port::host::peripheral(PlenxProCoreBsp::kGpioBase));
    for (int i = 0; i < 64; i++) {
      uint32_t expected = c.fill;
      if (i == 0x00 / 4) expected = c.gpfsel0;
      if (i == 0x04 / 4) expected = c.gpfsel1;
      if (i == 0x10 / 4) expected = c.gpfsel4;
      if (i == 0xE4 / 4) expected = c.pup0;
      if (i == 0xEC / 4) expected = c.pup2;
      EXPECT_EQ(board->gpio[i], expected) << "offset 0x" << std::hex << i * 4;
    }
    auto labels = lvqv::rendered_of("label");
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[1].text, "CORE");
    EXPECT_TRUE(LCD::isReady());
    LCD::clear();
  }
  LCD::resetForTest();
}

}  // namespace

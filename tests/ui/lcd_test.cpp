// Display bring-up: splashes, clearing, the host frame file and the hand-over between the two threads.
#include "ui/LCD.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "tests/platform/lvgl/LvTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

class LcdTest : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    LCD::resetForTest();
    lvtest::fresh_screen();
    // The splash appears on the theme the display starts with.
    lv_theme_default_init(lv_display_get_default(), lv_palette_main(LV_PALETTE_BLUE), lv_palette_main(LV_PALETTE_RED),
                          false, &lv_font_montserrat_14);
    // The host display saves a frame only when it differs from the last one rendered: every test starts from an
    // empty screen, so that a splash rendered by the test before does not keep this test's splash from being saved.
    lvtest::render();
    LCD::initialize();
  }
  void TearDown() override {
    LCD::clear();
    LCD::resetForTest();
  }
};

int custom_calls = 0;
void custom_splash() {
  ++custom_calls;
  lv_obj_t* l = lv_label_create(lv_screen_active());
  lv_label_set_text(l, "custom");
  lv_obj_set_style_text_font(l, &lv_font_montserrat_28, 0);
  lv_obj_center(l);
}

TEST_F(LcdTest, DefaultSplash) {
  const uint64_t renders = lvqv::render_count();
  LCD::splash();
  EXPECT_EQ(lvqv::render_count(), renders + 1);
  EXPECT_TRUE(LCD::isReady());
  const auto labels = lvqv::rendered_of("label");
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].text, "QUOBE");
  EXPECT_EQ(labels[0].font, &lv_font_montserrat_48);
  EXPECT_EQ(lv_color_to_u32(labels[0].text_color), 0xFFFFFFFFu);
  EXPECT_EQ(labels[1].text, "platform");
  EXPECT_EQ(labels[1].font, &lv_font_montserrat_14);
  // Centred on the screen, and at an offset of (48, 30) from its centre.
  EXPECT_NEAR((labels[0].rect.x1 + labels[0].rect.x2) / 2, 160, 1);
  EXPECT_NEAR((labels[0].rect.y1 + labels[0].rect.y2) / 2, 85, 1);
  EXPECT_NEAR((labels[1].rect.x1 + labels[1].rect.x2) / 2, 160 + 48, 1);
  const auto panels = lvqv::rendered_of("obj");
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0].border_width, 7);
  EXPECT_EQ(panels[0].rect.x2, 319);
  EXPECT_EQ(panels[0].rect.y2, 169);
  EXPECT_EQ(lvqv::pixel(0, 0), 0u);
  EXPECT_EQ(lvqv::pixel(319, 169), 0u);
  EXPECT_TRUE(lvtest::frame_matches("tests/ui/golden/splash.png"));
}

TEST_F(LcdTest, CustomSplashReplacesTheDefaultAndIsRenderedOnce) {
  custom_calls = 0;
  LCD::set_custom_splash(custom_splash);
  const uint64_t renders = lvqv::render_count();
  LCD::splash();
  EXPECT_EQ(custom_calls, 1);
  EXPECT_EQ(lvqv::render_count(), renders + 1);
  const auto labels = lvqv::rendered_of("label");
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].text, "custom");
  EXPECT_TRUE(lvqv::rendered_of("obj").empty());
}

TEST_F(LcdTest, ClearThenFlushShowsTheThemeBackground) {
  LCD::splash();
  lv_theme_default_init(lv_display_get_default(), lv_palette_main(LV_PALETTE_BLUE), lv_palette_main(LV_PALETTE_RED),
                        true, &lv_font_montserrat_14);
  LCD::clear();
  LCD::flush();
  EXPECT_EQ(lv_obj_get_child_count(lv_screen_active()), 0u);
  const uint32_t bg = lvqv::pixel(0, 0);
  EXPECT_NE(bg, 0u);
  for (int y = 0; y < 170; ++y)
    for (int x = 0; x < 320; ++x) ASSERT_EQ(lvqv::pixel(x, y), bg);
}

TEST_F(LcdTest, HostKeepsTheFrameInTheDataFolderAndNeverOpensTheDevice) {
  LCD::splash();
  const std::string png = data.file("display.png");
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  ASSERT_TRUE(lvqv::load_png(png, px, w, h));
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 170);
  EXPECT_EQ(px[(85 * 320) + 0], 0u);
  EXPECT_FALSE(std::filesystem::exists(port::path("/dev/fb0")));
  // A later frame that changes replaces the file.
  LCD::clear();
  LCD::flush();
  ASSERT_TRUE(lvqv::load_png(png, px, w, h));
  EXPECT_EQ(px[0], lvqv::pixel(0, 0));
}

// A display image that cannot be written (no room for a byte of it: the process's file size limit at 0, as a full
// disk would refuse it) keeps its last frame: said once, naming the file and the reason, and once more when a frame
// is written again; libpng prints nothing of its own (its standard error is taken on a pipe, which the limit does
// not touch). A small frame's image fails only when it is closed (stdio held all of it), a big one's already in
// libpng's writes.
TEST_F(LcdTest, AnImageThatCannotBeWrittenIsSaidOnceAndOnceWhenWrittenAgain) {
  struct Frame {
    bool disk_full;
    bool big;           // text all over the screen: an image of more than stdio's buffer
    int cannot_write;   // lines saying so, in all
    int written_again;  // lines saying so, in all
  };
  const Frame frames[] = {{false, true, 0, 0},  {true, true, 1, 0},  {true, false, 1, 0},
                          {false, false, 1, 1}, {false, true, 1, 1}, {true, false, 2, 1},
                          {false, true, 2, 2},  {true, true, 3, 2},  {false, false, 3, 3}};
  const std::string png = data.file("display.png");
  const std::string cannot_write = "ERROR (Display): cannot write the display image " + png +
                                   ": File too large; it keeps its last frame until it can be written";
  const std::string written_again = "I (Display): the display image " + png + " is written again";
  LogCapture log;
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC | O_NONBLOCK), 0);
  const int saved_stderr = dup(STDERR_FILENO);
  ASSERT_GE(saved_stderr, 0);
  std::fflush(stderr);
  ASSERT_EQ(dup2(err[1], STDERR_FILENO), STDERR_FILENO);
  const sighandler_t saved_xfsz = signal(SIGXFSZ, SIG_IGN);
  rlimit limits{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limits), 0);
  bool dark = false;
  uint32_t last_written = 0;
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  for (size_t i = 0; i < std::size(frames); i++) {
    SCOPED_TRACE(i);
    const Frame& f = frames[i];
    rlimit full = limits;
    full.rlim_cur = 0;
    // A frame that differs from the last: the other theme's background.
    dark = !dark;
    lv_theme_default_init(lv_display_get_default(), lv_palette_main(LV_PALETTE_BLUE), lv_palette_main(LV_PALETTE_RED),
                          dark, &lv_font_montserrat_14);
    LCD::clear();
    if (f.big) {
      std::string text;
      for (int c = 0; c < 900; c++) text += static_cast<char>('!' + (c * 37 + static_cast<int>(i)) % 90);
      lv_obj_t* label = lv_label_create(lv_screen_active());
      lv_obj_set_width(label, 320);
      lv_label_set_text(label, text.c_str());
    }
    if (f.disk_full) {
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    }
    LCD::flush();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limits), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(png + ".tmp"))) << "a temporary file left";
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), cannot_write), f.cannot_write) << log.text();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), written_again), f.written_again) << log.text();
    // The image holds the last frame written.
    if (!f.disk_full) last_written = lvqv::pixel(0, 0);
    ASSERT_TRUE(lvqv::load_png(png, px, w, h));
    EXPECT_EQ(px[0], last_written);
    if (!f.disk_full) {
      EXPECT_EQ(std::filesystem::file_size(png) > 8192, f.big) << std::filesystem::file_size(png);
    }
  }
  signal(SIGXFSZ, saved_xfsz);
  std::fflush(stderr);
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(err[1]);
  std::string stderr_text;
  char buffer[4096];
  for (ssize_t got; (got = read(err[0], buffer, sizeof buffer)) > 0;) stderr_text.append(buffer, got);
  close(err[0]);
  EXPECT_EQ(stderr_text.find("libpng"), std::string::npos) << stderr_text;
}

// The image is written to a temporary file made new beside it: a link standing at that name (to a file outside the
// data folder, to a name not there) is never written through. It is left as it is, the image keeps its last frame,
// and that is said once, as a write that fails; once the link is gone the next frame is written again.
TEST_F(LcdTest, AnImageIsNeverWrittenThroughALinkAtItsTemporaryFile) {
  const struct Case {
    const char* what;
    bool leads_to_a_file;
  } cases[] = {{"a link to a file outside", true}, {"a link to a name not there", false}};
  const std::string png = data.file("display.png");
  const std::string cannot_write = "ERROR (Display): cannot write the display image " + png + ": ";
  LCD::splash();
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  ASSERT_TRUE(lvqv::load_png(png, px, w, h));
  bool dark = false;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t last_written = px[0];
    const std::string outside = data.file("outside" + std::to_string(n++));
    if (c.leads_to_a_file) std::ofstream(outside) << "theirs";
    ASSERT_EQ(symlink(outside.c_str(), (png + ".tmp").c_str()), 0);
    LogCapture log;
    dark = !dark;
    lv_theme_default_init(lv_display_get_default(), lv_palette_main(LV_PALETTE_BLUE), lv_palette_main(LV_PALETTE_RED),
                          dark, &lv_font_montserrat_14);
    LCD::clear();
    LCD::flush();
    if (c.leads_to_a_file) {
      EXPECT_TRUE(data.read(std::filesystem::path(outside).filename().string()) == "theirs") << "written through";
    } else {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside))) << "made through the link";
    }
    EXPECT_TRUE(std::filesystem::is_symlink(png + ".tmp")) << "the link is left as it is";
    EXPECT_EQ(qvtest::count_of(log.text(), cannot_write), 1u) << log.text();
    ASSERT_TRUE(lvqv::load_png(png, px, w, h));
    EXPECT_EQ(px[0], last_written);
    // Gone, the next frame is written.
    unlink((png + ".tmp").c_str());
    dark = !dark;
    lv_theme_default_init(lv_display_get_default(), lv_palette_main(LV_PALETTE_BLUE), lv_palette_main(LV_PALETTE_RED),
                          dark, &lv_font_montserrat_14);
    LCD::clear();
    LCD::flush();
    ASSERT_TRUE(lvqv::load_png(png, px, w, h));
    EXPECT_EQ(px[0], lvqv::pixel(0, 0));
  }
}

// The bring-up thread may take longer than the second the system thread waits; the system thread must still not
// touch the display before the splash is complete (ThreadSanitizer checks the hand-over).
TEST(LcdHandOverConcurrent, SlowBoardBringUpIsWaitedFor) {
  LCD::resetForTest();
  lvtest::fresh_screen();
  static std::atomic<int> splashes{0};
  std::thread event_tasks([] {
    vTaskDelay(2000000);  // a slow board
    LCD::initialize();
    LCD::set_custom_splash([] {
      lv_label_set_text(lv_label_create(lv_screen_active()), "board");
      splashes.fetch_add(1);
    });
    LCD::splash();
  });
  LCD::waitReady(1000000);
  EXPECT_EQ(splashes.load(), 1);
  EXPECT_EQ(lvqv::rendered_of("label").size(), 1u);
  LCD::clear();
  LCD::flush();
  EXPECT_TRUE(lvqv::rendered_of("label").empty());
  event_tasks.join();
  LCD::resetForTest();
}

}  // namespace

// End-to-end: the program as `make run` starts the application (APP_CALLED set, a PRO unit, the WAV or silent
// codec), in a data folder of the test's own. A person's footswitch presses are written to the simulated inputs
// and the display is read back from run/display.png, compared with the same page parts rendered here.
// Every wait is bounded; the program is stopped by its process id.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/PlenxPro.h"
#include "lv_qv.h"
#include "lvgl.h"
#include "porting/port_paths.h"
#include "tests/app/EditionHarness.h"
#include "tests/support/WaitUntil.h"
#include "ui/kit/MenuFrame.h"
#include "ui/pages/PageParts.h"
#include "ui/ui_fonts.h"
#include "zuro/NodeList.h"

namespace {

using namespace std::chrono_literals;

// Simulated inputs of the PRO board: footswitch 2 is input 16 (byte 2, 0x01), footswitch 3 input 0 (byte 0, 0x01).
void write_inputs(const std::string& dir, const char* bytes) {
  std::ofstream(dir + "/sim/spi/inputs.tmp") << bytes << "\n";
  std::rename((dir + "/sim/spi/inputs.tmp").c_str(), (dir + "/sim/spi/inputs").c_str());
}

// A 48 kHz mono 16-bit WAV of a sine.
void write_sine(const std::string& path, float hz, float seconds) {
  const int n = static_cast<int>(48000 * seconds);
  std::vector<int16_t> s(n);
  for (int i = 0; i < n; i++) s[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * i / 48000.0));
  std::ofstream f(path, std::ios::binary);
  const auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f << "RIFF";
  u32(36 + 2 * n);
  f << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(48000);
  u32(96000);
  u16(2);
  u16(16);
  f << "data";
  u32(2 * n);
  f.write(reinterpret_cast<const char*>(s.data()), 2 * n);
}

class Unit {
 public:
  Unit(const std::string& dir, const std::string& audio) : dir(dir) {
    std::filesystem::create_directories(dir + "/sim/gpio");
    std::filesystem::create_directories(dir + "/sim/spi");
    std::ofstream(dir + "/sim/gpio/2") << "1\n";  // PRO
    std::filesystem::remove(dir + "/sim/spi/inputs");
    std::filesystem::remove(dir + "/display.png");
    pid = fork();
    if (pid == 0) {
      setenv("QUINTARVELLO_DATA", dir.c_str(), 1);
      setenv("APP_CALLED", "1", 1);
      setenv("QUINTARVELLO_AUDIO", audio.c_str(), 1);
      FILE* log = std::fopen((dir + "/unit.log").c_str(), "w");
      if (log != nullptr) {
        dup2(fileno(log), 1);
        dup2(fileno(log), 2);
      }
      execl(QV_PROGRAM, QV_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Unit() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Waits up to `limit` for the condition, checking every 20 ms.
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return qvtest::wait_until(condition, limit, 20ms);
  }
  // Keeps the unit's last frame beside the test program for a person to look at after a failure.
  void keepDisplay(const std::string& name) {
    std::error_code ec;
    std::filesystem::copy_file(dir + "/display.png", name + ".png", std::filesystem::copy_options::overwrite_existing,
                               ec);
  }
  // The unit's log and the files of its data folder.
  std::string log() {
    std::ifstream f(dir + "/unit.log");
    std::string text(std::istreambuf_iterator<char>(f), {});
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) text += "file " + e.path().string() + "\n";
    return text;
  }

  std::string dir;
  pid_t pid = -1;
};

// The display file's pixels inside the rectangle equal those of the last render here.
bool display_matches(const std::string& png, int x1, int y1, int x2, int y2) {
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  if (!lvqv::load_png(png, px, w, h) || w != 320 || h != 170) return false;
  for (int y = y1; y <= y2; y++)
    for (int x = x1; x <= x2; x++)
      if (px[static_cast<size_t>(y) * w + x] != lvqv::pixel(x, y)) return false;
  return true;
}

void render_reference(const std::function<void()>& draw) {
  lv_init();
  lv_display_set_resolution(lv_display_get_default(), 320, 170);
  lv_obj_clean(lv_screen_active());
  draw();
  lv_obj_invalidate(lv_screen_active());
  lv_timer_handler();
}

// The title of a preset on the PRO home page: name at (7, 6), Montserrat 24, white, over the black frame.
void reference_title(const char* name) {
  render_reference([name] {
    menu::applyTheme();
    menu::drawBackground();
    menu::drawTitleLine();
    lv_obj_t* t = pages::dotsLabel(lv_screen_active(), 7, 6, 231, 29, &lv_font_montserrat_24, LV_TEXT_ALIGN_LEFT, name);
    lv_obj_set_style_text_color(t, lv_color_white(), 0);
  });
}

// The stereo 24-bit output WAV as written so far: the left channel, full scale 1.
std::vector<float> read_left(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(f), {});
  std::vector<float> left;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::string id = bytes.substr(pos, 4);
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (id == "data") {
      for (size_t i = pos + 8; i + 6 <= bytes.size(); i += 6) {
        const auto* b = reinterpret_cast<const uint8_t*>(bytes.data() + i);
        int32_t v = static_cast<int32_t>((uint32_t{b[0]} << 8) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 24)) >> 8;
        left.push_back(static_cast<float>(v) / 8388608.0f);
      }
      break;
    }
    pos += 8 + size + (size & 1);
  }
  return left;
}

// Level in dB and the share of the energy that is not at 440 Hz, over one second from `start`.
struct Sound {
  double levelDb;
  double residual;
};
Sound analyse(const std::vector<float>& x, size_t start) {
  double c = 0, s = 0, total = 0;
  const size_t n = 48000;
  for (size_t i = 0; i < n && start + i < x.size(); i++) {
    const double v = x[start + i];
    c += v * std::cos(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0);
    s += v * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0);
    total += v * v;
  }
  const double tone = 2.0 * (c * c + s * s) / static_cast<double>(n);
  return {10.0 * std::log10(total / static_cast<double>(n) + 1e-20), total > 0 ? 1.0 - tone / total : 0.0};
}

// Past the splash: the home page shows the preset the unit starts on, the last one saved.
bool home_page_shown(Unit& unit, const std::string& png) {
  reference_title("Charlie");
  return unit.waitFor([&] { return display_matches(png, 7, 6, 200, 34); }, 60s);
}

class UnitEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Presets are made by an edition in this process, in the data folder the unit then starts on.
    PlenxPro* pro = edtest::edition<PlenxPro>();
    // Whole presets (the current parameters), stored as a save from the pages stores them.
    pro->preset->saveAs(0, "Alpha");
    pro->preset->saveAs(1, "Bravo");
    pro->preset->saveAs(2, "Charlie");
    for (int i = 0; i < 2000; i++) Storage::tasks();
    dir = port::data_dir();
  }
  std::string dir;
};

TEST_F(UnitEndToEnd, FootswitchRecallsThePresetAndTheDisplayShowsIt) {
  Unit unit(dir, "silent");
  const std::string png = dir + "/display.png";
  ASSERT_TRUE(unit.waitFor(
      [&] { return unit.log().find("Insert default block") != std::string::npos && std::filesystem::exists(png); },
      60s))
      << unit.log();
  ASSERT_TRUE(home_page_shown(unit, png)) << unit.log();
  // The presses are a person's, in real time: the unit's debounce and long press count them on its own clock.
  write_inputs(dir, "00 00 00");
  std::this_thread::sleep_for(300ms);
  // Footswitch 2: press, hold past the debounce, release.
  write_inputs(dir, "00 00 01");
  std::this_thread::sleep_for(300ms);
  write_inputs(dir, "00 00 00");
  reference_title("Bravo");
  const bool shown = unit.waitFor([&] { return display_matches(png, 7, 6, 200, 34); }, 30s);
  if (!shown) unit.keepDisplay("footswitch_failed");
  EXPECT_TRUE(shown) << "the display does not show the preset Bravo (footswitch_failed.png)\n" << unit.log();
}

TEST_F(UnitEndToEnd, TunerLongPressShowsTheTunerWhileASinePlays) {
  const std::string wav = dir + "/sine.wav";
  write_sine(wav, 440.0f, 20.0f);
  Unit unit(dir, "wav:" + wav + ":" + dir + "/out.wav");
  const std::string png = dir + "/display.png";
  ASSERT_TRUE(unit.waitFor([&] { return std::filesystem::exists(png); }, 60s)) << unit.log();
  ASSERT_TRUE(home_page_shown(unit, png)) << unit.log();
  write_inputs(dir, "00 00 00");
  std::this_thread::sleep_for(300ms);
  // Footswitch 3 held for two seconds, in real time as a person holds it: the long press turns the tuner on.
  write_inputs(dir, "01 00 00");
  std::this_thread::sleep_for(2000ms);
  render_reference([] {
    menu::applyTheme();
    menu::drawBackground();
    lv_obj_t* t =
        pages::dotsLabel(lv_screen_active(), 7, 6, 296, 29, &lv_font_montserrat_24, LV_TEXT_ALIGN_LEFT, "Tuner");
    lv_obj_set_style_text_color(t, lv_color_white(), 0);
  });
  const bool tuner = unit.waitFor([&] { return display_matches(png, 7, 6, 120, 30); }, 30s);
  if (!tuner) unit.keepDisplay("tuner_failed");
  EXPECT_TRUE(tuner) << "no tuner page (tuner_failed.png)\n" << unit.log();
  // The note: A, centred in the note label (below the scale's numbers).
  render_reference([] {
    menu::applyTheme();
    menu::drawBackground();
    lv_obj_t* n = pages::label(lv_screen_active(), 7, 99, 306, 55, &ui_font_azer60, "A");
    lv_obj_set_style_text_align(n, LV_TEXT_ALIGN_CENTER, 0);
    lv_obj_set_style_text_color(n, lv_color_hex(0xFAFAFA), 0);
    lv_obj_set_style_pad_bottom(n, 1, 0);
  });
  const bool note = unit.waitFor([&] { return display_matches(png, 125, 114, 178, 150); }, 30s);
  if (!note) unit.keepDisplay("tuner_note_failed");
  EXPECT_TRUE(note) << "the tuner does not show A for 440 Hz (tuner_note_failed.png)\n" << unit.log();
  write_inputs(dir, "00 00 00");
}

TEST_F(UnitEndToEnd, ChainEditFromThePagesIsHeardInTheOutput) {
  const std::string wav = dir + "/sine.wav";
  const std::string out = dir + "/out.wav";
  write_sine(wav, 440.0f, 30.0f);
  Unit unit(dir, "wav:" + wav + ":" + out);
  const std::string png = dir + "/display.png";
  ASSERT_TRUE(unit.waitFor([&] { return std::filesystem::exists(png); }, 60s)) << unit.log();
  ASSERT_TRUE(home_page_shown(unit, png)) << unit.log();
  write_inputs(dir, "00 00 00");
  std::this_thread::sleep_for(300ms);
  // Before the edit: every block of a fresh chain is off, the sine passes.
  ASSERT_TRUE(unit.waitFor([&] { return read_left(out).size() > 4 * 48000; }, 30s)) << unit.log();
  const Sound before = analyse(read_left(out), 2 * 48000);

  // BROWSE click: the chain editor. Two detents right (B leads A): column 1, the harmonizer. Hold the button: the
  // block switches on (every block of a fresh chain is off). The gestures take a person's real time.
  const auto step = [&](const char* bytes) {
    write_inputs(dir, bytes);
    std::this_thread::sleep_for(40ms);
  };
  step("00 00 40");
  std::this_thread::sleep_for(200ms);
  step("00 00 00");
  std::this_thread::sleep_for(300ms);
  for (int detent = 0; detent < 2; detent++) {
    for (const char* ab : {"00 00 20", "00 00 30", "00 00 10", "00 00 00"}) step(ab);
    std::this_thread::sleep_for(150ms);
  }
  write_inputs(dir, "00 00 40");
  std::this_thread::sleep_for(2200ms);
  write_inputs(dir, "00 00 00");
  const size_t edited = read_left(out).size();
  // Two and a half seconds of the unit's output after the edit.
  unit.waitFor([&] { return read_left(out).size() > edited + 5 * 48000 / 2; }, 30s);
  const std::vector<float> after = read_left(out);
  ASSERT_GT(after.size(), edited + 2 * 48000) << unit.log();
  const Sound now = analyse(after, after.size() - 48000);
  EXPECT_LT(before.residual, 0.01) << "a pure sine before the edit";
  EXPECT_GT(before.levelDb, -40.0);
  const bool changed = std::fabs(now.levelDb - before.levelDb) > 1.0 || now.residual > 0.05;
  if (!changed) unit.keepDisplay("chain_edit_failed");
  EXPECT_TRUE(changed) << "the output did not change: " << before.levelDb << " dB / " << before.residual << " before, "
                       << now.levelDb << " dB / " << now.residual << " after\n"
                       << unit.log();
}

}  // namespace

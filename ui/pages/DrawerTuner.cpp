/*
 * Turns the lag, note, cents and peak read from Tuner into a full-screen picture built afresh at
 * each draw. With a lag of 0 the bar, letter and sharp are left out and the texts keep their
 * placeholders. Drawing and input have separate gates: isAlwaysDraw() can show the page while the
 * tuner is off, whereas onEvent() acts only while it is on.
 */
#include "ui/pages/DrawerTuner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/Effects/Tuner.h"
#include "ui/kit/MenuFrame.h"
#include "ui/ui_fonts.h"
#include "zuro/NodeEnum.h"

namespace {

lv_obj_t* label(lv_obj_t* parent, int x, int y, const lv_font_t* font, const char* text) {
  lv_obj_t* l = lv_label_create(parent);
  lv_obj_set_pos(l, x, y);
  lv_obj_set_style_text_font(l, font, 0);
  lv_label_set_text(l, text);
  return l;
}

lv_obj_t* sized_label(lv_obj_t* parent, int x, int y, int w, int h, lv_label_long_mode_t mode, const lv_font_t* font,
                      lv_text_align_t align, const char* text) {
  lv_obj_t* l = label(parent, x, y, font, text);
  lv_obj_set_size(l, w, h);
  lv_label_set_long_mode(l, mode);
  lv_obj_set_style_text_align(l, align, 0);
  return l;
}

}  // namespace

DrawerTuner::DrawerTuner(Tuner* tuner) : tuner(tuner) {}

bool DrawerTuner::isOn() const {
  return tuner != nullptr && tuner->getOnOff()->isValue(NodeOnOff::ON);
}

// Bar positions are cents plus 50, so 50 is the middle. Within 8 cents either way the fill is a
// block 8 wide centred on the pitch: 3 cents gives 49 to 57. Further out it spans from the middle
// to the pitch: 20 cents gives 50 to 70, and -20 gives 30 to 50.
DrawerTuner::CentsBar DrawerTuner::centsBar(float c) {
  if (std::fabs(c) <= 8.0f) return {static_cast<int>(c + 46.0f), static_cast<int>(c + 54.0f), true};
  return {c < 0.0f ? static_cast<int>(c + 50.0f) : 50, c > 0.0f ? static_cast<int>(c + 50.0f) : 50, false};
}

// A sharp shares the letter of the note below it: index 6 gives "F", and draw() adds the "#" when
// isSharp() says so.
const char* DrawerTuner::noteLetter(int noteIndex) {
  static const char* const kLetters[12] = {"C", "C", "D", "D", "E", "F", "F", "G", "G", "A", "A", "B"};
  return noteIndex >= 0 && noteIndex < 12 ? kLetters[noteIndex] : "-";
}

bool DrawerTuner::isSharp(int noteIndex) {
  return noteIndex == 1 || noteIndex == 3 || noteIndex == 6 || noteIndex == 8 || noteIndex == 10;
}

bool DrawerTuner::draw() {
  if (tuner == nullptr) return false;
  if (!tuner->isAlwaysDraw() && !isOn()) return false;
  menu::applyTheme();
  lv_obj_t* screen = lv_screen_active();

  lv_obj_t* panel = lv_obj_create(screen);
  lv_obj_set_pos(panel, 0, 0);
  lv_obj_set_size(panel, 320, 170);
  lv_obj_set_style_pad_all(panel, 0, 0);
  lv_obj_set_style_radius(panel, 0, 0);
  lv_obj_set_style_bg_color(panel, lv_color_black(), 0);
  lv_obj_set_style_bg_opa(panel, LV_OPA_COVER, 0);
  lv_obj_set_style_bg_grad_dir(panel, LV_GRAD_DIR_VER, 0);
  lv_obj_set_style_bg_main_stop(panel, 50, 0);
  lv_obj_set_style_bg_grad_stop(panel, 50, 0);
  lv_obj_set_style_border_color(panel, lv_color_black(), 0);
  lv_obj_set_style_border_width(panel, 7, 0);

  // Static because lv_line keeps the pointer to the points, not a copy, and the line is rendered
  // after draw() has returned.
  static const lv_point_precise_t kLine[2] = {{0, 0}, {306, 0}};
  lv_obj_t* line = lv_line_create(screen);
  lv_obj_set_pos(line, 7, 33);
  lv_line_set_points(line, kLine, 2);

  lv_obj_t* title =
      sized_label(screen, 7, 6, 296, 29, LV_LABEL_LONG_MODE_DOTS, &lv_font_montserrat_24, LV_TEXT_ALIGN_LEFT, "Tuner");
  lv_obj_set_style_text_color(title, lv_color_white(), 0);

  // Single words published by the compile thread; no consistency between them is needed for one frame.
  const float lag = tuner->getLag();
  const int note = tuner->getNoteIndex();
  char freq[32] = "---.- Hz";
  char level[32] = "---.- dB";
  char octave[16] = "";
  // Lag is a period in samples at 48000 per second: 480 reads 100.0 Hz. The test also keeps the
  // division away from zero.
  if (lag > 0.0f) {
    std::snprintf(octave, sizeof octave, "%d", tuner->getOctave());
    std::snprintf(freq, sizeof freq, "%.1f Hz", static_cast<double>(48000.0f / lag));
    const float peak = tuner->getPeak();
    // The logarithm of 0 is not finite, so a zero peak shows a dash. Peaks above 1 are held at 1:
    // 0.1 reads -20 dB, 1 or more reads 0 dB.
    if (peak <= 0.0f) {
      std::snprintf(level, sizeof level, "-");
    } else {
      std::snprintf(level, sizeof level, "%.0f dB", static_cast<double>(20.0f * std::log10(std::min(peak, 1.0f))));
    }
  }

  if (lag != 0.0f) {
    const CentsBar b = centsBar(tuner->getCents());
    lv_obj_t* bar = lv_bar_create(screen);
    lv_obj_set_pos(bar, 17, 45);
    lv_obj_set_size(bar, 286, 30);
    lv_bar_set_mode(bar, LV_BAR_MODE_RANGE);
    lv_bar_set_range(bar, 0, 100);
    // The end goes in before the start, because LVGL cuts a start value down to the bar's current
    // value, which is 0 on a new bar.
    lv_bar_set_value(bar, b.end, LV_ANIM_OFF);
    lv_bar_set_start_value(bar, b.start, LV_ANIM_OFF);
    lv_obj_set_style_bg_color(bar, lv_color_hex(b.inTune ? 0x00FF00 : 0xFF0000), LV_PART_INDICATOR);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_radius(bar, 0, LV_PART_INDICATOR);
    lv_obj_set_style_radius(bar, 3, LV_PART_MAIN);
    lv_obj_set_style_border_post(bar, true, LV_PART_MAIN);
    lv_obj_set_style_bg_opa(bar, LV_OPA_TRANSP, LV_PART_MAIN);
  }

  lv_obj_t* scale = lv_scale_create(screen);
  lv_obj_set_pos(scale, 18, 73);
  lv_obj_set_size(scale, 284, 40);
  lv_scale_set_mode(scale, LV_SCALE_MODE_HORIZONTAL_BOTTOM);
  lv_scale_set_range(scale, -50, 50);
  // 21 ticks over 100 cents stand 5 cents apart, and the major ones fall on -50, -25, 0, 25 and
  // 50. Bar and scale are both centred on x = 160, so 0 cents lies under the bar's 50.
  lv_scale_set_total_tick_count(scale, 21);
  lv_scale_set_major_tick_every(scale, 5);
  lv_scale_set_label_show(scale, true);
  lv_obj_set_style_length(scale, 5, LV_PART_ITEMS);
  lv_obj_set_style_length(scale, 10, LV_PART_INDICATOR);

  lv_obj_t* noteLabel = sized_label(screen, 7, 99, 306, 55, LV_LABEL_LONG_MODE_WRAP, &ui_font_azer60,
                                    LV_TEXT_ALIGN_CENTER, lag != 0.0f ? noteLetter(note) : "");
  lv_obj_set_style_radius(noteLabel, 10, 0);
  lv_obj_set_style_text_color(noteLabel, lv_color_hex(0xFAFAFA), 0);
  lv_obj_set_style_pad_bottom(noteLabel, 1, 0);

  label(screen, 180, 93, &lv_font_montserrat_26, lag != 0.0f && isSharp(note) ? "#" : "");
  label(screen, 183, 126, &lv_font_montserrat_26, octave);

  sized_label(screen, 17, 111, 106, 29, LV_LABEL_LONG_MODE_DOTS, &lv_font_montserrat_20, LV_TEXT_ALIGN_LEFT, level);
  sized_label(screen, 17, 134, 106, 29, LV_LABEL_LONG_MODE_DOTS, &lv_font_montserrat_20, LV_TEXT_ALIGN_LEFT, freq);
  sized_label(screen, 208, 111, 95, 29, LV_LABEL_LONG_MODE_DOTS, &lv_font_montserrat_20, LV_TEXT_ALIGN_RIGHT,
              "Freq A4");
  sized_label(screen, 218, 134, 85, 29, LV_LABEL_LONG_MODE_CLIP, &lv_font_montserrat_20, LV_TEXT_ALIGN_RIGHT,
              LV_SYMBOL_PLUS);
  const std::string ref = tuner->getRefNode()->toString();
  sized_label(screen, 218, 134, 85, 29, LV_LABEL_LONG_MODE_CLIP, &lv_font_montserrat_20, LV_TEXT_ALIGN_CENTER,
              ref.c_str());
  sized_label(screen, 218, 134, 50, 29, LV_LABEL_LONG_MODE_DOTS, &lv_font_montserrat_20, LV_TEXT_ALIGN_LEFT,
              LV_SYMBOL_MINUS);
  return true;
}

bool DrawerTuner::onEvent(int code) {
  if (!isOn()) return false;
  switch (code) {
    case EVENT_ENC1_NEXT:
    case EVENT_ENC1_PREV:
      tuner->getRefNode()->edit(code == EVENT_ENC1_NEXT);
      return true;
    case EVENT_FS1_RELEASE:
    case EVENT_FS1_LONG:
    case EVENT_FS2_RELEASE:
    case EVENT_FS2_LONG:
    case EVENT_FS3_RELEASE:
    case EVENT_FS3_LONG:
      tuner->getOnOff()->setValue(NodeOnOff::OFF);
      return true;
    // Swallowed without ending the tuning. A hold on the home page that switched the tuner on
    // finishes with a LONG_RELEASE, which must not switch it off again, and a press let through
    // would select a preset or tap the tempo there.
    case EVENT_FS1_PRESS:
    case EVENT_FS1_LONG_RELEASE:
    case EVENT_FS2_PRESS:
    case EVENT_FS2_LONG_RELEASE:
    case EVENT_FS3_PRESS:
    case EVENT_FS3_LONG_RELEASE:
      return true;
    default:
      return false;
  }
}

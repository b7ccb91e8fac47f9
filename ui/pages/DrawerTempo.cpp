/*
 * Draws the large tempo readout and keeps the tap sequence held in Tempo alive or ends it. Ticks
 * run tapTimeout down to a reset, and a turn of the first encoder changes the tempo and refills
 * that count. Beyond the Tempo pointer the page has no state of its own, so both methods ask Tempo
 * at each call whether they apply.
 */
#include "ui/pages/DrawerTempo.h"

#include <cstdio>

#include "app/Effects/Tempo.h"
#include "ui/kit/MenuFrame.h"
#include "ui/ui_fonts.h"
#include "zuro/NodeFloat.h"

DrawerTempo::DrawerTempo(Tempo* tempo) : tempo(tempo) {}

bool DrawerTempo::draw() {
  if (tempo == nullptr || !tempo->manualStatus()) return false;
  menu::applyTheme();
  lv_obj_t* screen = lv_screen_active();

  lv_obj_t* bpm = lv_label_create(screen);
  lv_obj_set_pos(bpm, 0, 55);
  lv_obj_set_size(bpm, 320, 84);
  lv_obj_set_style_text_font(bpm, &ui_font_sans100, 0);
  lv_obj_set_style_text_align(bpm, LV_TEXT_ALIGN_CENTER, 0);
  lv_obj_set_style_radius(bpm, 10, 0);
  lv_obj_set_style_text_color(bpm, lv_color_hex(0xFAFAFA), 0);
  lv_obj_set_style_text_letter_space(bpm, -4, 0);
  lv_obj_set_style_pad_bottom(bpm, 1, 0);
  lv_label_set_text_fmt(bpm, "%.1f", static_cast<double>(tempo->getTempoNode()->getValue()));

  lv_obj_t* title = lv_label_create(screen);
  lv_obj_set_pos(title, 0, 24);
  lv_obj_set_size(title, 320, 29);
  lv_label_set_long_mode(title, LV_LABEL_LONG_MODE_DOTS);
  lv_obj_set_style_text_font(title, &lv_font_montserrat_26, 0);
  lv_obj_set_style_text_align(title, LV_TEXT_ALIGN_CENTER, 0);
  lv_label_set_text(title, "TAP Tempo");
  return true;
}

// Refills the time-out too, so a player who keeps turning holds the sequence open.
void DrawerTempo::nudge(float delta) {
  tempo->tapTimeout = Tempo::kTapTimeoutTicks;
  // The tempo node and every source each clamp the new value to their own range.
  tempo->setTempo(tempo->getTempoNode()->getValue() + delta);
}

bool DrawerTempo::onEvent(int code) {
  if (tempo == nullptr || !tempo->isTapRunning()) return false;
  switch (code) {
    case EVENT_ENC1_NEXT:
    case EVENT_ENC1_PREV:
      if (tempo->getTapCount() <= 0) return false;
      nudge(code == EVENT_ENC1_NEXT ? 0.1f : -0.1f);
      return true;
    case EVENT_TICK:
      // A count of 1 drops to 0 and resets on this same tick; a count already at 0 resets at once.
      if (tempo->tapTimeout > 0) {
        tempo->tapTimeout--;
        if (tempo->tapTimeout > 0) return true;
      }
      tempo->manualReset();
      return true;
    default:
      return false;
  }
}

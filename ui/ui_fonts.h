// The pages' own fonts, 4 bits per pixel over the printable ASCII characters.
#pragma once

#include "lvgl.h"

extern const lv_font_t ui_font_arzet24;         // line height 24, base line 4
extern const lv_font_t ui_font_arzet_light102;  // line height 101, base line 19
extern const lv_font_t ui_font_azer60;          // line height 61, base line 12
extern const lv_font_t ui_font_sans100;         // line height 95, base line 21

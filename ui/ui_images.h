// The pictures compiled into the program: 27 block icons (alpha masks drawn with recolouring), the hue strip
// behind the colour slider and the low-power picture of the home pages.
#pragma once

#include "lvgl.h"

extern const lv_image_dsc_t img_amp, img_chorus, img_comp, img_delay, img_drive, img_empty, img_eq, img_expr,
    img_filter, img_flanger, img_fxloop, img_gate, img_ir, img_magicmatch, img_master, img_misc, img_mod, img_nam,
    img_pareq, img_phaser, img_pitch, img_reverb, img_ringmod, img_rotary, img_synth, img_tremolo, img_vibe, img_hue_10,
    img_lolo;

// The icon of a name ("amp" ... "vibe"); any other name, the empty text included, gives img_misc.
const lv_image_dsc_t* ui_get_img_by_name(const char* name);

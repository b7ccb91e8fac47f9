// The start-up splash of both boards: "Quintarvello" over the edition's word, in the colours of the dark default
// theme (no colour of its own). Runs on "eventTasks" from LCD::splash, before "systemTasks" touches the display.
#pragma once

#include <cstdint>

// Sets the default display's theme and draws the two labels on the active screen; the edition's label is
// `edition_width` pixels wide.
void board_splash(const char* edition, int32_t edition_width);

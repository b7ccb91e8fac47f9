// What the editions' compile() derives from the master settings: the master gain laws and, on PRO, the duties of
// the three RGB lights. Pure functions, called on "compileLoop".
#pragma once

#include <array>

// The PWM outputs of the IO array that carry the PRO lights, in the order compile() sets them: light 1 blue,
// green, red; light 2 blue, green, red; light 3 red, blue, green.
inline constexpr std::array<int, 9> kProLedOutputs = {10, 11, 12, 13, 14, 15, 0, 1, 2};
// Switched outputs of the PRO board (plain on/off, no PWM).
inline constexpr int kGroundLiftOutput = 8;
inline constexpr int kHeadphoneMonoOutput = 9;

// Output gain of the PRO mixer from the master volume (0 to 100 %) and the preset level (-20 to 20 dB): 0 at 0 %,
// 1.0 within 1e-6 at 100 % and 0 dB.
float pro_master_gain(float volume, float levelDb);
// The CORE law: the same curve with its exponent factor folded into one single-precision constant.
float core_master_gain(float volume, float levelDb);

// Duties 0 to 31 of the outputs of kProLedOutputs, in that order. With the tuner on, the lights show the
// deviation `cents` of a detected pitch (`lag` > 0): light 1 flat, light 2 in tune, light 3 sharp. Otherwise the
// light of the preset's place in its bank of three (`presetIndex` mod 3; none for -1) shows the preset colour
// (components 0 to 255) at 5 bits.
std::array<int, 9> pro_led_duties(bool tunerOn, float lag, float cents, int presetIndex, int red, int green, int blue);

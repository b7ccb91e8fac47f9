// The level and dry-wet laws by which the mix stages turn slider positions (0..1) into gains.
//
// Threads: any; pure functions. The mix stages evaluate them on the compile thread.
#pragma once

// L = (exp(3.469202 s) - 1) x 0.032142857580768826: the exponential in single precision, the rest in double,
// rounded to float. L(0) = 0, L(1) = 1.
float level_law(float s);

struct DryWetGains {
  float dry;
  float wet;
};

// Dry-wet balance of the slider position x with E(u) = exponentialCurve(u, 10): below the middle dry = 1 and
// wet = E(2x), from the middle up wet = 1 and dry = E(2 (1 - x)).
DryWetGains dry_wet_law(float x);

// The balance of an effect with an on/off switch: while off, dry = 1 (the wet side as set).
DryWetGains dry_wet_gains(float x, bool off);

// Balance and level together: dry x L and wet x L; while off the dry side stays at 1 and only the wet side
// follows the level.
DryWetGains dry_wet_level_gains(float x, float s, bool off);

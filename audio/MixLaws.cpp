/*
 * Maps slider positions to gains through exponential curves, with the combined laws built from the
 * two basic ones.
 */
#include "audio/MixLaws.h"

#include <cmath>

#include "audio/NumericLib.h"

float level_law(float s) {
  const float e = std::exp(3.469202f * s);
  return static_cast<float>((static_cast<double>(e) - 1.0) * 0.032142857580768826);
}

DryWetGains dry_wet_law(float x) {
  // At x = 0.25 the wet gain is E(0.5), about 0.24; at 0.5 both branches give 1 and 1, so they
  // join without a step.
  if (x < 0.5f) return {1.0f, exponentialCurve(2.0f * x, 10.0f)};
  return {exponentialCurve(2.0f * (1.0f - x), 10.0f), 1.0f};
}

DryWetGains dry_wet_gains(float x, bool off) {
  DryWetGains g = dry_wet_law(x);
  if (off) g.dry = 1.0f;
  return g;
}

DryWetGains dry_wet_level_gains(float x, float s, bool off) {
  const DryWetGains g = dry_wet_law(x);
  const float level = level_law(s);
  if (off) return {1.0f, g.wet * level};
  return {g.dry * level, g.wet * level};
}

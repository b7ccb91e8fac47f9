#include "app/EditionOutputs.h"

#include <cmath>

namespace {

// The volume law's divisor 31.111111 as the factor the unit uses (kept bit for bit: presets were voiced on it).
constexpr double kVolumeScale = 0.032142857580768826;

float master_gain(float b, float levelDb) {
  float a = exp10f(levelDb * 0.05f);
  return static_cast<float>(static_cast<double>(b - 1.0f) * (static_cast<double>(a) * kVolumeScale));
}

}  // namespace

float pro_master_gain(float volume, float levelDb) {
  return master_gain(expf(volume * 0.01f * 3.469202f), levelDb);
}

float core_master_gain(float volume, float levelDb) {
  return master_gain(expf(volume * 0.03469202f), levelDb);
}

std::array<int, 9> pro_led_duties(bool tunerOn, float lag, float cents, int presetIndex, int red, int green, int blue) {
  // Per light: red, green, blue.
  int light[3][3] = {};
  if (tunerOn) {
    const bool pitch = lag > 0.0f;
    const float d = cents;
    light[0][0] = pitch && d < -4.0f ? 31 : 0;
    light[0][1] = pitch && d > -8.0f && d < -4.0f ? 25 : 0;
    light[1][1] = pitch && std::fabs(d) <= 8.0f ? 31 : 0;
    light[2][0] = pitch && d > 4.0f ? 31 : 0;
    light[2][1] = pitch && d > 4.0f && d < 8.0f ? 25 : 0;
  } else {
    const int place = presetIndex % 3;  // -1 when no preset is selected: no light
    if (place >= 0) {
      light[place][0] = red >> 3;
      light[place][1] = green >> 3;
      light[place][2] = blue >> 3;
    }
  }
  return {light[0][2], light[0][1], light[0][0], light[1][2], light[1][1],
          light[1][0], light[2][0], light[2][2], light[2][1]};
}

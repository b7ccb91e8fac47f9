// The reverser's grain chain played against a ramp whose values name their own sample times, and the ducker's
// envelope against its one-pole formula.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/AudioReverser.h"
#include "audio/Ducker.h"

namespace {

static_assert(AudioReverser::newAlignment() >= alignof(AudioReverser) && AudioReverser::newAlignment() >= 16);
static_assert(Ducker::newAlignment() >= alignof(Ducker) && Ducker::newAlignment() >= 16);

TEST(Reverser, GrainLengthIsHeldWithinItsBounds) {
  struct Case {
    unsigned size, request, expected;
  } cases[] = {{524288, 100, 1024}, {524288, 200000, 131072}, {524288, 4096, 4096}, {8192, 5000, 2048}};
  for (const Case& c : cases) {
    AudioReverser r(c.size);
    EXPECT_EQ(r.getTime(), c.size / 8);
    r.setTime(c.request);
    EXPECT_EQ(r.getTime(), c.expected) << c.size << " " << c.request;
  }
}

TEST(Reverser, ConstantInputComesBackLiftedOnceTheRingIsFull) {
  AudioReverser r(8192);
  r.setTime(1024);
  std::vector<float> in(16, 0.25f), out(16);
  float worst = 0;
  for (int k = 0; k < 2000; k++) {
    r.exec(in.data(), out.data(), 16);
    if (k > 1000) {
      for (float v : out) worst = std::fmax(worst, std::fabs(v - 1.1f * 0.25f));
    }
  }
  EXPECT_LT(worst, 1e-6f);
}

// Input sample n carries the value n, so every output sample says which input sample it came from. Outside the
// crossfades each grain must play input backwards one sample per output sample from an anchor that was the
// newest input when the grain began: that holds only when the writer advances on every sample.
TEST(Reverser, GrainsPlayTheRecentInputBackwards) {
  const unsigned t = 1024;
  AudioReverser r(8192);
  r.setTime(t);
  const int n = 16 * 1024;
  std::vector<float> in(n), out(n);
  for (int i = 0; i < n; i++) in[i] = static_cast<float>(i);
  for (int i = 0; i < n; i += 16) r.exec(&in[i], &out[i], 16);
  // After the first grain, the pattern repeats every T samples: T samples of crossfade. Check the pure part of the
  // first grain (start of the stream reads the anchor N - 1, still zero) and the crossfade ends of later grains,
  // where the new grain sounds alone.
  for (int grain = 2; grain < 10; grain++) {
    const int end = static_cast<int>(grain * t) + static_cast<int>(t) - 1;  // last sample of a crossfade
    // At the end of a crossfade the weight is 1: the sample read is anchor - (T - 1), the anchor being the input
    // written when that crossfade began.
    const int began = end - static_cast<int>(t) + 1;
    EXPECT_NEAR(out[end] / 1.1f, static_cast<float>(began - (static_cast<int>(t) - 1)), 0.5f) << grain;
  }
  // No output ever reaches into the future of the input.
  for (int i = 0; i < n; i++) EXPECT_LE(out[i] / 1.1f, static_cast<float>(i) + 0.5f) << i;
}

TEST(Ducker, FollowsTheControlLevelWithAttackAndRelease) {
  Ducker d;
  std::vector<float> ones(16, 1.0f), gain(16);
  d.exec(ones.data(), gain.data(), 16);
  for (float g : gain) EXPECT_EQ(g, 1.0f) << "sensitivity 0 never ducks";

  d.setAttackTime(5.0f);
  d.setReleaseTime(300.0f);
  d.setSensitivityGain(2.0f);
  const double a = std::exp(-0.04577551 / 5.0), r = std::exp(-0.04577551 / 300.0);
  double env = 0;
  std::vector<float> ctrl(16);
  for (int k = 0; k < 200; k++) {
    const float level = k < 100 ? 0.5f : 0.0f;
    for (float& c : ctrl) c = (k % 2) ? level : -level;
    d.exec(ctrl.data(), gain.data(), 16);
    for (int i = 0; i < 16; i++) {
      const double x = level * 2.0;
      env = env < x ? a * env + (1 - a) * x : r * env + (1 - r) * x;
      ASSERT_NEAR(gain[i], 1.0 / (1.0 + env), 1e-4) << k << " " << i;
    }
  }
  d.resetStatus();
  d.exec(ones.data(), gain.data(), 1);
  EXPECT_NEAR(gain[0], 1.0 / (1.0 + (1 - a) * 2.0), 1e-5);
}

}  // namespace

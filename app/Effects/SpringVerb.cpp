/*
 * Makes a mono reverb by sending the input through four delay stages into eight feedback lines and
 * blending the result with the saved dry signal. compile() derives loop gain, line lengths, filter
 * and mix gains and publishes them as one record. exec() runs the network sample by sample, even
 * when the block is off and its input is silenced. Every ring has a power-of-two length and is
 * indexed by masking one shared counter.
 */
#include "app/Effects/SpringVerb.h"

#include <cmath>
#include <cstring>

#include "app/Effects/EffectMath.h"
#include "audio/NumericLib.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

namespace {

constexpr int kStage1[8] = {1680, 1680, 1680, 1500, 1320, 1680, 1140, 1680};
constexpr int kStage2[8] = {432, 936, 684, 1188, 558, 1062, 810, 1314};
constexpr int kStage3[8] = {480, 840, 660, 1020, 570, 930, 750, 1110};
constexpr int kStage4[8] = {432, 570, 708, 846, 984, 1122, 1260, 1398};
// Output k of a mix is written to line kTo2[k] of the next stage. Each of these three tables must
// stay a permutation of 0 to 7, or some line would get no signal.
constexpr int kTo2[8] = {0, 3, 4, 7, 2, 1, 6, 5};
constexpr int kTo3[8] = {5, 4, 7, 6, 1, 0, 3, 2};
constexpr int kTo4[8] = {3, 7, 1, 5, 2, 6, 0, 4};
constexpr float kInjectSign[8] = {-1, 1, 1, -1, -1, -1, 1, -1};

// Butterflies over pairs 1, 2 and 4 apart, in place and unscaled: each call raises the overall
// amplitude by sqrt(8), about 2.83, which the feedback gain has to make up for.
inline void h8(float* x) {
  for (int h = 1; h < 8; h <<= 1)
    for (int j = 0; j < 8; j += 2 * h)
      for (int k = j; k < j + h; k++) {
        const float a = x[k], b = x[k + h];
        x[k] = a + b;
        x[k + h] = a - b;
      }
}

}  // namespace

SpringVerb::SpringVerb(NodeItem* parent_) : EffectBlock("SpringVerb", parent_, &effect_exec<SpringVerb>, 0, false) {
  onOff->setLinkable(false);
  decay = new NodeFloat(parent_, "decay", "Decay", 0.0f, 1.0f, 0.5f, "", 0.5f, false);
  mix = new NodeFloat(parent_, "mix", "Dry-Wet", 0.0f, 1.0f, 0.5f, "", 0.5f, false);
  tone = new NodeFloat(parent_, "tone", "Tone", 0.0f, 1.0f, 0.5f, "", 0.5f, false);
  tension = new NodeFloat(parent_, "tension", "Tension", 0.0f, 1.0f, 0.5f, "", 0.5f, false);
  mode = new NodeEnum(parent_, "mode", "Position", {"PRE", "POST", "POST+PRE"}, "POST");
  Compiled& c = compiled.edit();
  std::memset(&c, 0, sizeof c);
  c.dry = 1.0f;
  compiled.publish();
  instanceClear();
  std::memset(wetBuf, 0, sizeof wetBuf);
  std::memset(dry, 0, sizeof dry);
}

bool SpringVerb::isEnabled() const {
  return onOff == nullptr || onOff->isValue(NodeOnOff::ON);
}

void SpringVerb::instanceClear() {
  counter = 0;
  std::memset(input, 0, sizeof input);
  std::memset(stage2, 0, sizeof stage2);
  std::memset(stage3, 0, sizeof stage3);
  std::memset(stage4, 0, sizeof stage4);
  std::memset(fdn, 0, sizeof fdn);
  std::memset(lowIn, 0, sizeof lowIn);
  std::memset(lowOut, 0, sizeof lowOut);
  hpIn = hpOut = 0.0f;
}

bool SpringVerb::compile() {
  compileActive();
  Compiled& c = compiled.edit();
  const float cd = 10.0f * decay->getValue();
  // Runs from 0.26 at decay 0 to 0.33 at decay 1. Times the sqrt(8) of h8() that is a loop gain of
  // 0.74 to 0.93; gamma must stay below 1 / sqrt(8), about 0.354, for the tail to die away.
  c.gamma = 0.26f + cd * (0.013f - 0.0006f * cd);
  int index = mode->getIndex();
  index = index < 0 ? 0 : (index > 2 ? 2 : index);
  static const float kK[3] = {2e-6f, 5e-4f, 2.8e-5f};
  const float g = 10.0f * tension->getValue();
  const float h = g * (0.00032f * g - 0.0072f);
  static const int kPrimes[8] = {1, 2, 3, 5, 7, 11, 13, 17};
  for (int i = 0; i < 8; i++) {
    // Full tension shortens the 70 ms base to 30 ms. At 48 kHz, "POST" without tension gives 3384
    // samples for the first line and 3768 for the last.
    long d = std::lround((kPrimes[i] * kK[index] + 0.07f + h) * fx::kSampleRate);
    c.delay[i] = static_cast<int>(d < 0 ? 0 : (d > 3840 ? 3840 : d));
  }
  const float v = 10.0f * tone->getValue();
  const float ft = 1500.0f + v * (50.0f + 190.0f * v);
  const float K = 1.0f / std::tan(3.14159265f * ft / fx::kSampleRate);
  c.lowK1 = K - 1.0f;
  c.lowInv = 1.0f / (K + 1.0f);
  // Darker settings get more gain: about 0.93 at 1500 Hz against 0.44 at 21 kHz.
  c.wetGain = 0.4f * (1.0f + 2000.0f / ft);
  const float m = mix->getValue();
  if (m < 0.5f) {
    c.wet = exponentialCurve(2.0f * m, 10.0f);
    c.dry = 1.0f;
  } else {
    c.wet = 1.0f;
    c.dry = exponentialCurve(2.0f * (1.0f - m), 10.0f);
  }
  // This must follow the mix, which lowers dry in its upper half: when off, the input passes at
  // full level while wet still carries the tail.
  if (onOff->isValue(NodeOnOff::OFF)) c.dry = 1.0f;
  compiled.publish();
  return false;
}

void SpringVerb::resetStatus() {
  instanceClear();
  std::memset(wetBuf, 0, sizeof wetBuf);
  std::memset(dry, 0, sizeof dry);
}

bool SpringVerb::exec(SpringVerb* self, CycleBuffer cycle) {
  const Compiled& c = self->compiled.read();
  std::memcpy(self->dry, cycle, sizeof self->dry);
  if (!self->isActive()) {
    std::memset(cycle[0], 0, 16 * sizeof(float));
    std::memset(cycle[1], 0, 16 * sizeof(float));
  }
  for (int j = 0; j < kCycleFrames; j++) {
    const int n = self->counter + j;
    const float mu = (cycle[0][j] + cycle[1][j]) * 0.5f;
    self->input[n & 8191] = mu;
    float x[8];
    for (int ch = 0; ch < 8; ch++) x[ch] = self->input[(n - kStage1[ch]) & 8191];
    h8(x);
    for (int k = 0; k < 8; k++) self->stage2[kTo2[k]][n & 2047] = x[k];
    for (int ch = 0; ch < 8; ch++) x[ch] = self->stage2[ch][(n - kStage2[ch]) & 2047] * (ch >= 6 ? -1.0f : 1.0f);
    h8(x);
    for (int k = 0; k < 8; k++) self->stage3[kTo3[k]][n & 2047] = x[k];
    for (int ch = 0; ch < 8; ch++) x[ch] = self->stage3[ch][(n - kStage3[ch]) & 2047] * (ch == 1 ? -1.0f : 1.0f);
    h8(x);
    for (int k = 0; k < 8; k++) self->stage4[kTo4[k]][n & 2047] = x[k];
    float o[8];
    // The feedback uses the filter outputs of the previous sample, so line i loops in delay[i] + 1
    // samples.
    std::memcpy(o, self->lowOut, sizeof o);
    h8(o);
    for (int i = 0; i < 8; i++) {
      self->fdn[i][n & 16383] = c.gamma * o[i] + kInjectSign[i] * 0.01f * self->stage4[i][(n - kStage4[i]) & 2047];
    }
    float sigma = 0.0f;
    for (int i = 0; i < 8; i++) {
      const float r = self->fdn[i][(n - c.delay[i]) & 16383];
      self->lowOut[i] = (r + self->lowIn[i] + c.lowK1 * self->lowOut[i]) * c.lowInv;
      self->lowIn[i] = r;
      sigma += self->lowOut[i];
    }
    // First-order high-pass: with a constant sigma the output shrinks to about 0.98 of itself per
    // sample, so an offset fades out.
    const float y = 0.009722341f * (101.85589f * (sigma - self->hpIn) + 100.85589f * self->hpOut);
    self->hpIn = sigma;
    self->hpOut = y;
    self->wetBuf[j] = mu + c.wetGain * y;
  }
  // The counter wraps at 2^30, a multiple of every ring length, so the masked indices run on
  // without a jump. The step of 16 must match kCycleFrames.
  self->counter = (self->counter + 16) & 0x3FFFFFFF;
  for (int j = 0; j < kCycleFrames; j++) {
    cycle[0][j] = c.wet * self->wetBuf[j] + c.dry * self->dry[0][j];
    cycle[1][j] = c.wet * self->wetBuf[j] + c.dry * self->dry[1][j];
  }
  return false;
}

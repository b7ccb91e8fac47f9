/*
 * Splits each channel into a low and a high work row, then sums the rows with weights that carry
 * level, pan and stereo width. compile() turns the nodes into filter coefficients and an
 * eight-entry mix table; exec() runs the sections and reads the table once per cycle, so one cycle
 * never mixes two settings. The constructor publishes a neutral table before its own compile()
 * call.
 */
#include "app/Effects/Crossover.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/Effects/EffectMath.h"
#include "audio/QuadBiquad.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

Crossover::Crossover(NodeItem* parent_) : EffectBlock("Crossover", parent_, &effect_exec<Crossover>, 0) {
  freq = new NodeFloat(parent_, "freq", "Frequency", 20, 20000, 1000, "Hz", 0.2f, false, 0);
  loLevel = new NodeFloat(parent_, "lo_level", "Low Level", 0, 100, 100, "%", 0.5f, false, 0);
  loBalance = new NodeFloat(parent_, "lo_balance", "Low Pan", -100, 100, 0, "%", 0.5f, false, 0);
  loWidth = new NodeFloat(parent_, "lo_width", "Low Stereo", 0, 100, 100, "%", 0.5f, false, 0);
  hiLevel = new NodeFloat(parent_, "hi_level", "High Level", 0, 100, 100, "%", 0.5f, false, 0);
  hiBalance = new NodeFloat(parent_, "hi_balance", "High Pan", -100, 100, 0, "%", 0.5f, false, 0);
  hiWidth = new NodeFloat(parent_, "hi_width", "High Stereo", 0, 100, 100, "%", 0.5f, false, 0);
  level = new NodeFloat(parent_, "level", "Level", 0, 100, 100, "%", 0.5f, false, 0);
  for (NodeFloat* n : {freq, loLevel, loBalance, loWidth, hiLevel, hiBalance, hiWidth, level}) n->setLinkable(true);
  for (QuadBiquad*& s : sections) s = new QuadBiquad();
  bands = qv::alloc_floats16(4 * 16);
  float* m = mix.edit();
  const float initial[8] = {1, 1, 1, 1, 1, 1, 0, 0};
  std::memcpy(m, initial, sizeof initial);
  mix.publish();
  compile();
}

bool Crossover::compile() {
  compileActive();
  // The tangent warps the frequency for the bilinear transform. Both bands share the poles a1 and
  // a2 and differ only in their numerators. Two equal sections in cascade leave each band 6 dB
  // down at the crossover and in phase with the other, so equal gains sum to a flat magnitude.
  const double k = std::tan(std::min(static_cast<double>(freq->getValue()), 21600.0) * fx::kPiOverFs);
  const double n = 1.0 / (1.0 + std::sqrt(2.0) * k + k * k);
  const double a1 = 2.0 * (k * k - 1.0) * n;
  const double a2 = (1.0 - std::sqrt(2.0) * k + k * k) * n;
  const double lb0 = k * k * n;
  for (int pair : {0, 4}) {
    for (int s = 0; s < 2; s++) {
      sections[pair + s]->set_coeffs(static_cast<float>(lb0), static_cast<float>(2.0 * lb0), static_cast<float>(lb0),
                                     static_cast<float>(a1), static_cast<float>(a2));
      sections[pair + 2 + s]->set_coeffs(static_cast<float>(n), static_cast<float>(-2.0 * n), static_cast<float>(n),
                                         static_cast<float>(a1), static_cast<float>(a2));
    }
  }
  const float master = std::exp(3.469202f * level->toSlider());
  float* m = mix.edit();
  NodeFloat* levels[2] = {loLevel, hiLevel};
  NodeFloat* balances[2] = {loBalance, hiBalance};
  NodeFloat* widths[2] = {loWidth, hiWidth};
  for (int b = 0; b < 2; b++) {
    // The factor is 1 / (e^3.469202 - 1)^2, so slider positions of 1 for band and master give a
    // gain of 1, and either at 0 mutes the band. A band slider at 0.5 under a full master gives
    // 4.667 / 31.11 = 0.15.
    const float r = (std::exp(3.469202f * levels[b]->toSlider()) - 1.0f) * (master - 1.0f) * 0.0010331634f;
    const float u = balances[b]->getValue() / 100.0f;
    // Pan only turns down the far side: at +50 % the left gain is halved and the right one stays
    // at r.
    m[b] = u > 0 ? (1.0f - u) * r : r;      // left
    m[2 + b] = u < 0 ? (1.0f + u) * r : r;  // right
    const float w = widths[b]->getValue() / 100.0f;
    // Width 100 % gives 1 and 0, the channels untouched; width 0 gives 0.5 and 0.5, which is mono.
    m[4 + b] = (1.0f + w) / 2.0f;
    m[6 + b] = (1.0f - w) / 2.0f;
  }
  mix.publish();
  return false;
}

void Crossover::resetStatus() {
  for (QuadBiquad* s : sections) s->resetStatus();
  std::memset(bands, 0, sizeof(float) * 64);
}

bool Crossover::exec(Crossover* self, CycleBuffer cycle) {
  if (!self->isActive()) return false;
  float* ll = self->bands;
  float* lh = self->bands + 16;
  float* rl = self->bands + 32;
  float* rh = self->bands + 48;
  QuadBiquad* const* s = self->sections;
  // Both bands of a channel must be filtered before the mix loop below, which overwrites the
  // input.
  s[0]->exec(cycle[0], ll, kCycleFrames);
  s[1]->exec(ll, ll, kCycleFrames);
  s[2]->exec(cycle[0], lh, kCycleFrames);
  s[3]->exec(lh, lh, kCycleFrames);
  s[4]->exec(cycle[1], rl, kCycleFrames);
  s[5]->exec(rl, rl, kCycleFrames);
  s[6]->exec(cycle[1], rh, kCycleFrames);
  s[7]->exec(rh, rh, kCycleFrames);
  const float* m = self->mix.read();
  for (int i = 0; i < kCycleFrames; i++) {
    cycle[0][i] = m[0] * (ll[i] * m[4] + rl[i] * m[6]) + m[1] * (lh[i] * m[5] + rh[i] * m[7]);
    cycle[1][i] = m[2] * (rl[i] * m[4] + ll[i] * m[6]) + m[3] * (rh[i] * m[5] + lh[i] * m[7]);
  }
  return false;
}

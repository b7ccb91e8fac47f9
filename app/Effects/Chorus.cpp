/*
 * Delays the emphasised input by a slowly swept time and mixes it back with the undelayed signal.
 * compile turns the knobs into a published record and the level high-pass, and exec reads that
 * record once per cycle. Within exec the delay lines are read for the whole cycle before the new
 * input is written, which works because the shortest delay, 245.76 samples, is far longer than a
 * cycle. Both channels share one LFO phase and one write position.
 */
#include "app/Effects/Chorus.h"

#include <cmath>
#include <cstring>

#include "app/Effects/EffectMath.h"
#include "audio/AudioProcessor.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

// Putting the bilinear s into the band-pass leaves a numerator of 1 - z^-2, hence b1 = 0 and b2 =
// -b0: nothing passes at zero frequency or at half the sample rate. Dividing by n makes the
// leading denominator coefficient 1.
void bbd_band_pass(QuadBiquad& q, double a, double b, double c) {
  const double t = fx::kTwoFs;
  const double n = t * t + (b + c) * t + b * c;
  const double b0 = a * b * c * t / n;
  q.set_coeffs(static_cast<float>(b0), 0.0f, static_cast<float>(-b0), static_cast<float>(2.0 * (b * c - t * t) / n),
               static_cast<float>((t * t - (b + c) * t + b * c) / n));
}

// At zero frequency numerator and denominator both add up to 4m / n, so the gain there is 1.
void bbd_low_pass(QuadBiquad& q, double d, double e) {
  const double t = fx::kTwoFs;
  const double m = d * d + e * e;
  const double n = t * t + 2.0 * d * t + m;
  q.set_coeffs(static_cast<float>(m / n), static_cast<float>(2.0 * m / n), static_cast<float>(m / n),
               static_cast<float>(2.0 * (m - t * t) / n), static_cast<float>((t * t - 2.0 * d * t + m) / n));
}

namespace {
// ln 2.5: the clock table spans a factor of 2.5 over its 256 steps.
constexpr float kLnClockSpan = 0.9162908f;
}  // namespace

Chorus::Chorus(NodeItem* parent) : EffectBlock("Chorus", parent, &effect_exec<Chorus>, 0) {
  rate = new NodeFloat(parent, "rate", "Rate", 0.4f, 4.4f, 1.0f, "Hz", 0.15f, false, 2);
  depth = new NodeFloat(parent, "depth", "Depth", 0.0f, 100.0f, 50.0f, "%", 0.5f, false, 0);
  effect = new NodeFloat(parent, "effect", "Effect Level", 0.0f, 100.0f, 100.0f, "%", 0.5f, false, 0);
  rate->setLinkable(true);
  depth->setLinkable(true);
  effect->setLinkable(true);
  for (float*& l : lines) l = qv::alloc_floats16(kLine);
  // One entry more than the 256 steps, so that interpolating from entry 255 can read its right
  // neighbour.
  table = qv::alloc_floats16(257);
  table[0] = 245.76f;
  // Equal steps multiply the delay by equal factors: entry 0 is 245.76 samples, entry 128 about
  // 388.6 and entry 256 about 614.4.
  for (int i = 1; i <= 256; i++) table[i] = 245.76f * std::exp(static_cast<float>(i) / 256.0f * kLnClockSpan);
  std::memset(saved, 0, sizeof saved);
  std::memset(emphasised, 0, sizeof emphasised);
  std::memset(lineInput, 0, sizeof lineInput);
  std::memset(delayed, 0, sizeof delayed);
  for (int ch = 0; ch < 2; ch++) {
    emphasis[ch].set_coeffs(3.4975638f, 0.1830725f, -3.3144915f, -0.3561554f, -0.2776996f);
    deEmphasis[ch].set_coeffs(0.18093441f, 0.04806972f, -0.1328647f, -0.09351645f, -0.8103441f);
    bbd_band_pass(inBandPass[ch], 0.0033, 271.74268, 45334.54);
    bbd_low_pass(inLowPass[ch], 21361.678, 38441.566);
    bbd_band_pass(outBandPass[ch], 0.01089, 82.3924, 45316.918);
    bbd_low_pass(outLowPass[ch], 21359.563, 38438.43);
  }
  Compiled& c = record.edit();
  c = Compiled{0.0f, 0.5f, 1.0f};
  record.publish();
  compile();
}

bool Chorus::compile() {
  compileActive();
  Compiled& c = record.edit();
  c.increment = rate->getValue() * fx::kPhasePerHz;
  c.depth = depth->toSlider();
  const float e = effect->toSlider();
  // cachedEffect starts at -1 so that the first compile, run from the constructor, gives
  // levelHighPass its coefficients. At e = 1, x is 0, r is 47000, wetGain is 1 and k is about
  // 51.7; a smaller e raises r and lowers wetGain.
  if (e != cachedEffect) {
    const float x = std::exp((1.0f - e) * fx::kLn10) - 1.0f;
    const float r = 47000.0f + 27777.777f * x;
    c.wetGain = 47000.0f / r;
    const float k = (r * 1000000.0f / (1047000.0f + 27777.777f * x)) * 0.001152f;
    // A first-order high-pass: b0 and b1 cancel at zero frequency, and the gain at half the sample
    // rate is 1 for any positive k.
    for (QuadBiquad& q : levelHighPass)
      q.set_coeffs(k / (k + 1.0f), -k / (k + 1.0f), 0.0f, (1.0f - k) / (k + 1.0f), 0.0f);
    cachedEffect = e;
  }
  record.publish();
  return false;
}

// Clears the signal history, the LFO phase and the write position, but leaves the published
// settings and cachedEffect as they are.
void Chorus::resetStatus() {
  for (float* l : lines) std::memset(l, 0, sizeof(float) * kLine);
  std::memset(saved, 0, sizeof saved);
  std::memset(emphasised, 0, sizeof emphasised);
  std::memset(lineInput, 0, sizeof lineInput);
  std::memset(delayed, 0, sizeof delayed);
  for (int ch = 0; ch < 2; ch++) {
    for (QuadBiquad* q : {&emphasis[ch], &inBandPass[ch], &inLowPass[ch], &outBandPass[ch], &outLowPass[ch],
                          &levelHighPass[ch], &deEmphasis[ch]}) {
      q->resetStatus();
    }
  }
  phase = 0.0f;
  writeIndex = 0;
}

bool Chorus::exec(Chorus* self, CycleBuffer cycle) {
  const Compiled& c = self->record.read();
  // The mix below overwrites cycle, so the input is kept for the case where the block is off.
  std::memcpy(self->saved, cycle, sizeof self->saved);
  for (int ch = 0; ch < 2; ch++) {
    self->emphasis[ch].exec(cycle[ch], self->emphasised[ch], kCycleFrames);
    self->inBandPass[ch].exec(self->emphasised[ch], self->lineInput[ch], kCycleFrames);
    self->inLowPass[ch].exec(self->lineInput[ch], self->lineInput[ch], kCycleFrames);
  }
  const float* t = self->table;
  float ph = self->phase;
  for (int i = 0; i < kCycleFrames; i++) {
    const float tri = ph < 0.5f ? 2.0f * ph : 2.0f * (1.0f - ph);
    // The sweep is centred on table position 128: depth 1 covers 0 to 256, depth 0.5 covers 64 to
    // 192, and depth 0 stays at 128.
    const float p = (c.depth * (tri - 0.5f) + 0.5f) * 256.0f;
    const int k = static_cast<int>(p);
    const float f = p - static_cast<float>(k);
    // At the triangle's peak with full depth p is exactly 256, and t[k + 1] would lie past the
    // table.
    const float d = k > 255 ? t[256] : t[k] * (1.0f - f) + t[k + 1] * f;
    // Adding kLine keeps the position positive before it is wrapped. With writeIndex + i = 0 and d
    // = 614.4, x is 1433.6, so samples 1433 and 1434 are mixed 0.4 to 0.6.
    const float x = static_cast<float>(self->writeIndex + i + kLine) - d;
    const float fl = std::floor(x);
    const int j = static_cast<int>(fl);
    const float u = x - fl;
    for (int ch = 0; ch < 2; ch++) {
      const float* line = self->lines[ch];
      self->delayed[ch][i] = line[j & (kLine - 1)] * (1.0f - u) + line[(j + 1) & (kLine - 1)] * u;
    }
    ph += c.increment;
    if (ph >= 1.0f) ph -= 1.0f;
  }
  self->phase = ph;
  for (int ch = 0; ch < 2; ch++) {
    self->outBandPass[ch].exec(self->delayed[ch], self->delayed[ch], kCycleFrames);
    self->outLowPass[ch].exec(self->delayed[ch], self->delayed[ch], kCycleFrames);
    self->levelHighPass[ch].exec(self->delayed[ch], self->delayed[ch], kCycleFrames);
  }
  const float v = AudioProcessor::getDebounceVolume();
  for (int ch = 0; ch < 2; ch++) {
    float* line = self->lines[ch];
    for (int i = 0; i < kCycleFrames; i++) {
      float u = v * self->lineInput[ch][i];
      const float a = std::fabs(u);
      // Soft limit that meets the straight part at 1 with the same slope and approaches 2: an
      // input of 2 becomes 1.5, and the cubic term below then makes it about 1.446.
      if (a > 1.0f) u = std::copysign(2.0f - 1.0f / a, u);
      line[(self->writeIndex + i) & (kLine - 1)] = u - 0.016f * u * u * u;
      cycle[ch][i] = self->emphasised[ch][i] + self->delayed[ch][i] * c.wetGain;
    }
  }
  // The mask wraps correctly only while kLine is a power of two.
  self->writeIndex = (self->writeIndex + 16) & (kLine - 1);
  self->deEmphasis[0].exec(cycle[0], cycle[0], kCycleFrames);
  self->deEmphasis[1].exec(cycle[1], cycle[1], kCycleFrames);
  if (!self->isActive()) std::memcpy(cycle, self->saved, sizeof self->saved);
  return false;
}

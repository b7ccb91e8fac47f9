/*
 * Feeds each channel through a modulated delay line with filtered, limited feedback and adds the
 * delayed signal to the direct one. exec first reads a whole cycle from both lines at the position
 * of one shared triangle LFO, filters it, then forms the loop sum and writes the lines, and last
 * mixes the output. That order works because the shortest delay is longer than a cycle. compile()
 * turns the knobs into the sweep record and the resonance coefficients, while the LFO phase and
 * the write index belong to exec between resets.
 */
#include "app/Effects/Flanger.h"

#include <cmath>
#include <cstring>

#include "app/Effects/EffectMath.h"
#include "audio/AudioProcessor.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

namespace {
// ln 12.5: the clock table spans a factor of 12.5 over its 256 steps.
constexpr float kLnClockSpan = 2.5257285f;
}  // namespace

Flanger::Flanger(NodeItem* parent) : EffectBlock("Flanger", parent, &effect_exec<Flanger>, 0) {
  manual = new NodeFloat(parent, "manual", "Manual", 0.0f, 100.0f, 50.0f, "%", 0.5f, false, 0);
  depth = new NodeFloat(parent, "depth", "Depth", 0.0f, 100.0f, 50.0f, "%", 0.5f, false, 0);
  rate = new NodeFloat(parent, "rate", "Rate", 0.0625f, 10.0f, 0.5f, "Hz", 0.15f, false, 2);
  resonance = new NodeFloat(parent, "res", "Resonance", 0.0f, 100.0f, 50.0f, "%", 0.5f, false, 0);
  for (Node* n : {static_cast<Node*>(manual), static_cast<Node*>(depth), static_cast<Node*>(rate),
                  static_cast<Node*>(resonance)}) {
    n->setLinkable(true);
  }
  for (float*& l : lines) l = qv::alloc_floats16(kLine);
  table = qv::alloc_floats16(257);
  std::memset(dryCopy, 0, sizeof dryCopy);
  std::memset(inputCopy, 0, sizeof inputCopy);
  std::memset(delayOut, 0, sizeof delayOut);
  std::memset(resonanceOut, 0, sizeof resonanceOut);
  // Delays in samples at 48 kHz: entry 0 is 1.024 ms, entry 128 about 174 samples (3.6 ms) and
  // entry 256 is 614.4 samples (12.8 ms). The 257th entry lets interpolation read k + 1 at k =
  // 255.
  table[0] = 49.152004f;
  for (int i = 1; i <= 256; i++) table[i] = std::exp(static_cast<float>(i) * 0.00390625f * kLnClockSpan) * 49.152004f;
  for (int ch = 0; ch < 2; ch++) {
    input1[ch].set_coeffs(3.4975638f, 0.18307251f, -3.3144915f, -0.35615543f, -0.27769959f);
    input2[ch].set_coeffs(0.74742627f, -1.2914304f, 0.54400414f, -1.640401f, 0.64231056f);
    pre1[ch].set_coeffs(0.86542499f, 0.1382468f, -0.72717822f, -0.091088049f, -0.63241833f);
    pre2[ch].set_coeffs(0.99685335f, -0.99685335f, 0.0f, -0.99370676f, 0.0f);
    post1[ch].set_coeffs(0.20918904f, 0.047157139f, -0.16203192f, -1.3483647f, 0.4426789f);
    post2[ch].set_coeffs(0.69186592f, 0.0f, -0.69186592f, -0.43526146f, -0.56209129f);
    post3[ch].set_coeffs(0.26739389f, 0.53478777f, 0.26739389f, -0.22963868f, 0.29921418f);
    output[ch].set_coeffs(0.18093441f, 0.048069719f, -0.1328647f, -0.093516432f, -0.8103441f);
  }
  Compiled& c = record.edit();
  c = Compiled{0.0f, 0.5f, 0.5f};
  record.publish();
  // Replaces the starting values with those of the nodes and gives the resonance sections their
  // first coefficients, which the constructor sets nowhere else.
  compile();
}

bool Flanger::compile() {
  compileActive();
  Compiled& c = record.edit();
  c.sweepBase = 1.0f - manual->toSlider();
  c.sweepDepth = depth->toSlider();
  c.increment = rate->getValue() * fx::kPhasePerHz;
  // The knob is bent so that it acts early: x = 0.5 already gives d of about 31700 out of 50000.
  // At x = 0, d and with it b0 are 0, so nothing is fed back. The numerator b0, -2 b0, b0 has a
  // double zero at DC, which keeps a constant offset from circulating in the loop.
  const float x = resonance->toSlider();
  const float d = (1.0f - std::pow(1.0f - x, 1.451115f)) * 50000.0f;
  const float e = (d + 39095.0f) * 4.7e-8f + 0.00235f;
  const float f = (d * (50000.0f - d) + 1.95475e9f) * 2.0358144e-5f;
  const float g = 1.0f / (1.0f + fx::kTwoFs * e + f);
  const float b0 = 0.9568328f * d * g;
  for (QuadBiquad& q : resonanceSection) {
    q.set_coeffs(b0, -2.0f * b0, b0, 2.0f * (1.0f - f) * g, (1.0f - fx::kTwoFs * e + f) * g);
  }
  record.publish();
  return false;
}

// Clears the state that exec advances without a lock, so it must not overlap with exec.
void Flanger::resetStatus() {
  for (float* l : lines) std::memset(l, 0, sizeof(float) * kLine);
  std::memset(dryCopy, 0, sizeof dryCopy);
  std::memset(inputCopy, 0, sizeof inputCopy);
  std::memset(delayOut, 0, sizeof delayOut);
  std::memset(resonanceOut, 0, sizeof resonanceOut);
  for (int ch = 0; ch < 2; ch++) {
    for (QuadBiquad* q : {&input1[ch], &input2[ch], &pre1[ch], &pre2[ch], &post1[ch], &post2[ch], &post3[ch],
                          &output[ch], &resonanceSection[ch]}) {
      q->resetStatus();
    }
  }
  phase = 0.0f;
  writeIndex = 0;
}

bool Flanger::exec(Flanger* self, CycleBuffer cycle) {
  const Compiled& c = self->record.read();
  std::memcpy(self->dryCopy, cycle, sizeof self->dryCopy);
  for (int ch = 0; ch < 2; ch++) {
    // The first section's output is kept as the direct path of the final mix; the second section
    // shapes only what goes to the delay line.
    self->input1[ch].exec(cycle[ch], self->inputCopy[ch], kCycleFrames);
    self->input2[ch].exec(self->inputCopy[ch], cycle[ch], kCycleFrames);
  }
  const float* t = self->table;
  float ph = self->phase;
  for (int i = 0; i < kCycleFrames; i++) {
    const float tri = ph < 0.5f ? 2.0f * ph : 2.0f * (1.0f - ph);
    // Depth blends between the fixed base and the full triangle. A base and depth of 0.5 sweep x
    // over 0.25 to 0.75 of the table; depth 0 holds the base.
    const float x = (c.sweepBase + c.sweepDepth * (tri - c.sweepBase)) * 256.0f;
    const unsigned k = static_cast<unsigned>(x);
    const float fk = x - static_cast<float>(k);
    // At the very top x is 256 and k + 1 would lie past the table, so the last entry is used
    // directly.
    const float d = k > 255 ? t[256] : t[k] * (1.0f - fk) + t[k + 1] * fk;
    // Adding kLine keeps the position positive before the cast to unsigned. With writeIndex 0, i =
    // 0 and d = 49.152 it is 1998.848: samples 1998 and 1999 are mixed with weights 0.152 and
    // 0.848. Even the newest sample read was written in an earlier cycle.
    const float pos = static_cast<float>(self->writeIndex + i + kLine) - d;
    const unsigned j = static_cast<unsigned>(pos) & (kLine - 1);
    const float u = pos - std::trunc(pos);
    for (int ch = 0; ch < 2; ch++) {
      const float* line = self->lines[ch];
      self->delayOut[ch][i] = (1.0f - u) * line[j] + u * line[(j + 1) & (kLine - 1)];
    }
    ph += c.increment;
    if (ph >= 1.0f) ph -= 1.0f;
  }
  self->phase = ph;
  for (int ch = 0; ch < 2; ch++) {
    self->post1[ch].exec(self->delayOut[ch], self->delayOut[ch], kCycleFrames);
    self->post2[ch].exec(self->delayOut[ch], self->delayOut[ch], kCycleFrames);
    self->post3[ch].exec(self->delayOut[ch], self->delayOut[ch], kCycleFrames);
    self->resonanceSection[ch].exec(self->delayOut[ch], self->resonanceOut[ch], kCycleFrames);
  }
  const float vol = AudioProcessor::getDebounceVolume();
  for (int ch = 0; ch < 2; ch++) {
    for (int i = 0; i < kCycleFrames; i++) {
      // The volume scales only what enters the loop; the direct path in inputCopy is not scaled by
      // it here.
      float v = vol * cycle[ch][i] + self->resonanceOut[ch][i];
      const float a = std::fabs(v);
      if (a > 1.0f) {
        // The knee joins the straight part with slope 1 and then flattens to a slope of about
        // 0.09: an input of 2 comes out near 1.18.
        v = std::copysign(1.0f + 0.09090909f * (a - 1.0f) + 0.090909086f * (1.0f - std::exp(10.0f * (1.0f - a))), v);
      }
      cycle[ch][i] = v;
    }
    self->pre1[ch].exec(cycle[ch], cycle[ch], kCycleFrames);
    self->pre2[ch].exec(cycle[ch], cycle[ch], kCycleFrames);
    float* line = self->lines[ch];
    for (int i = 0; i < kCycleFrames; i++) {
      float y = cycle[ch][i];
      const float a = std::fabs(y);
      // Keeps the magnitude below 2, where the cubic still rises, so stored samples stay below
      // about 1.87. For example, 2 becomes 1.5 and is stored as 1.446.
      if (a > 1.0f) y = std::copysign(1.0f + (a - 1.0f) / a, y);
      line[(self->writeIndex + i) & (kLine - 1)] = y - 0.016f * y * y * y;
    }
  }
  // Advances only after both channels are written, since they share the index.
  self->writeIndex = (self->writeIndex + 16) & (kLine - 1);
  for (int ch = 0; ch < 2; ch++) {
    for (int i = 0; i < kCycleFrames; i++) cycle[ch][i] = self->inputCopy[ch][i] + 1.7407408f * self->delayOut[ch][i];
    self->output[ch].exec(cycle[ch], cycle[ch], kCycleFrames);
  }
  // Bypass happens last, so the lines, filters and LFO keep running and hold current signal when
  // the block is switched on.
  if (!self->isActive()) std::memcpy(cycle, self->dryCopy, sizeof self->dryCopy);
  return false;
}

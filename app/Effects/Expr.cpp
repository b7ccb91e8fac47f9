/*
 * Turns the pedal's volume and wah settings into five biquad coefficients and crossfades the audio
 * onto them. compile() reads the nodes, limits how fast the position moves, designs one filter for
 * both channels and gives it to whichever set is silent, then points the fade towards that set.
 * exec runs both sets on the same input, mixes them by the fade weight and moves the weight once
 * per cycle. The threads coordinate through the fade and direction atomics, so a new design is
 * handed over only after exec has brought the fade to one of its ends.
 */
#include "app/Effects/Expr.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/Effects/EffectMath.h"
#include "audio/QuadBiquad.h"
#include "porting/esp_port.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

namespace {

std::atomic<int64_t (*)()> clock_override{nullptr};

int64_t now_us() {
  auto c = clock_override.load(std::memory_order_acquire);
  return c != nullptr ? c() : esp_timer_get_time();
}

constexpr float kFadeStep = 0.006666667f;  // 150 cycles, 50 ms

}  // namespace

void Expr::setClockForTest(int64_t (*clock)()) {
  clock_override.store(clock, std::memory_order_release);
}

Expr::Expr(NodeItem* parent_) : EffectBlock("Expr", parent_, &effect_exec<Expr>, 1) {
  for (QuadBiquad*& f : filters) f = new QuadBiquad();
  auto* vfold = new NodeItem(parent_, "vfold", "Volume", "", "vfolder");
  volOnOff = new NodeOnOff(vfold, "Enable", NodeOnOff::OFF);
  vol = new NodeFloat(vfold, "vol", "Volume", 0, 100, 50, "%", 0.5f, false, 0);
  boost = new NodeFloat(vfold, "boost", "Boost", 0, 12, 0, "dB", 0.5f, false, 1);
  auto* wfolder = new NodeItem(parent_, "wfolder", "Wah", "", "vfolder");
  wahOnOff = new NodeOnOff(wfolder, "Enable", NodeOnOff::OFF);
  mode = new NodeEnum(wfolder, "mode", "Mode", {"Cry", "Vintage"}, "Cry");
  pos = new NodeFloat(wfolder, "pos", "Position", 0, 100, 50, "%", 0.5f, false, 0);
  intensity = new NodeFloat(wfolder, "int", "Emphasis", 0, 100, 50, "%", 0.5f, false, 0);
  loSweep = new NodeFloat(wfolder, "lo_sw", "Lo-Sweep", 200, 800, 450, "Hz", 0.2f, false, 0);
  hiSweep = new NodeFloat(wfolder, "hi_sw", "Hi-Sweep", 1000, 4000, 2200, "Hz", 0.2f, false, 0);
  offVal = new NodeEnum(wfolder, "off_val", "Off Value", {"Disabled", "5%", "10%", "90%", "95%"}, "Disabled");
  pos->setLinkable(true);
  vol->setLinkable(true);
  boost->setLinkable(true);
  scratchL = qv::alloc_floats16(kCycleFrames);
  scratchR = qv::alloc_floats16(kCycleFrames);
}

const float* Expr::filterCoefficients(int i) const {
  return filters[i]->coefficients();
}

// Needs repeated calls while the pedal moves, since one call advances the position only as far as
// the elapsed time allows.
bool Expr::compile() {
  compileActive();
  const float p = pos->getValue() * 0.01f;
  const float e = intensity->getValue() * 0.01f;
  const int64_t dt = now_us() - lastCompile;
  lastCompile = now_us();

  // b is the bypassed share and q the position rescaled to the travel that is left. With "5%", p =
  // 0.025 gives b = 1 (full bypass), p = 0.05 gives b = 0, and the remaining 0.05..1 is stretched
  // to 0..1. The toe settings mirror this: with "95%", bypass starts at 0.95 and is complete at
  // 0.975.
  float b = 0.0f, q = p;
  if (offVal->isValue("5%")) {
    b = std::clamp((0.05f - p) * 40.0f, 0.0f, 1.0f);
    q = (p - 0.05f) * 1.0526316f;
  } else if (offVal->isValue("10%")) {
    b = std::clamp((0.1f - p) * 20.0f, 0.0f, 1.0f);
    q = (p - 0.1f) * 1.1111112f;
  } else if (offVal->isValue("95%")) {
    b = std::clamp(static_cast<float>((p - 0.95f) * 39.99999940395356), 0.0f, 1.0f);
    q = p * 1.0526316f;
  } else if (offVal->isValue("90%")) {
    b = std::clamp(static_cast<float>((p - 0.9f) * 19.99999970197678), 0.0f, 1.0f);
    q = p * 1.1111112f;
  }
  q = std::min(q, 1.0f);

  float dry = 1.0f, wet = 0.0f;
  if (!wahOnOff->isValue(NodeOnOff::OFF)) {
    dry = b;
    wet = 1.0f - b;
  }
  float A = 1.0f;
  // The volume curve is exponential and normalised: 0 % gives 0, 50 % about 0.15 and 100 % gives
  // 1, before the boost in dB. With the volume off the boost has no effect either.
  if (volOnOff->isValue(NodeOnOff::ON)) {
    A = (std::exp(0.03469202f * vol->getValue()) - 1.0f) * std::pow(10.0f, 0.05f * boost->getValue()) *
        0.032142857580768826f;
  }

  // dt is in microseconds, so full travel takes at least 0.2 s: 10 ms between calls allows a step
  // of 0.05.
  const float step = static_cast<float>(dt) * 5e-6f;
  if (q - smoothed > step) {
    smoothed += step;
  } else if (smoothed - q > step) {
    smoothed -= step;
  } else {
    smoothed = q;
  }
  // In the heel bypass zone q is negative; the clamp holds the sweep at its low end there.
  smoothed = std::clamp(smoothed, 0.0f, 1.0f);
  const float s = smoothed;
  const float lo = loSweep->getValue(), hi = hiSweep->getValue();
  // Geometric sweep, even in octaves: with 450 and 2200 Hz, s = 0.5 gives about 995 Hz.
  const float fc = lo * std::pow(hi / lo, s);

  float c[5];
  // Both branches interpolate the coefficients between a plain gain and the wah. At wet = 0 they
  // reduce to {A, 0, 0, 0, 0}, so volume and bypass need no second filter. Here the Q falls as the
  // pedal advances: with e = 0.5 it goes from 8 at s = 0 to 2 at s = 1, while gp rises from 0.1 to
  // 0.4.
  if (mode->isValue("Cry")) {
    const float Q = (e + 0.5f) * std::exp2(3.0f - 2.0f * s);
    const float gp = 0.1f * std::exp2(2.0f * s) * (e + 0.5f);
    const float P = fc * fx::kPhasePerHz;
    const float r = 1.0f - static_cast<float>(M_PI) * P / Q;
    const float cs = std::cos(2.0f * static_cast<float>(M_PI) * P);
    c[0] = A * (dry + wet * gp);
    c[1] = -A * wet * gp;
    c[2] = 0.0f;
    c[3] = -2.0f * r * cs * wet;
    c[4] = r * r * wet;
  } else {
    // Low-pass with a Q of 4e + 2, that is 2 to 6 over the emphasis range.
    const float w = static_cast<float>(fc * fx::kRadPerHzD);
    const float alpha = std::sin(w) * 0.5f / (4.0f * e + 2.0f);
    const float n = 1.0f / (1.0f + alpha);
    const float cw = std::cos(w);
    c[0] = A * (dry + wet * (1.0f - cw) * n / 2.0f);
    c[1] = A * wet * (1.0f - cw) * n;
    c[2] = A * wet * (1.0f - cw) * n / 2.0f;
    c[3] = -2.0f * wet * cw * n;
    c[4] = wet * (1.0f - alpha) * n;
  }

  // Only the silent set takes new coefficients; while a fade runs nothing is written.
  const float f = fade.load(std::memory_order_acquire);
  // The exact comparisons work because exec clamps the weight to exactly 0 or 1. Coefficients
  // computed during a fade are dropped; a later call at either end computes them afresh. The
  // release store of the direction comes after the coefficients, so that exec sees them before it
  // starts to fade in that set.
  if (f == 1.0f) {
    filters[0]->set_coeffs(c[0], c[1], c[2], c[3], c[4]);
    filters[2]->set_coeffs(c[0], c[1], c[2], c[3], c[4]);
    direction.store(0, std::memory_order_release);
  } else if (f == 0.0f) {
    filters[1]->set_coeffs(c[0], c[1], c[2], c[3], c[4]);
    filters[3]->set_coeffs(c[0], c[1], c[2], c[3], c[4]);
    direction.store(1, std::memory_order_release);
  }
  return false;
}

void Expr::resetStatus() {
  // Compile thread, while the block is out of the grid.
  for (QuadBiquad* f : filters) f->resetStatus();
  std::memset(scratchL, 0, sizeof(float) * kCycleFrames);
  std::memset(scratchR, 0, sizeof(float) * kCycleFrames);
  fade.store(0.0f, std::memory_order_relaxed);
  direction.store(0, std::memory_order_relaxed);
  // With the compile time at 0 the next dt is the whole clock reading, so the position normally
  // jumps to the pedal instead of gliding up from 0.
  smoothed = 0.0f;
  lastCompile = 0;
}

bool Expr::exec(Expr* self, CycleBuffer cycle) {
  if (!self->isActive()) return false;
  const float f = self->fade.load(std::memory_order_relaxed);
  float* scratch[2] = {self->scratchL, self->scratchR};
  for (int ch = 0; ch < 2; ch++) {
    // Set A must run first, into scratch, because set B overwrites the input in place. Both run
    // even at weight 0, which keeps their states following the signal.
    self->filters[2 * ch]->exec(cycle[ch], scratch[ch], kCycleFrames);
    self->filters[2 * ch + 1]->exec(cycle[ch], cycle[ch], kCycleFrames);
    for (int i = 0; i < kCycleFrames; i++) cycle[ch][i] = f * cycle[ch][i] + (1.0f - f) * scratch[ch][i];
  }
  const float next = self->direction.load(std::memory_order_acquire) == 1 ? f + kFadeStep : f - kFadeStep;
  self->fade.store(std::clamp(next, 0.0f, 1.0f), std::memory_order_release);
  return false;
}

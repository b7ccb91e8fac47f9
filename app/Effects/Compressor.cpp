/*
 * Compresses a stereo cycle in one of two ways. Dyn mode runs a feedback loop of its own between a
 * voicing filter and a tone filter, while Studio mode hands the cycle to comp. compile converts
 * the knobs into atomics, filter coefficients and comp's settings, and exec loads the atomics once
 * per cycle. In the other direction, exec leaves its last Dyn gain in dynGainShown, which compile
 * copies to the status node.
 */
#include "app/Effects/Compressor.h"

#include <cmath>
#include <cstring>

#include "app/Effects/EffectMath.h"
#include "audio/AudioProcessor.h"
#include "audio/QuadBiquad.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodePreset.h"

Compressor::Compressor(NodeItem* parent_, NodePreset* preset)
    : EffectBlock("Compressor", parent_, &effect_exec<Compressor>, 1) {
  for (int ch = 0; ch < 2; ch++) {
    voicing[ch] = new QuadBiquad();
    tone[ch] = new QuadBiquad();
  }
  sensitivity = new NodeFloat(parent_, "sensitivity", "Sensitivity", 0, 1, 0.5f, "", 0.5f, false);
  threshold = new NodeFloat(parent_, "threshold", "Threshold", -60, 0, -40, "dB", 0.5f, false, 1);
  ratio = new NodeFloat(parent_, "ratio", "Ratio", 1, 12, 2, "", 0.5f, false, 2);
  makeup = new NodeFloat(parent_, "makeup", "Makeup", 0, 20, 9, "dB", 0.5f, false, 1);
  attack = new NodeFloat(parent_, "attack", "Attack", 5, 100, 10, "ms", 0.2f, false);
  release = new NodeFloat(parent_, "release", "Release", 100, 2000, 400, "ms", 0.2f, false);
  tn = new NodeFloat(parent_, "tn", "Tone", 0, 100, 50, "%", 0.5f, false, 0);
  knee = new NodeFloat(parent_, "knee", "Knee", 1, 20, 1, "dB", 0.5f, false, 1);
  md = new NodeEnum(parent_, "md", "Mode", {"Dyn", "Studio"}, "Dyn");
  stat = new NodeFloat(parent_, "_stat", "Status", 0, 1, 1, "", 0.5f, false);
  for (NodeFloat* n : {sensitivity, threshold, makeup, tn}) n->setLinkable(true);
  // These belong to Studio mode and the block starts in Dyn; compile swaps the two groups when the
  // mode changes.
  for (NodeFloat* n : {threshold, ratio, knee}) n->setStyleVisible(false);
  // stat is a reading that compile writes, not a setting. preset may be null.
  if (preset != nullptr) preset->addIgnoreNode(stat);
}

bool Compressor::compile() {
  compileActive();
  // Any value other than "Dyn" selects Studio.
  const bool studio = !md->isValue("Dyn");
  mode.store(studio ? 1 : 0, std::memory_order_relaxed);
  for (NodeFloat* n : {threshold, ratio, knee}) {
    if (n->getStyleVisible() != studio) n->setStyleVisible(studio);
  }
  for (NodeFloat* n : {tn, sensitivity}) {
    if (n->getStyleVisible() == studio) n->setStyleVisible(!studio);
  }
  stat->setValue(studio ? comp.getActualGain() : dynGainShown.load(std::memory_order_relaxed));

  sens1000.store(sensitivity->getValue() * 1000.0f, std::memory_order_relaxed);
  attackA.store(fx::one_pole_coefficient(attack->getValue()), std::memory_order_relaxed);
  releaseR.store(fx::one_pole_coefficient(release->getValue()), std::memory_order_relaxed);
  comp.load(threshold->getValue(), ratio->getValue(), attack->getValue(), release->getValue(), makeup->getValue(),
            knee->getValue());
  // The Dyn path applies this gain itself; comp has received the same makeup through load above.
  makeupGain.store(fx::db_to_gain(makeup->getValue()), std::memory_order_relaxed);
  for (int ch = 0; ch < 2; ch++) {
    voicing[ch]->set_coeffs(3.2045f, -5.78f, 2.5775f, -1.279f, 0.2797f);
    // The last argument is 0 with the knob at 50 and runs from -7 at 0 to 7 at 100.
    tone[ch]->set_hpf_shelf(3200.0f, 0.7f, (tn->getValue() - 50.0f) * 0.14f);
  }
  return false;
}

// An envelope of 0 and a gain of 1 belong together, since 1 / (1 + s * 0) = 1.
void Compressor::resetStatus() {
  // Compile thread, while the block is out of the grid.
  envelope = 0.0f;
  gain = 1.0f;
  dynGainShown.store(1.0f, std::memory_order_relaxed);
  comp.resetStatus();
  for (int ch = 0; ch < 2; ch++) {
    voicing[ch]->resetStatus();
    tone[ch]->resetStatus();
  }
}

bool Compressor::exec(Compressor* self, CycleBuffer cycle) {
  if (!self->isActive()) return false;
  alignas(16) float scratch[2][kCycleFrames];
  // Runs before the mode test, so the voicing filters keep following the input in Studio mode too,
  // although scratch is then not used.
  self->voicing[0]->exec(cycle[0], scratch[0], kCycleFrames);
  self->voicing[1]->exec(cycle[1], scratch[1], kCycleFrames);
  if (self->mode.load(std::memory_order_relaxed) == 1) {
    self->comp.execStereo(cycle[0], cycle[1], cycle[0], cycle[1], 16);
    return false;
  }
  const float volume = AudioProcessor::getDebounceVolume();
  const float a = self->attackA.load(std::memory_order_relaxed);
  const float r = self->releaseR.load(std::memory_order_relaxed);
  const float s = self->sens1000.load(std::memory_order_relaxed);
  float e = self->envelope, g = self->gain;
  for (int i = 0; i < kCycleFrames; i++) {
    // g comes from the previous sample, so the detector measures the already compressed output
    // rather than the input.
    const float yl = g * scratch[0][i];
    const float yr = g * scratch[1][i];
    scratch[0][i] = yl;
    scratch[1][i] = yr;
    // The louder channel drives one gain for both, which keeps their balance.
    const float d = std::max(std::fabs(yl), std::fabs(yr)) * volume;
    // A rising level moves the envelope with the attack coefficient, a falling one with the
    // release coefficient.
    e = d > e ? a * e + (1.0f - a) * d : r * e + (1.0f - r) * d;
    // A larger envelope gives a smaller gain. With sensitivity 0.5, s is 500, so an envelope of
    // 0.01 gives g = 1 / 6; with sensitivity 0 the gain stays 1.
    g = 1.0f / (1.0f + s * e);
  }
  self->envelope = e;
  self->gain = g;
  self->dynGainShown.store(g, std::memory_order_relaxed);
  self->tone[0]->exec(scratch[0], cycle[0], kCycleFrames);
  self->tone[1]->exec(scratch[1], cycle[1], kCycleFrames);
  // Makeup and volume come after the loop, so makeup does not feed back into the envelope.
  const float out = self->makeupGain.load(std::memory_order_relaxed) * volume;
  for (int ch = 0; ch < 2; ch++)
    for (int i = 0; i < kCycleFrames; i++) cycle[ch][i] *= out;
  return false;
}

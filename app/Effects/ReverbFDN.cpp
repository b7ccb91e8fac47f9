/*
 * Recirculates sound through four delay lines that are cross-mixed on every pass. compile()
 * derives feedback gains, output weights and modulation depth from the controls and publishes
 * them. For each cycle exec() reads all four lines, takes the output sums, then damps and diffuses
 * the reads and writes them back mixed with the new input. Reading a whole cycle before writing it
 * works because each delay is far longer than a cycle.
 */
#include "app/Effects/ReverbFDN.h"

#include <cmath>
#include <cstring>

#include "app/Effects/EffectMath.h"
#include "audio/AudioProcessor.h"
#include "audio/DryWetLevel.h"
#include "audio/SchroederAllPass.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

ReverbFDN::ReverbFDN(NodeItem* parent_) : EffectBlock("ReverbFDN", parent_, &effect_exec<ReverbFDN>, 0) {
  onOff->setLinkable(false);
  mode = new NodeEnum(parent_, "mode", "Mode", {"ROOM", "HALL", "GALAXY"}, "ROOM");
  decay = new NodeFloat(parent_, "decay", "Decay", 0.0f, 1.0f, 0.2f, "", 0.2f, false);
  mix = new NodeFloat(parent_, "mix", "Dry-Wet", 0.0f, 1.0f, 0.5f, "", 0.5f, false);
  mod = new NodeFloat(parent_, "mod", "Modulation", 0.0f, 100.0f, 25.0f, "%", 0.5f, false, 0);
  lvl = new NodeFloat(parent_, "lvl", "Level", 0.0f, 100.0f, 100.0f, "%", 0.5f, false, 0);
  hiDamp = new NodeFloat(parent_, "hi_damp", "Hi Damp", 900.0f, 18000.0f, 10000.0f, "Hz", 0.2f, true, 0);
  loDamp = new NodeFloat(parent_, "lo_damp", "Lo Damp", 20.0f, 1200.0f, 20.0f, "Hz", 0.2f, false, 0);
  for (NodeFloat* n : {decay, mix, lvl, hiDamp, loDamp}) n->setLinkable(true);
  Compiled& c = compiled.edit();
  // Zero weights make both output sums silent until the first compile pass.
  std::memset(&c, 0, sizeof c);
  compiled.publish();
  for (auto& l : lines) l = qv::alloc_floats16(kLine);
  for (auto& a : allPass) a = new SchroederAllPass(2048);
  dryWet = new DryWetLevel(mix, lvl, onOff);
  static const float kRate[4] = {0.565f / fx::kSampleRate, 1.415f / fx::kSampleRate, 0.305f / fx::kSampleRate,
                                 0.415f / fx::kSampleRate};
  static const float kPhase[4] = {0.0f, 0.32f, 0.17f, 0.63f};
  for (int k = 0; k < 4; k++) {
    rate[k] = kRate[k];
    phase[k] = kPhase[k];
    direction[k] = 1.0f;
  }
  std::memset(dry, 0, sizeof dry);
  std::memset(reads, 0, sizeof reads);
  std::memset(sums, 0, sizeof sums);
}

bool ReverbFDN::compile() {
  compileActive();
  Compiled& c = compiled.edit();
  const float d = decay->getValue();
  // Decay time in seconds: HALL 1 to 3, GALAXY 2 to 30, ROOM 0.1 to 1.
  const float T =
      mode->isValue("HALL") ? 2.0f * d + 1.0f : (mode->isValue("GALAXY") ? 28.0f * d + 2.0f : 0.9f * d + 0.1f);
  static const int kDelays[4] = {GALAXY_DELAY_1, GALAXY_DELAY_2, GALAXY_DELAY_3, GALAXY_DELAY_4};
  static const int kAllPass[4] = {GALAXY_DELAY_ALLPASS_1, GALAXY_DELAY_ALLPASS_2, GALAXY_DELAY_ALLPASS_3,
                                  GALAXY_DELAY_ALLPASS_4};
  for (int k = 0; k < 4; k++) {
    c.delay[k] = kDelays[k];
    // The first argument falls exponentially with the section's length relative to the first one:
    // 214 samples give 0.52, 412 give 0.28.
    allPass[k]->compile(std::exp(-0.6568152f * static_cast<float>(kAllPass[k]) / static_cast<float>(kAllPass[0])),
                        static_cast<unsigned>(kAllPass[k]));
  }
  // Gain per sample that reaches 0.001, or -60 dB, after T seconds. Raised to a line's delay it
  // gives that line's gain per pass, so long and short lines fade at the same rate.
  const float base = std::exp(-6.907755279f / (T * fx::kSampleRate));
  const float total = static_cast<float>(c.delay[0] + c.delay[1] + c.delay[2] + c.delay[3]);
  for (int k = 0; k < 4; k++) {
    c.gain[k] = std::pow(base, static_cast<float>(c.delay[k]));
    c.weight[k] = 0.5f * static_cast<float>(c.delay[k]) / total;
  }
  c.lambda = mod->getValue() * 0.008f + 0.2f;
  compiled.publish();
  dryWet->compile();
  // The sign matrix in exec() doubles the signal's magnitude; the 0.5 cancels that, so the decay
  // gain alone sets the loss per pass.
  for (int k = 0; k < 4; k++) damping[k].set_lohi_cut_1_order(loDamp->getValue(), hiDamp->getValue(), 0.5f * c.gain[k]);
  return false;
}

void ReverbFDN::resetStatus() {
  for (float* l : lines) std::memset(l, 0, kLine * sizeof(float));
  for (int k = 0; k < 4; k++) {
    damping[k].resetStatus();
    allPass[k]->resetStatus();
  }
  std::memset(reads, 0, sizeof reads);
  std::memset(sums, 0, sizeof sums);
  std::memset(dry, 0, sizeof dry);
  writeIndex = 0;
}

bool ReverbFDN::exec(ReverbFDN* self, CycleBuffer cycle) {
  const Compiled& c = self->compiled.read();
  std::memcpy(self->dry, cycle, sizeof self->dry);
  // The dry copy is taken first, so switching off silences the network's input while the tail
  // rings on.
  if (!self->isActive()) {
    std::memset(cycle[0], 0, 16 * sizeof(float));
    std::memset(cycle[1], 0, 16 * sizeof(float));
  }
  constexpr int mask = kLine - 1;
  static const float kDepth[4] = {11.0f, 107.0f, 47.0f, 89.0f};
  const int n = self->writeIndex;
  for (int k = 0; k < 4; k++) {
    // Direction is tested once per cycle, so a falling phase turns while it still has fewer than
    // 16 steps left and cannot drop below 0.
    if (self->phase[k] < 16.0f * self->rate[k]) self->direction[k] = 1.0f;
    if (self->phase[k] >= 1.0f) self->direction[k] = -1.0f;
  }
  for (int j = 0; j < kCycleFrames; j++) {
    for (int k = 0; k < 4; k++) {
      self->phase[k] += self->rate[k] * self->direction[k];
      const float pos = static_cast<float>(((n - c.delay[k]) & mask) + j) + self->phase[k] * c.lambda * kDepth[k];
      const int i = static_cast<int>(std::floor(pos));
      const float t = pos - static_cast<float>(i);
      const float* line = self->lines[k];
      self->reads[k][j] = line[i & mask] + t * (line[(i + 1) & mask] - line[i & mask]);
    }
  }
  float* A = self->sums[0];
  float* B = self->sums[1];
  for (int j = 0; j < kCycleFrames; j++) {
    const float r1 = c.weight[0] * self->reads[0][j], r2 = c.weight[1] * self->reads[1][j];
    const float r3 = c.weight[2] * self->reads[2][j], r4 = c.weight[3] * self->reads[3][j];
    A[j] = r1 + r2 + r3 + r4;
    B[j] = r1 - r2 + r3 - r4;
  }
  for (int k = 0; k < 4; k++) {
    self->damping[k].exec(self->reads[k], self->reads[k], kCycleFrames);
    self->allPass[k]->exec(self->reads[k], self->reads[k], kCycleFrames);
  }
  int w = n;
  for (int j = 0; j < kCycleFrames; j++) {
    const float x = (cycle[0][j] + cycle[1][j]) * AudioProcessor::getDebounceVolume() * 0.707f + self->reads[0][j];
    const float r2 = self->reads[1][j], r3 = self->reads[2][j], r4 = self->reads[3][j];
    self->lines[0][w] = x + r2 + r3 + r4;
    self->lines[1][w] = x - r2 + r3 - r4;
    self->lines[2][w] = x + r2 - r3 - r4;
    self->lines[3][w] = x - r2 - r3 + r4;
    w = (w + 1) & mask;
  }
  self->writeIndex = w;
  const DryWetGains g = self->dryWet->getGains();
  for (int j = 0; j < kCycleFrames; j++) {
    cycle[0][j] = self->dry[0][j] * g.dry + (A[j] + B[j]) * g.wet;
    cycle[1][j] = self->dry[1][j] * g.dry + (A[j] - B[j]) * g.wet;
  }
  return false;
}

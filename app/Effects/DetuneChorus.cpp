/*
 * Turns one cycle of stereo audio into a detuned pair and blends it with the dry signal. compile()
 * translates the nodes into two pitch shifts, a 2x2 panning matrix and the dry/wet gains. exec()
 * shifts left and right separately, passes both through the matrix into `wet`, then mixes in
 * place. The matrix crosses to exec() through `record`, edited first and published after.
 */
#include "app/Effects/DetuneChorus.h"

#include <cmath>
#include <cstring>

#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

DetuneChorus::DetuneChorus(NodeItem* parent) : EffectBlock("Detune Chorus", parent, &effect_exec<DetuneChorus>, 0) {
  detuneL = new NodeFloat(parent, "dtnl", "Detune L", -25.0f, 25.0f, 10.0f, "cents", 0.5f, false, 0);
  detuneR = new NodeFloat(parent, "dtnr", "Detune R", -25.0f, 25.0f, -10.0f, "cents", 0.5f, false, 0);
  mix = new NodeFloat(parent, "mix", "Dry-Wet", 0.0f, 100.0f, 50.0f, "%", 0.5f, false, 0);
  level = new NodeFloat(parent, "lvl", "Level", 0.0f, 100.0f, 100.0f, "%", 0.5f, false, 0);
  centre = new NodeFloat(parent, "cpan", "Central Panning", 0.0f, 100.0f, 0.0f, "%", 0.5f, false, 0);
  for (Node* n : {static_cast<Node*>(detuneL), static_cast<Node*>(detuneR), static_cast<Node*>(mix),
                  static_cast<Node*>(level), static_cast<Node*>(centre)}) {
    n->setLinkable(true);
  }
  shiftL = new GlitchShift(qv::alloc_floats16(kShiftBuffer), kShiftBuffer, false);
  shiftR = new GlitchShift(qv::alloc_floats16(kShiftBuffer), kShiftBuffer, false);
  for (GlitchShift* g : {shiftL, shiftR}) {
    g->setMonoMode(false);
    g->setGlitchFactor(1.0f);
  }
  std::memset(shiftedL, 0, sizeof shiftedL);
  std::memset(shiftedR, 0, sizeof shiftedR);
  std::memset(wet, 0, sizeof wet);
  Compiled& c = record.edit();
  // An identity matrix keeps left and right apart, so exec() has a defined matrix to read before
  // the first compile().
  c = Compiled{{1.0f, 0.0f, 0.0f, 1.0f}};
  record.publish();
  dryWetLevel = new DryWetLevel(mix, level, onOff);
}

bool DetuneChorus::compile() {
  compileActive();
  // Cents are scaled by 0.01 to semitones: the default 10 cents becomes 0.1.
  shiftL->setPitchShift(detuneL->getValue() * 0.01f);
  shiftR->setPitchShift(detuneR->getValue() * 0.01f);
  // The slider position becomes an angle from 0 to pi/4. At 0 the matrix is the identity; at 1 all
  // four entries are about 0.707, so both outputs carry the same sum.
  const float a = static_cast<float>(static_cast<double>(centre->toSlider()) * M_PI / 4.0);
  const float c = std::cos(a), n = std::sin(a);
  Compiled& r = record.edit();
  r.matrix[0] = c;
  r.matrix[1] = n;
  r.matrix[2] = n;
  r.matrix[3] = c;
  record.publish();
  dryWetLevel->compile();
  return false;
}

void DetuneChorus::resetStatus() {
  shiftL->resetStatus();
  shiftR->resetStatus();
  std::memset(shiftedL, 0, sizeof shiftedL);
  std::memset(shiftedR, 0, sizeof shiftedR);
  std::memset(wet, 0, sizeof wet);
}

bool DetuneChorus::exec(DetuneChorus* self, CycleBuffer cycle) {
  const Compiled& c = self->record.read();
  self->shiftL->exec(cycle[0], self->shiftedL);
  self->shiftR->exec(cycle[1], self->shiftedR);
  for (int i = 0; i < kCycleFrames; i++) {
    self->wet[0][i] = c.matrix[0] * self->shiftedL[i] + c.matrix[1] * self->shiftedR[i];
    self->wet[1][i] = c.matrix[2] * self->shiftedL[i] + c.matrix[3] * self->shiftedR[i];
  }
  // The dry signal is still in `cycle` here, because the shifters wrote to their own buffers. When
  // inactive, the cycle passes unchanged.
  if (self->isActive()) {
    const DryWetGains g = self->dryWetLevel->getGains();
    for (int ch = 0; ch < 2; ch++) {
      for (int i = 0; i < kCycleFrames; i++) cycle[ch][i] = cycle[ch][i] * g.dry + self->wet[ch][i] * g.wet;
    }
  }
  return false;
}

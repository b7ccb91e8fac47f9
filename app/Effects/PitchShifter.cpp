/*
 * Transposes the averaged input and lays it, panned, over the stereo dry signal. compile() folds
 * the mode, the interval controls and the detune into one shift in semitones, hands it straight to
 * the engine, and publishes the mix and pan gains as one record. exec() takes that record once per
 * cycle and leaves the cycle untouched while the block is inactive.
 */
#include "app/Effects/PitchShifter.h"

#include <cmath>

#include "audio/GlitchShift.h"
#include "audio/NumericLib.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

PitchShifter::PitchShifter(NodeItem* parent_) : EffectBlock("Pitch Time", parent_, &effect_exec<PitchShifter>, 1) {
  alg = new NodeEnum(parent_, "alg", "Algorithm", {"Classic Mono", "Classic Poly"}, "Classic Poly");
  dmix = new NodeFloat(parent_, "dmix", "Dry Mix", 0.0f, 100.0f, 0.0f, "%", 0.5f, false);
  wmix = new NodeFloat(parent_, "wmix", "Wet Mix", 0.0f, 100.0f, 100.0f, "%", 0.5f, false);
  pan = new NodeFloat(parent_, "pan", "Pan", -100.0f, 100.0f, 0.0f, "%", 0.5f, false, 0);
  pan->setLinkable(true);
  mode = new NodeEnum(parent_, "mode", "Mode", {"Transpose", "Flex"}, "Transpose");
  tPitch = new NodeFloat(parent_, "tPitch", "Transpose", -24.0f, 24.0f, 0.0f, "st", 0.5f, false, 0);
  tPitch->setStyleColor(0xFFFF00);
  fheel = new NodeFloat(parent_, "fheel", "Flex Heel", -24.0f, 24.0f, 0.0f, "st", 0.5f, false, 0);
  fheel->setStyleColor(0x0000FF);
  ftoe = new NodeFloat(parent_, "ftoe", "Flex Toe", -24.0f, 24.0f, 0.0f, "st", 0.5f, false, 0);
  ftoe->setStyleColor(0x0000FF);
  fctrl = new NodeFloat(parent_, "fctrl", "Flex Control", 0.0f, 100.0f, 0.0f, "%", 0.5f, false);
  fctrl->setLinkable(true);
  fctrl->setStyleColor(0x0000FF);
  dtn = new NodeFloat(parent_, "dtn", "Detune", -50.0f, 50.0f, 0.0f, "cents", 0.5f, false, 0);
  buffer = qv::alloc_floats16(kBuffer);
  engine = new GlitchShift(buffer, kBuffer, false);
  gains.publish();
}

bool PitchShifter::compile() {
  bool on = compileActive();
  engine->setMonoMode(alg->isValue("Classic Mono"));
  bool transpose = mode->isValue("Transpose");
  tPitch->setStyleVisible(transpose);
  fheel->setStyleVisible(!transpose);
  ftoe->setStyleVisible(!transpose);
  fctrl->setStyleVisible(!transpose);
  if (transpose) {
    // The interval is rounded to whole semitones, so a linked or stored 6.6 acts as 7; fractions
    // come from the detune alone.
    shift = std::round(tPitch->getValue());
  } else {
    // The two ends are rounded but the blend is not, so the pedal glides: heel 0 and toe 12 at 10
    // % give 1.2 semitones.
    float heel = std::round(fheel->getValue());
    float toe = std::round(ftoe->getValue());
    // The pedal's fraction divided rather than multiplied by 0.01f: exact at 0, 25, 50, 75 and 100 %, so heel,
    // toe and the midpoint come out exactly whether or not the compiler fuses the multiply-add.
    shift = heel + (toe - heel) * (fctrl->getValue() / 100.0f);
  }
  // Cents to semitones, added after the rounding so that it survives: 7 semitones with -25 cents
  // give 6.75.
  shift += dtn->getValue() * 0.01f;
  engine->setPitchShift(shift);
  Gains& g = gains.edit();
  if (on) {
    g.wet = exponentialCurve(wmix->getValue() * 0.01f, 10.0f);
    g.dry = exponentialCurve(dmix->getValue() * 0.01f, 10.0f);
  } else {
    // With wet 0 and dry 1 a cycle mixed with this record comes out as it went in.
    g.wet = 0.0f;
    g.dry = 1.0f;
  }
  const float theta = (pan->getValue() + 100.0f) * 3.14159265f / 400.0f;
  g.left = std::cos(theta);
  g.right = std::sin(theta);
  gains.publish();
  return false;
}

void PitchShifter::resetStatus() {
  engine->resetStatus();
}

bool PitchShifter::exec(PitchShifter* self, CycleBuffer cycle) {
  if (!self->isActive()) return false;
  const Gains& g = self->gains.read();
  // The factor 0.5 keeps two full-scale channels within full scale; a signal in opposite phase on
  // the two sides cancels here and reaches the output through the dry path alone.
  for (int i = 0; i < kCycleFrames; i++) self->mono[i] = (cycle[0][i] + cycle[1][i]) * 0.5f;
  self->engine->exec(self->mono, self->shifted);
  const float wl = g.wet * g.left, wr = g.wet * g.right;
  for (int i = 0; i < kCycleFrames; i++) {
    cycle[0][i] = cycle[0][i] * g.dry + self->shifted[i] * wl;
    cycle[1][i] = cycle[1][i] * g.dry + self->shifted[i] * wr;
  }
  return false;
}

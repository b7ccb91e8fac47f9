/*
 * Follows a trigger signal with a short smoother and ramps a gain up or down around two levels,
 * then multiplies the masked channels by it. compile() turns the parameters into one record and
 * publishes it, and exec() works from that record for a whole cycle. The trigger is rectified into
 * a buffer of its own before a sample is scaled, so the gate never reacts to its own gain.
 * Envelope and gain carry over from cycle to cycle until resetStatus() clears them.
 */
#include "app/Effects/NoiseGate.h"

#include <cmath>

#include "app/Effects/EffectBlock.h"
#include "app/Effects/EffectMath.h"
#include "audio/AudioProcessor.h"
#include "porting/port_log.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"

static const char* TAG = "NoiseGate";

NoiseGate::NoiseGate(NodeItem* parent_, int mask_, int triggerType, float* external_, CycleBuffer triggerCycle_,
                     bool store, bool withEnable)
    : AudioBlock("NoiseGate", parent_, &effect_exec<NoiseGate>, 1),
      mask(mask_),
      triggerCycle(triggerCycle_),
      external(external_) {
  if (withEnable) onOff = new NodeOnOff(parent_, "Enable", NodeOnOff::OFF);
  threshold = new NodeFloat(parent_, "threshold", "Threshold", -100.0f, -20.0f, -60.0f, "dB", 0.5f, false);
  attack = new NodeFloat(parent_, "attack", "Attack", 1.0f, 200.0f, 10.0f, "ms", 0.1f, false);
  release = new NodeFloat(parent_, "release", "Release", 5.0f, 500.0f, 50.0f, "ms", 0.1f, false);
  hysteresis = new NodeFloat(parent_, "hysteresis", "Hysteresis", 0.0f, 20.0f, 12.0f, "dB", 0.5f, false);
  // Created for every trigger type because compile() reads its index unconditionally; only trigger
  // type 5 makes it visible.
  source = new NodeEnum(parent_, "source", "Source", {"Block", "Input"}, "Block");
  source->setStyleVisible(false);
  if (store) {
    if (onOff) Storage::addItem(onOff);
    Storage::addItem(threshold);
    Storage::addItem(attack);
    Storage::addItem(release);
    Storage::addItem(hysteresis);
    Storage::addItem(source);
  } else {
    threshold->setLinkable(true);
    if (onOff) onOff->setLinkable(true);
  }
  if (onOff) onOff->setOnChange(&AudioProcessor::debounce);
  detectorBuffer = qv::alloc_floats16(kCycleFrames);
  // The constructor's numbers are not the Detector values: 4 selects kLouder, which is 3. Type 1
  // and unknown numbers take the left channel.
  switch (triggerType) {
    case 2:
      detector = kRight;
      break;
    case 3:
      detector = kExternal;
      if (external == nullptr) qv_printf("ERROR (%s): Wrong EXT trigger\n", TAG);
      break;
    case 4:
      detector = kLouder;
      break;
    case 5:
      detector = kSelectable;
      source->setStyleVisible(true);
      if (triggerCycle == nullptr) qv_printf("ERROR (%s): Wrong selectable trigger\n", TAG);
      break;
    default:
      detector = kLeft;
      break;
  }
}

bool NoiseGate::isEnabled() const {
  return onOff == nullptr || onOff->isValue(NodeOnOff::ON);
}

void NoiseGate::toggle() {
  if (onOff == nullptr) return;
  onOff->setValue(onOff->isValue(NodeOnOff::ON) ? NodeOnOff::OFF : NodeOnOff::ON);
}

bool NoiseGate::compile() {
  Compiled& c = compiled.edit();
  c.attack = fx::one_pole_coefficient(attack->getValue());
  c.release = fx::one_pole_coefficient(release->getValue());
  if (isEnabled() && extOnOff) {
    // Decibels become linear amplitudes: the default threshold of -60 dB opens at 0.001, and the
    // default hysteresis of 12 dB puts the close level at 0.001 * 0.251 = 0.000251.
    c.openLevel = std::pow(10.0f, threshold->getValue() * 0.05f);
    c.closeLevel = c.openLevel * std::pow(10.0f, -0.05f * hysteresis->getValue());
  } else {
    c.openLevel = 0.0f;
    c.closeLevel = 0.0f;
  }
  c.sourceIndex = source->getIndex();
  compiled.publish();
  return false;
}

void NoiseGate::resetStatus() {
  // The gate restarts shut, so the first sound after a reset fades in over the attack.
  envelope = 0.0f;
  gain = 0.0f;
  for (int i = 0; i < kCycleFrames; i++) detectorBuffer[i] = 0.0f;
}

static inline void louder_of(CycleBuffer cycle, float* out) {
  for (int i = 0; i < kCycleFrames; i++) out[i] = std::fmax(std::fabs(cycle[0][i]), std::fabs(cycle[1][i]));
}

bool NoiseGate::exec(NoiseGate* self, CycleBuffer cycle) {
  const Compiled& c = self->compiled.read();
  float* det = self->detectorBuffer;
  switch (self->detector) {
    case kRight:
      for (int i = 0; i < kCycleFrames; i++) det[i] = std::fabs(cycle[1][i]);
      break;
    case kExternal:
      // Built without an array (logged at construction): the trigger reads as silence rather than a null read.
      if (self->external) {
        for (int i = 0; i < kCycleFrames; i++) det[i] = std::fabs(self->external[i]);
      } else {
        for (int i = 0; i < kCycleFrames; i++) det[i] = 0.0f;
      }
      break;
    case kLouder:
      louder_of(cycle, det);
      break;
    case kSelectable:
      if (c.sourceIndex == 0) {
        louder_of(cycle, det);
      } else if (self->triggerCycle) {
        louder_of(self->triggerCycle, det);
      } else {
        for (int i = 0; i < kCycleFrames; i++) det[i] = 0.0f;
      }
      break;
    default:
      for (int i = 0; i < kCycleFrames; i++) det[i] = std::fabs(cycle[0][i]);
      break;
  }
  const float v = AudioProcessor::getDebounceVolume();
  float env = self->envelope;
  float g = self->gain;
  for (int i = 0; i < kCycleFrames; i++) {
    // A trigger step from 0 to 1 gives 0.1, 0.19, 0.271 on successive samples, so a lone spike
    // counts for a tenth of its height.
    env = 0.1f * det[i] + 0.9f * env;
    if (env > c.openLevel) {
      // The coefficient is the share of the remaining distance kept per sample: at 0.99 a gain of
      // 0 becomes 0.01, then 0.0199. Between the two levels neither branch runs and the gain
      // holds, which prevents chatter around the threshold.
      g = c.attack * (g - 1.0f) + 1.0f;
    } else if (env < c.closeLevel) {
      g = g * c.release;
    }
    // Bit 0 gates the left row and bit 1 the right, so 3 applies one shared gain to both. A row
    // outside the mask does not follow the fade volume either.
    if (self->mask & 1) cycle[0][i] *= g * v;
    if (self->mask & 2) cycle[1][i] *= g * v;
  }
  // Values that fell into the subnormal range would cost the audio core dearly on hosts without flush-to-zero.
  self->envelope = env < 1e-30f ? 0.0f : env;
  self->gain = g < 1e-30f ? 0.0f : g;
  return false;
}

/*
 * Plays the mono sum of the input through two simulated rotors: each band goes into a ring buffer
 * and is read back with a level, and for the horn also a delay, set by the rotor's phase.
 * compile() turns the node values into a published record of targets, rates and gains. exec()
 * reads that record and moves speeds and phases a little per sample, so a new speed is approached
 * gradually. resetStatus() starts both rotors at their target speed.
 */
#include "app/Effects/Rotary.h"

#include <cmath>
#include <cstring>

#include "app/Effects/Tempo.h"
#include "audio/DryWetLevel.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

namespace {
constexpr float kPerSample = 2.0833333e-5f;
}

Rotary::Rotary(NodeItem* parent_, Tempo* tempo_)
    : EffectBlock("Rotary", parent_, &effect_exec<Rotary>, 0), tempo(tempo_) {
  speedFolder = new NodeItem(parent_, "speed", "Speed", "partempo", "module");
  rawdata = new NodeFloat(speedFolder, "rawdata", "Speed", 0.1f, 10.0f, 0.8f, "Hz", 0.15f, false, 2, false);
  rawdata->setLinkable(true);
  sbdv = new NodeEnum(speedFolder, "sbdv", "Time Subdivision", {"4/4", "2/4", "1/4"}, "1/4");
  if (tempo) lock = tempo->createLinkNode(speedFolder);
  ratio = new NodeFloat(parent_, "ratio", "Drum-Horn Speed Ratio", 0.0f, 100.0f, 85.0f, "%", 0.5f, false, 0, true);
  stereo = new NodeFloat(parent_, "stereo", "Stereo", -180.0f, 180.0f, 180.0f, "deg", 0.5f, false, 0, true);
  balance = new NodeFloat(parent_, "balance", "Low-High Balance", -100.0f, 100.0f, 0.0f, "%", 0.5f, false, 0, true);
  distance = new NodeFloat(parent_, "distance", "Distance", 4.0f, 50.0f, 30.0f, "cm", 0.5f, false, 0, true);
  mix = new NodeFloat(parent_, "mix", "Dry-Wet", 0.0f, 100.0f, 100.0f, "%", 0.5f, false, 0, true);
  level = new NodeFloat(parent_, "level", "Level", 0.0f, 100.0f, 100.0f, "%", 0.5f, false, 0, true);
  for (NodeFloat* n : {ratio, stereo, balance, distance, mix, level}) n->setLinkable(true);
  dryWet = new DryWetLevel(mix, level, onOff);
  hornBuffer = qv::alloc_floats16(kBuffer);
  drumBuffer = qv::alloc_floats16(kBuffer);
  sine = qv::alloc_floats16(kTable + 4);
  sine[0] = 0.0f;
  // One turn takes 2048 steps, but the table is filled up to and including index 2048, because
  // tableAt() reads entry i + 1 even in the last step.
  for (int i = 1; i <= kTable; i++) sine[i] = std::sin(static_cast<float>(i) * 0.0030679617f);
  Compiled& c = compiled.edit();
  std::memset(&c, 0, sizeof c);
  // compile() needs dryWet to exist, and resetStatus() copies the rotor targets that compile()
  // computes, so the order matters.
  compile();
  resetStatus();
}

// Maps a phase in turns into [0, 1): 1.25 becomes 0.25 and -0.25 becomes 0.75. A tiny negative
// such as -1e-9 rounds up to exactly 1.0, which the last test folds to 0.
float Rotary::wrapPhase(float p) {
  p -= std::floor(p);
  return p >= 1.0f ? 0.0f : p;
}

float Rotary::tableAt(const float* table, float phase) {
  const float x = phase * kTable;
  int i = static_cast<int>(x);
  if (i >= kTable) i = kTable - 1;
  if (i < 0) i = 0;
  return table[i] + (x - static_cast<float>(i)) * (table[i + 1] - table[i]);
}

float Rotary::smoothingCoeff(float seconds) {
  return seconds < 0.001f ? 1.0f : 1.0f - std::exp(-2.0833333e-5f / seconds);
}

float Rotary::sinAt(float p) const {
  return tableAt(sine, p);
}

float Rotary::readDelay(const float* b, unsigned w, float d) {
  // Adding kBuffer keeps x positive for delays shorter than the ring, so the cast rounds down.
  // With w = 10 and d = 100.25, x is 421.75: the result lies between b[421] and b[422] with t =
  // 0.75. The delay must exceed 1, or y2 would be read ahead of the newest sample.
  const float x = static_cast<float>(w) + static_cast<float>(kBuffer) - d;
  const int i = static_cast<int>(x);
  const float t = x - static_cast<float>(i);
  const unsigned m = kBuffer - 1;
  const float ym1 = b[(i - 1) & m], y0 = b[i & m], y1 = b[(i + 1) & m], y2 = b[(i + 2) & m];
  const float c1 = 0.5f * (y1 - ym1);
  const float c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
  const float c3 = 0.5f * (y2 - ym1) + 1.5f * (y0 - y1);
  return y0 + t * (c1 + t * (c2 + t * c3));
}

bool Rotary::compile() {
  compileActive();
  Compiled& c = compiled.edit();
  float r = rawdata->getValue();
  if (tempo && lock) {
    const std::string name = lock->toString();
    if (tempo->isLocked(name.c_str())) {
      // BPM / 60 gives one turn per beat: 120 BPM is 2 Hz at "1/4", 1 Hz at "2/4" and 0.5 Hz at
      // "4/4".
      r = tempo->getTempo(name.c_str()) * 0.016666668f;
      if (sbdv->isValue("4/4")) {
        r *= 0.25f;
      } else if (sbdv->isValue("2/4")) {
        r *= 0.5f;
      }
    }
  }
  c.hornTarget = r;
  c.drumTarget = r * ratio->getValue() * 0.01f;
  // These are fractions of the remaining difference taken per sample. At 48 kHz the time constant
  // is 1 / (48000 * value), about 1.5 s here and 3 s for hornDown.
  c.hornUp = 1.3887882e-5f;
  c.hornDown = 6.9737434e-6f;
  c.drumUp = 4.1723251e-6f;
  c.drumDown = 3.2186508e-6f;
  c.drumBrake = 1.3887882e-5f;
  c.drumPark = 6.9439411e-5f;
  c.doppler = 27.105883f;
  // Degrees / 720 is half the angle in turns, because exec() applies it once with each sign: 180
  // degrees gives 0.25, so the pickups sit half a turn apart.
  c.micOffset = stereo->getValue() * 0.0013888889f;
  // delta runs from 0 at 50 cm to 1 at 4 cm. The level follows (1 - a) + a * cos, whose mean
  // square is (1 - a)^2 + a^2 / 2; scaling by the inverse root keeps the average power equal at
  // every distance.
  const float delta = (50.0f - distance->getValue()) * 0.02173913f;
  const float a = 0.45f * delta;
  const float n = 1.0f / std::sqrt((1.0f - a) * (1.0f - a) + 0.5f * a * a);
  c.hornBase = (1.0f - a) * n;
  c.hornDepth = a * n;
  const float b = 0.21f * (delta + 1.0f);
  const float n2 = 1.0f / std::sqrt((1.0f - b) * (1.0f - b) + 0.5f * b * b);
  c.drumBase = (1.0f - b) * n2;
  c.drumDepth = b * n2;
  const float beta = balance->getValue() * 0.01f;
  c.drumGain = beta > 0.0f ? 1.0f - beta : 1.0f;
  c.hornGain = beta < 0.0f ? 1.0f + beta : 1.0f;
  compiled.publish();
  // Each band uses two equal second-order Butterworth sections, and all four share the same poles.
  // This makes a Linkwitz-Riley pair, whose bands add up to a flat magnitude.
  lowPass1.set_coeffs(0.0025505351f, 0.0051010703f, 0.0025505351f, -1.8521465f, 0.8623486f);
  lowPass2.set_coeffs(0.0025505351f, 0.0051010703f, 0.0025505351f, -1.8521465f, 0.8623486f);
  highPass1.set_coeffs(0.9286238f, -1.8572476f, 0.9286238f, -1.8521465f, 0.8623486f);
  highPass2.set_coeffs(0.9286238f, -1.8572476f, 0.9286238f, -1.8521465f, 0.8623486f);
  dryWet->compile();
  return false;
}

void Rotary::resetStatus() {
  std::memset(hornBuffer, 0, kBuffer * sizeof(float));
  std::memset(drumBuffer, 0, kBuffer * sizeof(float));
  std::memset(mono, 0, sizeof mono);
  std::memset(low, 0, sizeof low);
  std::memset(high, 0, sizeof high);
  std::memset(dry, 0, sizeof dry);
  std::memset(wet, 0, sizeof wet);
  lowPass1.resetStatus();
  lowPass2.resetStatus();
  highPass1.resetStatus();
  highPass2.resetStatus();
  const Compiled& c = compiled.edit();
  hornRate = c.hornTarget;
  drumRate = c.drumTarget;
  hornPhase = 0.0f;
  drumPhase = 0.0f;
  writeIndex = 0;
}

bool Rotary::exec(Rotary* self, CycleBuffer cycle) {
  const Compiled& c = self->compiled.read();
  std::memcpy(self->dry, cycle, sizeof self->dry);
  for (int i = 0; i < kCycleFrames; i++) self->mono[i] = (cycle[0][i] + cycle[1][i]) * 0.5f;
  self->lowPass1.exec(self->mono, self->low, kCycleFrames);
  self->lowPass2.exec(self->low, self->low, kCycleFrames);
  self->highPass1.exec(self->mono, self->high, kCycleFrames);
  self->highPass2.exec(self->high, self->high, kCycleFrames);

  float hornRate = self->hornRate, drumRate = self->drumRate;
  float hornPhase = self->hornPhase, drumPhase = self->drumPhase;
  unsigned w = self->writeIndex;
  for (int i = 0; i < kCycleFrames; i++) {
    hornRate += (c.hornTarget - hornRate) * (c.hornTarget > hornRate ? c.hornUp : c.hornDown);
    hornPhase = wrapPhase(hornPhase + hornRate * kPerSample);
    if (c.drumTarget > 0.0f) {
      drumRate += (c.drumTarget - drumRate) * (c.drumTarget > drumRate ? c.drumUp : c.drumDown);
      drumPhase = wrapPhase(drumPhase + drumRate * kPerSample);
    } else {
      drumRate *= 1.0f - c.drumBrake;
      if (std::fabs(drumRate) < 0.005f) drumRate = 0.0f;
      if (drumRate != 0.0f) drumPhase = wrapPhase(drumPhase + drumRate * kPerSample);
      // tau is the shorter signed way to phase 0: 0.8 gives +0.2 and 0.3 gives -0.3. The pull
      // already acts while the drum is braking.
      const float tau = drumPhase > 0.5f ? 1.0f - drumPhase : -drumPhase;
      drumPhase = wrapPhase(drumPhase + c.drumPark * tau);
      if (drumRate == 0.0f && std::fabs(tau) < 1e-5f) drumPhase = 0.0f;
    }
    self->hornBuffer[w] = self->high[i];
    self->drumBuffer[w] = self->low[i];
    const float pL = wrapPhase(hornPhase - c.micOffset);
    const float pR = wrapPhase(hornPhase + c.micOffset);
    // The delay swings about 27 samples either side of 128, so it stays well inside the ring.
    const float hL = readDelay(self->hornBuffer, w, 128.0f + c.doppler * self->sinAt(pL));
    const float hR = readDelay(self->hornBuffer, w, 128.0f + c.doppler * self->sinAt(pR));
    // A quarter turn ahead makes the sine a cosine, so the level peaks where the delay passes its
    // mean and changes fastest.
    const float aL = c.hornBase + c.hornDepth * self->sinAt(wrapPhase(pL + 0.25f));
    const float aR = c.hornBase + c.hornDepth * self->sinAt(wrapPhase(pR + 0.25f));
    // The drum delay equals the horn's mean delay, which keeps the two bands aligned on average.
    const float dr = readDelay(self->drumBuffer, w, 128.0f);
    const float ad = c.drumBase + c.drumDepth * self->sinAt(wrapPhase(drumPhase + 0.25f));
    const float drum = ad * c.drumGain * dr;
    self->wet[0][i] = drum + aL * c.hornGain * hL;
    self->wet[1][i] = drum + aR * c.hornGain * hR;
    w = (w + 1) & (kBuffer - 1);
  }
  self->hornRate = hornRate;
  self->drumRate = drumRate;
  self->hornPhase = hornPhase;
  self->drumPhase = drumPhase;
  self->writeIndex = w;
  // Rotor state and ring buffers are already up to date here, so switching the block on joins
  // rotors in motion.
  if (!self->isActive()) return false;
  const DryWetGains g = self->dryWet->getGains();
  for (int i = 0; i < kCycleFrames; i++) {
    cycle[0][i] = self->dry[0][i] * g.dry + self->wet[0][i] * g.wet;
    cycle[1][i] = self->dry[1][i] * g.dry + self->wet[1][i] * g.wet;
  }
  return false;
}

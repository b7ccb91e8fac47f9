/*
 * Runs a chain of peaking filters over one or two channels, in place, one audio cycle at a time.
 * compile() turns the band and level nodes into section designs and exec() applies them in series.
 * The section array holds the first channel's bands and then, in stereo, the second channel's, so
 * band i of the second channel is at bands + i.
 */
#include "app/Effects/BandEqN.h"

#include <cmath>
#include <cstdio>

#include "app/Effects/EffectBlock.h"
#include "app/Effects/EffectMath.h"
#include "audio/QuadBiquad.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

// The initialisers build on each other in the order the class declares the members: bands reads
// the moved-in frequencies, and sectionCount reads bands. Ten bands in stereo make 20 sections.
BandEqN::BandEqN(NodeItem* parent_, std::vector<float> frequencies_, std::vector<float> qFactors_, bool stereo_)
    : AudioBlock("BandEqN", parent_, &effect_exec<BandEqN>, 2),
      frequencies(std::move(frequencies_)),
      qFactors(std::move(qFactors_)),
      bands(static_cast<int>(frequencies.size())),
      stereo(stereo_),
      sectionCount(stereo_ ? 2 * bands : bands) {
  folder = new NodeItem(parent_, "eq_nbands", "Equalizer", "eq_nbands", "module");
  bandIds = new char*[bands];
  bandNames = new char*[bands];
  bandNodes = new NodeFloat*[bands];
  for (int i = 0; i < bands; i++) {
    // Ids and display names are borrowed by the nodes for the life of the process.
    bandIds[i] = new char[16];
    bandNames[i] = new char[16];
    std::snprintf(bandIds[i], 16, "band_%d", i);
    const float f = frequencies[i];
    if (f < 1000.0f) {
      std::snprintf(bandNames[i], 16, "%d", static_cast<int>(f));
    } else {
      // 500 Hz is shown as "500", 1250 Hz as "1.25k".
      std::snprintf(bandNames[i], 16, "%.2fk", f * 0.001f);
    }
    bandNodes[i] = new NodeFloat(folder, bandIds[i], bandNames[i], -12, 12, 0, "dB", 0.5f, false);
  }
  level = new NodeFloat(folder, "level", "Level", -12, 12, 0, "dB", 0.5f, false);
  level->setLinkable(true);
  sections = new QuadBiquad*[sectionCount];
  for (int i = 0; i < sectionCount; i++) sections[i] = new QuadBiquad();
}

float BandEqN::getQFactor(int band) const {
  // The given Q factors count only when there is one for each frequency; otherwise every band gets
  // 1.4.
  if (qFactors.size() == frequencies.size() && band >= 0 && band < static_cast<int>(qFactors.size()))
    return qFactors[band];
  return 1.4f;
}

bool BandEqN::compile() {
  // The switch is taken over only here, so setExtOnOff() has no effect on the audio until the next
  // compile().
  active.store(extOnOff.load(std::memory_order_relaxed), std::memory_order_relaxed);
  const float g = std::exp(static_cast<float>(level->getValue() * 0.05f) * fx::kLn10);
  levelGain.store(g, std::memory_order_relaxed);
  for (int i = 0; i < bands; i++) {
    // The sections run in series, so the level must enter just once per channel; in every band it
    // would be multiplied in again each time.
    const float gain = i == 0 ? g : 1.0f;
    const float dB = bandNodes[i]->getValue();
    sections[i]->set_peaking(frequencies[i], getQFactor(i), dB, gain);
    if (stereo) sections[bands + i]->set_peaking(frequencies[i], getQFactor(i), dB, gain);
  }
  return false;
}

void BandEqN::resetStatus() {
  for (int i = 0; i < sectionCount; i++) sections[i]->resetStatus();
}

bool BandEqN::exec(BandEqN* self, CycleBuffer cycle) {
  if (!self->isActive()) return false;
  for (int i = 0; i < self->bands; i++) self->sections[i]->exec(cycle[0], cycle[0], kCycleFrames);
  if (self->stereo) {
    for (int i = 0; i < self->bands; i++) self->sections[self->bands + i]->exec(cycle[1], cycle[1], kCycleFrames);
  }
  return false;
}

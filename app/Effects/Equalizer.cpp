/*
 * Filters stereo audio through a low cut, a high cut and an eight-band equalizer in series. Each
 * cut has two biquad stages per channel, which compile() designs through designCut() from the
 * chosen slope. exec() runs the stages in place and then hands the cycle to the band equalizer,
 * which has no switch setting of its own here but follows this block's state.
 */
#include "app/Effects/Equalizer.h"

#include "audio/QuadBiquad.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

Equalizer::Equalizer(NodeItem* parent_) : EffectBlock("Equalizer", parent_, &effect_exec<Equalizer>, 0, false) {
  for (QuadBiquad*& s : cuts) s = new QuadBiquad();
  loCut = new NodeFloat(parent_, "lo_cut", "Lo Cut", 20, 1000, 20, "Hz", 0.2f, false, 0);
  loSlope = new NodeEnum(parent_, "lo_slope", "Lo Slope", {"OFF", "6dB/oct", "12dB/oct", "24dB/oct"}, "OFF");
  hiCut = new NodeFloat(parent_, "hi_cut", "Hi Cut", 2000, 20000, 20000, "Hz", 0.5f, true, 0);
  hiSlope = new NodeEnum(parent_, "hi_slope", "Hi Slope", {"OFF", "6dB/oct", "12dB/oct", "24dB/oct"}, "OFF");
  bandEq = new BandEqN(parent_, {100, 200, 400, 800, 1600, 3200, 6400, 12800},
                       {1.41f, 1.41f, 1.41f, 1.41f, 1.41f, 1.41f, 1.41f, 1.41f}, true);
  loCut->setLinkable(true);
  hiCut->setLinkable(true);
}

// Sets both stages for every slope, using unity coefficients for an idle stage; otherwise a change
// from 24 to 12 dB/oct would leave the old second stage filtering.
void Equalizer::designCut(bool low, NodeEnum* slope, float f) {
  QuadBiquad* stage1[2] = {cuts[low ? kRightLo1 : kRightHi1], cuts[low ? kLeftLo1 : kLeftHi1]};
  QuadBiquad* stage2[2] = {cuts[low ? kRightLo2 : kRightHi2], cuts[low ? kLeftLo2 : kLeftHi2]};
  for (int ch = 0; ch < 2; ch++) {
    if (slope->isValue("OFF")) {
      stage1[ch]->set_coeffs(1, 0, 0, 0, 0);
      stage2[ch]->set_coeffs(1, 0, 0, 0, 0);
    } else if (slope->isValue("6dB/oct")) {
      if (low)
        stage1[ch]->set_lo_cut_1_order(f);
      else
        stage1[ch]->set_hi_cut_1_order(f);
      stage2[ch]->set_coeffs(1, 0, 0, 0, 0);
    } else if (slope->isValue("12dB/oct")) {
      if (low)
        stage1[ch]->set_hpf_2_order(f, 0.71f);
      else
        stage1[ch]->set_lpf_2_order(f, 0.71f);
      stage2[ch]->set_coeffs(1, 0, 0, 0, 0);
    } else {
      if (low) {
        // Two second-order stages form a fourth-order Butterworth response. Their Q values
        // multiply to 0.54 x 1.31, about 0.707, which puts the cut frequency at -3 dB.
        stage1[ch]->set_hpf_2_order(f, 0.54f);
        stage2[ch]->set_hpf_2_order(f, 1.31f);
      } else {
        stage1[ch]->set_lpf_2_order(f, 0.54f);
        stage2[ch]->set_lpf_2_order(f, 1.31f);
      }
    }
  }
}

bool Equalizer::compile() {
  const bool on = compileActive();
  // Must come before bandEq->compile(), which is where an external switch state takes effect.
  bandEq->setExtOnOff(on);
  bandEq->compile();
  designCut(true, loSlope, loCut->getValue());
  designCut(false, hiSlope, hiCut->getValue());
  return false;
}

void Equalizer::resetStatus() {
  bandEq->resetStatus();
  for (QuadBiquad* s : cuts) s->resetStatus();
}

bool Equalizer::exec(Equalizer* self, CycleBuffer cycle) {
  // When off, the cycle passes unchanged and the cut filters keep their old state until
  // resetStatus() or the next active cycle.
  if (!self->isActive()) return false;
  QuadBiquad* const* c = self->cuts;
  for (int k : {kLeftLo1, kLeftLo2, kLeftHi1, kLeftHi2}) c[k]->exec(cycle[0], cycle[0], kCycleFrames);
  for (int k : {kRightLo1, kRightLo2, kRightHi1, kRightHi2}) c[k]->exec(cycle[1], cycle[1], kCycleFrames);
  BandEqN::exec(self->bandEq, cycle);
  return false;
}

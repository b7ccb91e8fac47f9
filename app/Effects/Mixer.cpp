/*
 * Applies eight gains to the ring's cycle and the aux cycle, in place. setMixerValue() stores the
 * gains, and exec takes one local copy of them per cycle. The aux pointer is kept, not its
 * samples, so exec reads whatever that buffer holds at the time and the buffer must outlive the
 * block.
 */
#include "app/Effects/Mixer.h"

#include <cmath>
#include <cstring>

#include "app/Effects/EffectBlock.h"
#include "app/Effects/EffectMath.h"
#include "porting/port_log.h"

namespace {
const char* TAG = "Mixer";
}

Mixer::Mixer(NodeItem* parent_, CycleBuffer aux_) : AudioBlock("Mixer", parent_, &effect_exec<Mixer>, 0), aux(aux_) {
  work = static_cast<AudioCycle*>(qv::aligned_bytes(16, sizeof(AudioCycle)));
  std::memset(work, 0, sizeof(AudioCycle));
  if (aux == nullptr) qv_printf("ERROR (%s): Error, aux_path not provided\n", TAG);
  // Gives the gains their first values: left to left and right to right at 1, no aux.
  setMixerValue(1, 1, 0, 0, 0, 0, 0, 0);
}

void Mixer::setMixerValue(float g0, float g1, float g2, float g3, float g4, float g5, float g6, float g7) {
  const float v[8] = {g0, g1, g2, g3, g4, g5, g6, g7};
  for (int i = 0; i < 8; i++) g[i].store(v[i], std::memory_order_relaxed);
}

bool Mixer::exec(Mixer* self, CycleBuffer cycle) {
  float k[8];
  for (int i = 0; i < 8; i++) k[i] = self->g[i].load(std::memory_order_relaxed);
  float* wl = self->work->samples[0];
  float* wr = self->work->samples[1];
  float* l = cycle[0];
  float* r = cycle[1];
  for (int i = 0; i < kCycleFrames; i++) {
    // Both outputs need both original inputs, so the sums go to `work` before l and r are
    // overwritten.
    wl[i] = fx::madd(k[3], r[i], k[0] * l[i]);
    wr[i] = fx::madd(k[1], r[i], k[2] * l[i]);
  }
  if (self->aux == nullptr) {
    std::memcpy(l, wl, sizeof(float) * kCycleFrames);
    std::memcpy(r, wr, sizeof(float) * kCycleFrames);
    return false;
  }
  const float* al = self->aux[0];
  const float* ar = self->aux[1];
  for (int i = 0; i < kCycleFrames; i++) {
    l[i] = fx::madd(k[7], ar[i], fx::madd(k[4], al[i], wl[i]));
    r[i] = fx::madd(k[5], ar[i], fx::madd(k[6], al[i], wr[i]));
  }
  return false;
}

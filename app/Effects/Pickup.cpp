/*
 * Turns two choices into one entry of a response table, runs the mono sum through that response
 * and blends it with the input. compile() reloads the filter when either choice is newer than the
 * last load and publishes a set of mix and pan gains on each pass. exec() reads one published set
 * per cycle and mixes the whole cycle with it.
 */
#include "app/Effects/Pickup.h"

#include <cmath>

#include "app/Effects/PickupTable.h"
#include "audio/PartitionedFIR.h"
#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"

static const char* TAG = "Pickup";

int64_t Pickup::lastLoad = 0;

Pickup::Pickup(NodeItem* parent_, bool store) : EffectBlock("Pickup", parent_, &effect_exec<Pickup>, 1) {
  inPick = new NodeEnum(parent_, "in_pick", "Input", {"Single Coil", "Single Coil Bright", "Humbucker"}, "Single Coil");
  outPick = new NodeEnum(
      parent_, "out_pick", "Output",
      {"Humbucker Bright", "Humbucker Classic", "Humbucker Modern", "Humbucker Rails", "Humbucker Ricky",
       "Humbucker Vintage", "Humbucker Wide", "Humbucker Wide Jazz", "Humbucker Jazz Box", "Single Coil Active",
       "Single Coil Bridge+Mid", "Single Coil Hot", "Single Coil Modern", "Single Coil Neck+Mid", "Single Coil P90",
       "Single Coil P90J", "Single Coil Tele", "Single Coil Vintage"},
      "Humbucker Bright");
  mix = new NodeFloat(parent_, "mix", "Dry-Wet", 0.0f, 100.0f, 100.0f, "%", 0.5f, false, 0);
  pan = new NodeFloat(parent_, "pan", "Pan", -100.0f, 100.0f, 0.0f, "%", 0.5f, false, 0);
  mix->setLinkable(true);
  pan->setLinkable(true);
  fir = new PartitionedFIR(kTaps);
  mono = qv::alloc_floats16(kCycleFrames);
  gains.publish();
  if (store) {
    Storage::addItem(onOff);
    Storage::addItem(inPick);
    Storage::addItem(outPick);
    Storage::addItem(mix);
    Storage::addItem(pan);
  }
}

// The table is addressed as runs of 18 outputs: Humbucker input starts at 0, Single Coil at 18,
// Single Coil Bright at 36. Single Coil with Humbucker Classic gives 1 + 18 = 19.
int Pickup::tableIndex() const {
  int index = outPick->getIndex();
  if (inPick->isValue("Single Coil")) {
    index += 18;
  } else if (inPick->isValue("Single Coil Bright")) {
    index += 36;
  }
  return index;
}

bool Pickup::compile() {
  compileActive();
  if (inPick->getTime() > lastLoad || outPick->getTime() > lastLoad) {
    const int index = tableIndex();
    if (index < 0 || index >= pickup_count) {
      qv_printf("ERROR (%s): wrong index = %d\n", TAG, index);
    } else {
      fir->load(pickup_ptr[index]);
    }
    // Stamped after a rejected index too, so the error is printed once per change, not on every
    // pass.
    lastLoad = esp_timer_get_time();
  }
  Gains& g = gains.edit();
  const float m = mix->getValue() * 0.01f;
  // Below the middle dry stays at 1 while wet rises; from there on wet stays at 1 while dry falls.
  // At 25 % wet is 0.5^1.33 = 0.40; at 50 % both are 1.
  if (mix->getValue() < 50.0f) {
    g.dry = 1.0f;
    g.wet = std::pow(2.0f * m, 1.33f);
  } else {
    g.dry = std::pow(2.0f * (1.0f - m), 1.33f);
    g.wet = 1.0f;
  }
  // Maps -100..100 % to an angle of 0..pi/2, so the squares of left and right sum to 1.
  const float theta = (pan->getValue() + 100.0f) * 3.14159265f / 400.0f;
  g.left = std::cos(theta);
  g.right = std::sin(theta);
  gains.publish();
  return false;
}

void Pickup::resetStatus() {
  fir->resetStatus();
  for (int i = 0; i < kCycleFrames; i++) mono[i] = 0.0f;
}

bool Pickup::exec(Pickup* self, CycleBuffer cycle) {
  if (!self->isActive()) return false;
  const Gains& g = self->gains.read();
  float* m = self->mono;
  for (int i = 0; i < kCycleFrames; i++) m[i] = (cycle[0][i] + cycle[1][i]) * 0.70710677f;
  self->fir->exec(m, m);
  const float wl = g.wet * g.left, wr = g.wet * g.right;
  for (int i = 0; i < kCycleFrames; i++) {
    cycle[0][i] = cycle[0][i] * g.dry + m[i] * wl;
    cycle[1][i] = cycle[1][i] * g.dry + m[i] * wr;
  }
  return false;
}

/*
 * Scales the signal entering the ring and decides which jack feeds which channel. In both classes
 * compile() turns node values and jack bits into atomics, and exec loads each of them once per
 * cycle, so a change takes hold between cycles and not inside one. exec works in place on the
 * cycle and also keeps a copy in `saved`; a block that calls getInput() must run after exec to see
 * the current cycle.
 */
#include "app/Effects/Input.h"

#include <cmath>
#include <cstring>

#include "app/Effects/EffectBlock.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"

namespace {

// The release store in set_jack_bit_reader() pairs with the acquire load in read_jack_bit(), so
// whatever was set up before the store is visible to the thread that calls the reader.
std::atomic<JackBitReader> jack_reader{nullptr};

// 10^(dB/20) with the fixed +2.5 dB trim of the input stage.
float input_gain(float dB) {
  // 0 dB gives 1.334; the ends of the node range, -15 and 15 dB, give about 0.24 and 7.5.
  return std::pow(10.0f, dB * 0.05f) * 1.334f;
}

// Sets a "_connected" display node only when it differs, so that its value time moves only on a change.
void show_connected(NodeEnum* node, int plugged) {
  const char* text = plugged ? "YES" : "NO";
  if (!node->isValue(text)) node->setValue(text);
}

NodeFloat* gain_node(NodeItem* parent, const char* id, const char* name) {
  auto* n = new NodeFloat(parent, id, name, -15, 15, 0, "dB", 0.5f, false, 1, false);
  Storage::addItem(n);
  return n;
}

}  // namespace

void set_jack_bit_reader(JackBitReader reader) {
  jack_reader.store(reader, std::memory_order_release);
}

int read_jack_bit(int bit) {
  // Loaded once, so the null test and the call use the same pointer. An answer other than 1 counts
  // as not plugged.
  JackBitReader reader = jack_reader.load(std::memory_order_acquire);
  return reader != nullptr && reader(bit) == 1 ? 1 : 0;
}

Input::Input(NodeItem* parent_) : AudioBlock("Input", parent_, &effect_exec<Input>, 1) {
  gain1Node = gain_node(parent_, "gain1", "In 1 digital gain");
  gain2Node = gain_node(parent_, "gain2", "In 2 digital gain");
  connected1Node = new NodeEnum(parent_, "_connected1", "In 1 connected", {"NO", "YES"}, "NO");
  connected2Node = new NodeEnum(parent_, "_connected2", "In 2 connected", {"NO", "YES"}, "NO");
}

bool Input::compile() {
  gain1.store(input_gain(gain1Node->getValue()), std::memory_order_relaxed);
  gain2.store(input_gain(gain2Node->getValue()), std::memory_order_relaxed);
  // The bits run opposite to the jack numbers: jack 1 is bit 2, jack 2 is bit 1.
  int c1 = read_jack_bit(2), c2 = read_jack_bit(1);
  connected1.store(c1, std::memory_order_relaxed);
  connected2.store(c2, std::memory_order_relaxed);
  show_connected(connected1Node, c1);
  show_connected(connected2Node, c2);
  return false;
}

float Input::getGain(int channel) const {
  if (channel == 0) return gain1.load(std::memory_order_relaxed);
  if (channel == 1) return gain2.load(std::memory_order_relaxed);
  return 1.0f;
}

bool Input::exec(Input* self, CycleBuffer cycle) {
  const float g1 = self->gain1.load(std::memory_order_relaxed);
  const float g2 = self->gain2.load(std::memory_order_relaxed);
  const bool j1 = self->connected1.load(std::memory_order_relaxed) != 0;
  const bool j2 = self->connected2.load(std::memory_order_relaxed) != 0;
  float* l = cycle[0];
  float* r = cycle[1];
  // A single plugged jack feeds both channels with its own gain: l = 0.2 and g1 = 1.334 put 0.267
  // on each. With both or neither plugged, the channels stay separate.
  if (j1 && !j2) {
    for (int i = 0; i < kCycleFrames; i++) l[i] = r[i] = l[i] * g1;
  } else if (!j1 && j2) {
    for (int i = 0; i < kCycleFrames; i++) l[i] = r[i] = r[i] * g2;
  } else {
    for (int i = 0; i < kCycleFrames; i++) {
      l[i] *= g1;
      r[i] *= g2;
    }
  }
  std::memcpy(self->saved.samples, cycle, sizeof self->saved.samples);
  return false;
}

InputCore::InputCore(NodeItem* parent_) : AudioBlock("Input", parent_, &effect_exec<InputCore>, 1) {
  gainNode = gain_node(parent_, "gain", "Input digital gain");
  connectedNode = new NodeEnum(parent_, "_connected", "Input connected", {"NO", "YES"}, "NO");
}

bool InputCore::compile() {
  gain.store(input_gain(gainNode->getValue()), std::memory_order_relaxed);
  int c = read_jack_bit(1);
  connected.store(c, std::memory_order_relaxed);
  show_connected(connectedNode, c);
  return false;
}

bool InputCore::exec(InputCore* self, CycleBuffer cycle) {
  const float g = self->gain.load(std::memory_order_relaxed);
  float* l = cycle[0];
  float* r = cycle[1];
  for (int i = 0; i < kCycleFrames; i++) l[i] = r[i] = (l[i] + r[i]) * 0.5f * g;
  // Must come before the mute below, or the copy would be silent whenever the jack is unplugged.
  std::memcpy(self->saved.samples, cycle, sizeof self->saved.samples);
  if (self->connected.load(std::memory_order_relaxed) == 0) {
    std::memset(cycle, 0, sizeof(float) * 32);
  }
  return false;
}

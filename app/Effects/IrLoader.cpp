/*
 * Checks stored impulse responses and plays the selected ones. A write to the list reaches
 * checkSlot() through listChanged(), which sets a flag per storage slot; compile() later copies
 * only responses that playable() accepts, or puts a unit impulse in their place. compile() always
 * loads both convolutions, both cuts and the pan matrix, so exec runs one fixed chain (volume,
 * convolution, cut, pan) whatever the mode. The flags, the list data and the selector index are
 * read under the tree lock, while exec takes no lock.
 */
#include "app/Effects/IrLoader.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/Effects/EffectMath.h"
#include "audio/AudioProcessor.h"
#include "audio/FftDouble.h"
#include "audio/PartitionedFIR.h"
#include "audio/QuadBiquad.h"
#include "porting/port_log.h"
#include "zuro/Node.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/NodeList.h"
#include "zuro/NodeParList.h"
#include "zuro/TreeLock.h"

namespace {

const char* TAG = "IrLoader";
// Maps a pan of -100..100, after adding 100, to an angle of 0..pi/2. Cosine and sine of that angle
// are the left and right gains, whose squares add up to 1: pan 0 gives pi/4, 0.707 on each side.
constexpr double kPanRadiansPerStep = 0.007853981633974483;  // pi / 400

void unit_impulse(float* h) {
  std::memset(h, 0, sizeof(float) * IrLoader::kTaps);
  h[0] = 1.0f;
}

// Tells the writer of this change `reason`, beside a refusal already reported for it (its record could not be
// written either): each on an error line of its own.
void tell_refusal(const char* reason) {
  const std::string earlier = take_write_refusal();
  // An earlier refusal has just been taken out, so it must be put back along with the new one. The
  // same reason is not repeated; otherwise the text becomes the earlier one, a line break, "error
  // " and the new reason.
  const std::string text = earlier.empty() || earlier == reason ? std::string(reason) : earlier + "\r\nerror " + reason;
  report_write_refusal(text.c_str());
}

// The response's spectrum is sampled this many times more finely than its own 2048 points: between two such
// points the gain of a 2048-sample response falls by at most 0.2%, so a narrow resonance is not missed.
constexpr int kSpectrumOversampling = 16;

// Why the bytes of a response cannot be one, or "" when they can.
std::string refusal_of(const uint8_t* data) {
  if (std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0) {
    return "is a WAV file, not 2048 raw 32-bit float samples at 48 kHz";
  }
  int beyond = -1;
  int notFinite = -1;
  float beyondValue = 0.0f;
  float peak = 0.0f;
  for (int i = 0; i < IrLoader::kTaps; i++) {
    float v;
    // The record is a plain byte array, so each float is copied out rather than read through a
    // cast pointer.
    std::memcpy(&v, data + 4 * i, 4);
    // Non-finite samples stay out of the peak and the range test. Only the first offender of each
    // kind is remembered, for the log text.
    if (!std::isfinite(v)) {
      if (notFinite < 0) notFinite = i;
    } else {
      peak = std::max(peak, std::fabs(v));
      if (std::fabs(v) > IrLoader::kMaxSample && beyond < 0) {
        beyond = i;
        beyondValue = v;
      }
    }
  }
  // Bytes of another kind hold both (16-bit samples read in pairs give NaN and huge values alike): the huge value
  // says what they are.
  char text[160];
  if (beyond >= 0) {
    std::snprintf(text, sizeof text, "holds sample %d = %.9g, far beyond full scale (a response stays within +-%g)",
                  beyond, static_cast<double>(beyondValue), static_cast<double>(IrLoader::kMaxSample));
    return text;
  }
  if (notFinite >= 0) {
    std::snprintf(text, sizeof text, "holds a sample that is not a finite number (sample %d)", notFinite);
    return text;
  }
  // The peak covers the finite samples, and at this point there were no others. A peak of exactly
  // kMinPeak passes.
  if (peak < IrLoader::kMinPeak) {
    std::snprintf(text, sizeof text,
                  "holds no sample above -80 dBFS (peak %.3g): silence, or floats written in the other byte order",
                  static_cast<double>(peak));
    return text;
  }
  float h[IrLoader::kTaps];
  std::memcpy(h, data, sizeof h);
  double frequency = 0.0;
  // Runs last because maxGain() needs finite samples. The peak test has also ruled out an all-zero
  // response, so the logarithm never gets 0.
  const double gainDb = 20.0 * std::log10(IrLoader::maxGain(h, &frequency));
  if (gainDb > IrLoader::kMaxGainDb) {
    std::snprintf(text, sizeof text,
                  "has a gain of %.1f dB at %.0f Hz, far beyond a cabinet's (a response stays within %g dB at every "
                  "frequency)",
                  gainDb, frequency, IrLoader::kMaxGainDb);
    return text;
  }
  return "";
}

}  // namespace

double IrLoader::maxGain(const float* h, double* frequency) {
  constexpr int kPoints = kTaps * kSpectrumOversampling;
  // 32768 points, about 512 KB on the heap. The elements after the 2048 samples stay zero, and
  // this padding is what gives the finer frequency grid of 48000 / 32768 = 1.46 Hz.
  std::vector<std::complex<double>> x(kPoints);
  for (int i = 0; i < kTaps; i++) x[i] = h[i];
  qv::fft_double(x);
  double best = 0.0;
  int at = 0;
  // The spectrum of real samples is mirrored about half the rate, so the points from 0 to 16384
  // (24 kHz) hold every distinct gain.
  for (int k = 0; k <= kPoints / 2; k++) {
    const double g = std::abs(x[k]);
    if (g > best) {
      best = g;
      at = k;
    }
  }
  if (frequency != nullptr) *frequency = static_cast<double>(at) * fx::kSampleRateD / kPoints;
  return best;
}

std::vector<IrLoader*>& IrLoader::instances() {
  static auto* all = new std::vector<IrLoader*>();
  return *all;
}

IrLoader::IrLoader(NodeItem* parent_, Node* listParent, const char* listKey)
    : EffectBlock("IrLoader", parent_, &effect_exec<IrLoader>, 0) {
  list = new NodeList(listParent, listKey, "Impulses", "wav_48000", kElementSize, kSlots, 1024, false);
  list->setStyleImg("imp");

  ir1 = new NodeParList(parent_, "ir", "IR (1)", "", list);
  loCut1 = new NodeFloat(parent_, "lo_cut", "Lo Cut", 20, 1000, 20, "Hz", 0.2f, false, 0);
  hiCut1 = new NodeFloat(parent_, "hi_cut", "Hi Cut", 2000, 20000, 20000, "Hz", 0.5f, true, 0);
  blend1 = new NodeFloat(parent_, "blend", "Blend", 0, 100, 100, "%", 0.5f, false, 0);
  folder2 = new NodeItem(parent_, "ir2", "Stereo IR", "", "vfolder");
  onOff2 = new NodeOnOff(folder2, "Enable", NodeOnOff::OFF);
  ir2 = new NodeParList(folder2, "ir", "IR (2)", "", list);
  loCut2 = new NodeFloat(folder2, "lo_cut", "Lo Cut", 20, 1000, 20, "Hz", 0.2f, false, 0);
  hiCut2 = new NodeFloat(folder2, "hi_cut", "Hi Cut", 2000, 20000, 20000, "Hz", 0.5f, true, 0);
  blend2 = new NodeFloat(folder2, "blend", "Blend", 0, 100, 100, "%", 0.5f, false, 0);
  balance1 = new NodeFloat(folder2, "balance1", "Level IR 1", -20, 20, 0, "dB", 0.5f, false, 1);
  balance2 = new NodeFloat(folder2, "balance2", "Level IR 2", -20, 20, 0, "dB", 0.5f, false, 1);
  pan1 = new NodeFloat(folder2, "pan1", "Pan IR 1", -100, 100, -100, "%", 0.5f, false, 0);
  pan2 = new NodeFloat(folder2, "pan2", "Pan IR 2", -100, 100, 100, "%", 0.5f, false, 0);

  onOff2->setLinkable(true);
  onOff2->setOnChange(&AudioProcessor::debounce);
  ir1->setOnChange(&AudioProcessor::debounce);
  ir2->setOnChange(&AudioProcessor::debounce);

  work = qv::alloc_floats16(16);
  response1 = qv::alloc_floats16(kTaps);
  response2 = qv::alloc_floats16(kTaps);
  cut1 = new QuadBiquad();
  cut2 = new QuadBiquad();
  convolution1 = new PartitionedFIR(kTaps);
  convolution2 = new PartitionedFIR(kTaps);
  cut1->set_lohi_cut_1_order(20.0f, 20000.0f, 1.0f);
  cut2->set_lohi_cut_1_order(20.0f, 20000.0f, 1.0f);

  {
    TreeGuard guard;
    // The flags need their full size before checkSlot() indexes them.
    refused.assign(kSlots, false);
    instances().push_back(this);
    for (int p = 0; p < kSlots; p++) checkSlot(p);
  }
  list->setOnDataChange(&IrLoader::listChanged);
}

void IrLoader::checkSlot(int position) {
  // The flag belongs to the storage slot and not to the list position, so playable() has to make
  // the same translation before it looks the flag up.
  int slot = list->storageIndexAt(position);
  if (slot < 0 || slot >= kSlots) return;
  const uint8_t* data = list->dataAt(position);
  const std::string why = data != nullptr ? refusal_of(data) : std::string();
  // Written on both outcomes, so a good response stored over a refused one becomes playable again.
  // A position without data clears the flag too; playable() rejects it by its null data.
  refused[slot] = !why.empty();
  if (why.empty()) return;
  qv_printf("ERROR (%s): Impulse response %s (%s position %d) %s; it is not played\n", TAG,
            list->nameAt(position).c_str(), list->getPath().c_str(), position, why.c_str());
  tell_refusal(kRefused);
}

void IrLoader::listChanged(Node* node, int position) {
  TreeGuard guard;
  for (IrLoader* loader : instances()) {
    // The callback is static and gets only the node, so the loader that owns the list is found by
    // comparing pointers.
    if (loader->list == node) loader->checkSlot(position);
  }
}

bool IrLoader::playable(int position) const {
  if (position < 0 || list->dataAt(position) == nullptr) return false;
  int slot = list->storageIndexAt(position);
  return slot >= 0 && slot < kSlots && !refused[slot];
}

bool IrLoader::copyResponse(NodeParList* selector, float* out) {
  // One lock spans the selector's index, the check and the copy, so the bytes copied are those of
  // the response that was checked.
  TreeGuard guard;
  int position = selector->getIndex();
  // On false `out` keeps its old contents; compile() then overwrites it.
  if (!playable(position)) return false;
  const uint8_t* data = list->dataAt(position);
  std::memcpy(out, data, sizeof(float) * kTaps);
  for (int i = 0; i < kTaps; i++) {
    // Subnormal taps would only slow the convolution down; a checked response has no other oddity.
    if (std::fpclassify(out[i]) == FP_SUBNORMAL) out[i] = 0.0f;
  }
  return true;
}

bool IrLoader::compile() {
  const bool on = compileActive();
  const bool enabled = isEnabled();
  float* scratch1 = response1;
  float* scratch2 = response2;
  const bool have1 = copyResponse(ir1, scratch1);
  const bool have2 = copyResponse(ir2, scratch2);
  const bool stereo = have2 && onOff2->isValue(NodeOnOff::ON);

  // Without a playable first response the second is not used either: both channels get the unit
  // impulse, which passes the signal unchanged.
  if (!(on && enabled && have1)) {
    unit_impulse(response1);
    unit_impulse(response2);
  } else if (!stereo) {
    // Outside stereo mode the right channel uses response 1, even if a second response was found
    // and copied.
    std::memcpy(response2, response1, sizeof(float) * kTaps);
  }
  const float b1 = blend1->toSlider();
  const float b2 = stereo ? blend2->toSlider() : b1;
  convolution1->load_blend(response1, b1);
  convolution2->load_blend(response2, b2);

  // 6 dB gives about 2.0 and -20 dB gives 0.1. The levels take effect only in stereo mode, as the
  // third argument of the cuts.
  const float level1 = std::pow(10.0f, balance1->getValue() * 0.05f);
  const float level2 = std::pow(10.0f, balance2->getValue() * 0.05f);
  float* pan = panMatrix.edit();
  if (enabled && have1 && stereo) {
    cut1->set_lohi_cut_1_order(loCut1->getValue(), hiCut1->getValue(), level1);
    cut2->set_lohi_cut_1_order(loCut2->getValue(), hiCut2->getValue(), level2);
    // The defaults, -100 and 100, give the angles 0 and pi/2: response 1 fully left and response 2
    // fully right, practically the matrix of the other branch.
    const float a1 = static_cast<float>((pan1->getValue() + 100.0f) * kPanRadiansPerStep);
    const float a2 = static_cast<float>((pan2->getValue() + 100.0f) * kPanRadiansPerStep);
    pan[0] = std::cos(a1);
    pan[1] = std::sin(a1);
    pan[2] = std::cos(a2);
    pan[3] = std::sin(a2);
  } else {
    if (enabled && have1) {
      cut1->set_lohi_cut_1_order(loCut1->getValue(), hiCut1->getValue(), 1.0f);
      cut2->set_lohi_cut_1_order(loCut1->getValue(), hiCut1->getValue(), 1.0f);
    } else {
      cut1->set_lohi_cut_1_order(20.0f, 20000.0f, 1.0f);
      cut2->set_lohi_cut_1_order(20.0f, 20000.0f, 1.0f);
    }
    // Identity matrix: each channel goes straight to its own side.
    pan[0] = 1.0f;
    pan[1] = 0.0f;
    pan[2] = 0.0f;
    pan[3] = 1.0f;
  }
  panMatrix.publish();

  // The compile step of the recompile crossfade: a new response must start without the old one's tail. The audio
  // thread owns the histories, so it clears them at its next cycle.
  if (AudioProcessor::getCompilerStatus() == COMPILE) clearHistories.store(true, std::memory_order_release);
  return false;
}

void IrLoader::resetStatus() {
  // Compile thread, while the block is out of the grid (the audio thread does not run it).
  convolution1->resetStatus();
  convolution2->resetStatus();
  cut1->resetStatus();
  cut2->resetStatus();
  std::memset(work, 0, sizeof(float) * 16);
  // The histories have just been cleared, so a request still pending would only repeat the work.
  clearHistories.store(false, std::memory_order_relaxed);
}

bool IrLoader::isEnabled() const {
  return onOff->isValue(NodeOnOff::ON);
}

void IrLoader::toggle() {
  if (onOff == nullptr) return;
  onOff->setValue(onOff->isValue(NodeOnOff::ON) ? NodeOnOff::OFF : NodeOnOff::ON);
}

bool IrLoader::exec(IrLoader* self, float (*cycle)[16]) {
  if (!self->isActive()) return false;
  // The exchange takes the request and resets it in one step, so a request made just afterwards is
  // kept for the next cycle. An inactive block returns above and leaves the request pending.
  if (self->clearHistories.exchange(false, std::memory_order_acq_rel)) {
    self->convolution1->resetStatus();
    self->convolution2->resetStatus();
  }
  float* l = cycle[0];
  float* r = cycle[1];
  // Scales what enters the convolutions, so the tails already inside them ring on at their own
  // level.
  const float v = AudioProcessor::getDebounceVolume();
  for (int i = 0; i < 16; i++) {
    l[i] *= v;
    r[i] *= v;
  }
  self->convolution2->exec(r, r);
  self->convolution1->exec(l, l);
  self->cut2->exec(r, r, 16);
  float* w = self->work;
  // The filtered left channel goes to `work` because the loop below needs it for both outputs and
  // overwrites l[i] first.
  self->cut1->exec(l, w, 16);
  const float* pan = self->panMatrix.read();
  for (int i = 0; i < 16; i++) {
    const float right = r[i];
    l[i] = fx::madd(right, pan[2], w[i] * pan[0]);
    r[i] = fx::madd(right, pan[3], w[i] * pan[1]);
  }
  return false;
}

/*
 * Splits the mono sum of the input into narrow bands and resynthesises them as two pitch-shifted
 * voices beside the stereo dry signal. The constructor fixes everything that depends only on the
 * bands: centres, delays, Q and filter coefficients. compile() then changes only pitch, hi cut,
 * levels and pan, sending pitch straight to the band bank and gains through the published record.
 * exec passes each cycle through the delay line, the three filter stages, the bank and the hi cuts
 * in that order, and mixes with the record's gains.
 */
#include "app/Effects/Harmonizer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/NumericLib.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

namespace {

// A broken fixed configuration is a programming error: stop with the condition's text, also in release builds.
void require(bool ok, const char* condition) {
  if (!ok) {
    std::fprintf(stderr, "Harmonizer: assertion failed: %s\n", condition);
    std::abort();
  }
}

// Exponential level curve with exact silence at the bottom: 0 % gives 0, 50 % about 0.15 and 100 %
// gives 1.
float level_gain(float percent) {
  return static_cast<float>((static_cast<double>(std::exp(percent * 0.01f * 3.469202f)) - 1.0) * 0.032142857580768826);
}

}  // namespace

// Interpolates in log2, so neighbours keep a constant ratio: 100 to 400 Hz with n = 3 gives 100,
// 200, 400. n = 1 gives fmin and n = 0 an empty vector; both frequencies must be positive.
std::vector<float> generateConstantQCenters(float fmin, float fmax, int n) {
  std::vector<float> out(static_cast<size_t>(n));
  if (n == 1) out[0] = fmin;
  if (n > 1) {
    const float l0 = std::log2(fmin), l1 = std::log2(fmax);
    for (int i = 0; i < n; i++) out[i] = std::exp2(l0 + static_cast<float>(i) * (l1 - l0) / static_cast<float>(n - 1));
  }
  return out;
}

MultiTapDelayNeon::MultiTapDelayNeon(unsigned n) : bands(n) {
  require(bands > 0, "bands > 0");
  require((bands % 4) == 0, "(bands % 4) == 0");
  delays.assign(bands, 0);
  std::memset(buffer, 0, sizeof buffer);
}

void MultiTapDelayNeon::setDelay(unsigned band, unsigned delaySamples) {
  require(band < bands, "band < bands");
  // A longer delay would run into the newest samples. At 1008 the window starts at writeIndex +
  // 16, just past the 16 written in this cycle; at 1009 its first sample would already be
  // overwritten.
  require(delaySamples <= DELAY_BUFFER_SIZE - 16, "delaySamples <= DELAY_BUFFER_SIZE - 16");
  delays[band] = delaySamples;
}

void MultiTapDelayNeon::exec16(const float* in, const float** rows) {
  // Each sample is stored twice, 1024 apart. A window starts at 1023 at most and ends at 1038, so
  // it runs on into the copy without wrapping. The write comes before the reads because a delay
  // under 16 reaches into this cycle; delay 0 returns the input itself.
  for (unsigned k = 0; k < 16; k++) {
    buffer[(writeIndex + k) & (DELAY_BUFFER_SIZE - 1)] = in[k];
    buffer[((writeIndex + k) & (DELAY_BUFFER_SIZE - 1)) + DELAY_BUFFER_SIZE] = in[k];
  }
  for (unsigned b = 0; b < bands; b++) {
    // The unsigned subtraction may wrap, and the mask then gives the right index: writeIndex 0
    // with a delay of 100 starts at 924.
    rows[b] = buffer + ((writeIndex - delays[b]) & (DELAY_BUFFER_SIZE - 1));
  }
  writeIndex = (writeIndex + 16) & (DELAY_BUFFER_SIZE - 1);
}

void MultiTapDelayNeon::resetStatus() {
  std::memset(buffer, 0, sizeof buffer);
  writeIndex = 0;
}

// Apart from the wet mix, both voices use the same keys and differ only by their parent. Each
// voice gets the controls of both modes; voiceShift() shows the ones in use.
void Harmonizer::buildVoice(NodeItem* parent, Voice& v, bool first) {
  v.wet = new NodeFloat(parent, first ? "lvl1" : "lvl", "Wet Mix", 0.0f, 100.0f, 100.0f, "%", 0.5f, false, 0);
  v.pitch = new NodeFloat(parent, "pitch", "Pitch", -24.0f, 24.0f, 0.0f, "st", 0.5f, false, 0, true);
  v.detune = new NodeFloat(parent, "detune", "Detune", -100.0f, 100.0f, 0.0f, "cents", 0.5f, false);
  v.pan = new NodeFloat(parent, "pan", "Pan", -100.0f, 100.0f, 0.0f, "%", 0.5f, false, 0);
  v.hiCut = new NodeFloat(parent, "hi_cut", "Hi Cut", 2000.0f, 20000.0f, 20000.0f, "Hz", 0.5f, true, 0);
  v.mode = new NodeEnum(parent, "mode", "Mode", {"Transpose", "Expression"}, "Transpose");
  v.minPitch = new NodeFloat(parent, "min_p", "Min Pitch", -24.0f, 24.0f, 0.0f, "st", 0.5f, false, 0, true);
  v.maxPitch = new NodeFloat(parent, "max_p", "Max Pitch", -24.0f, 24.0f, 0.0f, "st", 0.5f, false, 0, true);
  v.position = new NodeFloat(parent, "exc", "Position", 0.0f, 100.0f, 0.0f, "%", 0.5f, false, 0);
  v.position->setLinkable(true);
  v.wet->setLinkable(true);
  v.pan->setLinkable(true);
}

Harmonizer::Harmonizer(NodeItem* parent) : EffectBlock("Harmonizer", parent, &effect_exec<Harmonizer>, 1, false) {
  std::memset(stages, 0, sizeof stages);
  std::memset(bandSamples, 0, sizeof bandSamples);
  dryMix = new NodeFloat(parent, "mix", "Dry Mix", 0.0f, 100.0f, 0.0f, "%", 0.5f, false, 0);
  dryMix->setLinkable(true);
  // Voice 1 sits directly under the block, after the dry mix; "lvl1" is its wet mix.
  buildVoice(parent, voice1, true);
  NodeItem* v2 = new NodeItem(parent, "v2folder", "Voice 2", "", "vfolder_tc");
  voice2OnOff = new NodeOnOff(v2, "Enable", "OFF");
  buildVoice(v2, voice2, false);

  fast_sin_init();
  for (auto& q : quality) q.assign(kBands, 0.0f);
  for (int i = 0; i < kBands; i++) {
    // Band 0 lies at 50 Hz and band 95 at about 15 kHz, each roughly 1.062 times the one below.
    // The factor 1.030475 used for the Q is the square root of that ratio, so a band's edges fall
    // halfway to its neighbours on a log scale and Q is about 16.7.
    centreFrequencies.push_back(std::exp2(5.643856f + 0.086619146f * static_cast<float>(i)));
  }
  bank = new BandShiftBank(centreFrequencies.data(), bandwidthFactor);
  bandDelayLine = new MultiTapDelayNeon(kBands);
  delays.assign(kBands, 0);
  for (int b = kBands - 1; b >= 0; b--) {
    const float f = centreFrequencies[b];
    float q = 1.0f / (1.030475f - 1.0f / 1.030475f);
    // Adds 1 dB per octave above 1 kHz, for example 3 dB at 8 kHz, and nothing below.
    float gain = std::pow(10.0f, 0.05f * std::max(std::log2(f * 0.001f), 0.0f));
    const float above = b == kBands - 1 ? 24000.0f : centreFrequencies[b + 1];
    // Bands whose upper neighbour is below 430 Hz are widened, because a constant Q would make
    // them ring ever longer. Near 215 Hz, r = 0.5 halves the Q and scales the gain by about 0.55.
    if (above < 430.0f) {
      const float r = f * 0.0023255814f;
      q *= r;
      gain *= std::pow(r, 0.86f);
    }
    bandGains[b] = gain;
    quality[0][b] = q;
    quality[1][b] = q;
    quality[2][b] = q / 2.0f;
    // v estimates, in seconds, how long the three stages hold the band back; faster, higher bands
    // get more delay to compensate. At 1 kHz v is about 0.01326 and the delay 2 samples, at 10 kHz
    // about 432. From 0.01333 s upwards the difference would be negative, hence 0. The result
    // stays below 480, well within what setDelay() accepts.
    const float v = (q + q + q / 2.0f) * 0.3184713f / f;
    const unsigned d = v >= 0.013333333f ? 0u : static_cast<unsigned>(480.0f - 36000.0f * v);
    delays[b] = d;
    bandDelayLine->setDelay(static_cast<unsigned>(b), d);
  }
  for (int st = 0; st < 3; st++) {
    for (int b = 0; b < kBands; b++) {
      const float f = centreFrequencies[b];
      const float w = f * 6.2831855f / 48000.0f;
      // Band-pass with unity gain at the centre. The band's gain is applied once, in the last
      // stage; the lower bound on Q prevents a division by zero.
      const float alpha = std::sin(w) * 0.5f / std::max(quality[st][b], 1e-4f);
      const float g = 1.0f / (1.0f + alpha);
      BankFilterStage& s = stages[st];
      const float scale = st == 2 ? bandGains[b] : 1.0f;
      s.b0[b] = alpha * g * scale;
      s.b1[b] = 0.0f;
      s.b2[b] = -alpha * g * scale;
      s.a1[b] = -2.0f * std::cos(w) * g;
      s.a2[b] = (1.0f - alpha) * g;
    }
  }
  std::memset(voiceBuffer, 0, sizeof voiceBuffer);
  Compiled& c = record.edit();
  // Until the first compile() the record passes the dry signal at full level with both voices
  // silent and centred.
  c = Compiled{1.0f, 0.0f, 0.0f, 0.70710677f, 0.70710677f, 0.70710677f, 0.70710677f, 0.0f, 0.0f};
  record.publish();
}

bool Harmonizer::isEnabled() const {
  return onOff == nullptr || onOff->isValue("ON");
}

// Returns the shift in semitones. Transpose adds cents to a whole step: 7 st with -25 cents gives
// 6.75. Expression glides between two whole steps and ignores detune: from -12 to 12 at 75 % gives
// 6. A minimum above the maximum just reverses the travel.
float Harmonizer::voiceShift(Voice& v) {
  const bool expression = v.mode->isValue("Expression");
  const int mode = expression ? 1 : 0;
  // lastMode starts at -1, so the first call sets the visibility whichever mode is chosen.
  if (mode != v.lastMode) {
    // Only the controls of the chosen mode are shown; restyled when the mode changes.
    v.minPitch->setStyleVisible(expression);
    v.maxPitch->setStyleVisible(expression);
    v.position->setStyleVisible(expression);
    v.detune->setStyleVisible(!expression);
    v.pitch->setStyleVisible(!expression);
    v.lastMode = mode;
  }
  if (!expression) return std::round(v.pitch->getValue()) + v.detune->getValue() * 0.01f;
  const float g = v.position->getValue() * 0.01f;
  return std::round(v.maxPitch->getValue()) * g + (1.0f - g) * std::round(v.minPitch->getValue());
}

bool Harmonizer::compile() {
  compileActive();
  Compiled& c = record.edit();
  c.shift1 = voiceShift(voice1);
  c.shift2 = voiceShift(voice2);
  const float shifts[2] = {c.shift1, c.shift2};
  bank->setPitchShift(shifts, 0.3f);
  hiCut1.set_lpf_2_order(voice1.hiCut->getValue(), 1.0f);
  hiCut2.set_lpf_2_order(voice2.hiCut->getValue(), 1.0f);
  c.dry = level_gain(dryMix->getValue());
  c.wet1 = level_gain(voice1.wet->getValue());
  // Switching voice 2 off only zeroes its gain; exec still computes it.
  c.wet2 = voice2OnOff->isValue("ON") ? level_gain(voice2.wet->getValue()) : 0.0f;
  // Maps -100..100 to 0..pi/2 for an equal-power pan: the centre gives 0.707 on both sides, -100
  // gives 1 on the left and 0 on the right.
  const double a1 = (static_cast<double>(voice1.pan->getValue()) + 100.0) * 0.007853981633974483;
  const double a2 = (static_cast<double>(voice2.pan->getValue()) + 100.0) * 0.007853981633974483;
  c.pan1L = static_cast<float>(std::cos(a1));
  c.pan1R = static_cast<float>(std::sin(a1));
  c.pan2L = static_cast<float>(std::cos(a2));
  c.pan2R = static_cast<float>(std::sin(a2));
  record.publish();
  return false;
}

void Harmonizer::resetStatus() {
  hiCut1.resetStatus();
  hiCut2.resetStatus();
  bandDelayLine->resetStatus();
  // Only the filter memories are cleared. The coefficients sit in the same structures and are
  // computed just once, in the constructor, so wiping a whole stage would silence the bands for
  // good.
  for (BankFilterStage& s : stages) {
    std::memset(s.s1, 0, sizeof s.s1);
    std::memset(s.s2, 0, sizeof s.s2);
  }
  bank->resetStatus();
  std::memset(bandSamples, 0, sizeof bandSamples);
  std::memset(voiceBuffer, 0, sizeof voiceBuffer);
}

bool Harmonizer::exec(Harmonizer* self, float (*cycle)[16]) {
  if (!self->isActive()) return false;
  const Compiled& c = self->record.read();
  // Borrows the first voice's buffer for the mono sum. exec16() copies it into the ring, so the
  // buffer can be cleared below before the bank puts the voices there.
  float* mono = self->voiceBuffer[0];
  for (int n = 0; n < 16; n++) mono[n] = (cycle[0][n] + cycle[1][n]) * 0.5f;
  self->bandDelayLine->exec16(mono, self->bandRows);
  // The rows point into the delay line itself; the filters therefore work on bandSamples and leave
  // the stored history untouched.
  self->bank->transpose(self->bandRows, self->bandSamples);
  self->bank->filter(self->stages, 3, self->bandSamples);
  std::memset(self->voiceBuffer, 0, sizeof self->voiceBuffer);
  self->bank->exec(self->bandSamples, self->voiceBuffer);
  self->hiCut1.exec(self->voiceBuffer[0], self->voiceBuffer[0], 16);
  self->hiCut2.exec(self->voiceBuffer[1], self->voiceBuffer[1], 16);
  float wetL[16], wetR[16];
  for (int n = 0; n < 16; n++) {
    const float v1 = self->voiceBuffer[0][n], v2 = self->voiceBuffer[1][n];
    wetL[n] = c.wet1 * c.pan1L * v1 + c.wet2 * c.pan2L * v2;
    wetR[n] = c.wet1 * c.pan1R * v1 + c.wet2 * c.pan2R * v2;
    // The dry part keeps its stereo image; the wet part comes from the mono sum and gets its width
    // from the pans alone.
    cycle[0][n] = c.dry * cycle[0][n] + wetL[n];
    cycle[1][n] = c.dry * cycle[1][n] + wetR[n];
  }
  return false;
}

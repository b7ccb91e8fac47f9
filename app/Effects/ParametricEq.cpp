/*
 * Keeps a parameter folder for each of four EQ bands and turns its values into biquad
 * coefficients, which then filter both channels in place. compile() reads the nodes, designs one
 * or two sections per band and stores the same result for both channels; exec() runs the bands in
 * series, using the stored section counts to skip idle second sections. responseDb() evaluates the
 * same design at a single frequency, so a drawn curve follows the coefficients that the audio
 * uses.
 */
#include "app/Effects/ParametricEq.h"

#include <cmath>
#include <cstring>

#include "app/Effects/EffectMath.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

// A null first argument matches nothing; the second must not be null. Thus a null type ends up as
// the peaking band and a null slope as 12 dB/oct.
bool same(const char* a, const char* b) {
  return a != nullptr && std::strcmp(a, b) == 0;
}

// K is tan(pi f0 / fs), the prewarped cutoff of the bilinear transform. The z^-2 terms are zero so
// that the result fits a biquad. Passband gain is 1: for the low-pass at DC, (2K/d) / (1 +
// (K-1)/d) = 1.
void first_order(bool lowPass, float K, float* s) {
  float d = K + 1.0f;
  if (lowPass) {
    s[0] = K / d;
    s[1] = K / d;
  } else {
    s[0] = 1.0f / d;
    s[1] = -1.0f / d;
  }
  s[2] = 0.0f;
  s[3] = (K - 1.0f) / d;
  s[4] = 0.0f;
}

// cw and sw are the cosine and sine of the cutoff's angular frequency. q2 is a divisor, so callers
// floor it at 1e-4.
void second_order(bool lowPass, float cw, float sw, float q2, float* s) {
  float alpha = sw / (2.0f * q2);
  float d = 1.0f + alpha;
  if (lowPass) {
    s[0] = (1.0f - cw) / 2.0f / d;
    s[1] = (1.0f - cw) / d;
    s[2] = s[0];
  } else {
    s[0] = (1.0f + cw) / 2.0f / d;
    s[1] = -(1.0f + cw) / d;
    s[2] = s[0];
  }
  s[3] = -2.0f * cw / d;
  s[4] = (1.0f - alpha) / d;
}

}  // namespace

ParametricEq::ParametricEq(NodeItem* parent_)
    : EffectBlock("ParametricEq", parent_, &effect_exec<ParametricEq>, 0, false) {
  folder = new NodeItem(parent_, "eq_par", "Parametric EQ", "eq_par", "module");
  // Nodes keep the id and display texts they are given, so these live for the life of the process.
  static const float kDefaultFreq[kBands] = {100.0f, 400.0f, 1600.0f, 6400.0f};
  static const char* const kGainId[kBands] = {"band_0", "band_1", "band_2", "band_3"};
  static const char* const kGainName[kBands] = {"Band 1", "Band 2", "Band 3", "Band 4"};
  static const char* const kFreqId[kBands] = {"freq_0", "freq_1", "freq_2", "freq_3"};
  static const char* const kFreqName[kBands] = {"F1 Frequency", "F2 Frequency", "F3 Frequency", "F4 Frequency"};
  static const char* const kQId[kBands] = {"q_0", "q_1", "q_2", "q_3"};
  static const char* const kQName[kBands] = {"F1 Q", "F2 Q", "F3 Q", "F4 Q"};
  static const char* const kTypeId[kBands] = {"type_0", "type_1", "type_2", "type_3"};
  static const char* const kTypeName[kBands] = {"F1 Type", "F2 Type", "F3 Type", "F4 Type"};
  static const char* const kSlopeId[kBands] = {"slope_0", "slope_1", "slope_2", "slope_3"};
  static const char* const kSlopeName[kBands] = {"F1 Slope", "F2 Slope", "F3 Slope", "F4 Slope"};
  // Band by band: gain, frequency, Q, type, slope (the order of display and of preset text).
  for (int i = 0; i < kBands; i++) {
    gain[i] = new NodeFloat(folder, kGainId[i], kGainName[i], -15.0f, 15.0f, 0.0f, "dB", 0.5f, false, 1);
    freq[i] = new NodeFloat(folder, kFreqId[i], kFreqName[i], 50.0f, 20000.0f, kDefaultFreq[i], "Hz", 0.05f, false, 0);
    q[i] = new NodeFloat(folder, kQId[i], kQName[i], 0.1f, 10.0f, 0.7f, "", 0.2f, false, 2);
    // These texts are also the keys that calculateCoefficients() compares, so a renamed choice
    // must be changed there too. An unmatched type becomes a peaking band, an unmatched slope 12
    // dB/oct.
    type[i] = new NodeEnum(folder, kTypeId[i], kTypeName[i], {"LPS", "LP", "BP", "HP", "HPS"}, "BP");
    slope[i] =
        new NodeEnum(folder, kSlopeId[i], kSlopeName[i], {"6dB/oct", "12dB/oct", "18dB/oct", "24dB/oct"}, "12dB/oct");
    // The default type "BP" has no slope; compile() updates the visibility once the type changes.
    slope[i]->setStyleVisible(false);
  }
  for (int i = 0; i < kBands; i++) {
    gain[i]->setLinkable(true);
    freq[i]->setLinkable(true);
    q[i]->setLinkable(true);
    type[i]->setLinkable(true);
    slope[i]->setLinkable(true);
    counts[i].store(1, std::memory_order_relaxed);
  }
}

bool ParametricEq::usesGain(const char* t) {
  return !(same(t, "LP") || same(t, "HP"));
}
bool ParametricEq::usesSlope(const char* t) {
  return same(t, "LP") || same(t, "HP");
}

int ParametricEq::calculateCoefficients(const char* t, const char* sl, float f0, float G, float Q, float (*out)[5]) {
  out[1][0] = 1.0f;
  out[1][1] = out[1][2] = out[1][3] = out[1][4] = 0.0f;
  const float w = static_cast<float>(f0 * kTwoPi / fx::kSampleRateD);
  const float cw = std::cos(w);
  const float sw = std::sin(w);
  const float K = std::tan(static_cast<float>(f0 * 3.141592653589793 / fx::kSampleRateD));
  // A is the square root of the linear gain, because the shelf and peaking formulas apply it
  // twice. For G = 12 dB, A is about 1.995 and A * A about 3.98, which is 12 dB again.
  const float A = std::pow(10.0f, G / 40.0f);
  const float sqrtA = std::pow(10.0f, G / 80.0f);
  const float Qc = std::fmax(Q, 1e-4f);
  float* s = out[0];
  if (same(t, "LPS") || same(t, "HPS")) {
    // Equals 2 * sqrt(A) * alpha with alpha = sw / (2 Q). At G = 0, A is 1 and numerator and
    // denominator coincide, so either shelf is flat.
    const float sh = sqrtA * sw / Qc;
    if (same(t, "LPS")) {
      const float a0 = (A + 1) + (A - 1) * cw + sh;
      s[0] = A * ((A + 1) - (A - 1) * cw + sh) / a0;
      s[1] = 2 * A * ((A - 1) - (A + 1) * cw) / a0;
      s[2] = A * ((A + 1) - (A - 1) * cw - sh) / a0;
      s[3] = -2 * ((A - 1) + (A + 1) * cw) / a0;
      s[4] = ((A + 1) + (A - 1) * cw - sh) / a0;
    } else {
      const float a0 = (A + 1) - (A - 1) * cw + sh;
      s[0] = A * ((A + 1) + (A - 1) * cw + sh) / a0;
      s[1] = -2 * A * ((A - 1) + (A + 1) * cw) / a0;
      s[2] = A * ((A + 1) + (A - 1) * cw - sh) / a0;
      s[3] = 2 * ((A - 1) - (A + 1) * cw) / a0;
      s[4] = ((A + 1) - (A - 1) * cw - sh) / a0;
    }
    return 1;
  }
  if (!usesSlope(t)) {
    // Peaking band with the full gain at f0.
    const float alpha = sw / (2.0f * Qc);
    // At f0 the response is (alpha * A) / (alpha / A) = A * A, the full gain.
    const float a0 = 1.0f + alpha / A;
    s[0] = (1.0f + alpha * A) / a0;
    s[1] = -2.0f * cw / a0;
    s[2] = (1.0f - alpha * A) / a0;
    s[3] = s[1];
    s[4] = (1.0f - alpha / A) / a0;
    return 1;
  }
  const bool lowPass = same(t, "LP");
  if (same(sl, "6dB/oct")) {
    first_order(lowPass, K, s);
    return 1;
  }
  // A first-order section is 0.707 at f0 and a second-order one equals its own Q there, so the
  // factor 1.414 keeps the level at f0 equal to Q, as with 12 dB/oct. Q = 0.7 gives the second
  // section 0.99.
  if (same(sl, "18dB/oct")) {
    first_order(lowPass, K, s);
    second_order(lowPass, cw, sw, std::fmax(Q * 1.41421356f, 1e-4f), out[1]);
    return 2;
  }
  // The two factors multiply to 1, so the section Qs multiply to Q and the level at f0 again
  // matches 12 dB/oct. Q = 0.7 gives about 0.54 and 1.30, close to a fourth-order Butterworth
  // pair.
  if (same(sl, "24dB/oct")) {
    second_order(lowPass, cw, sw, std::fmax(std::sqrt(Q * 0.41421356f), 1e-4f), s);
    second_order(lowPass, cw, sw, std::fmax(std::sqrt(Q * 2.41421356f), 1e-4f), out[1]);
    return 2;
  }
  second_order(lowPass, cw, sw, Qc, s);
  return 1;
}

// Evaluates each section on the unit circle at f. The imaginary parts of numerator and denominator
// both have their sign flipped, which leaves the magnitudes unchanged.
float ParametricEq::responseDb(const char* t, const char* sl, float f0, float G, float Q, float f) {
  float sec[2][5];
  int n = calculateCoefficients(t, sl, f0, G, Q, sec);
  const float v = static_cast<float>(f * kTwoPi / fx::kSampleRateD);
  const float c1 = std::cos(v), s1 = std::sin(v), c2 = std::cos(2 * v), s2 = std::sin(2 * v);
  float sum = 0.0f;
  for (int k = 0; k < n; k++) {
    const float* c = sec[k];
    float nr = c[0] + c[1] * c1 + c[2] * c2;
    float ni = c[1] * s1 + c[2] * s2;
    float dr = 1.0f + c[3] * c1 + c[4] * c2;
    float di = c[3] * s1 + c[4] * s2;
    float N = nr * nr + ni * ni;
    float D = dr * dr + di * di;
    // N and D are squared magnitudes, hence 10 and not 20. The floors keep the logarithm finite at
    // a zero of the filter: N = 0 with D = 1 gives -200 dB. Adding dB multiplies the cascaded
    // sections.
    sum += 10.0f * std::log10(std::fmax(N, 1e-20f) / std::fmax(D, 1e-20f));
  }
  return sum;
}

bool ParametricEq::compile() {
  compileActive();
  for (int b = 0; b < kBands; b++) {
    std::string t = type[b]->toString();
    bool pass = usesSlope(t.c_str());
    gain[b]->setStyleVisible(!pass);
    slope[b]->setStyleVisible(pass);
    std::string sl = slope[b]->toString();
    float sec[2][5];
    int n =
        calculateCoefficients(t.c_str(), sl.c_str(), freq[b]->getValue(), gain[b]->getValue(), q[b]->getValue(), sec);
    counts[b].store(n, std::memory_order_relaxed);
    for (int ch = 0; ch < 2; ch++) {
      for (int k = 0; k < 2; k++) {
        // Both sections are written even when n is 1; the second then gets the pass-through row.
        // Channel 1, band 2, second section is index 8 + 4 + 1 = 13.
        sections[ch * 8 + b * 2 + k].set_coeffs(sec[k][0], sec[k][1], sec[k][2], sec[k][3], sec[k][4]);
      }
    }
  }
  return false;
}

void ParametricEq::resetStatus() {
  for (auto& s : sections) s.resetStatus();
}

// Each section reads and writes the same channel buffer, so its output feeds the next one. While
// the block is inactive the buffer is left untouched.
bool ParametricEq::exec(ParametricEq* self, CycleBuffer cycle) {
  if (!self->isActive()) return false;
  for (int ch = 0; ch < 2; ch++) {
    for (int b = 0; b < kBands; b++) {
      int n = self->counts[b].load(std::memory_order_relaxed);
      for (int k = 0; k < n; k++) self->sections[ch * 8 + b * 2 + k].exec(cycle[ch], cycle[ch], kCycleFrames);
    }
  }
  return false;
}

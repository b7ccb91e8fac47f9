/*
 * Runs a modulated delay line at eight times the sample rate, with a memory whose clock varies, so
 * that moving the clock changes delay time and pitch. PCM42::compile() stores the settings in
 * atomics between two steps of a counter; exec() takes a snapshot, hands it to the model as
 * targets, up-samples each mono frame into eight execInternal() calls and filters the results back
 * down. Inside the model the signal passes compressor, anti-alias filter, integrator, clocked
 * memory and reconstruction, and the feedback is the tap reconstructed one model sample earlier.
 * resetStatus() relies on a preceding compile(), since it starts the smoothers at the published
 * targets.
 */
#include "app/Effects/PCM42.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/Effects/EffectMath.h"
#include "audio/AudioProcessor.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

namespace {

// Power series of the modified Bessel function I0, used for the Kaiser windows below. Each term is
// the previous one times (x / 2k) squared, so no factorial is formed; 30 terms are ample for the
// arguments used here, at most 9.
double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 31; k++) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

// A NaN or either infinity gives the low bound, so a bad parameter cannot enter the recursive
// smoothers, where it would stay.
double clamp_or_low(double v, double lo, double hi) {
  if (!std::isfinite(v)) return lo;
  return v < lo ? lo : (v > hi ? hi : v);
}

// The symmetric form for signals: non-finite values become -limit, which keeps the filter and
// capacitor states finite.
double clamp_bad_low(double v, double limit) {
  if (!std::isfinite(v)) return -limit;
  return v < -limit ? -limit : (v > limit ? limit : v);
}

// Capacitances in farads for the two feedback nodes solved in integrate(): 2.2 nF without the
// hi-cut, 9 nF with it.
constexpr double kC1 = 2.2e-9;
constexpr double kC2 = 9e-9;

}  // namespace

// Bilinear transform of (n0 + n1 s + n2 s^2) / (d0 + d1 s + d2 s^2), with c being twice the rate
// the section runs at. Dividing by A0 normalises the recursion, so A0 must not be 0. The gain at
// DC stays n0 / d0. The state is cleared too, so a redesign while running would interrupt the
// sound.
void Pcm42Section::design(double n0, double n1, double n2, double d0, double d1, double d2, double c) {
  const double cc = c * c;
  const double A0 = d0 + d1 * c + d2 * cc;
  b0 = (n0 + n1 * c + n2 * cc) / A0;
  b1 = (2 * n0 - 2 * n2 * cc) / A0;
  b2 = (n0 - n1 * c + n2 * cc) / A0;
  a1 = (2 * d0 - 2 * d2 * cc) / A0;
  a2 = (d0 - d1 * c + d2 * cc) / A0;
  s1 = s2 = 0;
}

PCM42DSP::PCM42DSP(float sampleRate) {
  fs8 = 8.0 * sampleRate;
  T = 1.0 / fs8;
  // One-pole coefficients per model sample, from rates in 1/s: 100 is a time constant of 10 ms,
  // 200 is 5 ms, 212.77 is 4.7 ms, 5.4555 is about 183 ms and 22.727 is 44 ms.
  c100 = 1.0 - std::exp(-100.0 * T);
  c200 = 1.0 - std::exp(-200.0 * T);
  c212 = 1.0 - std::exp(-212.76596 * T);
  c5 = 1.0 - std::exp(-5.4555373 * T);
  c22 = 1.0 - std::exp(-22.727272 * T);
  const double c = 2.0 * fs8;
  // Each row holds a section's numerator and then its denominator, in rising powers of s.
  const double a[3][6] = {{1, 0, 0, 1, 1.6625008267720995e-5, 0},
                          {1, 0, 1.7787e-11, 1, 1.2330015449115771e-5, 1.591212767427305e-10},
                          {1, 0, 6.8002e-12, 1, 2.3349762831623306e-6, 8.292002081736284e-11}};
  for (int i = 0; i < 3; i++) {
    const double* p = a[i];
    chainA[i].design(p[0], p[1], p[2], p[3], p[4], p[5], c);
    recA[i].design(p[0], p[1], p[2], p[3], p[4], p[5], c);
    // Scaling the s terms by 2.6 and the s^2 terms by 2.6 * 2.6 = 6.76 moves every corner down by
    // 2.6 and keeps the curve's shape; this is the X2 range's filter. Input and reconstruction use
    // equal designs but need separate states.
    chainB[i].design(p[0], p[1] * 2.6, p[2] * 6.76, p[3], p[4] * 2.6, p[5] * 6.76, c);
    recB[i].design(p[0], p[1] * 2.6, p[2] * 6.76, p[3], p[4] * 2.6, p[5] * 6.76, c);
  }
  pre.design(5.747126436781609e-5, 2.8941379310344826e-9, 0, 1, 1.2078e-5, 0, c);
  // A first-order high-pass with a time constant of 47 ms, so its corner is near 3.4 Hz.
  dcBlock.design(0, 0.047, 0, 1, 0.047, 0, c);
  lp27a.design(1, 0, 0, 1, 3.8688e-6, 3.43007808e-11, c);
  lp27b.design(1, 0, 0, 1, 3.8688e-6, 3.43007808e-11, c);
  deEmphasis.design(1, 1.2078e-5, 0, 1, 5.0532e-5, 2.101572e-12, c);

  double sum = 0;
  for (int k = 0; k < 256; k++) {
    // The half-sample centre keeps t from ever being 0, so the sinc needs no special case. The
    // cutoff of 0.11 pi per model sample is 0.44 of the unit's sample rate, below its Nyquist
    // limit.
    const double t = k - 127.5;
    const double r = k / 127.5 - 1.0;
    const double v = std::sin(0.11 * M_PI * t) / (M_PI * t) * bessel_i0(9.0 * std::sqrt(std::fmax(0.0, 1.0 - r * r))) /
                     bessel_i0(9.0);
    h[k] = static_cast<float>(v);
    sum += v;
  }
  // Normalised to a sum of 1, which gives unity gain when filtering down; exec() makes up the
  // factor of 8 lost when filtering up.
  for (float& v : h) v = static_cast<float>(v / sum);
  // 257 rows for 256 fractions: read() blends row r with row r + 1, and r goes up to 255. Tap 15
  // is the sample at the whole delay, and the window is 0 from 16 samples out.
  for (int r = 0; r <= 256; r++) {
    for (int k = 0; k < 32; k++) {
      const double z = k - 15 - r / 256.0;
      const double q = (z / 16) * (z / 16);
      const double s = std::fabs(z) < 1e-12 ? 1.0 : std::sin(M_PI * z) / (M_PI * z);
      frac[r][k] = q >= 1.0 ? 0.0f : static_cast<float>(s * bessel_i0(7.5 * std::sqrt(1.0 - q)) / bessel_i0(7.5));
    }
  }
  // The extra entry at 1024 lets modulate() interpolate from index 1023 without wrapping.
  for (int k = 0; k <= 1024; k++) sine[k] = static_cast<float>(std::sin(2.0 * M_PI * k / 1024.0));
  for (int k = 0; k < kLevels; k++) {
    const double x = 0.002373046875 * k;
    double lo = 0.0, hi = x;
    // Bisection for u in u + 9.98e-11 * sinh(19.23 u) = x. The left side rises steadily, is 0 at u
    // = 0 and at least x at u = x, so the root always lies between the starting bounds.
    for (int i = 0; i < 48; i++) {
      const double mid = 0.5 * (lo + hi);
      if (mid + 9.98e-11 * std::sinh(19.23076923076923 * mid) > x) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    const double u = 0.5 * (lo + hi);
    // For small x the root u is almost x and only the first term counts, with steps near 0.00036.
    // Once the sinh term bends u away from x, the steps grow to about 0.0037 at the top: fine
    // resolution for quiet signals, coarse for loud ones. The table rises throughout, which the
    // search in quantise() needs.
    levels[k] = static_cast<float>(7150.0 * (x / 47500.0 + (x - u) / 4990.0));
  }
  std::memset(memory, 0, sizeof memory);
  std::memset(loop, 0, sizeof loop);
}

// Sets targets only; smoothParameters() and glideDelay() move the running values. The hold and
// memory switches are the exceptions and act at once.
void PCM42DSP::setParameters(const Pcm42Record& r) {
  const double time = clamp_or_low(r.time, 0.0, 800.0);
  const double fb = clamp_or_low(r.feedback, 0.0, 1.05);
  // The inversion is folded into the sign, so switching it glides the feedback through 0 instead
  // of jumping.
  tFeedback = r.feedbackInvert ? -fb : fb;
  tManual = clamp_or_low(r.manual, 0.5, 1.5);
  tDepth = clamp_or_low(r.depth, 0.0, 1.0);
  tWaveform = clamp_or_low(r.waveform, -1.0, 1.0);
  tRate = clamp_or_low(r.rate, 0.1, 10.0);
  tInputGain = clamp_or_low(r.inputGain, 0.0, 16.0);
  tRange = r.rangeX2 ? 1.0 : 0.0;
  tHiCut = r.hiCut ? 1.0 : 0.0;
  tSign = r.delayInvert ? -1.0 : 1.0;
  holdOn = r.hold != 0;
  memoryExtended = r.memoryExtended != 0;
  // Milliseconds become memory slots at the nominal clock of 40960 Hz: 300 ms is 12288 slots, or
  // 24576 with extended memory. Since the range only slows the clock, X2 plays those 12288 slots
  // in 600 ms.
  target = time * 40.96 * (memoryExtended ? 2.0 : 1.0);
}

void PCM42DSP::reset(const Pcm42Record& r) {
  // The targets must be set first, because the running values below are copied from them so that
  // nothing glides after a reset.
  setParameters(r);
  std::memset(memory, 0, sizeof memory);
  std::memset(loop, 0, sizeof loop);
  for (Pcm42Section* s : {&chainA[0], &chainA[1], &chainA[2], &chainB[0], &chainB[1], &chainB[2], &recA[0], &recA[1],
                          &recA[2], &recB[0], &recB[1], &recB[2], &pre, &dcBlock, &lp27a, &lp27b, &deEmphasis})
    s->clear();
  written = 0;
  ticks = 0;
  loopIndex = 0;
  loopLength = 32768;
  made = false;
  // 10 is the value the envelope settles at in silence, see integrate(); starting elsewhere would
  // sweep the clock after a reset.
  env = 10;
  delayNow = delayNew = target;
  fadeX = 1;
  feedback = tFeedback;
  manual = tManual;
  depth = tDepth;
  rate = tRate;
  waveform = tWaveform;
  range = tRange;
  hiCut = tHiCut;
  inputGain = tInputGain;
  sign = tSign;
  holdFade = 0;
  lfoPhase = 0;
  modM = depth + (1 - depth) * manual;
  compGain = compPeak = 0;
  capS1 = capS2 = limiterG = integS = peakE = pOut = 0;
  psi = dPrev = held1 = held2 = out1 = out2 = 0;
  writeIndex = 0;
}

// A read at a fractional delay from `base` (the newest slot): the whole part n and the fraction through the
// interpolation table. causal: only taps at or before the newest slot (the memory); the loop uses all 32.
double PCM42DSP::read(const float* buffer, int length, bool wrapMask, int base, double delay, bool causal) const {
  const int n = static_cast<int>(delay);
  const double f = delay - n;
  auto at = [&](long i) {
    // The mask needs a power-of-two length, which both loop lengths are. The memory goes through
    // the remainder, which is negative for a negative index and has to be corrected.
    if (wrapMask) return buffer[static_cast<unsigned long>(i) & static_cast<unsigned long>(length - 1)];
    long m = i % length;
    if (m < 0) m += length;
    return buffer[m];
  };
  // A settled delay on a whole slot, such as 12288, needs no interpolation and returns the stored
  // value exactly.
  if (f == 0.0) return at(static_cast<long>(base) - n);
  const int r = std::min(static_cast<int>(256.0 * f), 255);
  const double t = 256.0 * f - r;
  double acc = 0, wsum = 0;
  for (int k = 0; k < 32; k++) {
    // Tap k reads the slot n + k - 15 behind the newest. A negative result would wrap to the
    // oldest data in the ring: at a delay of 2.25, n is 2 and taps 0 to 12 are left out.
    if (causal && n + k < 15) continue;
    const double w = frac[r][k] + t * (frac[r + 1][k] - frac[r][k]);
    acc += w * at(static_cast<long>(base) + 15 - n - k);
    wsum += w;
  }
  // Dividing by the weights actually used keeps the gain at 1 when taps were left out.
  return wsum != 0.0 ? acc / wsum : 0.0;
}

// The parameters follow their targets through one-pole smoothers: the input gain and the output sign at twice the
// speed of the others.
[[gnu::always_inline]] inline void PCM42DSP::smoothParameters() {
  feedback += c100 * (tFeedback - feedback);
  manual += c100 * (tManual - manual);
  depth += c100 * (tDepth - depth);
  rate += c100 * (tRate - rate);
  waveform += c100 * (tWaveform - waveform);
  range += c100 * (tRange - range);
  hiCut += c100 * (tHiCut - hiCut);
  inputGain += c200 * (tInputGain - inputGain);
  sign += c200 * (tSign - sign);
}

// The delay follows a small change of its target smoothly; a jump of more than a millisecond crossfades from the
// old delay to the new one instead.
[[gnu::always_inline]] inline void PCM42DSP::glideDelay() {
  if (fadeX < 1.0) {
    // A crossfade lasts 1/50 s, or 20 ms. A target that moves meanwhile waits until the fade ends
    // and is then compared with the new delayNow.
    fadeX = std::fmin(fadeX + 50.0 / fs8, 1.0);
    if (fadeX >= 1.0) delayNow = delayNew;
  } else if (std::fabs(delayNow - target) <= 40.96) {
    delayNow += c100 * (target - delayNow);
    // Snapping ends the endless approach, so that a whole-slot delay reaches the exact read.
    if (std::fabs(delayNow - target) < 1e-8) delayNow = target;
  } else {
    fadeX = 0.0;
    delayNew = target;
  }
}

// The loop fades in while "Infinite Repeat" holds a captured loop and out otherwise; once faded out with the
// switch off, the loop is forgotten.
[[gnu::always_inline]] inline void PCM42DSP::fadeHold() {
  if (holdOn && made) {
    holdFade += c200 * (1.0 - holdFade);
    if (1.0 - holdFade < 1e-4) holdFade = 1.0;
  } else {
    holdFade *= 1.0 - c200;
    // The loop stays valid until it is inaudible. Switching hold back on before that brings the
    // same loop back; a new capture, which overwrites the buffer, needs made to be false.
    if (holdFade < 1e-4) {
      holdFade = 0.0;
      if (!holdOn) made = false;
    }
  }
}

// The clock multiplier modM: the LFO (sine for a waveform at or below zero, square above), blended with the
// input envelope by |waveform| and scaled by the depth; the manual setting makes up the rest.
[[gnu::always_inline]] inline void PCM42DSP::modulate() {
  // Maps the envelope's 0 to 10 onto -1 to 1. Loud input drives it towards -1, which lowers modM
  // and speeds the clock up.
  const double a = 0.2 * env - 1.0;
  double lfo;
  if (waveform <= 0.0) {
    const double x = lfoPhase * 1024.0;
    int i = static_cast<int>(x);
    if (i > 1023) i = 1023;
    lfo = sine[i] + (x - i) * (sine[i + 1] - sine[i]);
  } else {
    lfo = lfoPhase < 0.5 ? 1.0 : -1.0;
  }
  lfoPhase += rate / fs8;
  if (lfoPhase >= 1.0) lfoPhase -= 1.0;
  // At waveform -1 or 1 this is the pure LFO, at 0 the pure envelope. With depth 0.25, manual 1
  // and a sine at its peak, modM is 0.25 * 1.5 + 0.75 = 1.125, a clock of about 36409 Hz in X1.
  const double mod = a + std::fabs(waveform) * (lfo - a);
  modM = depth * (1.0 + 0.5 * mod) + (1.0 - depth) * manual;
}

// The input compressor: the input at the compressor's gain, clipped at the rails; its peak detector sets the
// gain for the next sample.
[[gnu::always_inline]] inline double PCM42DSP::compressInput(float xin) {
  // The gain is 5 at rest and falls as compGain rises. With the detector at its top of 13.22,
  // compGain settles at 11.42 / 3900 = 0.00293, which leaves a gain of about 1.045.
  double s = xin * 0.8726632 * inputGain * (1.0 + 4.0 / (1.0 + 30000.0 * compGain));
  bool clipped = !std::isfinite(s) || std::fabs(s) > 13.5;
  s = clamp_bad_low(s, 13.5);
  // The detector starts to respond at |s| = 2.98 / 1.2, about 2.48. The clipped value equals 1.2 *
  // 13.5 - 2.98, so it joins the line without a step.
  const double o = clipped ? 13.220001 : std::fmax(0.0, 1.2 * std::fabs(s) - 2.98);
  // Decay stops at 1.8, the level where gain reduction begins, so the slow release covers only the
  // part that matters.
  if (compPeak > 1.8) compPeak -= (compPeak - 1.8) * c5;
  if (o > compPeak) compPeak += c212 * (o - compPeak);
  compGain += c200 * (std::fmax(compPeak - 1.8, 0.0) / 3900.0 - compGain);
  return s;
}

// The anti-aliasing filter: both ranges' chains run, blended by the (smoothed) range.
[[gnu::always_inline]] inline double PCM42DSP::antiAlias(double s) {
  double fa = s, fb = s;
  // The unused range's chain is kept running so that its state is current when the range glides
  // over to it.
  for (int i = 0; i < 3; i++) {
    fa = static_cast<float>(chainA[i].run(fa));
    fb = static_cast<float>(chainB[i].run(fb));
  }
  return fa + range * (fb - fa);
}

// The summing integrator: the filtered input, the feedback through the hi-cut capacitors and the limiter's
// conductance; its output, past the DC block, is what the memory samples. The peak of the output drives the
// limiter and the envelope the modulation reads.
[[gnu::always_inline]] inline double PCM42DSP::integrate(double f) {
  const double p = pre.run(f);
  // The setting acts as a divider whose source resistance is greatest in the middle: 10000 * 0.5 *
  // 0.5 + 9310 = 11810 ohms at 50%, and 9310 at either end. The limit of 1 keeps k * (1 - k) from
  // going negative at up to 105% feedback.
  const double k = std::fmin(std::fabs(feedback), 1.0);
  const double g = 1.0 / (10000.0 * k * (1.0 - k) + 9310.0);
  // pOut still holds the previous model sample, since reconstruct() runs last; this breaks the
  // feedback loop into something that can be computed in order.
  const double w = feedback * pOut;
  const double G1 = 2.0 * fs8 * kC1, G2 = 2.0 * fs8 * kC2;
  // Trapezoidal capacitor model: the node voltage is solved from the stored term capS1, which is
  // then updated from the new voltage. At full feedback the two 9310 ohm paths with 2.2 nF give a
  // corner near 15.5 kHz, and 9 nF one near 3.8 kHz. Both nodes always run so that hiCut can glide
  // between them.
  const double V1 = (capS1 + g * w) / (g + 1.0 / 9310.0 + G1);
  capS1 = 2.0 * G1 * V1 - capS1;
  const double V2 = (capS2 + g * w) / (g + 1.0 / 9310.0 + G2);
  capS2 = 2.0 * G2 * V2 - capS2;
  const double current = V1 / 9310.0 + hiCut * (V2 / 9310.0 - V1 / 9310.0);
  // The limiter's conductance is 0 up to a peak of 5.63, then rises in a line to 0.00229 at 11.48
  // and stays there; the pieces meet without a step.
  double gTarget;
  if (2.0 * (peakE - 5.630086) <= 0.0) {
    gTarget = 0.0;
  } else if (peakE > 11.480085) {
    gTarget = 0.0022941176;
  } else {
    gTarget = 2.0 * (peakE - 5.630086) * 0.00019607843;
  }
  limiterG += c200 * (gTarget - limiterG);
  const double cI = fs8 * 2e-11;
  // At rest the DC gain is about 1, as the input filter's 5.747e-5 is divided by 5.752e-5. At the
  // limiter's maximum the divisor is about 0.00235, which cuts it to roughly 1/41.
  double H = (p + current + integS) / (cI + 5.751879699248121e-05 + limiterG);
  // Clamped before it is stored in integS, so the integrator cannot wind up beyond the rails.
  H = clamp_bad_low(H, 13.5);
  integS = 2.0 * cI * H - integS;
  // The peak rises at once and falls towards -15 but stops at 0, so it reaches 0 in finite time;
  // at 5 it falls by about 2.1 per second.
  peakE = std::fmax(std::fmax(peakE - (peakE + 15.0) * T * 0.10638298, 0.0), std::fabs(H));
  // The target is 10 in silence and falls in a line to 0 at a peak of 5.05.
  env += c22 * ((peakE < 5.05 ? 10.0 - 1.980198 * peakE : 0.0) - env);
  return dcBlock.run(H);
}

// "Infinite Repeat": once the memory has been filled, on a half-loop boundary, the newest `lm` samples become the
// loop, its start bent towards its end over about 5 ms so that the seam does not click.
[[gnu::always_inline]] inline void PCM42DSP::captureLoop(int lm, double clock) {
  // Runs before the current sample is stored, so slot writeIndex - 1 is the newest and the copy
  // ends there.
  for (int i = 0; i < lm; i++) {
    long src = static_cast<long>(writeIndex) - lm + i;
    src %= kMemory;
    if (src < 0) src += kMemory;
    loop[i] = memory[src];
  }
  loopLength = lm;
  const double dj = loop[lm - 1] - loop[0];
  int K = static_cast<int>(clock * 0.005);
  // At a clock of 40960 Hz this is 204 samples. The minimum of 2 keeps the division by K - 1
  // valid.
  K = K < 2 ? 2 : (K > lm / 8 ? lm / 8 : K);
  for (int i = 0; i < K; i++) {
    const double q = static_cast<double>(i) / (K - 1);
    // The weight is 1 at i = 0, where the loop's first sample becomes equal to its last, and 0 at
    // i = K - 1, where the loop is unchanged.
    loop[i] = static_cast<float>(loop[i] + dj * (1.0 - 3.0 * q * q + 2.0 * q * q * q));
  }
  loopIndex = 0;
  made = true;
}

// Quantiser: the nearest level to |value| (the upper on a tie), searched within the table, so any value beyond
// the top level takes the top (2047 for a non-negative one).
[[gnu::always_inline]] inline float PCM42DSP::quantise(double sampled) const {
  const double mag = std::isfinite(sampled) ? std::fabs(sampled) : 0.0;
  int lo = 0, hi = kLevels - 1;
  // The search keeps levels[lo] at or below the magnitude, starting from levels[0], which is 0.
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (levels[mid] <= mag) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  int idx = (mag - levels[lo] < levels[hi] - mag) ? lo : hi;
  if (mag >= levels[kLevels - 1]) idx = kLevels - 1;
  const bool negative = std::isfinite(sampled) && sampled < 0.0;
  // The negative side reaches one level further than the positive, as in a two's complement
  // converter.
  if (!negative && idx == kLevels - 1) idx = kLevels - 2;
  return negative ? -levels[idx] : levels[idx];
}

// The two taps (the delay and the second tap, 248 model samples shorter) from the memory, crossfaded to the new
// delay during a jump, and blended towards the same taps of the held loop.
[[gnu::always_inline]] inline void PCM42DSP::readTaps(double step, double* tap1, double* tap2) {
  // The resampling filters in exec() delay by 127.5 model samples each, and the output is taken at
  // the eighth sample of a frame: 255 - 7 = 248, or 31 frames. The heard tap is shortened by that
  // much, converted to slots, so the delay matches its setting; delays below the lag clamp to 0.
  const double tapLag = 248.0 * step;
  // A smooth S-curve over fadeX with zero slope at both ends, so the crossfade starts and stops
  // gently.
  const double s0 = fadeX * fadeX * (3.0 - 2.0 * fadeX);
  double t1 = read(memory, kMemory, false, writeIndex, std::fmax(delayNow, 0.0), true);
  double t2 = read(memory, kMemory, false, writeIndex, std::fmax(delayNow - tapLag, 0.0), true);
  if (fadeX < 1.0) {
    t1 += s0 * (read(memory, kMemory, false, writeIndex, std::fmax(delayNew, 0.0), true) - t1);
    t2 += s0 * (read(memory, kMemory, false, writeIndex, std::fmax(delayNew - tapLag, 0.0), true) - t2);
  }
  if (made) {
    double l1 = read(loop, loopLength, true, loopIndex, std::fmax(delayNow, 0.0), false);
    double l2 = read(loop, loopLength, true, loopIndex, std::fmax(delayNow - tapLag, 0.0), false);
    if (fadeX < 1.0) {
      l1 += s0 * (read(loop, loopLength, true, loopIndex, std::fmax(delayNew, 0.0), false) - l1);
      l2 += s0 * (read(loop, loopLength, true, loopIndex, std::fmax(delayNew - tapLag, 0.0), false) - l2);
    }
    t1 += holdFade * (l1 - t1);
    t2 += holdFade * (l2 - t2);
    // The loop position moves once per memory tick, also while hold fades out, and wraps by mask
    // because the length is a power of two.
    loopIndex = (loopIndex + 1) & (loopLength - 1);
  }
  *tap1 = t1;
  *tap2 = t2;
}

// The memory clock: at each of its ticks within this model sample, the integrator's output (interpolated to the
// tick) is quantised into the memory and the taps are read; between ticks the outputs hold.
[[gnu::always_inline]] inline void PCM42DSP::clockMemory(double d) {
  // modM stays within 0.5 and 1.5, so the clock is at most 81920 Hz. The code below handles one
  // tick per model sample, so step must stay below 1.
  const double clock = 40960.0 / ((1.0 + range) * modM);
  const double step = clock / fs8;
  const double psiOld = psi;
  psi += step;
  if (psi >= 1.0) {
    psi -= 1.0;
    // The tick's position within this model sample: with psiOld 0.95 and a step of 0.1 it is 0.5,
    // and the value stored lies midway between dPrev and d.
    const double b = (1.0 - psiOld) / step;
    const double sampled = dPrev + b * (d - dPrev);
    const int lm = memoryExtended ? 65536 : 32768;
    // Capture waits until the memory holds a full loop and the tick count is a multiple of half
    // the loop, 16384 ticks in standard memory, so the loop can start some time after the switch.
    if (holdOn && !made && written >= lm && ticks % static_cast<uint64_t>(lm / 2) == 0) captureLoop(lm, clock);
    // Stored before the taps are read, because a delay of 0 reads this very slot; writeIndex may
    // only move on afterwards.
    memory[writeIndex] = quantise(sampled);
    double tap1, tap2;
    readTaps(step, &tap1, &tap2);
    writeIndex = writeIndex + 1 >= kMemory ? 0 : writeIndex + 1;
    ticks++;
    if (written < kLoop) written++;
    // The output is the average over the sample, the old value for the part b before the tick and
    // the new one for the rest, which softens the aliasing of a clock that does not line up with
    // the model rate.
    out1 = held1 * b + (1.0 - b) * tap1;
    out2 = held2 * b + (1.0 - b) * tap2;
    held1 = tap1;
    held2 = tap2;
  } else {
    out1 = held1;
    out2 = held2;
  }
  dPrev = d;
}

// Reconstruction: the first tap, smoothed, is what feeds back; the second, smoothed and de-emphasised, passes the
// range's reconstruction filter to the output.
[[gnu::always_inline]] inline float PCM42DSP::reconstruct() {
  pOut = lp27a.run(out1);
  const double J = lp27b.run(out2);
  const double Kd = deEmphasis.run(J);
  double ra = Kd, rb = Kd;
  for (int i = 0; i < 3; i++) {
    ra = static_cast<float>(recA[i].run(ra));
    rb = static_cast<float>(recB[i].run(rb));
  }
  return static_cast<float>((ra + range * (rb - ra)) * 0.2291835);
}

// One model sample. The smoothed parameters and modM have to be current before the audio stages
// use them; the envelope, the compressor gain and the feedback are read as the previous sample
// left them.
float PCM42DSP::execInternal(float xin) {
  smoothParameters();
  glideDelay();
  fadeHold();
  modulate();
  const double s = compressInput(xin);
  const double f = antiAlias(s);
  const double d = integrate(f);
  clockMemory(d);
  return reconstruct();
}

PCM42::PCM42(NodeItem* parent_) : EffectBlock("PCM42", parent_, &effect_exec<PCM42>, 0), dsp(fx::kSampleRate) {
  // The fallback that getParameters() returns when it meets an update under way, so it has to be
  // usable before the first snapshot.
  record = Pcm42Record{300.0f, 0.35f, 1.0f, 0.0f, -1.0f, 0.5f, 1.0f, 0, 0, 0, 0, 0, 0, 1.0f, 0.25f, 0};
  mode =
      new NodeEnum(parent_, "mode", "Mode", {"Delay", "Chorus", "Flanger", "Doubler", "Resonator", "Vibrato"}, "Delay");
  static const char* const kTime[6] = {"time",         "chorus_time",    "flanger_time",
                                       "doubler_time", "resonator_time", "vibrato_time"};
  static const char* const kFeedback[6] = {"feedback",         "chorus_feedback",    "flanger_feedback",
                                           "doubler_feedback", "resonator_feedback", "vibrato_feedback"};
  static const char* const kMix[6] = {"mix",         "chorus_mix",    "flanger_mix",
                                      "doubler_mix", "resonator_mix", "vibrato_mix"};
  static const char* const kDepth[6] = {"depth",         "chorus_depth",    "flanger_depth",
                                        "doubler_depth", "resonator_depth", "vibrato_depth"};
  static const float kTimeDef[6] = {300, 12.5f, 3.125f, 25, 6.25f, 12.5f};
  static const float kTimeMax[6] = {800, 60, 20, 60, 20, 60};
  static const float kFbDef[6] = {35, 0, 65, 0, 95, 0};
  static const float kMixDef[6] = {25, 50, 50, 35, 50, 100};
  static const float kDepthDef[6] = {0, 25, 70, 8, 0, 25};
  // Each mode has its own time, feedback, mix and depth, so changing the mode brings back that
  // mode's values; the other controls are shared.
  for (int i = 0; i < 6; i++) {
    time[i] = new NodeFloat(parent_, kTime[i], "Base Time", 0.0f, kTimeMax[i], kTimeDef[i], "ms", 0.5f, false, 2);
    feedback[i] = new NodeFloat(parent_, kFeedback[i], "Feedback", 0.0f, 105.0f, kFbDef[i], "%", 0.5f, false, 0);
    mix[i] = new NodeFloat(parent_, kMix[i], "Dry-Wet", 0.0f, 100.0f, kMixDef[i], "%", 0.5f, false, 0);
  }
  rate = new NodeFloat(parent_, "rate", "Rate", 0.1f, 10.0f, 0.5f, "Hz", 0.15f, false, 2);
  for (int i = 0; i < 6; i++)
    depth[i] = new NodeFloat(parent_, kDepth[i], "Depth", 0.0f, 100.0f, kDepthDef[i], "%", 0.5f, false, 0);
  manual = new NodeFloat(parent_, "manual", "Manual VCO", 0.5f, 1.5f, 1.0f, "x", 0.5f, false, 2);
  waveform = new NodeFloat(parent_, "waveform", "Sine / Env / Square", -100.0f, 100.0f, -100.0f, "%", 0.5f, false, 0);
  range = new NodeEnum(parent_, "range", "Range", {"X1 (16 kHz)", "X2 (6 kHz)"}, "X1 (16 kHz)");
  memory = new NodeEnum(parent_, "memory", "Memory", {"Standard", "Extended"}, "Standard");
  hiCut = new NodeOnOff(parent_, "hi_cut", "Hi Cut", NodeOnOff::OFF);
  fbInvert = new NodeOnOff(parent_, "fb_invert", "Feedback Invert", NodeOnOff::OFF);
  delayInvert = new NodeOnOff(parent_, "delay_invert", "Delay Invert", NodeOnOff::OFF);
  hold = new NodeOnOff(parent_, "hold", "Infinite Repeat", NodeOnOff::OFF);
  input = new NodeFloat(parent_, "input", "Input", -24.0f, 24.0f, 0.0f, "dB", 0.5f, false, 1);
  level = new NodeFloat(parent_, "level", "Level", 0.0f, 100.0f, 100.0f, "%", 0.5f, false, 0);
  for (int i = 0; i < 6; i++) {
    time[i]->setLinkable(true);
    feedback[i]->setLinkable(true);
    mix[i]->setLinkable(true);
    depth[i]->setLinkable(true);
  }
  for (Node* n :
       std::initializer_list<Node*>{mode, rate, manual, waveform, hiCut, fbInvert, delayInvert, hold, input, level})
    n->setLinkable(true);
  setExtOnOff(true);
  std::memset(inRing, 0, sizeof inRing);
  std::memset(outRing, 0, sizeof outRing);
  // compile() publishes the settings that resetStatus() then reads to start the model.
  compile();
  resetStatus();
}

bool PCM42::compile() {
  // An index outside the six modes would read past the node arrays, so it falls back to the first
  // mode.
  int index = mode->getIndex();
  if (index < 0 || index > 5) index = 0;
  for (int i = 0; i < 6; i++) {
    time[i]->setStyleVisible(i == index);
    feedback[i]->setStyleVisible(i == index);
    mix[i]->setStyleVisible(i == index);
    depth[i]->setStyleVisible(i == index);
  }
  const bool enabled = getExtOnOff() && onOff->isValue(NodeOnOff::ON);
  compileActive();
  // From here to the second increment the words may be mixed, so slower work belongs outside the
  // pair.
  sequence.fetch_add(1, std::memory_order_acq_rel);  // odd: an update is under way
  shared.time.store(time[index]->getValue(), std::memory_order_relaxed);
  shared.feedback.store(feedback[index]->getValue() * 0.01f, std::memory_order_relaxed);
  shared.depth.store(depth[index]->getValue() * 0.01f, std::memory_order_relaxed);
  shared.rate.store(rate->getValue(), std::memory_order_relaxed);
  shared.manual.store(manual->getValue(), std::memory_order_relaxed);
  shared.waveform.store(waveform->getValue() * 0.01f, std::memory_order_relaxed);
  shared.inputGain.store(std::pow(10.0f, input->getValue() / 20.0f), std::memory_order_relaxed);
  const float m = mix[index]->getValue();
  float dry = 1.0f, wet = 1.0f;
  // One side stays at full level while the other follows a logarithmic taper: 25% gives wet (3.162
  // - 1) / 9 = 0.24 with dry at 1, 75% gives the reverse, and at 50% both are 1.
  if (m < 50.0f) {
    wet = (std::pow(10.0f, 2.0f * m / 100.0f) - 1.0f) / 9.0f;
  } else if (m > 50.0f) {
    dry = (std::pow(10.0f, 2.0f * (1.0f - m / 100.0f)) - 1.0f) / 9.0f;
  }
  // An exponential taper that is 0 at slider 0 and 1 at slider 1, since exp(3.469202) - 1 is about
  // 31.11 and 31.11 * 0.03214286 is 1.
  const float g = (std::exp(3.469202f * level->toSlider()) - 1.0f) * 0.03214286f;
  // Switched off, the dry path goes to 1 but the wet level stays, so the repeats ring out while
  // exec() closes the model's input.
  shared.dryTarget.store(enabled ? dry * g : 1.0f, std::memory_order_relaxed);
  shared.wetTarget.store(wet * g, std::memory_order_relaxed);
  // The bit values must match those unpacked in getParameters().
  int flags = 0;
  if (range->isValue("X2 (6 kHz)")) flags |= 1;
  if (memory->isValue("Extended")) flags |= 2;
  if (hiCut->isValue(NodeOnOff::ON)) flags |= 4;
  if (fbInvert->isValue(NodeOnOff::ON)) flags |= 8;
  if (delayInvert->isValue(NodeOnOff::ON)) flags |= 16;
  if (hold->isValue(NodeOnOff::ON)) flags |= 32;
  shared.enabled.store(enabled ? 1 : 0, std::memory_order_relaxed);
  shared.flags.store(flags, std::memory_order_relaxed);
  sequence.fetch_add(1, std::memory_order_acq_rel);  // even: complete
  return false;
}

// Never waits for the writer: an odd counter, or one that changed during the read, returns the
// last complete record, and the new settings are picked up by a later call.
Pcm42Record PCM42::getParameters() {
  const unsigned before = sequence.load(std::memory_order_acquire);
  if (before & 1u) return record;
  // Acquire loads keep the second look at the counter after every word.
  Pcm42Record r;
  r.time = shared.time.load(std::memory_order_acquire);
  r.feedback = shared.feedback.load(std::memory_order_acquire);
  r.manual = shared.manual.load(std::memory_order_acquire);
  r.depth = shared.depth.load(std::memory_order_acquire);
  r.waveform = shared.waveform.load(std::memory_order_acquire);
  r.rate = shared.rate.load(std::memory_order_acquire);
  r.inputGain = shared.inputGain.load(std::memory_order_acquire);
  const int flags = shared.flags.load(std::memory_order_acquire);
  r.rangeX2 = flags & 1 ? 1 : 0;
  r.memoryExtended = flags & 2 ? 1 : 0;
  r.hiCut = flags & 4 ? 1 : 0;
  r.feedbackInvert = flags & 8 ? 1 : 0;
  r.delayInvert = flags & 16 ? 1 : 0;
  r.hold = flags & 32 ? 1 : 0;
  r.dryTarget = shared.dryTarget.load(std::memory_order_acquire);
  r.wetTarget = shared.wetTarget.load(std::memory_order_acquire);
  r.enabled = shared.enabled.load(std::memory_order_acquire);
  if (sequence.load(std::memory_order_relaxed) != before) return record;
  record = r;
  return record;
}

// Empties the model and both resampling rings, and puts the input switch and the levels straight
// on their targets so that a reset does not fade.
void PCM42::resetStatus() {
  const Pcm42Record r = getParameters();
  dsp.reset(r);
  std::memset(inRing, 0, sizeof inRing);
  std::memset(outRing, 0, sizeof outRing);
  inIndex = outIndex = 0;
  inputSwitch = r.enabled ? 1.0f : 0.0f;
  dryLevel = r.dryTarget;
  wetLevel = r.wetTarget;
}

bool PCM42::exec(PCM42* self, CycleBuffer cycle) {
  const Pcm42Record r = self->getParameters();
  self->dsp.setParameters(r);
  const float v = AudioProcessor::getDebounceVolume();
  const float* h = self->dsp.resampler();
  const float k = self->smoothing;
  for (int i = 0; i < kCycleFrames; i++) {
    self->inputSwitch += k * ((r.enabled ? 1.0f : 0.0f) - self->inputSwitch);
    // The recompile fade and the on/off switch act on the input only, so repeats already in the
    // memory continue. The model is mono: both channels are averaged.
    float u = (cycle[0][i] + cycle[1][i]) * self->inputSwitch * v * 0.5f;
    // A non-finite input becomes 0 before it can enter the ring, where it would spoil 32 frames.
    u = std::isfinite(u) ? (u < -16.0f ? -16.0f : (u > 16.0f ? 16.0f : u)) : 0.0f;
    self->inIndex = (self->inIndex + 1) & 31;
    self->inRing[self->inIndex] = u;
    for (int j = 0; j < 8; j++) {
      float x = 0.0f;
      // Of the 256 taps only every eighth meets a real input sample, as the others would fall on
      // inserted zeros; phase j uses taps j, j + 8, j + 16 and so on. Each phase sums to about
      // 1/8, hence the factor of 8 in the call below.
      for (int q = 0; q < 32; q++) x += h[j + 8 * q] * self->inRing[(self->inIndex - q) & 31];
      self->outIndex = (self->outIndex + 1) & 255;
      self->outRing[self->outIndex] = self->dsp.execInternal(8.0f * x);
    }
    float y = 0.0f;
    // The low-pass is evaluated once per frame, after eight new model samples, because the other
    // seven results would be thrown away.
    for (int q = 0; q < 256; q++) y += h[q] * self->outRing[(self->outIndex - q) & 255];
    self->dryLevel += k * (r.dryTarget - self->dryLevel);
    self->wetLevel += k * (r.wetTarget - self->wetLevel);
    const float wet = self->wetLevel * self->dsp.outputSign() * y;
    // Each channel keeps its own dry signal, and both receive the same wet one.
    cycle[0][i] = self->dryLevel * cycle[0][i] + wet;
    cycle[1][i] = self->dryLevel * cycle[1][i] + wet;
  }
  return false;
}

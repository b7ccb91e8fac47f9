/*
 * Finds the pitch of the input and expresses it as a note, an octave and a cents deviation. Audio
 * flows one way: exec filters a cycle and appends it to the ring, then compile, on another thread,
 * copies out the newest samples and looks for the lag at which they repeat. That lag passes
 * through smoothLag into lag, and tunerGetRef turns lag into the note results, so it has to run
 * after lag is stored. A lag of 0 means "no pitch" at every stage.
 */
#include "app/Effects/Tuner.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "app/Effects/EffectMath.h"
#include "audio/NumericLib.h"
#include "audio/QuadBiquad.h"
#include "dsplib_fft.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"

namespace {

// Octave-0 notes C0..B0 at A4 = 440 Hz.
constexpr float kBase[12] = {16.351587f, 17.323904f, 18.354038f, 19.445427f, 20.601713f, 21.826757f,
                             23.124645f, 24.49971f,  25.956541f, 27.5f,      29.135236f, 30.86771f};
// Indexed by the position of the "ref" choice, so the order must match the list given to refNode
// in the constructor.
constexpr int kRefs[9] = {432, 434, 436, 438, 440, 442, 444, 446, 448};
// 1200 / ln 2, so that this times ln(a / b) is the interval from b to a in cents.
constexpr float kCentsPerLn = 1731.234f;

// The audio thread may be writing this slot at the same moment; a plain read would be a data race.
float ring_at(float* ring, int i) {
  return std::atomic_ref<float>(ring[i]).load(std::memory_order_relaxed);
}

}  // namespace

// Works in two steps: whole octaves are dropped first, then a result beyond half an octave moves
// to the nearer octave. 1300 becomes 100; 700 becomes -500; -1000 becomes 200. Zero takes the else
// branch, becomes 1200 and is brought back to 0 by the second step.
float tuner_fold_cents(float c) {
  if (c > 0.0f) {
    c = c - std::trunc(c * 0.00083333335f) * 1200.0f;
  } else {
    c = c + std::trunc(c * 0.00083333335f + 1.0f) * 1200.0f;
  }
  if (c > 600.0f) {
    c -= 1200.0f;
  } else if (c < -600.0f) {
    c += 1200.0f;
  }
  return c;
}

float getCentsErrorNormalized(float a, float b) {
  return tuner_fold_cents(kCentsPerLn * std::log(a / b));
}

Tuner::Tuner(NodeItem* parent_, bool alwaysDraw_)
    : AudioBlock("Tuner", parent_, &Tuner::execBlock, 1), alwaysDraw(alwaysDraw_) {
  onOff = new NodeOnOff(parent_, "Enable", NodeOnOff::OFF);
  module = new NodeItem(parent_, "tuner", "Tuner", "tuner", "module");
  freqNode = new NodeFloat(module, "_freq", "Freq", 0.0f, 2000.0f, 0.0f, "", 0.5f, false);
  levelNode = new NodeFloat(module, "lvl", "Level", -60.0f, 0.0f, 0.0f, "dB", 0.5f, false);
  refNode = new NodeEnum(module, "ref", "Ref", {"432", "434", "436", "438", "440", "442", "444", "446", "448"}, "440");
  Storage::addItem(refNode);
  highPass = new QuadBiquad();
  highPass->set_hpf_2_order(40.0f, 0.7f);
  static const float kNotch[8] = {50.0f, 100.0f, 150.0f, 200.0f, 60.0f, 120.0f, 180.0f, 240.0f};
  for (int i = 0; i < 8; i++) {
    notches[i] = new QuadBiquad();
    notches[i]->set_peaking(kNotch[i], 20.0f, -60.0f, 1.0f);
  }
  // The ring holds 512 samples more than the window, so the audio thread can write that many
  // during a capture before it reaches the oldest sample being copied.
  ring = qv::alloc_floats16(kRing);
  window = qv::alloc_floats16(kWindow);
  segment = qv::alloc_floats16(kWindow);
  // Twice the window length, because the transforms work on interleaved real and imaginary parts.
  correlation = qv::alloc_floats16(2 * kWindow);
  spectrumA = qv::alloc_floats16(2 * kWindow);
  spectrumB = qv::alloc_floats16(2 * kWindow);
  scratch = qv::alloc_floats16(2 * kWindow);
  twiddle = qv::alloc_floats16(2 * kWindow);
  twiddle_gen(twiddle, kWindow);
}

bool Tuner::execBlock(void* block, CycleBuffer cycle) {
  return exec(static_cast<Tuner*>(static_cast<AudioBlock*>(block)), cycle);
}

// While inactive it returns before touching the cycle, so the input passes unchanged. Otherwise
// the filters work in place on the left channel, and the ring and the peak both see the filtered
// signal.
bool Tuner::exec(Tuner* self, CycleBuffer cycle) {
  if (!self->active.load(std::memory_order_relaxed)) return false;
  float* x = cycle[0];
  self->highPass->exec(x, x, kCycleFrames);
  if (self->deepNotches.load(std::memory_order_relaxed)) {
    static constexpr int kOrder[8] = {0, 4, 1, 5, 2, 6, 3, 7};  // 50, 60, 100, 120, 150, 180, 200, 240 Hz
    for (int k : kOrder) self->notches[k]->exec(x, x, kCycleFrames);
  }
  int index = self->ringIndex.load(std::memory_order_relaxed);
  float p = self->peak.load(std::memory_order_relaxed);
  for (int i = 0; i < kCycleFrames; i++) {
    std::atomic_ref<float>(self->ring[index]).store(x[i], std::memory_order_relaxed);
    if (++index >= kRing) index = 0;
    float a = std::fabs(x[i]);
    // Rises at once and falls by 0.01 % per sample, which is about 23000 samples for a drop of 20
    // dB.
    p = a > p ? a : p * 0.9999f;
  }
  // A peak left to decay for minutes would reach the subnormal range.
  if (p < 1e-30f) p = 0.0f;
  self->peak.store(p, std::memory_order_relaxed);
  // Released after the samples are stored; the acquire in captureWindow then guarantees that the
  // samples before this index are visible to the analysis.
  self->ringIndex.store(index, std::memory_order_release);
  std::memset(cycle[0], 0, 16 * sizeof(float));
  std::memset(cycle[1], 0, 16 * sizeof(float));
  return true;
}

// Clearing smoothLag makes the next detected period a first sighting again, so two agreeing passes
// are needed before a pitch shows. The spectra and scratch need no clearing since each analysis
// refills them before reading.
void Tuner::resetStatus() {
  highPass->resetStatus();
  for (QuadBiquad* n : notches) n->resetStatus();
  for (int i = 0; i < kRing; i++) std::atomic_ref<float>(ring[i]).store(0.0f, std::memory_order_relaxed);
  std::memset(window, 0, kWindow * sizeof(float));
  std::memset(segment, 0, kWindow * sizeof(float));
  std::memset(correlation, 0, 2 * kWindow * sizeof(float));
  peak.store(0.0f, std::memory_order_relaxed);
  ringIndex.store(0, std::memory_order_relaxed);
  noteIndex.store(0, std::memory_order_relaxed);
  octave.store(0, std::memory_order_relaxed);
  cents.store(0.0f, std::memory_order_relaxed);
  lag.store(0.0f, std::memory_order_relaxed);
  smoothLag = 0.0f;
}

// Takes the strongest lag as a candidate and rejects it unless the signal really repeats there.
// Both tests are ratios, so neither depends on loudness; the fixed energy threshold handles input
// that is too quiet.
float Tuner::detectPeriod() {
  const float energy = captureWindow();
  autocorrelate();
  const float* c = correlation;

  float best = 0.0f;
  int lag0 = 0;
  for (int k = kMinLag; k < kHalf; k++) {
    if (c[k] > best) {
      best = c[k];
      lag0 = k;
    }
  }
  float t = energy >= 2.230272e-6f ? static_cast<float>(lag0) : 0.0f;
  if (c[0] <= 0.0f) return 0.0f;
  const float r = best / c[0];
  // Dividing by c[0] cancels the transform's scale. A steady periodic signal gives about 1; a
  // fading one can exceed 1 because the delayed samples are louder. The upper bound is 1 / 0.92.
  // With no positive peak, best is 0 and the test fails here.
  if (r < 0.92f || r > 1.0869565f) t = 0.0f;
  float S = 0.0f, D = 0.0f;
  for (int i = 0; i < kHalf; i++) {
    S += std::fabs(window[kHalf + i]);
    // Compares the newer half with itself lag0 samples earlier. As lag0 is at most 2047, the index
    // never drops below 1. A summed difference above 30 % of the summed magnitude counts as no
    // repetition.
    D += std::fabs(window[kHalf + i] - window[kHalf - lag0 + i]);
  }
  if (S <= 0.0f) return 0.0f;
  if (D / S > 0.3f || t <= 0.0f) return 0.0f;

  t = preferShorterPeriod(t, lag0);
  return refinePeriod(t);
}

// Copies the newest 4096 samples into the window, oldest first, and its newer half into the segment; returns
// the newer half's energy.
float Tuner::captureWindow() {
  int index = ringIndex.load(std::memory_order_acquire);
  int slot = index;
  for (int k = kWindow - 1; k >= 0; k--) {
    // The index names the next slot to write, so the newest sample lies one before it; from index
    // 0 the walk continues at slot 4607.
    slot = slot == 0 ? kRing - 1 : slot - 1;
    window[k] = ring_at(ring, slot);
  }
  // With the older half zero, only m from 2048 up contributes, and m - k stays inside the window
  // for lags up to 2048. The FFT's circular wrap-around therefore cannot disturb the lags that are
  // searched.
  std::memset(segment, 0, kHalf * sizeof(float));
  std::memcpy(segment + kHalf, window + kHalf, kHalf * sizeof(float));
  float energy = 0.0f;
  for (int m = kHalf; m < kWindow; m++) energy += window[m] * window[m];
  return energy;
}

void Tuner::autocorrelate() {
  // correlation[k] = sum over m = 2048..4095 of window[m] window[m - k] (times the transform's scale).
  const int nMin = getFtButterflySize(kWindow);
  for (int i = 0; i < kWindow; i++) {
    scratch[2 * i] = segment[i];
    scratch[2 * i + 1] = 0.0f;
  }
  DSPF_sp_fftSPxSP_natural(kWindow, scratch, twiddle, spectrumA, nullptr, nMin, 0, kWindow);
  // The forward transform destroys its input, so scratch is filled afresh for the second one.
  for (int i = 0; i < kWindow; i++) {
    scratch[2 * i] = window[i];
    scratch[2 * i + 1] = 0.0f;
  }
  DSPF_sp_fftSPxSP_natural(kWindow, scratch, twiddle, spectrumB, nullptr, nMin, 0, kWindow);
  // Conjugating one spectrum turns the product into a correlation; without it the inverse
  // transform would yield a convolution.
  for (int i = 0; i < kWindow; i++) spectrumB[2 * i + 1] = -spectrumB[2 * i + 1];
  complexMultiply(kWindow, spectrumA, spectrumB);
  DSPF_sp_ifftSPxSP_natural(kWindow, spectrumB, twiddle, correlation, nullptr, nMin, 0, kWindow);
  // Packs the real parts in place. Going upward is safe for the data because the read position 2i
  // is never behind the write position i.
  for (int i = 0; i < kWindow; i++) correlation[i] = correlation[2 * i];
}

// The lag's integer fractions that the correlation shows as strong as the whole: the shortest wins (an octave or
// more above what the strongest peak suggested).
float Tuner::preferShorterPeriod(float t, int lag0) {
  const float* c = correlation;
  if (lag0 > 2 * kMinLag) {
    // Tries lag0 / 2, lag0 / 3 and so on down to the shortest lag. For lag0 = 200 these are 100,
    // 66.7, 50 and 40; 33.3 ends the loop. Each success overwrites t, which is how the shortest
    // one wins.
    for (int j = 2;; j++) {
      const float G = j == 2 ? lag0 * 0.5f : static_cast<float>(lag0) / static_cast<float>(j);
      if (!(G > kMinLag)) break;
      const int H = static_cast<int>(G);
      const int w = static_cast<int>(std::ceil(G * 0.125f));
      const int lo = H - w, hi = H + w;
      if (lo >= 0 && lo <= kHalf - 1 && lo <= hi) {
        const float J = std::fmax(c[static_cast<int>(std::ceil(G))], c[static_cast<int>(std::floor(G))]);
        float K = 0.0f, L = 0.0f, M = 0.0f;
        const int top = hi < kHalf - 1 ? hi : kHalf - 1;
        for (int i = lo; i <= top; i++) {
          if (c[i] > K) K = c[i];
          L += J - c[i];
          M += std::fabs(J - c[i]);
        }
        // L equals M when no neighbour rises above J, so a ratio near 1 means that the fraction
        // sits on a local peak. K also demands nearly full strength there. M is 0 on a flat
        // stretch, which is skipped.
        if (M > 0.0f && L / M > 0.95f && K > 0.92f * c[0]) t = G;
      }
    }
  }
  return t;
}

// The period to a fraction of a sample: a parabola fitted by least squares around the peak at `t`, within the
// peak's positive lobe and at most 4 lags either side; 0 when the fit has no maximum there.
float Tuner::refinePeriod(float t) {
  const float* c = correlation;
  const int F = static_cast<int>(t);
  int z = F;
  while (z >= kMinLag && c[z] > 0.0f) z--;
  const int lo = z > F - 4 ? z : F - 4;
  int z2 = F;
  while (z2 < kHalf && c[z2] > 0.0f) z2++;
  const int hi = z2 < F + 4 ? z2 : F + 4;

  double n = 0, sx = 0, sx2 = 0, sx3 = 0, sx4 = 0, sy = 0, sxy = 0, sx2y = 0;
  for (int i = lo; i <= hi && i < kWindow; i++) {
    // Measuring lags from F keeps the power sums small and makes the vertex an offset from F.
    const double x = i - F, y = c[i];
    n += 1;
    sx += x;
    sx2 += x * x;
    sx3 += x * x * x;
    sx4 += x * x * x * x;
    sy += y;
    sxy += x * y;
    sx2y += x * x * y;
  }
  // Normal equations [sx4 sx3 sx2; sx3 sx2 sx; sx2 sx n] (a b c) = (sx2y sxy sy), by Cramer's rule.
  auto det3 = [](double a1, double a2, double a3, double b1, double b2, double b3, double c1, double c2, double c3) {
    return a1 * (b2 * c3 - b3 * c2) - a2 * (b1 * c3 - b3 * c1) + a3 * (b1 * c2 - b2 * c1);
  };
  const double det = det3(sx4, sx3, sx2, sx3, sx2, sx, sx2, sx, n);
  // Fewer than three lags cannot determine a parabola and give a determinant of 0.
  if (det == 0.0) return 0.0f;
  const double a = det3(sx2y, sx3, sx2, sxy, sx2, sx, sy, sx, n) / det;
  const double b = det3(sx4, sx2y, sx2, sx3, sxy, sx, sx2, sy, n) / det;
  if (a >= 0.0) return 0.0f;
  // The vertex lies at -b / (2a): with F = 100, a = -2 and b = 1 the period is 100.25.
  const float P = static_cast<float>(F - b / (2.0 * a));
  if (t < kMinLag || t <= static_cast<float>(lo) || t >= static_cast<float>(hi) || P <= 0.0f) return 0.0f;
  return P;
}

// The first period found only seeds smoothLag, and lag stays 0. A later one within 50 cents is
// blended in and published; a larger jump clears everything, so the following pass seeds anew.
// With smoothLag 100, a period of 101 is 17 cents away and gives 100.19, while 110 is 165 cents
// away and resets.
bool Tuner::compile() {
  if (onOff->isValue(NodeOnOff::OFF)) {
    active.store(false, std::memory_order_relaxed);
    return false;
  }
  active.store(true, std::memory_order_relaxed);
  const float P = detectPeriod();
  bool pitch = P > 0.0f;
  if (pitch) {
    if (smoothLag <= 0.0f) {
      lag.store(0.0f, std::memory_order_relaxed);
      smoothLag = P;
      freqNode->setValue(0.0f);
    } else {
      const float c = tuner_fold_cents(kCentsPerLn * std::log(smoothLag / P));
      if (std::fabs(c) < 50.0f) {
        smoothLag = 0.19f * P + 0.81f * smoothLag;
        lag.store(smoothLag, std::memory_order_relaxed);
        freqNode->setValue(smoothLag > 0.0f ? fx::kSampleRate / smoothLag : 0.0f);
      } else {
        pitch = false;
      }
    }
  }
  if (!pitch) {
    lag.store(0.0f, std::memory_order_relaxed);
    smoothLag = 0.0f;
    freqNode->setValue(0.0f);
  }
  const float p = peak.load(std::memory_order_relaxed);
  // Silence has no logarithm, so it gets a fixed -120; a peak of 0.1 gives -20.
  levelNode->setValue(p <= 0.0f ? -120.0f : 20.0f * std::log10(p));
  tunerGetRef();
  return false;
}

void Tuner::tunerGetRef() {
  const int refIndex = refNode->getIndex();
  const int R = refIndex >= 0 && refIndex < 9 ? kRefs[refIndex] : 0;
  float ref[12];
  // Scales the table by R / 440: at 432 the A of octave 0 moves from 27.5 to 27 Hz.
  for (int i = 0; i < 12; i++) ref[i] = static_cast<float>(R) * kBase[i] * 0.0022727272f;
  const float l = lag.load(std::memory_order_relaxed);
  // These zeros also describe a real C in octave 0, so only the lag tells a reader that there is
  // no pitch.
  if (l <= 0.0f) {
    noteIndex.store(0, std::memory_order_relaxed);
    octave.store(0, std::memory_order_relaxed);
    cents.store(0.0f, std::memory_order_relaxed);
    return;
  }
  const float f = fx::kSampleRate / l;
  float d[12];
  for (int i = 0; i < 12; i++) {
    // -1 marks a distance not measured yet. The loop then keeps the smallest one found while the
    // frequency is halved octave by octave.
    d[i] = -1.0f;
    if (f > 2.0f) {
      float c = f;
      for (;;) {
        const float e = std::fabs(tuner_fold_cents(kCentsPerLn * std::log(c / ref[i])));
        if (d[i] < 0.0f || e < d[i]) d[i] = e;
        if (c <= 4.0f) break;
        c = c / 2.0f;
      }
    }
  }
  int note = 0;
  for (int i = 1; i < 12; i++) {
    if (d[note] < 0.0f || d[i] < d[note]) note = i;
  }
  const float ratio = fx::kSampleRate / (l * ref[note]);
  // Rounding keeps a flat note in its octave: at reference 440, 435 Hz is 15.82 times A0, log2 is
  // 3.98, and the result is octave 4 with about -20 cents.
  octave.store(static_cast<int>(std::round(std::log2(ratio))), std::memory_order_relaxed);
  cents.store(tuner_fold_cents(kCentsPerLn * std::log(ratio)), std::memory_order_relaxed);
  noteIndex.store(note, std::memory_order_relaxed);
}

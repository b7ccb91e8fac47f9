/*
 * Shifts pitch by storing each 16-sample block in a ring and reading it back through a tap whose
 * delay changes by 1 - ratio per sample. The setters edit one settings record and publish it;
 * exec() reads that record once per block. exec() also keeps one low-passed sample per block for
 * calculateAMDFPeriod(), whose period and fade length tell the sample loop how far to jump and how
 * long to crossfade. The period limits are worked out in setPitchShift(), so call it after
 * changing mono mode, glitch factor or virtual buffer size.
 */
#include "audio/GlitchShift.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned kStartPeriod = 544;
constexpr unsigned kMonoMax = 1469;
constexpr float kDryGlide = 0.005f;
constexpr int kSlices = 24;
constexpr int kWindow = 32;

}  // namespace

GlitchShift::GlitchShift(float* buffer, unsigned size, bool smooth) {
  if (!((size & (size - 1)) == 0 && size >= 256)) {
    std::fprintf(stderr, "GlitchShift: assertion failed: (bufferSize & (bufferSize - 1)) == 0 && bufferSize >= 256\n");
    std::abort();
  }
  delayBuffer = buffer;
  bufferSize = size;
  // One analysis sample is kept per 16-sample block, so this ring spans the same time as the delay
  // ring.
  analysisSize = size / 16;
  bufferMask = size - 1;
  analysisMask = analysisSize - 1;
  analysisBuffer = qv::alloc_floats16(analysisSize);
  alwaysSmooth = smooth;
  Settings& s = settings.edit();
  s = Settings{};
  s.smoothForShift = smooth;
  s.minPeriod = kStartPeriod;
  s.maxPeriod = kMonoMax;
  s.glitchFactor = 1.0f;
  s.mono = false;
  s.prePost = true;
  s.dryTarget = 0.0f;
  analysisFilter.set_lpf_2_order(600.0f, 0.7f);
  std::memset(scratch, 0, sizeof scratch);
  // Must precede resetStatus(), which starts the delay, period and dry level from the values
  // computed here.
  setPitchShift(0.0f);
  resetStatus();
}

GlitchShift::~GlitchShift() {
  std::free(analysisBuffer);
}

void GlitchShift::setMonoMode(bool mono) {
  settings.edit().mono = mono;
  settings.publish();
}

void GlitchShift::setGlitchFactor(float factor) {
  settings.edit().glitchFactor = factor;
  settings.publish();
}

void GlitchShift::setPrePostFiltering(bool on) {
  settings.edit().prePost = on;
  settings.publish();
}

void GlitchShift::setVirtualBufferSize(unsigned n) {
  virtualBufferSize.store(n < bufferSize ? n : bufferSize, std::memory_order_relaxed);
}

void GlitchShift::setPitchShift(float x) {
  if (!(x >= -48.0f)) x = -48.0f;  // NaN falls here too
  if (x > 48.0f) x = 48.0f;
  Settings& s = settings.edit();
  const float a = x / 12.0f;
  const float ratio = std::exp2(a);
  // An octave up has ratio 2 and step -1, so the delay shrinks; an octave down has ratio 0.5 and
  // step +0.5, so it grows.
  s.delayStep = 1.0f - ratio;
  s.dryTarget = (x > -0.01f && x < 0.01f) ? 1.0f : 0.0f;
  s.smoothForShift = alwaysSmooth || x >= 12.51f;
  s.periodicityTest = x > 5.6f || x <= -3.51f;
  if (s.mono) {
    s.minPeriod = kStartPeriod;
    s.maxPeriod = kMonoMax;
  } else {
    const unsigned vb = virtualBufferSize.load(std::memory_order_relaxed);
    const float b = static_cast<float>(vb != 0 ? vb : bufferSize);
    const float g = s.glitchFactor;
    float d1, d2;
    if (ratio > 1.0f) {
      // Going up, the second tap reads one period behind a fade of up to g periods, so g + 1
      // periods must fit into the buffer.
      d1 = b / (g + 1.0f) - 32.0f;
      d2 = std::exp2(2.0f * a) * 1469.0f;
    } else {
      d1 = b / (g + 1.5f) - 32.0f;
      d2 = 1469.0f / ratio;
    }
    const unsigned u1 = d1 > 0.0f ? static_cast<unsigned>(d1) : 0u;
    const unsigned u2 = d2 > 0.0f ? static_cast<unsigned>(d2) : 0u;
    // With 4096 samples, factor 1 and +12 semitones, d1 = 2016 and d2 = 5876, so maxPeriod = 2016
    // and minPeriod = min(1008, 1091) = 1008.
    const unsigned maximum = u1 < u2 ? u1 : u2;
    const unsigned half = maximum / 2;
    const unsigned less = maximum - 925u;  // wraps below 925, so the halving wins there
    s.maxPeriod = maximum;
    s.minPeriod = half < less ? half : less;
  }
  if (ratio <= 1.0f) {
    inputFilter.set_lpf_2_order(21600.0f, 0.7f);
    outputLowPass.set_lpf_2_order(21600.0f * ratio, 0.7f);
    outputHighPass.set_hpf_2_order(60.0f, 0.7f);
  } else {
    // Shifting up raises every frequency, so the input is band-limited first to keep its top from
    // folding over; at +12 semitones this cutoff is about 4541.
    inputFilter.set_lpf_2_order(21600.0f * std::exp2(-2.25f * a), 0.7f);
    outputLowPass.set_lpf_2_order(21600.0f * std::exp2(-a / 2.0f), 0.7f);
    outputHighPass.set_hpf_2_order(60.0f * std::exp2(1.5f * a), 0.7f);
  }
  settings.publish();
}

unsigned GlitchShift::getAvgBodyLatency() const {
  const Settings& s = settings.edit();
  if (s.delayStep == 0.0f) return 0;
  // 1 - delayStep is the ratio again: limits 1008 and 2016 at ratio 2 give 3024 / 2 x 0.5 = 756.
  return static_cast<unsigned>(static_cast<float>(s.minPeriod + s.maxPeriod) / (1.0f - s.delayStep) * 0.5f);
}

void GlitchShift::resetStatus() {
  Settings& s = settings.edit();
  // No signal is judged periodic from here until setPitchShift() sets the flag again.
  s.periodicityTest = false;
  settings.publish();
  std::memset(delayBuffer, 0, bufferSize * sizeof(float));
  std::memset(analysisBuffer, 0, analysisSize * sizeof(float));
  analysisWrite = 0;
  writeIndex = 0;
  fadeShape = false;
  fadeState = -1.0f;
  fadeScale = -1.0f;
  fadeAnchor = 0.0f;
  delay = static_cast<float>(s.minPeriod);
  jump = static_cast<float>(s.minPeriod);
  dryLevel = s.dryTarget;
  amdfSum = 0.0f;
  periodic = false;
  period = static_cast<float>(s.minPeriod);
  fadeLength = s.glitchFactor * static_cast<float>(s.minPeriod);
  searchSlice = 0;
  searchOrigin = 0;
  bestValue = 1e9f;
  bestLag = static_cast<int>(s.minPeriod / 16);
  lastValue = 0.0f;
  valueBeforeBest = 0.0f;
  valueAfterBest = 0.0f;
  afterPending = false;
  inputFilter.resetStatus();
  analysisFilter.resetStatus();
  outputLowPass.resetStatus();
  outputHighPass.resetStatus();
}

void GlitchShift::calculateAMDFPeriod(const Settings& s) {
  const int lagMin = static_cast<int>(s.minPeriod / 16);
  const int n = static_cast<int>(s.maxPeriod / 16) - lagMin + 1;
  const int r = searchSlice;
  if (r == 0) {
    amdfSum = 0.0f;
    bestValue = 1e9f;
    bestLag = lagMin;
    lastValue = 0.0f;
    valueBeforeBest = 0.0f;
    valueAfterBest = 0.0f;
    afterPending = false;
    // Frozen for all 24 slices: analysisWrite moves on with each call, and lags compare fairly
    // only over the same window.
    searchOrigin = static_cast<int>(analysisWrite);
  }
  if (n > 0) {
    const int per = n / kSlices;
    const int extra = n % kSlices;
    // The first slices take the remainder, one lag each. Limits 544 and 1469 give lags 34 to 91, n
    // = 58: ten slices of 3 lags and fourteen of 2.
    const int i0 = lagMin + r * per + (r < extra ? r : extra);
    const int i1 = i0 + per + (r < extra ? 1 : 0);
    const int mask = static_cast<int>(analysisMask);
    const float* a = analysisBuffer;
    for (int lag = i0; lag < i1; lag++) {
      float v = 0.0f;
      for (int k = 0; k < kWindow; k++) {
        const int p = searchOrigin - kWindow + k;
        v += std::fabs(a[p & mask] - a[(p - lag) & mask]);
      }
      // The right neighbour of the best lag is known only one lag later, perhaps in the next call,
      // hence the member flag.
      if (afterPending) {
        valueAfterBest = v;
        afterPending = false;
      }
      amdfSum += v;
      if (v < bestValue) {
        bestLag = lag;
        bestValue = v;
        valueBeforeBest = lag == lagMin ? v : lastValue;
        afterPending = true;
      }
      lastValue = v;
    }
  }
  if (++searchSlice < kSlices) return;
  searchSlice = 0;
  if (afterPending) valueAfterBest = bestValue;
  const float m = std::fmax(valueBeforeBest - bestValue, valueAfterBest - bestValue);
  // Moves the lag towards the lower neighbour by at most half a step. Values 5, 1, 3 around lag 50
  // give m = 4 and offset 0.25, so the period is 50.25 x 16 = 804.
  const float offset = m > 1e-6f ? 0.5f * (valueBeforeBest - valueAfterBest) / m : 0.0f;
  float p = (static_cast<float>(bestLag) + offset) * 16.0f;
  const float lo = static_cast<float>(s.minPeriod);
  const float hi = static_cast<float>(s.maxPeriod);
  p = p < lo ? lo : (p > hi ? hi : p);
  period = p;
  fadeLength = s.glitchFactor * p;
  // Periodic means that the best difference lies below 35 % of the mean over all lags.
  periodic = s.periodicityTest && static_cast<float>(n) * bestValue < 0.35f * amdfSum;
}

inline float GlitchShift::readTap(float d) const {
  float pos = static_cast<float>(writeIndex) - d;
  if (pos < 0.0f) pos += static_cast<float>(bufferSize);
  const float fl = std::floor(pos);
  const unsigned i = static_cast<unsigned>(fl);
  const float frac = pos - fl;
  const float x0 = delayBuffer[i & bufferMask];
  const float x1 = delayBuffer[(i + 1) & bufferMask];
  return x0 + frac * (x1 - x0);
}

void GlitchShift::exec(const float* in, float* out) {
  const Settings& s = settings.read();
  // writeIndex is a multiple of 16 here and so is the ring size, so the block fits without
  // wrapping.
  float* slot = delayBuffer + writeIndex;
  if (s.prePost) {
    inputFilter.exec(in, slot, kBlock);
  } else {
    std::memcpy(slot, in, sizeof(float) * kBlock);
  }
  analysisFilter.exec(slot, scratch, kBlock);
  analysisBuffer[analysisWrite] = scratch[0];
  analysisWrite = (analysisWrite + 1) & analysisMask;

  dryLevel += (s.dryTarget - dryLevel) * kDryGlide;
  const bool smooth = periodic || s.smoothForShift || s.mono;
  calculateAMDFPeriod(s);
  const float p = period;
  const float l = fadeLength;
  const float step = s.delayStep;
  const float dry = dryLevel;

  for (int i = 0; i < kBlock; i++) {
    float d = delay;
    float second = 0.0f;
    float progress = 0.0f;
    if (step > 0.0f) {
      if (fadeState < 0.0f) {
        // Growing delay: jump back by as many whole periods as fit. At p = 500 and d = 1300, h =
        // 1000. Without the test p > 0 the loop below would not end.
        if (d >= p && p > 0.0f) {
          float h = p;
          while (h + p <= d) h += p;
          jump = h;
          fadeAnchor = d;
          fadeState = l;
          fadeScale = 1.0f / l;
          fadeShape = smooth;
        }
      } else if (d >= fadeAnchor + fadeState) {
        // The fade has reached the second tap by now, so making it the main tap is seamless.
        d -= jump;
        fadeState = -1.0f;
      } else if (d < fadeState) {
        fadeState = -1.0f;
      }
      if (fadeState >= 0.0f) {
        progress = (d - fadeAnchor) * fadeScale;
        second = d - jump;
      }
    } else {
      if (fadeState < 0.0f) {
        if (d <= l) {
          // Shrinking delay: fadeState now holds the delay at which the fade began, and fadeAnchor
          // the distance to jump, unlike in the branch above.
          fadeState = d;
          // A tap already at delay 0 has nothing left to fade over; it jumps below at once.
          fadeScale = d > 0.0f ? 1.0f / d : 0.0f;
          fadeAnchor = p;
          fadeShape = smooth;
        }
      } else if (d > fadeState) {
        fadeState = -1.0f;
      }
      if (fadeState >= 0.0f && d <= 0.0f) {
        d += fadeAnchor;
        fadeState = -1.0f;
      }
      if (fadeState >= 0.0f) {
        progress = 1.0f - d * fadeScale;
        second = d + fadeAnchor;
      }
    }
    float value = readTap(d);
    if (fadeState >= 0.0f) {
      const float other = readTap(second);
      if (fadeShape) {
        // These weights add up to 1, which suits taps that are in phase. The other pair is 0.75
        // each at the midpoint, making up for the level that unrelated taps lose when mixed.
        const float w = progress * progress * (3.0f - 2.0f * progress);
        value = value * (1.0f - w) + other * w;
      } else {
        const float q = 1.0f - progress;
        value = value * (1.0f - progress * progress) + other * (1.0f - q * q);
      }
    }
    out[i] = dry * in[i] + (1.0f - dry) * value;
    writeIndex = (writeIndex + 1) & bufferMask;
    delay = d + step;
  }
  if (s.prePost) {
    outputLowPass.exec(out, out, kBlock);
    outputHighPass.exec(out, out, kBlock);
  }
}

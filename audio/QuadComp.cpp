/*
 * Compresses audio by working out a gain reduction in dB for each sample and applying it as a
 * linear factor. load() turns the settings into a coefficient set and publishes it; the exec forms
 * read that set once per call, so one call runs on one curve. Within a group of four, levels are
 * measured first, then smoothed one after another through the envelope, then converted to gains.
 * envelope_ links successive groups and calls, and actualGain_ passes the last gain to other
 * threads.
 */
#include "audio/QuadComp.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "audio/AudioProcessor.h"
#include "porting/port_log.h"

namespace {

const char* TAG = "QuadComp";
constexpr float kTimeConstant = 0.04577551f;  // ln 9 / 48: 10 % to 90 % rise time in ms at 48 kHz
constexpr float kOneMsCoefficient = 0.9552564f;
constexpr float kOneMsOneMinus = 0.044743598f;
constexpr float kDbPerNeper = 8.6862f;
constexpr float kDbToExp2 = 0.166095f;  // log2(10) / 20
constexpr float kMinLevel = 1e-20f;     // -400 dB

float lut_log_storage[1024];
float lut_exp2_storage[1024];

// Static curve: the gain reduction in dB (0 or negative) for a level x in dB.
inline float gain_computer(const float* c, float x) {
  // Indices follow QuadComp::Coefficient. Threshold -20 dB, ratio 4 and no knee give slope 0.25
  // and offset -15, so a level of -8 dB yields 6 - 15 = -9 dB.
  if (x > c[2]) return x * (c[3] - 1.0f) + c[4];
  if (x > c[1]) {
    const float d = x - c[1];
    // Meets the straight line at the upper knee edge: ratio 4 and a 6 dB knee give a coefficient
    // of -0.0625, so d = 6 yields -2.25 dB, the same as 3 dB over the threshold times -0.75.
    return d * d * c[5];
  }
  return 0.0f;
}

// One smoothing step of the envelope towards g: attack when more reduction is asked for, else release.
inline float smooth(const float* c, float e, float g) {
  return g < e ? c[6] * e + c[8] * g : c[7] * e + c[9] * g;
}

}  // namespace

float* QuadComp::LUT_log = lut_log_storage;
float* QuadComp::LUT_exp2 = lut_exp2_storage;

QuadComp::QuadComp() : curve_(kCount) {
  // Entries not set here stay 0. The knee edges therefore sit at 0 dB, and above them slope 1 with
  // offset 0 still gives no reduction.
  float* c = curve_.edit();
  c[kThreshold] = -40.0f;
  c[kSlope] = 1.0f;
  c[kOneMinusAttack] = 1.0f;
  c[kOneMinusRelease] = 1.0f;
  c[kMakeup] = 1.0f;
  curve_.publish();
}

void QuadComp::load(float thresholdDb, float ratio, float attackMs, float releaseMs, float makeupDb, float kneeDb) {
  float* c = curve_.edit();
  if (kneeDb < 0.0f) {
    qv_printf("ERROR (%s): Knee must be > 0\n", TAG);
    kneeDb = 0.0f;
  }
  c[kThreshold] = thresholdDb;
  c[kKneeLow] = thresholdDb - kneeDb * 0.5f;
  c[kKneeHigh] = thresholdDb + kneeDb * 0.5f;
  if (ratio < 1.0f) {
    qv_printf("ERROR (%s): Ratio must be >= 1\n", TAG);
    // Slope 1 with offset and knee coefficient 0 makes every branch of gain_computer return 0 dB
    // for finite levels, so only makeup and volume act.
    c[kSlope] = 1.0f;
    c[kOffset] = 0.0f;
    c[kKneeCoefficient] = 0.0f;
  } else {
    const float slope = 1.0f / ratio;
    c[kSlope] = slope;
    c[kOffset] = (1.0f - slope) * thresholdDb;
    // Without a knee the knee range is empty and the coefficient is never read; keep it finite.
    c[kKneeCoefficient] = kneeDb > 0.0f ? (slope - 1.0f) * 0.5f / kneeDb : 0.0f;
  }
  if (attackMs < 1.0f) {
    qv_printf("ERROR (%s): Attack time must be >= 1\n", TAG);
    c[kAttack] = kOneMsCoefficient;
    c[kOneMinusAttack] = kOneMsOneMinus;
  } else {
    // One-pole decay per sample: 10 ms gives about 0.99543, leaving about 0.00457 as the weight of
    // the new value.
    c[kAttack] = std::exp(-kTimeConstant / attackMs);
    c[kOneMinusAttack] = 1.0f - c[kAttack];
  }
  if (releaseMs < 1.0f) {
    qv_printf("ERROR (%s): Release time must be >= 1\n", TAG);
    c[kRelease] = kOneMsCoefficient;
    c[kOneMinusRelease] = kOneMsOneMinus;
  } else {
    c[kRelease] = std::exp(-kTimeConstant / releaseMs);
    c[kOneMinusRelease] = 1.0f - c[kRelease];
  }
  c[kMakeup] = std::exp(makeupDb * 0.115129255f);
  curve_.publish();
}

void QuadComp::exec(const float* in, float* out, int n, float volume) {
  const float* c = curve_.read();
  const float scale = c[kMakeup] * volume;
  float e = envelope_;
  float gain[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  for (int i = 0; i < n; i += 4) {
    float level[4];
    // A zero sample gives minus infinity, which fails both comparisons in gain_computer and so
    // asks for 0 dB; the infinity never reaches the envelope.
    for (int k = 0; k < 4; k++) level[k] = kDbPerNeper * std::log(std::fabs(in[i + k]));
    for (int k = 0; k < 4; k++) {
      // Each step needs the previous envelope, so this loop must run in sample order; level[] then
      // holds smoothed reductions instead of levels.
      e = smooth(c, e, gain_computer(c, level[k]));
      level[k] = e;
    }
    for (int k = 0; k < 4; k++) {
      gain[k] = std::exp2(level[k] * kDbToExp2);
      out[i + k] = scale * (gain[k] * in[i + k]);
    }
  }
  envelope_ = e;
  // Excludes makeup and volume. Relaxed order is enough because the value stands alone and guards
  // no other data.
  actualGain_.store(gain[3], std::memory_order_relaxed);
}

void QuadComp::execStereo(const float* inL, const float* inR, float* outL, float* outR, int n, float volume) {
  const float* c = curve_.read();
  const float scale = c[kMakeup] * volume;
  float e = envelope_;
  float gain[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  for (int i = 0; i < n; i += 4) {
    float level[4];
    for (int k = 0; k < 4; k++) {
      // The louder channel drives one shared gain, so the reduction leaves the balance between
      // left and right unchanged.
      float peak = std::fmax(std::fabs(inL[i + k]), std::fabs(inR[i + k]));
      peak = std::fmax(peak, kMinLevel);
      level[k] = kDbPerNeper * std::log(peak);
    }
    for (int k = 0; k < 4; k++) {
      e = smooth(c, e, gain_computer(c, level[k]));
      level[k] = e;
    }
    for (int k = 0; k < 4; k++) {
      gain[k] = std::exp2(level[k] * kDbToExp2);
      const float g = scale * gain[k];
      outL[i + k] = inL[i + k] * g;
      outR[i + k] = inR[i + k] * g;
    }
  }
  envelope_ = e;
  actualGain_.store(gain[3], std::memory_order_relaxed);
}

void QuadComp::resetStatus() {
  envelope_ = 0.0f;
  actualGain_.store(1.0f, std::memory_order_relaxed);
}

void QuadComp::createLUT() {
  for (uint32_t b = 0; b < 512; b++) {
    float p, p2;
    // The mantissa bits are 0, so p is the lower end of the range sharing these sign and exponent
    // bits, and 2p is its upper end.
    const uint32_t bits = b << 23;
    std::memcpy(&p, &bits, sizeof p);
    p2 = 2.0f * p;
    float lo, hi;
    if (b == 0) {
      lo = -INFINITY;  // ln 0
      hi = -87.33655f;
    } else {
      lo = std::log(p);
      hi = std::log(p2);
    }
    // The line is evaluated at a mantissa m from 1 to 2 as slope m + intercept. For b = 127 the
    // ends are 1 and 2: slope 0.693 and intercept -0.693 give 0 at m = 1 and ln 2 at m = 2.
    LUT_log[2 * b] = hi - lo;
    LUT_log[2 * b + 1] = lo - (hi - lo);
    if (b == 0) {
      // Inputs this close to 0 get the constant 2^0 = 1.
      LUT_exp2[0] = 0.0f;
      LUT_exp2[1] = 1.0f;
    } else {
      lo = std::exp2(p);
      hi = std::exp2(p2);
      LUT_exp2[2 * b] = hi - lo;
      LUT_exp2[2 * b + 1] = lo - (hi - lo);
    }
  }
}

void QuadComp::exec(const float* in, float* out, int n) {
  // The volume is fetched once, so it stays constant across the n samples of this call.
  exec(in, out, n, AudioProcessor::getDebounceVolume());
}

void QuadComp::execStereo(const float* inL, const float* inR, float* outL, float* outR, int n) {
  execStereo(inL, inR, outL, outR, n, AudioProcessor::getDebounceVolume());
}

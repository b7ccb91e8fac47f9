// One band of the harmonizer: tracks the band's frequency and amplitude from its upward zero crossings and
// resynthesises each voice as a sine at the tracked frequency times the voice's ratio, its phase pulled towards
// the band below when both track nearly the same partial.
//
// Threads: setPitchShift on the compile thread (publishes its settings as a whole); exec on the audio thread;
// resetStatus on the compile thread while the harmonizer is out of the grid. Owner: the harmonizer; never freed.
#pragma once

#include <algorithm>
#include <cmath>

#include "audio/AlignedNew.h"
#include "audio/NumericLib.h"
#include "audio/PublishedRecord.h"
#include "zuro/driver/AudioCycle.h"

template <int Voices>
class BandShift {
 public:
  QV_CLASS_ALLOCATOR(BandShift)

  BandShift(float centre, float bandwidth) : centreFrequency(centre), bandwidthFactor(bandwidth) {
    resetStatus();
    float zero[Voices] = {};
    setPitchShift(zero, 0.67f);
  }

  void setPitchShift(const float* semitones, float k) {
    Settings& s = settings.edit();
    design(centreFrequency, bandwidthFactor, semitones, k, s.w, s.oneMinusW, s.sensitivity, s.amplitudeCoefficient,
           s.frequencyCoefficient, s.ratio, 1);
    settings.publish();
  }

  // The settings of one band for the voices' shifts in semitones and sensitivity k; the per-voice outputs are
  // written `stride` floats apart (the band bank keeps each voice's settings of all bands in one row).
  static void design(float centre, float bandwidth, const float* semitones, float k, float& w, float& oneMinusW,
                     float* sensitivity, float* amplitudeCoefficient, float* frequencyCoefficient, float* ratios,
                     int stride) {
    const float p0 = 48000.0f / centre;
    const float c = (bandwidth - 1.0f) * p0;
    for (int v = 0; v < Voices; v++) {
      const float st = std::clamp(semitones[v], -48.0f, 48.0f);
      const float ratio = std::exp2(st * 0.083333336f);
      float ta, tf;
      float& sens = sensitivity[v * stride];
      if (st > 0.0f) {
        ta = std::max(32.0f * ratio * ratio, p0 * std::sqrt(ratio));
        tf = std::max(32.0f * ratio, p0 * ratio);
        sens = ratio < 2.0f ? (k / c) * std::pow(ratio - 1.0f, 1.67f) : (k / c) * (1.0f + std::sqrt(ratio - 2.0f));
      } else {
        ta = tf = std::max(p0, 32.0f);
        sens = 0.0f;
      }
      ratios[v * stride] = ratio;
      amplitudeCoefficient[v * stride] = 1.0f - std::exp(-1.0f / ta);
      frequencyCoefficient[v * stride] = 1.0f - std::exp(-1.0f / tf);
    }
    w = std::exp(-p0 / std::max(4.0f * p0, 128.0f));
    oneMinusW = 1.0f - w;
  }

  void resetStatus() {
    amplitude = 0.0f;
    frequency = centreFrequency;
    smoothedPeriod = 0.0f;
    timeSinceCrossing = 1.0f;
    jitter = 0.0f;
    magnitudeSum = 0.0f;
    previous = 0.0f;
    for (int v = 0; v < Voices; v++) {
      phase[v] = 0.0f;
      phasePull[v] = 0.0f;
      gain[v] = 1.0f;
      smoothedFrequency[v] = centreFrequency;
      voiceAmplitude[v] = 0.0f;
    }
  }

  // Audio thread: adds voice v of the band's 16 samples into output row v. neighbour: the band below (already
  // run in this cycle), or null.
  static void exec(BandShift* self, const float* input, const BandShift* neighbour, CycleBuffer output) {
    const Settings& s = self->settings.read();
    const float* lut = fast_sin1024_lut;
    // The band's state is kept in locals over the cycle, so the per-sample work stays in registers.
    float previous = self->previous, since = self->timeSinceCrossing, magnitude = self->magnitudeSum;
    float amplitude = self->amplitude, frequency = self->frequency;
    float period = self->smoothedPeriod, jitter = self->jitter;
    float gain[Voices], smoothed[Voices], level[Voices], phase[Voices], pull[Voices];
    for (int v = 0; v < Voices; v++) {
      const float j = 1.0f - std::min(jitter * s.sensitivity[v], 1.0f);
      gain[v] = 0.1f + 0.9f * j * j;
      smoothed[v] = self->smoothedFrequency[v];
      level[v] = self->voiceAmplitude[v];
      phase[v] = self->phase[v];
      pull[v] = self->phasePull[v];
    }
    for (int n = 0; n < kCycleFrames; n++) {
      const float x = input[n];
      if (x > 0.0f && previous < 0.0f) {
        const float e = previous / (previous - x);
        const float u = since + e;
        amplitude = (magnitude + e * std::fabs(x)) / u * 2.128f;
        frequency = 48000.0f / u;
        period = s.w * period + s.oneMinusW * u;
        jitter = s.w * jitter + s.oneMinusW * std::fabs(u - period);
        since = 1.0f - e;
        magnitude = (1.0f - e) * std::fabs(x);
      } else {
        since += 1.0f;
        magnitude += std::fabs(x);
      }
      previous = x;
      for (int v = 0; v < Voices; v++) {
        smoothed[v] += s.frequencyCoefficient[v] * (frequency - smoothed[v]);
        level[v] += s.amplitudeCoefficient[v] * (amplitude * gain[v] - level[v]);
        const float f = smoothed[v] * s.ratio[v];
        float p = phase[v] + pull[v] + f * 2.0833333e-5f;
        p -= static_cast<float>(static_cast<int>(p));  // fractional part
        if (p < 0.0f) p += 1.0f;
        phase[v] = p;
        float a = level[v];
        if (f >= 24000.0f) {
          a = 0.0f;
        } else if (f > 12000.0f) {
          const float q = (0.5f - f / 48000.0f) * 4.0f;
          a *= q * q * q * q;
        }
        const float xi = p * 1024.0f;
        const int i = std::min(static_cast<int>(xi), 1023);
        const float fr = xi - static_cast<float>(i);
        output[v][n] += a * (lut[i] * (1.0f - fr) + lut[i + 1] * fr);
      }
    }
    self->previous = previous;
    self->timeSinceCrossing = since;
    self->magnitudeSum = magnitude;
    self->amplitude = amplitude;
    self->frequency = frequency;
    self->smoothedPeriod = period;
    self->jitter = jitter;
    for (int v = 0; v < Voices; v++) {
      self->gain[v] = gain[v];
      self->smoothedFrequency[v] = smoothed[v];
      self->voiceAmplitude[v] = level[v];
      self->phase[v] = phase[v];
    }
    if (neighbour != nullptr) {
      const float fa = self->smoothedFrequency[0], fb = neighbour->smoothedFrequency[0];
      if (std::max(fa, fb) * 0.98f >= std::min(fa, fb)) {
        for (int v = 0; v < Voices; v++) self->phasePull[v] = 0.0f;
      } else {
        for (int v = 0; v < Voices; v++) {
          float d = neighbour->phase[v] - self->phase[v];
          if (d > 0.5f) d -= 1.0f;
          if (d < -0.5f) d += 1.0f;
          self->phasePull[v] = d * 1.875e-4f;
        }
      }
    }
  }

  float getFrequency() const { return frequency; }
  float getAmplitude() const { return amplitude; }

 private:
  struct Settings {
    float w;
    float oneMinusW;
    float sensitivity[Voices];
    float amplitudeCoefficient[Voices];
    float frequencyCoefficient[Voices];
    float ratio[Voices];
  };
  qv::PublishedRecord<Settings> settings;
  float amplitude = 0.0f;
  float frequency;
  float phase[Voices];
  float phasePull[Voices];
  float gain[Voices];
  float centreFrequency;
  float smoothedPeriod = 0.0f;
  float timeSinceCrossing = 1.0f;
  float jitter = 0.0f;
  float smoothedFrequency[Voices];
  float voiceAmplitude[Voices];
  float magnitudeSum = 0.0f;
  float bandwidthFactor;
  float previous = 0.0f;
};

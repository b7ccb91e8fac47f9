// Feed-forward compressor in decibels: peak level, static curve with threshold, ratio and a quadratic soft
// knee, attack/release smoothing of the gain, makeup gain. Works in groups of four samples; mono and
// stereo-linked forms.
//
// Threads: load() on the compile thread; the exec forms and resetStatus() on the audio thread; getActualGain()
// on any thread. load() publishes the whole curve at once (the audio thread takes it at its next group of calls).
// Owner: the compressor effect, which embeds it.
#pragma once

#include <atomic>

#include "audio/AlignedNew.h"
#include "audio/PublishedFloats.h"

class QuadComp {
 public:
  QV_CLASS_ALLOCATOR(QuadComp)

  // Threshold -40 dB, slope 1, smoothing coefficients 0: passes audio unchanged until load() runs.
  QuadComp();

  // Compile thread. Out-of-range settings are reported (tag "QuadComp") and replaced by safe values.
  void load(float thresholdDb, float ratio, float attackMs, float releaseMs, float makeupDb, float kneeDb);

  // Audio thread. n a positive multiple of 4; outputs may be the inputs. volume scales the output together with
  // the makeup gain: the owner passes the audio engine's recompile-crossfade volume, so that the compressor
  // fades with the crossfade.
  void exec(const float* in, float* out, int n, float volume);
  void execStereo(const float* inL, const float* inR, float* outL, float* outR, int n, float volume);
  // The same with the engine's current crossfade volume (AudioProcessor::getDebounceVolume()).
  void exec(const float* in, float* out, int n);
  void execStereo(const float* inL, const float* inR, float* outL, float* outR, int n);

  // Linear gain of the last sample processed (1 = no reduction); for metering on the compile thread.
  float getActualGain() const { return actualGain_.load(std::memory_order_relaxed); }
  // Audio thread (or the compile thread while the block is out of the grid).
  void resetStatus();
  // The smoothed gain in dB (audio thread; tests).
  float envelope() const { return envelope_; }

  // Fills the two tables of 512 (slope, intercept) pairs, one per value of a float's sign and exponent bits.
  static void createLUT();
  static float* LUT_log;
  static float* LUT_exp2;

 private:
  enum Coefficient {
    kThreshold,
    kKneeLow,
    kKneeHigh,
    kSlope,
    kOffset,
    kKneeCoefficient,
    kAttack,
    kRelease,
    kOneMinusAttack,
    kOneMinusRelease,
    kMakeup,
    kCount
  };

  qv::PublishedFloats curve_;  // the Coefficient set, written by load()
  float envelope_ = 0.0f;      // dB; audio thread
  std::atomic<float> actualGain_{1.0f};
};

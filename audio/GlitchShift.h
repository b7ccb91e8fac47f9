// Time-domain pitch shifter of one mono channel: a read tap that drifts through a delay buffer at the pitch ratio
// and jumps back by whole periods of the signal, with a short crossfade, when it leaves its working range. The
// period comes from an average-magnitude-difference search over a decimated, low-passed copy of the input, spread
// over 24 calls.
//
// Threads: the setters and getAvgBodyLatency on the compile thread; exec on the audio thread; resetStatus on the
// compile thread while the owner is out of the grid (and in the constructor).
// Owner: the block that embeds it; the delay buffer belongs to that block, the analysis buffer to this object.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/AlignedNew.h"
#include "audio/PublishedRecord.h"
#include "audio/QuadBiquad.h"

class GlitchShift {
 public:
  QV_CLASS_ALLOCATOR(GlitchShift)

  static constexpr int kBlock = 16;

  // buffer: bufferSize floats, 16-byte aligned and zeroed; bufferSize a power of two of at least 256, anything
  // else stops the process. alwaysSmooth: every splice uses the smoothstep crossfade.
  GlitchShift(float* buffer, unsigned bufferSize, bool alwaysSmooth);
  ~GlitchShift();
  GlitchShift(const GlitchShift&) = delete;
  GlitchShift& operator=(const GlitchShift&) = delete;

  // Compile thread. Shift in semitones, held within -48 .. 48.
  void setPitchShift(float semitones);
  void setMonoMode(bool mono);
  void setGlitchFactor(float factor);
  void setPrePostFiltering(bool on);
  void setVirtualBufferSize(unsigned n);
  // Compile thread: average latency of the shifted signal in samples for the current shift (0 at no shift).
  unsigned getAvgBodyLatency() const;

  // Compile thread while the owner is out of the grid.
  void resetStatus();
  // Audio thread: 16 samples from in to out (in may equal out). Allocates nothing.
  void exec(const float* in, float* out);

  // Tests and owners: the settings of the compile thread, the estimate of the audio thread.
  unsigned getMinimumPeriod() const { return settings.edit().minPeriod; }
  unsigned getMaximumPeriod() const { return settings.edit().maxPeriod; }
  float getPeriod() const { return period; }
  bool isPeriodic() const { return periodic; }

 private:
  struct Settings {
    float delayStep;
    float dryTarget;
    bool smoothForShift;
    bool periodicityTest;
    unsigned minPeriod;
    unsigned maxPeriod;
    float glitchFactor;
    bool mono;
    bool prePost;
  };

  void calculateAMDFPeriod(const Settings& s);
  float readTap(float delay) const;

  std::atomic<unsigned> virtualBufferSize{0};
  bool alwaysSmooth;
  float* delayBuffer;
  float* analysisBuffer;
  unsigned analysisWrite = 0;
  unsigned bufferSize;
  unsigned analysisSize;
  unsigned bufferMask;
  unsigned analysisMask;
  unsigned writeIndex = 0;
  qv::PublishedRecord<Settings> settings;
  float delay = 544.0f;
  bool fadeShape = false;
  float fadeState = -1.0f;
  float fadeScale = -1.0f;
  float fadeAnchor = 0.0f;
  float jump = 544.0f;
  float fadeLength = 544.0f;
  float dryLevel = 0.0f;
  float amdfSum = 0.0f;
  bool periodic = false;
  float period = 544.0f;
  QuadBiquad inputFilter;
  QuadBiquad analysisFilter;
  QuadBiquad outputLowPass;
  QuadBiquad outputHighPass;
  int searchSlice = 0;
  int searchOrigin = 0;
  float bestValue = 1e9f;
  int bestLag = 34;
  float lastValue = 0.0f;
  float valueBeforeBest = 0.0f;
  float valueAfterBest = 0.0f;
  bool afterPending = false;
  float scratch[kBlock];
};

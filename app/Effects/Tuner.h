// The chromatic tuner, first block of the block ring. While on, its processing function captures the high-passed
// left input into a ring, keeps a decaying peak, silences the cycle and ends the ring (the unit is muted while
// tuning). The pitch analysis runs in compile(): an FFT cross-correlation of the newest 2048 samples against the
// last 4096, a best-lag search with sub-multiple checks, a parabola refinement, a smoother that needs two passes
// agreeing within 50 cents, and the note, octave and cents against the chosen reference of A4.
//
// A jump between passes is measured through the cents fold, which maps a whole octave to about 0: an octave jump
// is smoothed across like a small change, so "_freq" glides through intermediate values for several passes.
//
// Threads: built at start; compile() and resetStatus() on "compileLoop"; exec on "audioLoop". The capture ring,
// its index and the peak are written by the audio thread and read by the analysis without a lock (relaxed
// atomics; an analysis may see the ring move under it). The results are read by the tuner page on the
// event-dispatch thread. Neither thread allocates after construction: the FFT work buffers and the twiddle table
// are made once here. Owner: the edition; never freed.
#pragma once

#include <atomic>

#include "audio/AlignedNew.h"
#include "audio/AudioBlock.h"

class NodeEnum;
class NodeFloat;
class NodeItem;
class NodeOnOff;
class QuadBiquad;

// The cents fold: c brought into -600..600 by whole octaves for every c from -1800 upward (below that it stays
// below -600, for example -2000 gives -800).
float tuner_fold_cents(float c);
// The fold applied to the interval from b to a in cents.
float getCentsErrorNormalized(float a, float b);

class Tuner : public AudioBlock {
 public:
  QV_CLASS_ALLOCATOR(Tuner)
  static constexpr int kRing = 4608;
  static constexpr int kWindow = 4096;
  static constexpr int kHalf = 2048;
  static constexpr int kMinLag = 34;

  Tuner(NodeItem* parent, bool alwaysDraw);

  bool compile() override;
  void resetStatus() override;
  static bool exec(Tuner* self, CycleBuffer cycle);
  // The processing function the ring calls (the block passed as its AudioBlock base).
  static bool execBlock(void* block, CycleBuffer cycle);

  void tunerGetRef();
  void activateDeepNotches() { deepNotches.store(true, std::memory_order_relaxed); }
  NodeOnOff* getOnOff() const { return onOff; }

  // Results for the tuner page (any thread).
  int getNoteIndex() const { return noteIndex.load(std::memory_order_relaxed); }
  int getOctave() const { return octave.load(std::memory_order_relaxed); }
  float getCents() const { return cents.load(std::memory_order_relaxed); }
  float getLag() const { return lag.load(std::memory_order_relaxed); }
  // The decaying input peak (linear, full scale 1).
  float getPeak() const { return peak.load(std::memory_order_relaxed); }
  bool isAlwaysDraw() const { return alwaysDraw; }
  bool isActive() const { return active.load(std::memory_order_relaxed); }
  NodeFloat* getFreqNode() const { return freqNode; }
  NodeFloat* getLevelNode() const { return levelNode; }
  NodeEnum* getRefNode() const { return refNode; }

 private:
  // Compile thread: the period in samples found in the newest capture, 0 for no pitch (before smoothing).
  float detectPeriod();
  // Its steps.
  float captureWindow();
  void autocorrelate();
  float preferShorterPeriod(float t, int lag0);
  float refinePeriod(float t);

  NodeItem* module;
  NodeFloat* freqNode;
  NodeFloat* levelNode;
  NodeEnum* refNode;
  NodeOnOff* onOff;
  QuadBiquad* highPass;
  QuadBiquad* notches[8];
  float* ring;
  float* window;
  float* segment;
  float* correlation;
  // FFT work, made once: two 4096-point complex spectra, the transform's destroyed input, the twiddle table.
  float* spectrumA;
  float* spectrumB;
  float* scratch;
  float* twiddle;
  std::atomic<float> peak{0.0f};
  std::atomic<int> ringIndex{0};
  std::atomic<int> noteIndex{0};
  std::atomic<int> octave{0};
  std::atomic<float> cents{0.0f};
  std::atomic<float> lag{0.0f};
  float smoothLag = 0.0f;
  bool alwaysDraw;
  std::atomic<bool> active{false};
  std::atomic<bool> deepNotches{false};
};

// The delay and modulation block "PCM42": a circuit-level model of a vintage digital delay with six modes (delay,
// chorus, flanger, doubler, resonator, vibrato). The input passes a compressor, an anti-aliasing filter with two
// ranges, a summing integrator that also takes the feedback and a limiter, is sampled at a voltage-controlled
// clock (nominally 40.96 kHz) into a memory of companded samples, read back through fractional-delay
// interpolation, reconstructed and mixed with the dry signal. "Infinite Repeat" freezes a loop of the memory. The
// model runs at eight times the audio rate. No edition builds it.
//
// Threads: built at start; compile() on "compileLoop" is the only writer of the shared parameter block; exec on
// "audioLoop" reads it through getParameters() without waiting (an update caught half-way is skipped and taken at
// the next cycle); resetStatus() on "compileLoop" while the block is out of the grid. The memory, loop buffer and
// tables live inside the object. Owner: whoever builds it; never freed.
#pragma once

#include <atomic>
#include <cstdint>

#include "app/Effects/EffectBlock.h"
#include "audio/AlignedNew.h"

class NodeEnum;
class NodeFloat;
class NodeItem;
class NodeOnOff;

// One analogue section (bilinear transform at twice the model rate), transposed direct form II in double.
struct Pcm42Section {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, s1 = 0, s2 = 0;
  // H(s) = (n0 + n1 s + n2 s^2) / (d0 + d1 s + d2 s^2) at c = 2 fs.
  void design(double n0, double n1, double n2, double d0, double d1, double d2, double c);
  double run(double x) {
    const double y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
  }
  void clear() { s1 = s2 = 0; }
};

struct Pcm42Record {
  float time, feedback, manual, depth, waveform, rate, inputGain;
  uint8_t rangeX2, memoryExtended, hiCut, feedbackInvert, delayInvert, hold;
  float dryTarget, wetTarget;
  int enabled;
};

class PCM42DSP {
 public:
  static constexpr int kMemory = 65568;
  static constexpr int kLoop = 65536;
  static constexpr int kLevels = 2049;

  explicit PCM42DSP(float sampleRate);

  // Audio thread: one oversampled sample.
  float execInternal(float x);
  // Audio thread: the record's values, clamped, as the model's targets.
  void setParameters(const Pcm42Record& r);
  // Compile thread while the block is out of the grid: clears every state; parameters jump to their targets.
  void reset(const Pcm42Record& r);

  float outputSign() const { return static_cast<float>(sign); }
  double targetDelay() const { return target; }
  double clockHz() const { return 40960.0 / ((1.0 + range) * modM); }
  bool loopMade() const { return made; }
  const float* resampler() const { return h; }

 private:
  double read(const float* buffer, int length, bool wrapMask, int base, double delay, bool causal) const;
  // The steps of execInternal, in its order; each is forced inline into it.
  void smoothParameters();
  void glideDelay();
  void fadeHold();
  void modulate();
  double compressInput(float xin);
  double antiAlias(double s);
  double integrate(double f);
  void clockMemory(double d);
  void captureLoop(int lm, double clock);
  float quantise(double sampled) const;
  void readTaps(double step, double* tap1, double* tap2);
  float reconstruct();

  double fs8, T;
  double c100, c200, c212, c5, c22;
  // Targets (from the record) and smoothed values.
  double tFeedback = 0, tManual = 1, tDepth = 0, tRate = 0.5, tWaveform = -1, tRange = 0, tHiCut = 0;
  double tInputGain = 1, tSign = 1;
  bool holdOn = false;
  double feedback = 0, manual = 1, depth = 0, rate = 0.5, waveform = -1, range = 0, hiCut = 0, inputGain = 1, sign = 1;
  double target = 0, delayNow = 0, delayNew = 0, fadeX = 1;
  double holdFade = 0;
  double env = 10, lfoPhase = 0, modM = 1;
  double compGain = 0, compPeak = 0;
  double capS1 = 0, capS2 = 0, limiterG = 0, integS = 0, peakE = 0, pOut = 0;
  double psi = 0, dPrev = 0, held1 = 0, held2 = 0, out1 = 0, out2 = 0;
  int writeIndex = 0;
  uint64_t ticks = 0;
  int written = 0;
  int loopLength = 32768;
  int loopIndex = 0;
  bool made = false;
  bool memoryExtended = false;
  Pcm42Section chainA[3], chainB[3], recA[3], recB[3], pre, dcBlock, lp27a, lp27b, deEmphasis;
  alignas(16) float memory[kMemory];
  alignas(16) float loop[kLoop];
  alignas(16) float h[256];
  alignas(16) float frac[257][32];
  float sine[1025];
  float levels[kLevels];
};

class PCM42 : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(PCM42)

  explicit PCM42(NodeItem* parent);

  bool compile() override;
  void resetStatus() override;
  static bool exec(PCM42* self, CycleBuffer cycle);
  // Audio thread: the newest complete parameter record (the previous one when an update is half-way).
  Pcm42Record getParameters();

  const PCM42DSP& model() const { return dsp; }

 private:
  struct Shared {
    std::atomic<int> enabled{0};
    std::atomic<int> flags{0};
    std::atomic<float> time{300.0f};
    std::atomic<float> feedback{0.35f};
    std::atomic<float> depth{0.0f};
    std::atomic<float> rate{0.5f};
    std::atomic<float> manual{1.0f};
    std::atomic<float> waveform{-1.0f};
    std::atomic<float> inputGain{1.0f};
    std::atomic<float> dryTarget{1.0f};
    std::atomic<float> wetTarget{0.25f};
  };

  NodeEnum* mode;
  NodeFloat* time[6];
  NodeFloat* feedback[6];
  NodeFloat* mix[6];
  NodeFloat* depth[6];
  NodeFloat* rate;
  NodeFloat* manual;
  NodeFloat* waveform;
  NodeFloat* input;
  NodeFloat* level;
  NodeEnum* range;
  NodeEnum* memory;
  NodeOnOff* hiCut;
  NodeOnOff* fbInvert;
  NodeOnOff* delayInvert;
  NodeOnOff* hold;
  PCM42DSP dsp;
  Shared shared;
  std::atomic<unsigned> sequence{0};
  Pcm42Record record;
  float inputSwitch = 0.0f;
  float dryLevel = 1.0f;
  float wetLevel = 0.25f;
  const float smoothing = 0.00415802f;
  alignas(16) float inRing[32];
  alignas(16) float outRing[256];
  int inIndex = 0;
  int outIndex = 0;
};

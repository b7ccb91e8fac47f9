// The stereo delay block "DelayEngine": two lines in one 131072-frame memory, read at set or tempo-locked times,
// moved by an LFO and a tape wow-and-flutter model, fed back through a rotation matrix, cut filters, bucket-brigade
// darkening and a soft limiter; with reverse repeats, pitch shifting in the loop or at the output, a dual-delay
// mode, ducking and a dry-wet mix. Switched off, it stops taking input and lets its repeats die away.
//
// Threads: built at start; compile() and resetStatus() on "compileLoop"; exec on "audioLoop", reading only the
// compiled record and its own state. Owner: the PRO edition; the memory and the helpers are never freed.
#pragma once

#include <cstdint>

#include "app/Effects/EffectBlock.h"
#include "audio/AudioReverser.h"
#include "audio/DryWetLevel.h"
#include "audio/Ducker.h"
#include "audio/GlitchShift.h"
#include "audio/PublishedRecord.h"
#include "audio/QuadBiquad.h"

class NodeEnum;
class NodeFloat;
class NodeItem;
class NodeOnOff;
class Tempo;

class DelayEngine : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(DelayEngine)

  static constexpr unsigned kFrames = 131072;
  static constexpr unsigned kFloats = 2 * kFrames;
  static constexpr float kMaxDelay = 129598.0f;
  static constexpr unsigned kShiftBuffer = 4096;
  static constexpr unsigned kReverserSize = 0x80000;

  // The mode selectors, in the order of their options (compile() reads each once per pass by its index).
  enum class Direction { Standard = 0, Reverse = 1 };
  enum class PitchRouting { FeedbackLoop = 0, Output = 1 };
  enum class Rotation { PingPong = 0, CrossFeedback = 1 };
  enum class FeedbackPolicy { Independent = 0, Locked = 1 };

  // tempo: the global tempo service that makes the three "lock" selectors; must not be null.
  DelayEngine(NodeItem* parent, Tempo* tempo);

  bool compile() override;
  void resetStatus() override;
  static bool exec(DelayEngine* self, CycleBuffer cycle);
  // The soft limiter of the feedback path on one value (exec applies the same formula inline).
  static float _feedbackLimiter(float x);

  struct Compiled {
    bool active;
    bool reverse;
    bool pitchInLoop;
    bool pitchLeft;
    bool pitchRight;
    float leftDelay;
    float rightDelay;
    float minDelay;
    float tapeDepth;
    float fb[4];   // left from left, left from right, right from left, right from right
    float own;     // X
    float cross;   // W
    float out[4];  // left from left line, left from right line, right from left line, right from right line
    float lfoIncrement;
    float lfoDepth;
    int lfoOffset;
    const float* shape;
  };
  const Compiled& compiled() const { return record.edit(); }
  const float* memory() const { return mem; }

 private:
  // Zeroes the per-cycle work buffers (not the delay memory).
  void clearCycleBuffers();
  float lockedTime(NodeFloat* time, NodeEnum* subdivision, NodeEnum* lock) const;
  // The steps of compile(), in its order; each fills its part of the record being edited.
  void compilePitch(Compiled& c);
  void compileModulation(Compiled& c);
  void compileTimes(Compiled& c, bool dual, float latencyL, float latencyR);
  void compileFeedback(Compiled& c, bool dual);
  void compileOutputs(Compiled& c, bool dual);
  void compileFilters();
  // The steps of exec(), in its order (audio thread).
  static void readLines(DelayEngine* self, const Compiled& c);
  static void blendReverse(DelayEngine* self, const Compiled& c);
  static void writeFeedback(DelayEngine* self, const Compiled& c, CycleBuffer cycle);

  Tempo* tempo;
  NodeFloat* time;
  NodeEnum* timeSubdivision;
  NodeEnum* timeLock;
  NodeFloat* feedback;
  NodeFloat* mix;
  NodeFloat* level;
  NodeFloat* analog;
  NodeFloat* tape;
  NodeEnum* direction;
  NodeFloat* ducking;
  NodeFloat* hiDamp;
  NodeFloat* loDamp;
  NodeFloat* spread;
  NodeEnum* rotationMode;
  NodeFloat* bounce;
  NodeOnOff* modOnOff;
  NodeFloat* rate;
  NodeEnum* rateSubdivision;
  NodeEnum* rateLock;
  NodeFloat* depth;
  NodeEnum* shape;
  NodeFloat* stereoPhase;
  NodeEnum* pitchRouting;
  NodeOnOff* pitchOnOff;
  NodeFloat* pitchLeft;
  NodeFloat* detuneLeft;
  NodeFloat* pitchRight;
  NodeFloat* detuneRight;
  NodeOnOff* dualOnOff;
  NodeFloat* rightTime;
  NodeEnum* rightSubdivision;
  NodeEnum* rightLock;
  NodeEnum* feedbackPolicy;
  NodeFloat* rightFeedback;
  NodeFloat* balance;
  NodeFloat* panLeft;
  NodeFloat* panRight;

  float* mem;
  uint32_t writeIndex = 0;  // in floats, even
  alignas(16) float dry[2][kCycleFrames];
  alignas(16) float duck[kCycleFrames];
  alignas(16) float mainL[kCycleFrames];
  alignas(16) float mainR[kCycleFrames];
  alignas(16) float revL[kCycleFrames];
  alignas(16) float revR[kCycleFrames];
  alignas(16) float fbL[kCycleFrames];
  alignas(16) float fbR[kCycleFrames];
  alignas(16) float wet[2][kCycleFrames];
  QuadBiquad cutL;
  QuadBiquad cutR;
  QuadBiquad bbdL1;
  QuadBiquad bbdL2;
  QuadBiquad bbdR1;
  QuadBiquad bbdR2;
  DryWetLevel* dryWetLevel;
  Ducker ducker;
  float* shiftBufferL;
  float* shiftBufferR;
  GlitchShift* shiftL;
  GlitchShift* shiftR;
  AudioReverser* reverserL;
  AudioReverser* reverserR;
  qv::PublishedRecord<Compiled> record;
  const float* shapeTable;  // compile thread: the table last chosen

  // Audio thread state.
  float lfoPosition = 0.0f;
  float tapePhase[4] = {0, 0, 0, 0};
  float tapeDirection[4] = {1, 1, 1, 1};
  float reverseFade = 0.0f;
};

// The modulation block "ModulationsEngine": a three-tap chorus, a flanger or a four-stage phaser, then a tremolo,
// with LFOs read from the shared reference shape tables (which the delay uses too). With "Enable" off it keeps its
// lines, filters and oscillators running and outputs the dry signal.
//
// Threads: built at start; compile() and resetStatus() on "compileLoop"; exec on "audioLoop", reading only the
// compiled record. Owner: the PRO edition; never freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "app/Effects/EffectBlock.h"
#include "audio/AlignedNew.h"
#include "audio/PublishedRecord.h"
#include "audio/QuadBiquad.h"

class Level;
class NodeEnum;
class NodeFloat;
class NodeItem;
class NodeOnOff;
class Tempo;

// One LFO period of 45 points stored twice (90 floats, 16-byte aligned), values in 0..1; built once by
// modulationsEngine_initReferenceShapes() at set-up, read-only afterwards.
extern float* referenceShapeSin;
extern float* referenceShapeTriang;
extern float* referenceShapeSquare;
extern bool referenceShapeInitialized;
void modulationsEngine_initReferenceShapes();

// The LFO shapes in the order of the "shape" selectors of the modulation and delay engines.
enum class LfoShape { Triangle = 0, Sine = 1, Square = 2 };
// The reference table of the selector's current shape (its getIndex()); `current` when the index names none.
const float* reference_shape(int shapeIndex, const float* current);

// What a tempo subdivision does to a time (delay) and to a rate (LFO), by the subdivision's name; a name not in
// the table leaves both at 1.
struct SubdivisionFactors {
  const char* name;
  float time;
  float rate;
};
const SubdivisionFactors& subdivision_factors(const std::string& name);

// Points per LFO period, and table points per sample for 1 Hz (45 / 48000).
inline constexpr int kShapePoints = 45;
inline constexpr float kShapeIncrementPerHz = 0.0009375f;

// Table value at integer point i with fraction f (the tables hold their period twice over, so i + 1 may run past
// one period).
inline float shape_at(const float* t, int i, float f) {
  return t[i] * (1.0f - f) + t[i + 1] * f;
}

// One sample's step of a stereo LFO through a shape table: the phase moves on by `increment`; the left channel
// reads at its whole point, the right `offset` points on (wrapped into the period), both at the same fraction.
// Forced inline: it runs in per-sample loops.
struct LfoStep {
  int left;
  int right;
  float frac;
};
[[gnu::always_inline]] inline LfoStep lfo_step(float& phase, float increment, int offset) {
  phase += increment;
  const int i = static_cast<int>(phase);
  const float f = phase - static_cast<float>(i);
  int r = i + offset;
  if (r > kShapePoints) r -= kShapePoints;
  return {i, r, f};
}

struct PhaserAllpass {
  float x1;
  float y1;
};
void phaserAllpass_init(PhaserAllpass* stage);
float signf(float x);

// Rate in Hz of a "partempo" rate folder: the node's own rate, or the tempo it is locked to times the subdivision
// factor. A locked tempo of 0 (an unknown or empty source) falls back to the node's own rate.
float locked_rate(Tempo* tempo, NodeFloat* rate, NodeEnum* subdivision, NodeEnum* lock);

class ModulationsEngine : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(ModulationsEngine)

  static constexpr int kLine = 2048;
  // The "mode" selector's options, in order (compile() reads it once per pass by its index).
  enum class Mode { Chorus = 0, Flanger = 1, Phaser = 2 };

  ModulationsEngine(NodeItem* parent, Tempo* tempo, bool stereo);
  ModulationsEngine(NodeItem* parent, Tempo* tempo) : ModulationsEngine(parent, tempo, true) {}

  bool compile() override;
  void resetStatus() override;
  static bool exec(ModulationsEngine* self, CycleBuffer cycle);
  static void timeBasedModulationsExec(ModulationsEngine* self, CycleBuffer cycle);
  static void phaseBasedModulationsExec(ModulationsEngine* self, CycleBuffer cycle);
  static void levelBasedModulationsExec(ModulationsEngine* self, CycleBuffer cycle);
  static float phaserStageExec(PhaserAllpass* stage, float a, float x);

  NodeOnOff* getTremoloOnOff() const { return tremoloOnOff; }

  // What compile() hands to the audio thread (tests read it through compiled()).
  struct Compiled {
    bool active;
    bool phaser;
    float lfoIncrement;
    int lfoOffset;
    float tremoloIncrement;
    int tremoloOffset;
    float tremoloDepth;
    float tremoloWave;
    const float* shape;
    float tapBase[3];
    float weight[3];
    float depth;  // D, samples
    float phaserLow;
    float phaserHigh;
    float dry;
    float wet;
    float feedback;
  };
  const Compiled& compiled() const { return record.edit(); }
  float lfoPhase() const { return phase; }

 private:
  NodeEnum* mode;
  NodeFloat* rate;
  NodeFloat* depth;
  NodeFloat* dryWet;
  NodeFloat* level;
  NodeFloat* hiCut;
  NodeFloat* loCut;
  NodeEnum* shape;
  NodeFloat* emphasis;
  NodeFloat* stereoPhase;
  NodeEnum* subdivision;
  NodeEnum* lock;
  Tempo* tempo;
  NodeOnOff* tremoloOnOff;
  NodeFloat* tremoloRate;
  NodeEnum* tremoloSubdivision;
  NodeEnum* tremoloLock;
  NodeFloat* tremoloDepth;
  NodeFloat* tremoloStereoPhase;
  NodeFloat* tremoloWave;
  bool stereo;
  Level* levelStage;
  qv::PublishedRecord<Compiled> record;
  const float* shapeTable;  // compile thread: the table last chosen

  // Audio thread state.
  float* lineL;
  float* lineR;
  QuadBiquad toneL;
  QuadBiquad toneR;
  PhaserAllpass stages[8];
  float phase = 0.0f;
  float tremoloPhase = 0.0f;
  float phaserLastL = 0.0f;
  float phaserLastR = 0.0f;
  int32_t writeIndex = 0;
  alignas(16) float wet[2][kCycleFrames];
  alignas(16) float dry[2][kCycleFrames];
};

/*
 * Chorus, flanger or phaser, followed by a tremolo and an output level. compile() reduces the
 * nodes to one record of coefficients and publishes it, and exec picks the delay-line path or the
 * allpass path by the record's `phaser` flag, then runs the tremolo in either case. The
 * oscillators read shared tables of one period, which must exist before an engine takes a pointer
 * to them, so the constructor builds them first. Delay lines, stage histories, filter states and
 * phases carry over from cycle to cycle, and resetStatus() clears them.
 */
#include "app/Effects/ModulationsEngine.h"

#include <cmath>
#include <cstring>

#include "app/Effects/Tempo.h"
#include "audio/AudioProcessor.h"
#include "audio/DryWetLevel.h"
#include "audio/NumericLib.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

// Null until modulationsEngine_initReferenceShapes() has run; after that every engine shares them.
float* referenceShapeSin = nullptr;
float* referenceShapeTriang = nullptr;
float* referenceShapeSquare = nullptr;
bool referenceShapeInitialized = false;

namespace {

constexpr float kShapeStep = 0.13955556f;  // 6.28 / 45: the period closes with a small step back to 0.5
// 2 / 45: in one period the triangle crosses the range 0 to 1 once up and once down.
constexpr float kTriangleStep = 0.044444446f;

float* table_of(const float* first45) {
  float* t = qv::alloc_floats16(2 * kShapePoints);
  // Two copies of the period back to back, so an index that an offset pushes past 44 still finds
  // the right point, up to 89.
  for (int k = 0; k < kShapePoints; k++) t[k] = t[k + kShapePoints] = first45[k];
  return t;
}

long round_away(float x) {
  return std::lround(x);
}

}  // namespace

void modulationsEngine_initReferenceShapes() {
  // Without this test each new engine would allocate another set of tables. The flag is set last,
  // once all three pointers are valid.
  if (referenceShapeInitialized) return;
  float sine[kShapePoints], square[kShapePoints], triangle[kShapePoints];
  float d = 0.5f;
  float direction = 1.0f;
  for (int k = 0; k < kShapePoints; k++) {
    const float x = static_cast<float>(k) * kShapeStep;
    const double a = std::sin(static_cast<double>(x));
    // Shifted from -1..1 to 0..1, the range that all three shapes share.
    sine[k] = static_cast<float>((a + 1.0) * 0.5);
    // The fourth root pushes the sine towards its extremes but keeps the crossing rounded: where
    // the sine is 0.5, b is 0.841 and the square table holds 0.92 against 0.75 in the sine table.
    const double b = std::sqrt(std::sqrt(std::fabs(a)));
    square[k] = static_cast<float>(a > 0.0 ? (b + 1.0) * 0.5 : (-b + 1.0) * 0.5);
    triangle[k] = d;
    float next = d + kTriangleStep * direction;
    // Turns round before the limit instead of clipping: from 0.5 the eleventh step reaches 0.9889,
    // the next would be 1.0333, so the value goes back to 0.9444.
    if (next > 1.0f) {
      direction = -direction;
      next = d - kTriangleStep;
    } else if (next < 0.0f) {
      direction = -direction;
      next = d + kTriangleStep;
    }
    d = next;
  }
  referenceShapeSin = table_of(sine);
  referenceShapeSquare = table_of(square);
  referenceShapeTriang = table_of(triangle);
  referenceShapeInitialized = true;
}

void phaserAllpass_init(PhaserAllpass* stage) {
  stage->x1 = 0.0f;
  stage->y1 = 0.0f;
}

float signf(float x) {
  // Zero counts as negative; the result is never 0.
  return x > 0.0f ? 1.0f : -1.0f;
}

const float* reference_shape(int shapeIndex, const float* current) {
  switch (static_cast<LfoShape>(shapeIndex)) {
    case LfoShape::Triangle:
      return referenceShapeTriang;
    case LfoShape::Sine:
      return referenceShapeSin;
    case LfoShape::Square:
      return referenceShapeSquare;
  }
  // An index outside the three shapes keeps the table in use.
  return current;
}

const SubdivisionFactors& subdivision_factors(const std::string& name) {
  // Times as a share of the beat, rates as multiples of the beat rate.
  static constexpr SubdivisionFactors kTable[] = {
      {"4/4", 1.0f, 0.25f}, {"2/4", 1.0f, 0.5f},       {"Dotted 8th", 0.75f, 1.33333f},
      {"1/8", 0.5f, 2.0f},  {"Triplet", 0.333f, 3.0f}, {"1/16", 0.25f, 4.0f},
      {"1/32", 1.0f, 8.0f},
  };
  static constexpr SubdivisionFactors kOther{"", 1.0f, 1.0f};
  for (const SubdivisionFactors& f : kTable) {
    if (name == f.name) return f;
  }
  // "1/4" has no row and ends here with factor 1, one period per beat, as does any unknown name.
  return kOther;
}

float locked_rate(Tempo* tempo, NodeFloat* rate, NodeEnum* subdivision, NodeEnum* lock) {
  const std::string name = lock->getValue();
  if (!tempo->isLocked(name.c_str())) return rate->getValue();
  const float bpm = tempo->getTempo(name.c_str());
  // Written as a negated test so that a NaN tempo falls back to the rate node as well as zero or a
  // negative one.
  if (!(bpm > 0.0f)) return rate->getValue();
  // Beats per minute to beats per second, times the subdivision: 120 bpm with "1/8" gives 2 * 2 =
  // 4 Hz.
  return bpm * 0.016666668f * subdivision_factors(subdivision->getValue()).rate;
}

ModulationsEngine::ModulationsEngine(NodeItem* parent, Tempo* t, bool isStereo)
    : EffectBlock("ModulationsEngine", parent, &effect_exec<ModulationsEngine>, isStereo ? 0 : 1),
      tempo(t),
      stereo(isStereo) {
  modulationsEngine_initReferenceShapes();
  mode = new NodeEnum(parent, "mode", "Mode", {"Chorus", "Flanger", "Phaser"}, "Chorus");
  NodeItem* rateFolder = new NodeItem(parent, "rate", "Rate", "partempo", "module");
  rate = new NodeFloat(rateFolder, "rawdata", "Rate", 0.05f, 8.0f, 1.0f, "Hz", 0.15f, false);
  subdivision = new NodeEnum(rateFolder, "sbdv", "Time Subdivision",
                             {"4/4", "2/4", "1/4", "Dotted 8th", "1/8", "1/16", "Triplet"}, "1/4");
  lock = tempo->createLinkNode(rateFolder);
  depth = new NodeFloat(parent, "dpth", "Depth", 0.0f, 100.0f, 50.0f, "%", 0.5f, false, 0);
  dryWet = new NodeFloat(parent, "mix", "Dry-Wet", 0.0f, 100.0f, 50.0f, "%", 0.5f, false, 0);
  level = new NodeFloat(parent, "lvl", "Level", 0.0f, 100.0f, 100.0f, "%", 0.5f, false, 0);
  NodeItem* tc = new NodeItem(parent, "tcfolder", "Tone and Character", "", "vfolder");
  emphasis = new NodeFloat(tc, "emp", "Emphasis", 0.0f, 100.0f, 50.0f, "%", 0.5f, false, 0);
  shape = new NodeEnum(tc, "shape", "Shape", {"Triang", "Sin", "Square"}, "Triang");
  hiCut = new NodeFloat(tc, "hicut", "Hi-Cut", 900.0f, 20000.0f, 18000.0f, "Hz", 0.2f, true, 0);
  loCut = new NodeFloat(tc, "locut", "Lo-Cut", 20.0f, 1200.0f, 20.0f, "Hz", 0.2f, false, 0);
  // Null in a mono engine, like tremoloStereoPhase; compile() tests `stereo` before it reads
  // either.
  stereoPhase =
      stereo ? new NodeFloat(tc, "sphase", "Stereo Phase", 0.0f, 180.0f, 0.0f, "deg", 0.5f, false, 0) : nullptr;
  NodeItem* tr = new NodeItem(parent, "trfolder", "Tremolo", "", "vfolder");
  tr->setStyleColor(0xFFFF00);
  tremoloOnOff = new NodeOnOff(tr, "Enable", "OFF");
  NodeItem* trRate = new NodeItem(tr, "rate", "Rate", "partempo", "module");
  tremoloRate = new NodeFloat(trRate, "rawdata", "Rate", 0.7f, 15.0f, 4.0f, "Hz", 0.2f, false);
  tremoloLock = tempo->createLinkNode(trRate);
  tremoloSubdivision = new NodeEnum(trRate, "sbdv", "Time Subdivision",
                                    {"4/4", "2/4", "1/4", "Dotted 8th", "1/8", "1/16", "1/32", "Triplet"}, "1/4");
  tremoloDepth = new NodeFloat(tr, "dpt", "Depth", 0.0f, 100.0f, 25.0f, "%", 0.5f, false, 0);
  tremoloWave = new NodeFloat(tr, "wave", "Waveform", 0.0f, 100.0f, 0.0f, "%", 0.5f, false, 0);
  tremoloStereoPhase =
      stereo ? new NodeFloat(tr, "sphase", "Stereo Phase", 0.0f, 180.0f, 0.0f, "deg", 0.5f, false, 0) : nullptr;

  for (Node* n :
       {static_cast<Node*>(depth), static_cast<Node*>(dryWet), static_cast<Node*>(level), static_cast<Node*>(emphasis),
        static_cast<Node*>(hiCut), static_cast<Node*>(loCut), static_cast<Node*>(tremoloOnOff),
        static_cast<Node*>(tremoloDepth), static_cast<Node*>(tremoloWave)}) {
    n->setLinkable(true);
  }
  tremoloOnOff->setOnChange(AudioProcessor::debounce);

  lineL = qv::alloc_floats16(kLine);
  lineR = qv::alloc_floats16(kLine);
  levelStage = new Level(level);
  for (PhaserAllpass& s : stages) phaserAllpass_init(&s);
  std::memset(wet, 0, sizeof wet);
  std::memset(dry, 0, sizeof dry);
  shapeTable = referenceShapeTriang;
  Compiled& c = record.edit();
  c = Compiled{};
  c.tapBase[0] = 783.0f;
  c.tapBase[1] = 1781.0f;
  c.tapBase[2] = 2033.0f;
  c.phaserLow = c.phaserHigh = 1655.0f;
  c.dry = 1.0f;
  c.shape = shapeTable;
  record.publish();
  // Comes last because it reads the nodes, the level stage and the shape table set up above.
  compile();
}

bool ModulationsEngine::compile() {
  Compiled& c = record.edit();
  const bool on = !onOff->isValue("OFF");
  c.active = compileActive();
  const int modeIndex = mode->getIndex();
  c.phaser = modeIndex == static_cast<int>(Mode::Phaser);
  const bool flanger = modeIndex == static_cast<int>(Mode::Flanger);
  const bool chorus = modeIndex == static_cast<int>(Mode::Chorus);

  toneL.set_lohi_cut_1_order(loCut->getValue(), hiCut->getValue(), 1.0f);
  toneR.set_lohi_cut_1_order(loCut->getValue(), hiCut->getValue(), 1.0f);

  const float g = locked_rate(tempo, rate, subdivision, lock);
  c.lfoIncrement = g * kShapeIncrementPerHz;
  c.tremoloIncrement = locked_rate(tempo, tremoloRate, tremoloSubdivision, tremoloLock) * kShapeIncrementPerHz;

  shapeTable = reference_shape(shape->getIndex(), shapeTable);
  c.shape = shapeTable;

  const float dp = depth->getValue();
  if (c.phaser) {
    // 0.02398 is ln(11) / 100, so u runs from 1 at depth 0 to 11 at depth 100. The sweep spans
    // 1655 / u to 1655 * u Hz, held as 2 pi f: depth 50 gives about 499 to 5489 Hz, and depth 0 no
    // sweep at all.
    const float u = std::exp(dp * 0.023978952f);
    // The upper end stops at 11520 Hz (72382.3 / 2 pi), which it reaches at a depth of about 81.
    c.phaserHigh = u > 6.9607253f ? 72382.3f : static_cast<float>(static_cast<double>(u * 1655.0f) * 2.0 * M_PI);
    c.phaserLow = static_cast<float>(static_cast<double>(1655.0f / u) * 2.0 * M_PI);
  } else {
    // A faster oscillator gets a smaller swing: the divisor is 1 at 0.05 Hz and about 3.56 at 8
    // Hz. The limit of 1250 samples on the next line also bounds the tap positions set below.
    const float d = exponentialCurve(dp / 100.0f, 10.0f) * 1250.0f / std::sqrt(std::sqrt(20.0f * g));
    c.depth = d < 1250.0f ? d : 1250.0f;
  }
  // The phaser path reads neither depth nor taps nor weights, so they are left unset in that mode.
  if (chorus) {
    c.tapBase[0] = 783.0f;
    // Subtracting the depth keeps the far end of the swing in place: with the oscillator at 1
    // these taps end at or just under 1781 and 2033 samples.
    c.tapBase[1] = 1781.0f - c.depth;
    c.tapBase[2] = 2033.0f - c.depth;
  } else if (flanger) {
    c.tapBase[0] = 40.0f;
    c.tapBase[1] = 1781.0f - c.depth;
    c.tapBase[2] = 2033.0f - c.depth;
  }
  // 45 points / 360 degrees = 0.125 points per degree. Halves round away from zero, so 180 degrees
  // gives 22.5 and then 23 points.
  c.lfoOffset = stereo ? static_cast<int>(round_away(stereoPhase->getValue() * 0.125f)) : 0;

  const float e = emphasis->getValue() / 100.0f;
  if (chorus) {
    const float w = exponentialCurve(e, 10.0f);
    c.weight[0] = 1.0f;
    c.weight[1] = w;
    c.weight[2] = w;
    c.feedback = 0.0f;
  } else if (flanger) {
    c.weight[0] = 1.0f;
    c.weight[1] = 0.0f;
    c.weight[2] = 0.0f;
    // The factor 0.9 keeps the feedback below 1 while the curve stays within 0..1, so the loop
    // decays and the square root in the gain step below stays real.
    c.feedback = exponentialCurve(e, 10.0f) * 0.9f;
  } else if (c.phaser) {
    c.feedback = exponentialCurve(e, 2.33f) * 0.9f;
  }

  const float m = dryWet->getValue();
  float dryGain, wetGain;
  // The two halves meet at 50, where both formulas pass 1 to the curve; below it the dry gain
  // stays at 1, above it the wet gain does.
  if (m < 50.0f) {
    dryGain = 1.0f;
    wetGain = exponentialCurve(2.0f * m / 100.0f, 10.0f);
  } else {
    dryGain = exponentialCurve(2.0f * (1.0f - m / 100.0f), 10.0f);
    wetGain = 1.0f;
  }
  // Switched off means dry only. exec still runs and keeps the delay lines filled.
  if (!on) {
    dryGain = 1.0f;
    wetGain = 0.0f;
  } else if (chorus) {
    // Divides by the root of the summed squares, so the level holds roughly as taps are added: dry
    // 1, wet 1 and weights 1, 1, 1 give n = 2 and gains of 0.5.
    const float n = std::sqrt(dryGain * dryGain +
                              wetGain * wetGain *
                                  (c.weight[0] * c.weight[0] + c.weight[1] * c.weight[1] + c.weight[2] * c.weight[2]));
    dryGain /= n;
    wetGain /= n;
  } else if (flanger || c.phaser) {
    // Feedback raises the power of the wet signal by about 1 / (1 - f * f), which the root takes
    // back. With f = 0.9, dry 1 and wet 1, w is 0.436, n is 1.091, and the gains become 0.917 and
    // 0.400.
    const float w = wetGain * std::sqrt(1.0f - c.feedback * c.feedback);
    const float n = std::sqrt(dryGain * dryGain + w * w);
    dryGain /= n;
    wetGain = w / n;
  }
  c.dry = dryGain;
  c.wet = wetGain;
  levelStage->compile();

  // Depth 0 turns the tremolo's gain into exactly 1, so it needs no switch of its own in exec.
  c.tremoloDepth = (on && tremoloOnOff->isValue("ON")) ? tremoloDepth->getValue() / 100.0f : 0.0f;
  c.tremoloOffset = stereo ? static_cast<int>(round_away(tremoloStereoPhase->getValue() * 0.125f)) : 0;
  c.tremoloWave = tremoloWave->getValue() / 100.0f;
  record.publish();
  return false;
}

void ModulationsEngine::resetStatus() {
  // `wet` and `dry` are not cleared, because each cycle fills them before reading them.
  std::memset(lineL, 0, sizeof(float) * kLine);
  std::memset(lineR, 0, sizeof(float) * kLine);
  toneL.resetStatus();
  toneR.resetStatus();
  for (PhaserAllpass& s : stages) phaserAllpass_init(&s);
  phase = 0.0f;
  tremoloPhase = 0.0f;
  writeIndex = 0;
  phaserLastL = 0.0f;
  phaserLastR = 0.0f;
}

float ModulationsEngine::phaserStageExec(PhaserAllpass* stage, float a, float x) {
  // First-order allpass: the level is the same at every frequency and only the phase turns. It is
  // stable while a lies between -1 and 1; the compiled sweep keeps a between about -0.51 and 0.98.
  const float y = a * (x + stage->y1) - stage->x1;
  stage->x1 = x;
  stage->y1 = y;
  return y;
}

bool ModulationsEngine::exec(ModulationsEngine* self, CycleBuffer cycle) {
  const Compiled& c = self->record.read();
  if (c.phaser) {
    phaseBasedModulationsExec(self, cycle);
  } else {
    timeBasedModulationsExec(self, cycle);
  }
  levelBasedModulationsExec(self, cycle);
  // The level applies after the tremolo, and only while the record is marked active.
  if (c.active) {
    const float g = self->levelStage->getGain();
    for (int r = 0; r < 2; r++) {
      for (int n = 0; n < kCycleFrames; n++) cycle[r][n] *= g;
    }
  }
  return false;
}

void ModulationsEngine::timeBasedModulationsExec(ModulationsEngine* self, CycleBuffer cycle) {
  const Compiled& c = self->record.read();
  const float* t = c.shape;
  // Takes off one period at most, once per cycle, so the phase may run past kShapePoints inside a
  // cycle.
  if (self->phase > kShapePoints) self->phase -= kShapePoints;
  float ph = self->phase;
  const float d = c.depth;
  const float* lines[2] = {self->lineL, self->lineR};
  // Taps 1 and 2 swing by slightly different amounts left and right, so a chorus differs between
  // the channels even at stereo phase 0. The flanger gives these taps weight 0.
  static constexpr float kFactor[2][3] = {{1.0f, 0.92f, 0.81f}, {1.0f, 0.89f, 0.83f}};
  const int w0 = self->writeIndex;
  // The whole cycle is read from the lines before any of it is written, which works only while
  // every delay is longer than the 16 frames; the shortest base is the flanger's 40 samples.
  for (int n = 0; n < kCycleFrames; n++) {
    const LfoStep lfo = lfo_step(ph, c.lfoIncrement, c.lfoOffset);
    const float now = static_cast<float>(w0 + n);
    for (int ch = 0; ch < 2; ch++) {
      const int base = ch == 0 ? lfo.left : lfo.right;
      float sum = 0.0f;
      for (int k = 0; k < 3; k++) {
        // 15 of 45 points: the three taps run a third of a period apart.
        const float s = shape_at(t, base + 15 * k, lfo.frac);
        float pos = now - c.tapBase[k] - kFactor[ch][k] * d * s;
        // One wrap is enough only while kLine exceeds the longest delay, 783 + 1250 = 2033
        // samples.
        if (pos < 0.0f) pos += kLine;
        const int j = static_cast<int>(pos);
        const float frac = pos - static_cast<float>(j);
        const float* line = lines[ch];
        // Linear interpolation: position 596.7 takes 30% of sample 596 and 70% of 597. The masks
        // wrap the index and need kLine to be a power of two.
        sum += c.weight[k] * (line[j & (kLine - 1)] * (1.0f - frac) + line[(j + 1) & (kLine - 1)] * frac);
      }
      self->wet[ch][n] = sum;
    }
  }
  self->phase = ph;
  self->toneL.exec(self->wet[0], self->wet[0], kCycleFrames);
  self->toneR.exec(self->wet[1], self->wet[1], kCycleFrames);
  const float v = AudioProcessor::getDebounceVolume();
  for (int ch = 0; ch < 2; ch++) {
    float* line = ch == 0 ? self->lineL : self->lineR;
    for (int n = 0; n < kCycleFrames; n++) {
      // Stored before the next line mixes the cycle, so the line receives the plain input. The
      // feedback has already passed the tone filters. The index needs no mask because w0 moves in
      // steps of 16 from 0.
      line[w0 + n] = cycle[ch][n] * v + c.feedback * self->wet[ch][n];
      cycle[ch][n] = cycle[ch][n] * c.dry + self->wet[ch][n] * c.wet;
    }
  }
  self->writeIndex = (w0 + 16) & (kLine - 1);
}

void ModulationsEngine::phaseBasedModulationsExec(ModulationsEngine* self, CycleBuffer cycle) {
  const Compiled& c = self->record.read();
  const float* t = c.shape;
  if (self->phase > kShapePoints) self->phase -= kShapePoints;
  float ph = self->phase;
  std::memcpy(self->dry, cycle, sizeof self->dry);
  PhaserAllpass* st = self->stages;
  const float span = c.phaserHigh - c.phaserLow;
  for (int n = 0; n < kCycleFrames; n++) {
    const LfoStep lfo = lfo_step(ph, c.lfoIncrement, c.lfoOffset);
    const float sl = shape_at(t, lfo.left, lfo.frac);
    const float sr = shape_at(t, lfo.right, lfo.frac);
    // 2.0833e-5 is 1 / 48000. Squaring the shape keeps the sweep longer near its low end: a shape
    // value of 0.5 covers only a quarter of the span.
    const float al = 1.0f - (c.phaserLow + span * sl * sl) * 2.0833333e-5f;
    const float ar = 1.0f - (c.phaserLow + span * sr * sr) * 2.0833333e-5f;
    // Feeds back the last stage's output of the previous sample, taken before the tone filters,
    // unlike the delay path.
    float xl = cycle[0][n] + c.feedback * self->phaserLastL;
    float xr = cycle[1][n] + c.feedback * self->phaserLastR;
    for (int k = 0; k < 4; k++) {
      // Stages 0 to 3 belong to the left channel and 4 to 7 to the right, so their histories never
      // mix.
      xl = phaserStageExec(&st[k], al, xl);
      xr = phaserStageExec(&st[4 + k], ar, xr);
    }
    self->phaserLastL = xl;
    self->phaserLastR = xr;
    self->wet[0][n] = xl;
    self->wet[1][n] = xr;
  }
  self->phase = ph;
  self->toneL.exec(self->wet[0], self->wet[0], kCycleFrames);
  self->toneR.exec(self->wet[1], self->wet[1], kCycleFrames);
  for (int ch = 0; ch < 2; ch++) {
    for (int n = 0; n < kCycleFrames; n++) cycle[ch][n] = self->dry[ch][n] * c.dry + self->wet[ch][n] * c.wet;
  }
}

void ModulationsEngine::levelBasedModulationsExec(ModulationsEngine* self, CycleBuffer cycle) {
  const Compiled& c = self->record.read();
  if (self->tremoloPhase > kShapePoints) self->tremoloPhase -= kShapePoints;
  float ph = self->tremoloPhase;
  const float* sine = referenceShapeSin;
  const float* square = referenceShapeSquare;
  const float w = c.tremoloWave;
  for (int n = 0; n < kCycleFrames; n++) {
    const LfoStep lfo = lfo_step(ph, c.tremoloIncrement, c.tremoloOffset);
    // Waveform 0 is the pure sine and 1 the rounded square; the Shape node has no effect here.
    const float sl = (1.0f - w) * shape_at(sine, lfo.left, lfo.frac) + w * shape_at(square, lfo.left, lfo.frac);
    const float sr = (1.0f - w) * shape_at(sine, lfo.right, lfo.frac) + w * shape_at(square, lfo.right, lfo.frac);
    // The tremolo only attenuates: depth 0.25 moves the gain between 1 and 0.75, with 0.875 at a
    // shape value of 0.5.
    cycle[0][n] *= 1.0f - c.tremoloDepth * sl;
    cycle[1][n] *= 1.0f - c.tremoloDepth * sr;
  }
  self->tremoloPhase = ph;
}

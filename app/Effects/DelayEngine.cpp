/*
 * Keeps two delay lines interleaved in one circular memory and, in each cycle, reads them, shapes
 * the repeats and writes them back with the new input. compile() turns the nodes into one record
 * and publishes it at the end; exec() works from that record, while the filters, shifters,
 * reversers, ducker and dry-wet helper are set directly. In exec() the reads come first, then the
 * reverse blend, the optional shift inside the loop, the write and the output mix. The write
 * index, the LFO and tape phases and the reverse fade carry over from cycle to cycle.
 */
#include "app/Effects/DelayEngine.h"

#include <cmath>
#include <cstring>
#include <string>

#include "app/Effects/ModulationsEngine.h"
#include "app/Effects/Tempo.h"
#include "audio/AudioProcessor.h"
#include "audio/NumericLib.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

namespace {

// Travel per frame of the four tape phases, which run up and down between 0 and 1. The first needs
// about 27666 frames for one way, roughly 0.58 s at 48 kHz.
constexpr float kTapeStep[4] = {3.6145833e-05f, 6.0520833e-05f, 0.0001003125f, 0.00014406249f};
// These limits are sixteen steps away from 0 and 1, for example 16 * 3.6145833e-05 = 0.00057833.
// The direction is tested once per cycle, so a phase that just misses a limit still ends the cycle
// inside the range. They must change together with kTapeStep and the cycle length.
constexpr float kTapeLow[4] = {0.00057833333f, 0.00096833333f, 0.001605f, 0.0023049999f};
constexpr float kTapeHigh[4] = {0.99942166f, 0.99903166f, 0.998395f, 0.997695f};
// The change between normal and reverse repeats takes 1024 frames, about 21 ms at 48 kHz.
constexpr float kFade = 1.0f / 1024.0f;
constexpr float kPi = 3.14159265358979f;
// 1 - sqrt(3) / 2 (1 - cos 30 degrees): the share of the other channel's feedback at full spread.
constexpr float kCrossShare = 0.13397464f;

float curve(float x) {
  return exponentialCurve(x, 10.0f);
}

float clampf(float x, float lo, float hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

// Frame value of one channel at a fractional frame position, wrapped into the memory; both frames of the
// interpolation are masked, so a position in the last frame reads its neighbour at frame 0.
inline float read_frame(const float* mem, float pos, int channel) {
  // One addition is enough only because no delay reaches kFrames. A position just below zero can
  // round to exactly 131072 here; the mask then turns it into frame 0.
  if (pos < 0.0f) pos += static_cast<float>(DelayEngine::kFrames);
  const float fl = std::floor(pos);
  const unsigned j = static_cast<unsigned>(fl) & (DelayEngine::kFrames - 1);
  const float f = pos - fl;
  const unsigned k = (j + 1) & (DelayEngine::kFrames - 1);
  return (1.0f - f) * mem[2 * j + channel] + f * mem[2 * k + channel];
}

}  // namespace

DelayEngine::DelayEngine(NodeItem* parent, Tempo* t)
    : EffectBlock("DelayEngine", parent, &effect_exec<DelayEngine>, 0), tempo(t) {
  // The shape tables must exist before referenceShapeTriang goes into the first record below.
  modulationsEngine_initReferenceShapes();
  NodeItem* dly = new NodeItem(parent, "dlytime", "Time", "partempo", "module");
  time = new NodeFloat(dly, "rawdata", "Time", 1.0f, 2000.0f, 300.0f, "ms", 0.2f, false, 0);
  timeSubdivision =
      new NodeEnum(dly, "sbdv", "Time Subdivision", {"1/4", "Dotted 8th", "1/8", "1/16", "Triplet"}, "1/4");
  timeLock = tempo->createLinkNode(dly);
  feedback = new NodeFloat(parent, "fdbk", "Feedback", 0.0f, 100.0f, 30.0f, "%", 0.5f, false, 0);
  mix = new NodeFloat(parent, "mix", "Dry-Wet", 0.0f, 100.0f, 20.0f, "%", 0.5f, false, 0);
  level = new NodeFloat(parent, "lvl", "Level", 0.0f, 100.0f, 100.0f, "%", 0.5f, false, 0);
  NodeItem* tc = new NodeItem(parent, "tcfolder", "Tone and Character", "", "vfolder");
  analog = new NodeFloat(tc, "analog", "Analog BBD", 0.0f, 100.0f, 0.0f, "%", 0.5f, false, 0);
  tape = new NodeFloat(tc, "tape", "Tape", 0.0f, 100.0f, 0.0f, "%", 0.5f, false, 0);
  direction = new NodeEnum(tc, "tdir", "Time Behavior", {"Standard", "Reverse"}, "Standard");
  ducking = new NodeFloat(tc, "duck", "Ducking", 0.0f, 100.0f, 0.0f, "%", 0.5f, false, 0);
  hiDamp = new NodeFloat(tc, "hi_damp", "Hi-Cut", 900.0f, 20000.0f, 18000.0f, "Hz", 0.2f, true, 0);
  hiDamp->setStyleColor(0xFFFF00);
  loDamp = new NodeFloat(tc, "lo_damp", "Lo-Cut", 20.0f, 1200.0f, 20.0f, "Hz", 0.2f, false, 0);
  loDamp->setStyleColor(0xFFFF00);
  spread = new NodeFloat(tc, "spread", "Stereo Spread", 0.0f, 100.0f, 0.0f, "%", 0.5f, false, 0);
  spread->setStyleColor(0x0000FF);
  rotationMode = new NodeEnum(tc, "bmode", "Rotation Mode", {"Ping-Pong", "Cross Feedback"}, "Ping-Pong");
  rotationMode->setStyleColor(0x0000FF);
  bounce = new NodeFloat(tc, "bounce", "Stereo Rotation", 0.0f, 100.0f, 0.0f, "%", 0.5f, false, 0);
  bounce->setStyleColor(0x0000FF);

  NodeItem* mod = new NodeItem(parent, "modfolder", "Modulation", "", "vfolder_tc");
  mod->setStyleColor(0x00FFFF);
  modOnOff = new NodeOnOff(mod, "Enable", "OFF");
  NodeItem* rateFolder = new NodeItem(mod, "rate", "Rate", "partempo", "module");
  rate = new NodeFloat(rateFolder, "rawdata", "Rate", 0.05f, 8.0f, 1.0f, "Hz", 0.15f, false);
  rateSubdivision = new NodeEnum(rateFolder, "sbdv", "Time Subdivision",
                                 {"4/4", "2/4", "1/4", "Dotted 8th", "1/8", "1/16", "Triplet"}, "1/4");
  rateLock = tempo->createLinkNode(rateFolder);
  depth = new NodeFloat(mod, "dpth", "Depth", 0.0f, 100.0f, 50.0f, "%", 0.5f, false, 0);
  shape = new NodeEnum(mod, "shape", "Shape", {"Triang", "Sin", "Square"}, "Triang");
  stereoPhase = new NodeFloat(mod, "sphase", "Stereo Phase", 0.0f, 180.0f, 0.0f, "deg", 0.5f, false, 0);

  NodeItem* pt = new NodeItem(parent, "ptfolder", "Pitch", "", "vfolder_tc");
  pt->setStyleColor(0xFF0000);
  pitchRouting = new NodeEnum(pt, "pp", "Routing", {"Feedback Loop", "Output"}, "Feedback Loop");
  pitchOnOff = new NodeOnOff(pt, "Enable", "OFF");
  pitchLeft = new NodeFloat(pt, "pl", "Left Transpose", -12.0f, 12.0f, 0.0f, "st", 0.5f, false, 0);
  detuneLeft = new NodeFloat(pt, "dl", "Left Detune", -50.0f, 50.0f, 0.0f, "cents", 0.5f, false, 0);
  pitchRight = new NodeFloat(pt, "pr", "Right Transpose", -12.0f, 12.0f, 0.0f, "st", 0.5f, false, 0);
  pitchRight->setStyleColor(0x654321);
  detuneRight = new NodeFloat(pt, "dr", "Right Detune", -50.0f, 50.0f, 0.0f, "cents", 0.5f, false, 0);
  detuneRight->setStyleColor(0x654321);

  NodeItem* dd = new NodeItem(parent, "ddfolder", "Dual Delay", "", "vfolder_tc");
  dd->setStyleColor(0x00FFFF);
  dualOnOff = new NodeOnOff(dd, "Enable", "OFF");
  NodeItem* rt = new NodeItem(dd, "rtime", "Time R", "partempo", "module");
  rightTime = new NodeFloat(rt, "rawdata", "Time R", 1.0f, 2000.0f, 300.0f, "ms", 0.2f, false, 0);
  rightSubdivision =
      new NodeEnum(rt, "sbdv", "Time Subdivision R", {"1/4", "Dotted 8th", "1/8", "1/16", "Triplet"}, "1/4");
  rightLock = tempo->createLinkNode(rt);
  feedbackPolicy = new NodeEnum(dd, "fbpol", "Feedback", {"Independent", "Locked"}, "Independent");
  rightFeedback = new NodeFloat(dd, "fdbkr", "Feedback R", 0.0f, 100.0f, 30.0f, "%", 0.5f, false, 0);
  balance = new NodeFloat(dd, "mixb", "Mix Balance", -100.0f, 100.0f, 0.0f, "%", 0.5f, false, 0);
  panLeft = new NodeFloat(dd, "panl", "Left Line Pan", -100.0f, 100.0f, -100.0f, "%", 0.5f, false, 0);
  panRight = new NodeFloat(dd, "panr", "Right Line Pan", -100.0f, 100.0f, 100.0f, "%", 0.5f, false, 0);

  for (Node* n :
       {static_cast<Node*>(feedback), static_cast<Node*>(mix), static_cast<Node*>(level), static_cast<Node*>(analog),
        static_cast<Node*>(tape), static_cast<Node*>(hiDamp), static_cast<Node*>(loDamp), static_cast<Node*>(spread),
        static_cast<Node*>(bounce), static_cast<Node*>(stereoPhase), static_cast<Node*>(balance),
        static_cast<Node*>(panLeft), static_cast<Node*>(panRight)}) {
    n->setLinkable(true);
  }

  mem = qv::alloc_floats16(kFloats);
  clearCycleBuffers();
  dryWetLevel = new DryWetLevel(mix, level, onOff);
  ducker.setAttackTime(5.0f);
  ducker.setReleaseTime(300.0f);
  ducker.setSensitivityGain(0.0f);
  shiftBufferL = qv::alloc_floats16(kShiftBuffer);
  shiftBufferR = qv::alloc_floats16(kShiftBuffer);
  shiftL = new GlitchShift(shiftBufferL, kShiftBuffer, false);
  shiftR = new GlitchShift(shiftBufferR, kShiftBuffer, false);
  for (GlitchShift* g : {shiftL, shiftR}) {
    g->setMonoMode(false);
    g->setGlitchFactor(1.0f);
  }
  reverserL = new AudioReverser(kReverserSize);
  reverserR = new AudioReverser(kReverserSize);
  reverserL->setTime(4096);
  reverserR->setTime(4096);

  // A complete record is published before the first compile(), so exec() finds a valid shape
  // pointer and delays. Compiled{} leaves it inactive, with a zero feedback matrix and no
  // modulation; the output matrix passes each line to its own side.
  shapeTable = referenceShapeTriang;
  Compiled& c = record.edit();
  c = Compiled{};
  c.leftDelay = 4096.0f;
  c.rightDelay = 4096.0f;
  c.minDelay = 32.0f;
  c.own = 1.0f;
  c.cross = 0.0f;
  c.out[0] = 1.0f;
  c.out[3] = 1.0f;
  c.pitchInLoop = true;
  c.shape = shapeTable;
  record.publish();
}

float DelayEngine::lockedTime(NodeFloat* t, NodeEnum* subdivision, NodeEnum* lock) const {
  const std::string name = lock->getValue();
  if (!tempo->isLocked(name.c_str())) return t->getValue();
  const float bpm = tempo->getTempo(name.c_str());
  // A tempo of zero falls back to the free time, which also avoids the division. Otherwise a beat
  // at 120 bpm lasts 500 ms, scaled by the subdivision factor.
  if (bpm == 0.0f) return t->getValue();
  return 59999.996f / bpm * subdivision_factors(subdivision->getValue()).time;
}

bool DelayEngine::compile() {
  Compiled& c = record.edit();
  c.active = compileActive();
  ducker.setSensitivityGain(curve(ducking->getValue() / 100.0f) * 100.0f);
  c.reverse = direction->getIndex() == static_cast<int>(Direction::Reverse);
  // The order of these steps matters. The latencies are read after the shifts are set,
  // compileTimes() needs pitchInLoop and lfoDepth, and compileFeedback() needs the two finished
  // delays. Publishing comes last so that the audio thread gets them as one set.
  compilePitch(c);
  const float latencyL = static_cast<float>(shiftL->getAvgBodyLatency());
  const float latencyR = static_cast<float>(shiftR->getAvgBodyLatency());
  compileModulation(c);
  const bool dual = dualOnOff->isValue("ON");
  compileTimes(c, dual, latencyL, latencyR);
  compileFeedback(c, dual);
  dryWetLevel->compile();
  compileOutputs(c, dual);
  compileFilters();
  record.publish();
  return false;
}

// The pitch shifters of the repeats and where they sit (in the feedback loop or on the output).
void DelayEngine::compilePitch(Compiled& c) {
  if (pitchOnOff->isValue("OFF")) {
    // A shift of zero does not bypass the shifters: exec() still runs them in either routing, so
    // their latency still counts in compileTimes().
    shiftL->setPitchShift(0.0f);
    shiftR->setPitchShift(0.0f);
    c.pitchLeft = c.pitchRight = false;
  } else {
    // Transposition snaps to whole semitones and detune adds hundredths: 7.4 st with -30 cents
    // gives 7 - 0.3 = 6.7.
    const float sl = std::round(pitchLeft->getValue()) + detuneLeft->getValue() * 0.01f;
    const float sr = std::round(pitchRight->getValue()) + detuneRight->getValue() * 0.01f;
    shiftL->setPitchShift(sl);
    shiftR->setPitchShift(sr);
    c.pitchLeft = sl != 0.0f || detuneLeft->getValue() != 0.0f;
    c.pitchRight = sr != 0.0f || detuneRight->getValue() != 0.0f;
  }
  c.pitchInLoop = pitchRouting->getIndex() == static_cast<int>(PitchRouting::FeedbackLoop);
}

// The LFO: rate (free or locked to the tempo), shape, depth and stereo offset.
void DelayEngine::compileModulation(Compiled& c) {
  const float g = locked_rate(tempo, rate, rateSubdivision, rateLock);
  c.lfoIncrement = g * kShapeIncrementPerHz;
  shapeTable = reference_shape(shape->getIndex(), shapeTable);
  c.shape = shapeTable;
  if (modOnOff->isValue("ON")) {
    // The depth is in frames and falls with the fourth root of the rate, which limits the pitch
    // swing of fast modulation. With the curve at 1, a rate of 0.05 Hz gives 1250 frames, 1 Hz
    // about 591 and 8 Hz about 351. The cap below matters for rates under 0.05 Hz.
    const float d = curve(depth->getValue() / 100.0f) * 1250.0f / std::sqrt(std::sqrt(20.0f * g));
    c.lfoDepth = d < 1250.0f ? d : 1250.0f;
  } else {
    c.lfoDepth = 0.0f;
  }
  // 180 degrees gives 22.5, which lround takes to 23.
  c.lfoOffset = static_cast<int>(std::lround(stereoPhase->getValue() * 0.125f));
}

// The delay times in frames: tempo lock, spread, tape and LFO room, the shifters' latency in the loop.
void DelayEngine::compileTimes(Compiled& c, bool dual, float latencyL, float latencyR) {
  const float v = lockedTime(time, timeSubdivision, timeLock);
  const float a = dual ? lockedTime(rightTime, rightSubdivision, rightLock) : v;
  const float s = spread->getValue();
  // Spread moves the lines apart by up to 10 ms each, and 48 frames make a millisecond. A time of
  // 300 ms at 50 % spread gives 305 ms or 14640 frames on the left and 295 ms or 14160 on the
  // right.
  const float gl = (v + s * 0.099999994f) * 48.000004f;
  const float gr = (a - s * 0.099999994f) * 48.000004f;
  const float tp = tape->getValue();
  c.tapeDepth = tp * 0.48f;
  // The shortest base delay. A cycle is read before its sixteen frames are written, so the reads
  // must stay behind the write position; the right wobble alone can shorten a delay by 2 *
  // tapeDepth = 0.96 * tp.
  const float m = 32.0f + c.lfoDepth / 2.0f + 0.96f * tp;
  c.minDelay = m;
  // The left wobble is a sum of four phases and averages 2 * tapeDepth, so taking off 0.96 * tp
  // keeps the mean left delay at the set time.
  float left = gl - 0.96f * tp - c.lfoDepth / 2.0f;
  float right = gr - 0.96f * tp - c.lfoDepth / 2.0f;
  if (c.pitchInLoop) {
    // A shifter in the loop delays every pass by its own latency, so the line is shortened by that
    // amount. At the output it stays outside the loop and the spacing of the repeats needs no
    // correction.
    left -= latencyL;
    right -= latencyR;
  }
  // Whole frames let an unmodulated read hit a stored sample exactly, without the treble loss of
  // interpolation. The upper limit leaves 1474 frames of the memory for LFO and tape movement.
  c.leftDelay = std::round(clampf(left, m, kMaxDelay));
  c.rightDelay = std::round(clampf(right, m, kMaxDelay));

  // The reversers get the full time without the modulation room, since their input is read at
  // minDelay. The lower limit is applied before the cast because a short right time with spread
  // can be negative: 1 ms at 100 % spread gives -9 ms.
  reverserL->setTime(static_cast<unsigned>(std::fmin(std::fmax(gl, 16.0f), kMaxDelay)));
  reverserR->setTime(static_cast<unsigned>(std::fmin(std::fmax(gr, 16.0f), kMaxDelay)));
}

// The feedback matrix: the two feedback amounts, the bounce rotation and its mode.
void DelayEngine::compileFeedback(Compiled& c, bool dual) {
  const float b = feedback->getValue() / 100.0f;
  float p = b;
  const bool independent = feedbackPolicy->getIndex() == static_cast<int>(FeedbackPolicy::Independent);
  if (dual) {
    if (independent) {
      p = rightFeedback->getValue() / 100.0f;
    } else {
      // Locked feedback makes both lines fade equally fast in time. With 24000 frames left, 12000
      // right and b = 0.5, the right line gets 0.5^0.5 = 0.707, and its two passes in the same
      // time again give 0.5.
      const float e = (c.rightDelay > 0.0f && c.leftDelay > 0.0f) ? c.rightDelay / c.leftDelay : 1.0f;
      p = std::pow(b, e);
    }
  }
  rightFeedback->setStyleVisible(independent);

  const float r = bounce->getValue() / 100.0f;
  const float cr = std::cos(r * kPi / 2.0f);
  const float sr = std::sin(r * kPi / 2.0f);
  // A rotation by up to 90 degrees. At r = 0 each line feeds itself; at r = 1 the left line feeds
  // the right and the right feeds the left with its sign turned, so repeats change sides. The
  // factor 0.999 keeps the matrix gain below one even at 100 % feedback.
  c.fb[0] = 0.999f * b * cr;
  c.fb[1] = -0.999f * p * sr;
  c.fb[2] = 0.999f * b * sr;
  c.fb[3] = 0.999f * p * cr;
  if (rotationMode->getIndex() == static_cast<int>(Rotation::PingPong)) {
    const float cc = std::cos(r * kPi / 3.0f);
    const float ss = std::sin(r * kPi / 3.0f);
    // Weights of the dry input into the lines: r = 0 gives own 1 and cross 0, r = 0.5 about 0.70
    // and 0.17, and r = 1 gives 0.5 for both, so the right line then takes no input.
    c.own = r * kCrossShare + cc / (ss + cc);
    c.cross = r * kCrossShare + (1.0f - cc) / (ss + cc);
  } else {
    c.own = 1.0f;
    c.cross = 0.0f;
  }
}

// The output matrix: the two repeats panned and balanced in dual mode, straight through otherwise.
void DelayEngine::compileOutputs(Compiled& c, bool dual) {
  if (dual) {
    // Maps -100..100 to an angle of 0..90 degrees for constant-power panning. The default pans of
    // -100 and 100 give the same straight matrix as the branch below.
    const float al = (panLeft->getValue() + 100.0f) * 0.0025f * kPi;
    const float ar = (panRight->getValue() + 100.0f) * 0.0025f * kPi;
    const float u = balance->getValue() / 100.0f;
    // Balance turns down one line and leaves the other at full gain: positive values lower the
    // left line, negative ones the right.
    const float lf = u >= 0.0f ? curve(1.0f - u) : 1.0f;
    const float rf = u >= 0.0f ? 1.0f : curve(u + 1.0f);
    c.out[0] = std::cos(al) * lf;
    c.out[1] = std::cos(ar) * rf;
    c.out[2] = std::sin(al) * lf;
    c.out[3] = std::sin(ar) * rf;
  } else {
    c.out[0] = 1.0f;
    c.out[1] = 0.0f;
    c.out[2] = 0.0f;
    c.out[3] = 1.0f;
  }
}

// The damping and the analog (bucket-brigade) low-passes in the feedback path.
void DelayEngine::compileFilters() {
  cutL.set_lohi_cut_1_order(loDamp->getValue(), hiDamp->getValue(), 1.0f);
  cutR.set_lohi_cut_1_order(loDamp->getValue(), hiDamp->getValue(), 1.0f);
  // The small exponent puts most of the darkening at the start of the range: 0 % gives 20000 Hz, 1
  // % already about 11300 Hz and 100 % gives 1250 Hz. Two such filters per line run on each pass,
  // so later repeats get darker.
  const float bbd = 20000.0f - 18750.0f * std::pow(analog->getValue() / 100.0f, 0.167f);
  for (QuadBiquad* q : {&bbdL1, &bbdL2, &bbdR1, &bbdR2}) q->set_lpf_2_order(bbd, 0.707f);
}

void DelayEngine::clearCycleBuffers() {
  std::memset(dry, 0, sizeof dry);
  std::memset(duck, 0, sizeof duck);
  std::memset(mainL, 0, sizeof mainL);
  std::memset(mainR, 0, sizeof mainR);
  std::memset(revL, 0, sizeof revL);
  std::memset(revR, 0, sizeof revR);
  std::memset(fbL, 0, sizeof fbL);
  std::memset(fbR, 0, sizeof fbR);
  std::memset(wet, 0, sizeof wet);
}

void DelayEngine::resetStatus() {
  std::memset(mem, 0, sizeof(float) * kFloats);
  clearCycleBuffers();
  for (QuadBiquad* q : {&cutL, &cutR, &bbdL1, &bbdL2, &bbdR1, &bbdR2}) q->resetStatus();
  for (int k = 0; k < 4; k++) {
    tapePhase[k] = 0.0f;
    tapeDirection[k] = 1.0f;
  }
  lfoPosition = 0.0f;
  writeIndex = 0;
  // The fade starts at its end point for the current direction, so no crossfade is heard after a
  // reset.
  reverseFade = record.edit().reverse ? 1.0f : 0.0f;
  reverserL->resetStatus();
  reverserR->resetStatus();
  shiftL->resetStatus();
  shiftR->resetStatus();
  ducker.resetStatus();
}

float DelayEngine::_feedbackLimiter(float x) {
  const float a = std::fabs(x);
  if (a <= 0.5f) return x;
  // The curve joins the straight part at 0.5 with the same slope and approaches 1.5 for large
  // input; 1.0 gives 0.5 / 1.5 + 0.5 = 0.833.
  return std::copysign((a - 0.5f) / (a + 0.5f) + 0.5f, x);
}

// The four taps of the cycle: the main (delay) and reverse (shortest delay) reads of both lines, moved by the
// LFO and the tape wobble.
[[gnu::always_inline]] inline void DelayEngine::readLines(DelayEngine* self, const Compiled& c) {
  for (int k = 0; k < 4; k++) {
    if (self->tapePhase[k] < kTapeLow[k]) {
      self->tapeDirection[k] = 1.0f;
    } else if (self->tapePhase[k] >= kTapeHigh[k]) {
      self->tapeDirection[k] = -1.0f;
    }
  }
  if (self->lfoPosition > kShapePoints) self->lfoPosition -= kShapePoints;

  const float* mem = self->mem;
  const float* t = c.shape;
  float q = self->lfoPosition;
  // The index counts floats, two per frame, so half of it is the frame that this cycle will write
  // first.
  const float frame0 = static_cast<float>(self->writeIndex / 2);
  for (int i = 0; i < kCycleFrames; i++) {
    const float* ph = self->tapePhase;
    // The left line uses the sum of the phases and the right one a signed mix of them, so the two
    // wobble differently.
    const float tapeL = c.tapeDepth * (ph[0] + ph[1] + ph[2] + ph[3]);
    const float tapeR = c.tapeDepth * (ph[0] + ph[2] - ph[1] - ph[3]);
    for (int k = 0; k < 4; k++) self->tapePhase[k] += self->tapeDirection[k] * kTapeStep[k];
    const LfoStep lfo = lfo_step(q, c.lfoIncrement, c.lfoOffset);
    const float sl = shape_at(t, lfo.left, lfo.frac);
    const float sr = shape_at(t, lfo.right, lfo.frac);
    const float now = frame0 + static_cast<float>(i);
    self->mainL[i] = read_frame(mem, now - (c.leftDelay + sl * c.lfoDepth) - tapeL, 0);
    self->mainR[i] = read_frame(mem, now - c.rightDelay - tapeR - sr * c.lfoDepth, 1);
    // The reverse taps follow the same LFO and tape movement but sit at the shortest delay, as the
    // reverser adds the set time itself.
    self->revL[i] = read_frame(mem, now - c.minDelay - sl * c.lfoDepth - tapeL, 0);
    self->revR[i] = read_frame(mem, now - c.minDelay - tapeR - sr * c.lfoDepth, 1);
  }
  self->lfoPosition = q;
}

// The reverse players, crossfaded in and out of the main reads as the direction changes.
[[gnu::always_inline]] inline void DelayEngine::blendReverse(DelayEngine* self, const Compiled& c) {
  // The reversers run in both directions, so they already hold recent sound when reverse is
  // switched on.
  self->reverserL->exec(self->revL, self->revL, kCycleFrames);
  self->reverserR->exec(self->revR, self->revR, kCycleFrames);
  float f = self->reverseFade;
  for (int i = 0; i < kCycleFrames; i++) {
    if (c.reverse) {
      // The last step snaps to the end so that the fade cannot pass 1 or, below, 0. A reversal
      // halfway continues from the present value.
      f = f > 1.0f - kFade ? 1.0f : f + kFade;
    } else {
      f = f < kFade ? 0.0f : f - kFade;
    }
    // Smoothstep gives the fade level ends: f = 0.25 gives 0.156 and f = 0.5 gives 0.5.
    const float w = (3.0f - 2.0f * f) * f * f;
    self->mainL[i] += w * (self->revL[i] - self->mainL[i]);
    self->mainR[i] += w * (self->revR[i] - self->mainR[i]);
  }
  self->reverseFade = f;
}

// What goes back into the lines: the feedback matrix and the input, damped, soft-limited and written.
[[gnu::always_inline]] inline void DelayEngine::writeFeedback(DelayEngine* self, const Compiled& c, CycleBuffer cycle) {
  // This volume scales only the new input; repeats already in the lines keep their level.
  const float v = AudioProcessor::getDebounceVolume();
  const float x = v * c.own;
  const float w = v * c.cross;
  for (int i = 0; i < kCycleFrames; i++) {
    const float l = self->mainL[i];
    const float r = self->mainR[i];
    self->fbL[i] = c.fb[0] * l + c.fb[1] * r + x * cycle[0][i] + w * cycle[1][i];
    // The right input moves towards the left line as the rotation grows: at 100 % both inputs sit in the left
    // line at equal weight, so the right line's own share goes with the weight that the left line takes.
    self->fbR[i] = c.fb[2] * l + c.fb[3] * r + x * cycle[1][i] - w * cycle[1][i];
  }
  self->cutL.exec(self->fbL, self->fbL, kCycleFrames);
  self->bbdL1.exec(self->fbL, self->fbL, kCycleFrames);
  self->bbdL2.exec(self->fbL, self->fbL, kCycleFrames);
  self->cutR.exec(self->fbR, self->fbR, kCycleFrames);
  self->bbdR1.exec(self->fbR, self->fbR, kCycleFrames);
  self->bbdR2.exec(self->fbR, self->fbR, kCycleFrames);

  // The index moves in steps of 32 floats and kFloats is a multiple of 32, so a block never
  // crosses the end of the memory and needs no wrap inside the loop.
  float* out = self->mem + self->writeIndex;
  for (int i = 0; i < kCycleFrames; i++) {
    for (int ch = 0; ch < 2; ch++) {
      float y = ch == 0 ? self->fbL[i] : self->fbR[i];
      const float a = std::fabs(y);
      // Must stay the same formula as _feedbackLimiter(). It holds stored samples within 1.5,
      // whatever the input and the feedback add up to.
      if (a > 0.5f) y = std::copysign((a - 0.5f) / (a + 0.5f) + 0.5f, y);
      out[2 * i + ch] = y;
    }
  }
  self->writeIndex = (self->writeIndex + 32) & (kFloats - 1);
}

bool DelayEngine::exec(DelayEngine* self, CycleBuffer cycle) {
  const Compiled& c = self->record.read();
  std::memcpy(self->dry, cycle, sizeof self->dry);
  // The dry copy is taken first, so clearing the cycle only silences the input of the lines and
  // the ducking key. The rest of exec() still runs, which lets the repeats ring out.
  if (!c.active) std::memset(cycle, 0, sizeof self->dry);

  float* duck = self->duck;
  // The louder channel drives one ducking gain for both sides, so the stereo image of the repeats
  // does not shift. The ducker replaces the key with its output in place.
  for (int i = 0; i < kCycleFrames; i++) duck[i] = std::fmax(std::fabs(cycle[0][i]), std::fabs(cycle[1][i]));
  self->ducker.exec(duck, duck, kCycleFrames);

  readLines(self, c);

  blendReverse(self, c);

  // A shift before the write adds up on each pass: +1 st is heard as +1, +2, +3. The factor 0.93
  // takes a further 7 % off a shifted line per pass.
  if (c.pitchInLoop) {
    self->shiftL->exec(self->mainL, self->mainL);
    self->shiftR->exec(self->mainR, self->mainR);
    if (c.pitchLeft) {
      for (float& x : self->mainL) x *= 0.93f;
    }
    if (c.pitchRight) {
      for (float& x : self->mainR) x *= 0.93f;
    }
  }

  writeFeedback(self, c, cycle);

  // Here the lines have already been fed with the unshifted repeats, so the shift is applied once
  // to what is heard and does not build up.
  if (!c.pitchInLoop) {
    self->shiftL->exec(self->mainL, self->mainL);
    self->shiftR->exec(self->mainR, self->mainR);
  }

  const DryWetGains gains = self->dryWetLevel->getGains();
  for (int i = 0; i < kCycleFrames; i++) {
    const float l = self->mainL[i];
    const float r = self->mainR[i];
    // Ducking acts on the wet output alone. The level inside the lines is not lowered, so the
    // repeats come back at their natural level when the gain recovers.
    const float wl = (c.out[0] * l + c.out[1] * r) * duck[i];
    const float wr = (c.out[2] * l + c.out[3] * r) * duck[i];
    cycle[0][i] = self->dry[0][i] * gains.dry + wl * gains.wet;
    cycle[1][i] = self->dry[1][i] * gains.dry + wr * gains.wet;
  }
  return false;
}

/*
 * Builds a reverb from a four-stage diffuser feeding eight delay lines whose outputs are mixed
 * with each other and fed back. compile() translates the controls into one published record of
 * gains and sets delays, filters and players directly, by way of the voicing functions. In exec()
 * the input passes the shimmer voices, the reverse players and the diffuser, then joins the damped
 * feedback in lineBuf. That buffer carries the loop from one cycle to the next, and its rows are
 * also summed into the two output sides, filtered, ducked and mixed with the dry copy.
 */
#include "app/Effects/ReverbFDN8.h"

#include <cmath>
#include <cstring>

#include "app/Effects/EffectMath.h"
#include "audio/AudioProcessor.h"
#include "audio/AudioReverser.h"
#include "audio/DryWetLevel.h"
#include "audio/Ducker.h"
#include "audio/GlitchShift.h"
#include "audio/NumericLib.h"
#include "audio/SimpleDelay.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

namespace {

// The values follow the order of the "mode" options, since the option index is used as the mode.
// GALAXY and ETHEREAL ABYSS must stay last: tests of the form m0 >= kGalaxy treat them as one
// group.
enum Mode { kRoom = 0, kHall, kPlate, kSpring, kGalaxy, kEthereal };

// 1 / sqrt(8). The unscaled 8-point butterflies raise the magnitude of a set of eight samples by
// sqrt(8); this factor cancels it.
constexpr float kH = 0.35355338f;
// ln 0.001: a line whose gain per pass is e^(ln 0.001 delay / (Fs T)) falls by 60 dB in T seconds.
constexpr float kLnThousandth = -6.907755279f;
// Semitones in the same order as the names below, each 0.1 wider than the whole interval. The two
// lists are matched by index, so an entry must be added to or moved in both.
constexpr float kIntervals[12] = {-12.1f, -7.1f, -6.1f, -5.1f, -4.1f, -3.1f, 3.1f, 4.1f, 5.1f, 6.1f, 7.1f, 12.1f};
const std::vector<const char*> kIntervalNames = {"-Octave",      "-Perfect 5th", "-Tritone",     "-Perfect 4th",
                                                 "-Major 3th",   "-Minor 3th",   "+Minor 3th",   "+Major 3th",
                                                 "+Perfect 4th", "+Tritone",     "+Perfect 5th", "+Octave"};

float E(float x) {
  return exponentialCurve(x, 10.0f);
}

// Equal-power balance of a 0..1 mix: (wet, dry) with wet rising from 0 to 1 and dry falling from 1 to 0.
void balance(float r, float& wetGain, float& dryGain) {
  // Dividing by sqrt(1 + x^2) makes the squares of the two gains sum to 1 for any x. The second
  // half mirrors the first: 0.75 uses the same x = E(0.5) as 0.25, with wet and dry exchanged.
  if (r < 0.5f) {
    const float x = E(2.0f * r);
    wetGain = x / std::sqrt(1.0f + x * x);
    dryGain = 1.0f / std::sqrt(1.0f + x * x);
  } else {
    const float x = E(2.0f * (1.0f - r));
    wetGain = 1.0f / std::sqrt(1.0f + x * x);
    dryGain = x / std::sqrt(1.0f + x * x);
  }
}

// One butterfly over two distinct rows (distinct, so that it vectorises: the rows are then read whole by vector
// loads, which sample-by-sample stores would stall).
inline void butterfly(float* __restrict x, float* __restrict y, int frames) {
  for (int i = 0; i < frames; i++) {
    const float a = x[i], c = y[i];
    x[i] = a + c;
    y[i] = a - c;
  }
}

// The 8-point butterflies over eight rows of `frames` samples; `Rows` is anything whose [k] gives row k (the
// cycle buffers of the network, or a table of row pointers).
template <class Rows>
inline void hadamard8_rows(Rows rows, int frames) {
  // Three passes pair rows 1, 2 and 4 apart: (0,1), (2,3)..., then (0,2), (1,3)..., then (0,4) to
  // (3,7). Afterwards each row holds a signed sum of all eight. No scaling is done here; the
  // callers' gains account for it.
  for (int h = 1; h < 8; h <<= 1) {
    for (int j = 0; j < 8; j += 2 * h) {
      for (int k = j; k < j + h; k++) butterfly(rows[k], rows[k + h], frames);
    }
  }
}

inline void hadamard8(CycleBuffer b) {
  hadamard8_rows(b, kCycleFrames);
}

}  // namespace

// Works in place on eight row pointers. The rows must not overlap, because the butterflies declare
// them __restrict.
void hadamard8_frame(float* const* ch, int frames) {
  hadamard8_rows(ch, frames);
}

ReverbFDN8::ReverbFDN8(NodeItem* parent_) : EffectBlock("ReverbFDN8", parent_, &effect_exec<ReverbFDN8>, 0) {
  mode = new NodeEnum(parent_, "mode", "Mode", {"ROOM", "HALL", "PLATE", "SPRING", "GALAXY", "ETHEREAL ABYSS"}, "ROOM");
  decay = new NodeFloat(parent_, "decay", "Decay", 0.0f, 1.0f, 0.2f, "", 0.2f, false);
  mix = new NodeFloat(parent_, "mix", "Dry-Wet", 0.0f, 1.0f, 0.5f, "", 0.5f, false);
  lvl = new NodeFloat(parent_, "lvl", "Level", 0.0f, 100.0f, 100.0f, "%", 0.5f, false, 0);
  preDelay = new NodeFloat(parent_, "pre_dly", "Pre Delay", 0.0f, 100.0f, 5.0f, "ms", 0.5f, false, 1);
  diff = new NodeFloat(parent_, "diff", "Diffusion", 0.0f, 1.0f, 0.5f, "", 0.5f, false);
  mod = new NodeFloat(parent_, "mod", "Modulation", 0.0f, 100.0f, 25.0f, "%", 0.5f, false, 0);
  rmix = new NodeFloat(parent_, "rmix", "Reverse Mix", 0.0f, 100.0f, 0.0f, "%", 0.5f, false, 0);
  shFolder = new NodeItem(parent_, "shfolder", "Shimmer", "", "vfolder");
  shOnOff = new NodeOnOff(shFolder, "Enable", NodeOnOff::OFF);
  interval1 = new NodeEnum(shFolder, "Smode", "Interval 1", kIntervalNames, "+Octave");
  std::vector<const char*> withNone = kIntervalNames;
  // "NONE" in front moves every interval up by one index, which compile() undoes when it looks up
  // the second voice.
  withNone.insert(withNone.begin(), "NONE");
  interval2 = new NodeEnum(shFolder, "Smodebis", "Interval 2", withNone, "NONE");
  sreg = new NodeFloat(shFolder, "sreg", "Regen", 0.0f, 100.0f, 25.0f, "%", 0.5f, false, 0);
  smix = new NodeFloat(shFolder, "smix", "Dry-Wet", 0.0f, 100.0f, 50.0f, "%", 0.5f, false, 0);
  tcFolder = new NodeItem(parent_, "tcfolder", "Tone and Character", "", "vfolder");
  tension = new NodeFloat(tcFolder, "tension", "Tension", 0.0f, 1.0f, 0.5f, "", 0.5f, false);
  tone = new NodeFloat(tcFolder, "tone", "Tone", 0.0f, 1.0f, 0.5f, "", 0.5f, false);
  md = new NodeEnum(tcFolder, "md", "Spring Pickup", {"PRE", "POST", "POST+PRE"}, "POST");
  hiDamp = new NodeFloat(tcFolder, "hi_damp", "Hi Damp", 900.0f, 20000.0f, 10000.0f, "Hz", 0.2f, true, 0);
  loDamp = new NodeFloat(tcFolder, "lo_damp", "Lo Damp", 20.0f, 1200.0f, 20.0f, "Hz", 0.2f, false, 0);
  dmp = new NodeEnum(tcFolder, "dmp", "Damping Mode", {"SOFT", "MEDIUM", "HARD"}, "MEDIUM");
  hiCut = new NodeFloat(tcFolder, "hi_cut", "Hi Cut", 600.0f, 20000.0f, 12000.0f, "Hz", 0.2f, true, 0);
  loCut = new NodeFloat(tcFolder, "lo_cut", "Lo Cut", 20.0f, 1200.0f, 20.0f, "Hz", 0.2f, false, 0);
  spread = new NodeFloat(tcFolder, "spread", "Stereo Spread", 0.0f, 100.0f, 50.0f, "%", 0.5f, false, 0);
  duck = new NodeFloat(tcFolder, "duck", "Ducking", 0.0f, 100.0f, 0.0f, "%", 0.5f, false, 0);
  for (Node* n :
       {static_cast<Node*>(decay), static_cast<Node*>(mix), static_cast<Node*>(lvl), static_cast<Node*>(hiDamp),
        static_cast<Node*>(loDamp), static_cast<Node*>(hiCut), static_cast<Node*>(loCut)})
    n->setLinkable(true);
  // exec() scales the diffuser's input by the debounce volume, so this callback acts on the sound
  // entering the network and not on the tail already in it.
  mode->setOnChange(&AudioProcessor::debounce);

  // Starting times for the three reverse players; voicingLines() replaces them when ETHEREAL ABYSS
  // is compiled.
  static const unsigned kWindows[3] = {32987, 43023, 24062};
  for (int k = 0; k < 3; k++) {
    reversers[k] = new AudioReverser(262144);
    reversers[k]->setTime(kWindows[k]);
  }
  ducker = new Ducker();
  ducker->setAttackTime(5.0f);
  ducker->setReleaseTime(300.0f);
  ducker->setSensitivityGain(0.0f);
  ducker->resetStatus();
  for (int k = 0; k < 2; k++) {
    shimmerBuffer[k] = qv::alloc_floats16(8192);
    voices[k] = new GlitchShift(shimmerBuffer[k], 8192, false);
    voices[k]->setMonoMode(false);
    voices[k]->setGlitchFactor(1.0f);
  }
  for (int k = 0; k < kLines; k++) lines[k] = new SimpleDelay(16384);
  for (int s = 0; s < kStages; s++)
    for (int j = 0; j < kLines; j++) diffusion[s][j] = new SimpleDelay(8192);
  dryWet = new DryWetLevel(mix, lvl, onOff);
  Compiled& c = compiled.edit();
  // Zero feedback and diffusion gains keep the network silent until the first compile pass. The
  // three ones set below leave the straight path past the shimmer and reverse sections open.
  std::memset(&c, 0, sizeof c);
  c.forwardGain = 1.0f;
  c.shimmerDry = 1.0f;
  c.voiceAGain = 1.0f;
  compiled.publish();
  std::memset(dry, 0, sizeof dry);
  std::memset(lineBuf, 0, sizeof lineBuf);
  std::memset(diffBuf, 0, sizeof diffBuf);
  std::memset(wet, 0, sizeof wet);
  std::memset(shimmerOut, 0, sizeof shimmerOut);
  std::memset(mono, 0, sizeof mono);
  std::memset(scratch, 0, sizeof scratch);
  std::memset(duckGain, 0, sizeof duckGain);
}

// Fills one record, with voicing() adding the feedback and diffusion gains, and publishes it only
// when complete, so exec() never reads a record with one mode's gains half replaced by another's.
bool ReverbFDN8::compile() {
  compileActive();
  Compiled& c = compiled.edit();
  ducker->setSensitivityGain(E(duck->getValue() / 100.0f) * 100.0f);
  // An unknown option text with a negative index falls back to ROOM, so the voicing functions
  // receive a usable mode.
  const int m0 = mode->getIndex() < 0 ? kRoom : mode->getIndex();
  const bool spring = m0 == kSpring;
  const bool ethereal = m0 == kEthereal;
  tone->setStyleVisible(spring);
  md->setStyleVisible(spring);
  tension->setStyleVisible(spring);
  loDamp->setStyleVisible(!spring);
  hiDamp->setStyleVisible(!spring);
  loCut->setStyleVisible(!spring);
  diff->setStyleVisible(!spring);
  dmp->setStyleVisible(!spring);
  rmix->setStyleVisible(ethereal);
  shFolder->setStyleVisible(ethereal);

  // Outside ETHEREAL ABYSS these values make both sections transparent: exec() still runs the
  // voices and the players, but their output is multiplied by 0 and the input by 1.
  if (!ethereal) {
    c.reverseGain = 0.0f;
    c.forwardGain = 1.0f;
    c.shimmerWet = 0.0f;
    c.shimmerDry = 1.0f;
    c.regeneration = 0.0f;
  } else {
    balance(rmix->getValue() / 100.0f, c.reverseGain, c.forwardGain);
    if (shOnOff->isValue(NodeOnOff::OFF)) {
      c.shimmerWet = 0.0f;
      c.shimmerDry = 1.0f;
      c.regeneration = 0.0f;
    } else {
      balance(smix->getValue() / 100.0f, c.shimmerWet, c.shimmerDry);
      // 0..100 % becomes 0..0.7, which keeps the gain from a voice's output back to its input
      // below 1.
      c.regeneration = sreg->getValue() * 0.007f;
    }
  }
  const int i1 = interval1->getIndex();
  voices[0]->setPitchShift(i1 >= 0 && i1 < 12 ? kIntervals[i1] : 0.0f);
  const int i2 = interval2->getIndex();
  voices[1]->setPitchShift(i2 >= 1 && i2 <= 12 ? kIntervals[i2 - 1] : 0.0f);
  c.voiceAGain = 1.0f;
  // Index 0 is "NONE", so the second voice is muted for it and for an unknown text. Its shift of 0
  // alone would not do that: it would add an untransposed copy.
  c.voiceBGain = i2 <= 0 ? 0.0f : 1.0f;

  // Milliseconds to samples: the default 5 ms gives 240.
  const float P = preDelay->getValue() * 48.000004f;
  // Squaring gives finer control at the low end: a diffusion of 0.5 spaces the delays by 0.25 of
  // their full range.
  const float m = diff->getValue() * diff->getValue();
  const float s = spread->getValue() / 100.0f;
  // Number of lines that follow the damping controls: SOFT 2, MEDIUM 4, HARD 8. An unknown text
  // counts as SOFT.
  const int n = 2 << (dmp->getIndex() < 0 ? 0 : dmp->getIndex());
  c.spread = s;
  voicing(m0, c, P, m, n, s);

  const float mu = mod->getValue() / 100.0f;
  lines[0]->setModulation(2.2010416e-5f, 59.0f * mu);
  lines[1]->setModulation(1.0187499e-5f, 101.0f * mu);
  lines[5]->setModulation(1.1593750e-5f, 37.0f * mu);
  lines[7]->setModulation(8.3124996e-6f, 119.0f * mu);
  compiled.publish();
  dryWet->compile();
  return false;
}

// SPRING is set up entirely by its own function and ignores the diffusion and damping count. The
// other modes share the five steps below, each setting a separate part of the network.
void ReverbFDN8::voicing(int m0, Compiled& c, float P, float m, int n, float s) {
  const float d = decay->getValue();
  if (m0 == kSpring) {
    voicingSpring(c, P, s, d);
    return;
  }
  voicingLines(m0, c, d);
  voicingDiffusionGains(m0, c);
  voicingDamping(m0, n);
  voicingDiffuserTimes(m0, P, m, s);
  voicingOutputFilter(m0);
}

// SPRING: its own network of short prime-spaced lines, fixed diffuser times and signs, tension and tone.
void ReverbFDN8::voicingSpring(Compiled& c, float P, float s, float d) {
  static const int S1[8] = {1680, 1680, 1680, 1680, 1680, 1500, 1320, 1140};
  static const int S2[8] = {431, 557, 683, 809, 935, 1062, 1188, 1314};
  static const int S3[8] = {480, 570, 660, 750, 840, 930, 1020, 1110};
  static const int S4[8] = {431, 570, 708, 846, 984, 1122, 1260, 1398};
  // Rises from 0.26 at decay 0 to 0.33 at decay 1. The butterflies multiply the magnitude by 2.83,
  // so the loop gain stays between about 0.74 and 0.93 and the tail dies away at every setting.
  const double g = 0.26 + static_cast<double>(d) * (0.13 - 0.06 * static_cast<double>(d));
  for (int i = 0; i < kLines; i++) c.feedback[i] = static_cast<float>(g);
  for (int j = 0; j < kLines; j++) {
    const float sp = j >= 4 ? 487.0f * s : 0.0f;
    diffusion[0][j]->setDelay(static_cast<int>(static_cast<float>(S1[j]) + P + sp));
    diffusion[1][j]->setDelay(S2[j]);
    diffusion[2][j]->setDelay(S3[j]);
    diffusion[3][j]->setDelay(S4[j]);
  }
  static const float kSign2[8] = {1, -1, 1, 1, -1, 1, -1, -1};
  static const float kSign3[8] = {-1, 1, 1, -1, 1, 1, 1, -1};
  static const float kSign4[8] = {1, -1, -1, 1, 1, 1, -1, 1};
  // The sign patterns flip rows ahead of the next butterflies, so each stage combines the lines
  // differently; they do not alter the level, which the magnitudes set.
  for (int j = 0; j < kLines; j++) {
    c.diffusionGain[0][j] = 0.125f;
    c.diffusionGain[1][j] = kH * kSign2[j];
    c.diffusionGain[2][j] = kH * kSign3[j];
    c.diffusionGain[3][j] = kH * kSign4[j];
  }
  const double t = tension->getValue();
  // Base length in seconds, shorter with more tension: 0.07 at 0, 0.042 at 0.5, 0.03 at 1.
  const double Y = 0.07 + t * (0.032 * t - 0.072);
  // Seconds added per unit of the prime, which sets how far apart the lines are. POST spreads them
  // by up to 17 * 0.0005 = 8.5 ms, while PRE leaves them almost equal.
  const double k = md->isValue("PRE") ? 2e-6 : (md->isValue("POST+PRE") ? 2.8e-5 : 5e-4);
  static const int kPrimes[8] = {1, 2, 3, 5, 7, 11, 13, 17};
  const float tn = tone->getValue();
  // Cutoff in Hz, growing faster towards the top: 1500 at tone 0, 6500 at 0.5 and 21000 at 1.
  const float F = (19000.0f * tn + 500.0f) * tn + 1500.0f;
  for (int i = 0; i < kLines; i++) {
    const int len = static_cast<int>((kPrimes[i] * k + Y) * fx::kSampleRateD);
    lines[i]->setDelay(len < 3840 ? len : 3840);
    damping[i].set_hi_cut_1_order(F);
  }
  // The low cut is fixed at 150 Hz, as the "lo_cut" control is hidden in this mode.
  outputFilter[0].set_lohi_cut_1_order(150.0f, hiCut->getValue());
  outputFilter[1].set_lohi_cut_1_order(150.0f, hiCut->getValue());
}

// The other voicings' line lengths and their feedback for the decay time (-60 dB after T seconds); ETHEREAL
// ABYSS also times its reverse players.
void ReverbFDN8::voicingLines(int m0, Compiled& c, float d) {
  static const int kRoomD[8] = {877, 1069, 1291, 1543, 1871, 2143, 2477, 2801};
  static const int kHallD[8] = {1861, 2447, 3087, 3749, 3581, 2789, 2741, 2999};
  static const int kPlateD[8] = {1117, 1291, 1543, 1801, 2113, 2477, 2851, 3253};
  static const int kGalaxyD[8] = {4861, 2447, 3087, 3749, 3581, 6247, 7919, 2999};
  if (m0 == kEthereal) {
    const float T = 2.0f + 28.0f * d;
    // An eighth of the decay time, at most one second: T = 2 gives 0.25 s, and from T = 8 on it
    // stays at 1 s. The other two players get unrelated multiples of it, so their reversals do not
    // line up.
    const long x = std::lround(std::fmin(T * 0.125f, 1.0f) * fx::kSampleRate);
    reversers[0]->setTime(static_cast<unsigned>(x));
    reversers[1]->setTime(static_cast<unsigned>(std::lround(0.8713 * x)));
    reversers[2]->setTime(static_cast<unsigned>(std::lround(1.33168 * x)));
  }
  // GALAXY and ETHEREAL ABYSS share one table; any mode not named here takes the ROOM lengths.
  const int* delays = m0 == kHall ? kHallD : m0 == kPlate ? kPlateD : (m0 >= kGalaxy ? kGalaxyD : kRoomD);
  for (int i = 0; i < kLines; i++) lines[i]->setDelay(delays[i]);
  float T;
  // Decay time in seconds over the control's range: HALL 1 to 3, PLATE 1 to 5, GALAXY and ETHEREAL
  // ABYSS 2 to 30, ROOM 0.2 to 1. The power and the root make PLATE and ROOM grow fastest at low
  // settings.
  switch (m0) {
    case kHall:
      T = 1.0f + 2.0f * d;
      break;
    case kPlate:
      T = 1.0f + 4.0f * std::pow(d, 0.65f);
      break;
    case kGalaxy:
    case kEthereal:
      T = 2.0f + 28.0f * d;
      break;
    default:
      T = 0.2f + 0.8f * std::sqrt(d);
      break;
  }
  // The delay is read back from the line, so the lengths must be set before this loop. HALL at
  // decay 0 has T = 1: 1861 samples at 48 kHz give 0.765 per pass, times kH = 0.27. Without kH the
  // butterflies would make the loop grow.
  for (int i = 0; i < kLines; i++)
    c.feedback[i] = std::exp(kLnThousandth * static_cast<float>(lines[i]->getDelay()) / (fx::kSampleRate * T)) * kH;
}

// The gains of the four diffuser stages.
void ReverbFDN8::voicingDiffusionGains(int m0, Compiled& c) {
  static const float kPlate1[8] = {0.072f, 0.066f, 0.076f, 0.063f, 0.07f, 0.065f, 0.068f, 0.061f};
  static const float kPlateSign3[8] = {1, -1, 1, -1, 1, -1, 1, -1};
  static const float kPlateSign4[8] = {1, -1, 1, 1, -1, 1, -1, 1};
  // In stages 2 to 4 a magnitude of kH cancels the butterflies that follow, so those stages keep
  // the energy. Stage 1 alone sets how strongly the diffuser drives the lines: GALAXY and ETHEREAL
  // ABYSS use 0.06, about half the usual 0.125, and PLATE gives each line its own value.
  for (int j = 0; j < kLines; j++) {
    if (m0 == kPlate) {
      c.diffusionGain[0][j] = kPlate1[j];
      c.diffusionGain[1][j] = kH;
      c.diffusionGain[2][j] = kH * kPlateSign3[j];
      c.diffusionGain[3][j] = kH * kPlateSign4[j];
    } else {
      c.diffusionGain[0][j] = m0 >= kGalaxy ? 0.06f : 0.125f;
      c.diffusionGain[1][j] = kH;
      c.diffusionGain[2][j] = kH;
      c.diffusionGain[3][j] = kH;
    }
  }
}

// The damping of the lines: the first `n` follow the damping controls (PLATE caps them), the others stay open.
void ReverbFDN8::voicingDamping(int m0, int n) {
  const float hd = hiDamp->getValue(), ld = loDamp->getValue();
  for (int i = 0; i < kLines; i++) {
    if (m0 == kPlate) {
      damping[i].set_lohi_cut_1_order(120.0f, i < n ? std::fmin(hd, 8500.0f) : 14000.0f, 1.0f);
    } else if (i < n) {
      damping[i].set_lohi_cut_1_order(ld, hd, 1.0f);
    } else {
      damping[i].set_lohi_cut_1_order(20.0f, 20000.0f, 1.0f);
    }
  }
}

// The diffuser stages' delay times: per voicing, spaced by the diffusion `m`, the pre-delay and the spread.
void ReverbFDN8::voicingDiffuserTimes(int m0, float P, float m, float s) {
  static const int K1[8] = {3, 7, 13, 19, 29, 37, 47, 61};
  static const int K2[8] = {17, 31, 43, 59, 79, 101, 127, 151};
  static const int K3[8] = {11, 23, 41, 67, 89, 113, 139, 173};
  static const int K4[8] = {29, 53, 73, 97, 131, 163, 197, 239};
  for (int j = 0; j < kLines; j++) {
    const float fj = static_cast<float>(j);
    float st[4];
    switch (m0) {
      case kHall:
        // Every HALL term scales with m, so at diffusion 0 stages 2 to 4 have no delay and stage 1
        // is left with the pre-delay and the spread. The other modes keep fixed offsets between
        // their lines at that setting.
        st[0] = 13.0f * (fj + 1) * m + P + (j >= 4 ? 487.0f * s : 0.0f);
        st[1] = (85.0f * fj + 17.0f) * m;
        st[2] = (81.0f * fj + 27.0f) * m;
        st[3] = 47.0f * (fj + 1) * m;
        break;
      case kPlate:
        st[0] = K1[j] + P + K2[7 - j] * m;
        st[1] = K2[j] + K3[7 - j] * m;
        st[2] = K3[j] + K4[(j + 3) % 8] * m;
        st[3] = K4[j] + K1[(j + 5) % 8] * m;
        break;
      case kGalaxy:
      case kEthereal:
        st[0] = 421.0f * fj * m + 53.0f * fj + 211.0f + P + (j >= 4 ? 733.0f * s : 0.0f);
        st[1] = 587.0f * fj * m + 71.0f * fj + 337.0f;
        st[2] = 463.0f * fj * m + 89.0f * fj + 499.0f;
        st[3] = 701.0f * fj * m + 113.0f * fj + 149.0f;
        break;
      default:
        st[0] = 149.0f * fj * m + 23.0f * fj + 97.0f + P + (j >= 4 ? 487.0f * s : 0.0f);
        st[1] = 173.0f * fj * m + 31.0f * fj + 211.0f;
        st[2] = 127.0f * fj * m + 41.0f * fj + 337.0f;
        st[3] = 101.0f * fj * m + 53.0f * fj + 149.0f;
        break;
    }
    // The lines hold a delay beyond their 8192 samples at 8191.
    for (int stage = 0; stage < kStages; stage++) diffusion[stage][j]->setDelay(static_cast<int>(st[stage]));
  }
}

// The output band limits (PLATE narrows them).
void ReverbFDN8::voicingOutputFilter(int m0) {
  // The controls still work inside the narrower band: a low cut of 20 Hz becomes 120, while a high
  // cut of 12000 Hz stays as set.
  if (m0 == kPlate) {
    const float lo = std::fmax(loCut->getValue(), 120.0f), hi = std::fmin(hiCut->getValue(), 12500.0f);
    outputFilter[0].set_lohi_cut_1_order(lo, hi);
    outputFilter[1].set_lohi_cut_1_order(lo, hi);
  } else {
    outputFilter[0].set_lohi_cut_1_order(loCut->getValue(), hiCut->getValue());
    outputFilter[1].set_lohi_cut_1_order(loCut->getValue(), hiCut->getValue());
  }
}

// lineBuf and shimmerOut must be cleared along with the delays, because exec() reads them before
// writing them and old sound would re-enter the loops. The mono, scratch and ducking rows are left
// alone, as each cycle writes them before use.
void ReverbFDN8::resetStatus() {
  for (int k = 0; k < kLines; k++) {
    lines[k]->resetStatus();
    damping[k].resetStatus();
    std::memset(lineBuf[k], 0, sizeof lineBuf[k]);
    std::memset(diffBuf[k], 0, sizeof diffBuf[k]);
  }
  for (auto& stage : diffusion)
    for (SimpleDelay* d : stage) d->resetStatus();
  outputFilter[0].resetStatus();
  outputFilter[1].resetStatus();
  std::memset(wet, 0, sizeof wet);
  std::memset(shimmerOut, 0, sizeof shimmerOut);
  std::memset(dry, 0, sizeof dry);
  for (AudioReverser* r : reversers) r->resetStatus();
  for (GlitchShift* v : voices) v->resetStatus();
  ducker->resetStatus();
}

bool ReverbFDN8::exec(ReverbFDN8* self, CycleBuffer cycle) {
  const Compiled& c = self->compiled.read();
  float* L = cycle[0];
  float* R = cycle[1];
  std::memcpy(self->dry, cycle, sizeof self->dry);
  // The dry copy above is already taken, so silencing the input here stops new sound from entering
  // while the network plays out its tail.
  if (!self->isActive()) {
    std::memset(L, 0, 16 * sizeof(float));
    std::memset(R, 0, 16 * sizeof(float));
  }
  float* d = self->duckGain;
  // The ducker is driven by the louder channel of the input, and its result replaces the level in
  // the same row; the final mix uses it as a gain on the wet signal.
  for (int i = 0; i < kCycleFrames; i++) d[i] = std::fmax(std::fabs(L[i]), std::fabs(R[i]));
  self->ducker->exec(d, d, kCycleFrames);

  for (int k = 0; k < kLines; k++) {
    float* b = self->lineBuf[k];
    // The row still holds what the previous cycle stored at the end of its mix. It enters the
    // delay here and is replaced by the delayed sound, which is then attenuated, damped and mixed
    // across the lines.
    self->lines[k]->exec(b, b, kCycleFrames);
    const float g = c.feedback[k];
    for (int i = 0; i < kCycleFrames; i++) b[i] *= g;
    self->damping[k].exec(b, b, kCycleFrames);
  }
  hadamard8(self->lineBuf);

  float* mono = self->mono;
  for (int i = 0; i < kCycleFrames; i++) mono[i] = L[i] + R[i];

  float* inA = self->scratch[0];
  float* inB = self->scratch[1];
  float* outA = self->shimmerOut[0];
  float* outB = self->shimmerOut[1];
  for (int i = 0; i < kCycleFrames; i++) {
    // Regeneration uses the voices' output of the previous cycle, so both inputs must be built
    // before the voices overwrite those rows.
    inA[i] = mono[i] + outA[i] * c.regeneration;
    inB[i] = mono[i] + outB[i] * c.regeneration;
  }
  self->voices[0]->exec(inA, outA);
  self->voices[1]->exec(inB, outB);
  for (int i = 0; i < kCycleFrames; i++) {
    const float sum = c.voiceBGain * outB[i] + c.voiceAGain * outA[i];
    mono[i] = c.shimmerWet * sum + c.shimmerDry * mono[i];
  }

  // The reverse players reuse the wet rows as their outputs (the wet rows are rebuilt below).
  float* r1 = self->wet[0];
  float* r2 = self->wet[1];
  // The voices have finished with their input rows, so the first one is free to take the third
  // player's output.
  float* r3 = self->scratch[0];
  self->reversers[0]->exec(mono, r1, kCycleFrames);
  self->reversers[1]->exec(mono, r2, kCycleFrames);
  self->reversers[2]->exec(mono, r3, kCycleFrames);
  for (int i = 0; i < kCycleFrames; i++) {
    // 0.5773 is 1 / sqrt(3), which holds the level of three unrelated signals to about that of
    // one.
    const float rev = (r1[i] + r2[i] + r3[i]) * 0.5773f;
    mono[i] = c.reverseGain * rev + c.forwardGain * mono[i];
  }

  // The debounce volume acts on the new input alone; sound already circulating in the lines keeps
  // its level.
  const float feed = AudioProcessor::getDebounceVolume() * 0.25f;
  for (int i = 0; i < kCycleFrames; i++) mono[i] *= feed;
  for (int k = 0; k < kLines; k++) std::memcpy(self->diffBuf[k], mono, sizeof self->diffBuf[k]);
  for (int s = 0; s < kStages; s++) {
    // All eight rows must be delayed and scaled before the butterflies combine them, so the mix
    // stands outside this loop. The mono input starts as eight equal copies, and it is the
    // differing delays that make the rows diverge.
    for (int j = 0; j < kLines; j++) {
      float* b = self->diffBuf[j];
      self->diffusion[s][j]->exec(b, b, kCycleFrames);
      const float g = c.diffusionGain[s][j];
      for (int i = 0; i < kCycleFrames; i++) b[i] *= g;
    }
    hadamard8(self->diffBuf);
  }

  float* WL = self->wet[0];
  float* WR = self->wet[1];
  // Spread 0 gives cross 1, so both sides carry the same sum; spread 1 keeps them separate and
  // lifts them by 1.25 to make up for the missing share. At 50 % cross is 0.5 and lift 1.125.
  const float cross = 1.0f - c.spread;
  const float lift = 1.0f + 0.25f * c.spread;
  // Row by row, each side summed from line 0 (left) and line 4 (right) upwards.
  float* sl = self->scratch[0];
  float* sr = self->scratch[1];
  for (int i = 0; i < kCycleFrames; i++) {
    sl[i] = 0.0f;
    sr[i] = 0.0f;
  }
  for (int k = 0; k < kLines; k++) {
    float* __restrict line = self->lineBuf[k];
    const float* __restrict diffused = self->diffBuf[k];
    float* __restrict side = k < 4 ? sl : sr;
    for (int i = 0; i < kCycleFrames; i++) {
      // The sum stays in lineBuf and becomes the delays' input in the next cycle, while the same
      // value is added to its output side.
      line[i] = diffused[i] + line[i];
      side[i] += line[i];
    }
  }
  for (int i = 0; i < kCycleFrames; i++) {
    WL[i] = (sl[i] + cross * sr[i]) * lift;
    WR[i] = (sr[i] + cross * sl[i]) * lift;
  }
  // Filtering here, after the feedback has been stored, colours the output once; inside the loop
  // it would darken the tail further on every pass.
  self->outputFilter[0].exec(WL, WL, kCycleFrames);
  self->outputFilter[1].exec(WR, WR, kCycleFrames);
  const DryWetGains gains = self->dryWet->getGains();
  for (int i = 0; i < kCycleFrames; i++) {
    // Ducking scales the wet part alone. The dry part comes from the copy made at the start, as L
    // and R may have been silenced since.
    L[i] = self->dry[0][i] * gains.dry + WL[i] * d[i] * gains.wet;
    R[i] = self->dry[1][i] * gains.dry + WR[i] * d[i] * gains.wet;
  }
  return false;
}

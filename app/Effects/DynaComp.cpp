/*
 * Compresses stereo audio by simulating a circuit sample by sample, with a feedback loop that both
 * channels share. In exec(), the control voltage `v2` sets a bias current, the current sets the
 * stage gain, and the louder stage output drives two detectors whose current moves `v2` for the
 * next sample. compile() redesigns just the tables and filters whose control has moved. The bias
 * table must exist before resetStatus(), which solves the resting voltage from it.
 */
#include "app/Effects/DynaComp.h"

#include <algorithm>
#include <cmath>

#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"

namespace {

constexpr double kTwoFs = 2.0 * AudioCycle::kSampleRate;
// ln 81: the sustain and output pots' exponential taper, e^(x ln 81) - 1 running from 0 to 80.
constexpr float kLnPotTaper = 4.394449f;
// Series resistance of each detector branch. The table and the state update in execDetector() both
// depend on it, so the two must use the same value.
constexpr double kDetectorR[2] = {6783.333333333334, 2144.1293544881974};

template <class T>
T clampv(T x, T lo, T hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

// Current through the junction at voltage u. Every term rises with u, which gives the bisection in
// createDetectorTable() a single root.
double junction_current(double u) {
  return 1e-06 * u + 5.919262806332915e-17 * std::expm1(38.46153766798552 * u) -
         2.073423777961055e-09 * std::expm1(-21.36752092665862 * u);
}

// p := p x (c0 + c1 z^-1), for polynomials in z^-1 of up to degree 3.
void multiply(double* p, int degree, double c0, double c1) {
  // Runs from the top down so that p[i - 1] still holds its old value. Starting at {1}, two passes
  // with (1, -1) give {1, -1} and then {1, -2, 1}.
  for (int i = degree + 1; i >= 0; i--) {
    const double prev = i > 0 ? p[i - 1] : 0.0;
    p[i] = p[i] * c0 + prev * c1;
  }
}

}  // namespace

// Takes the order from the highest non-zero coefficient, substitutes s power by power and divides
// by a[0]. For cleanLowPass, 96000 x 1e-05 = 0.96, so the denominator {1 + 0.96, 1 - 0.96} becomes
// a[1] = 0.04 / 1.96, about 0.0204. Callers must pick an exec of at least this order, or the
// higher terms are dropped.
void DynaComp::Filter::set(double num0, double num1, double num2, double num3, double den0, double den1, double den2,
                           double den3) {
  const double num[4] = {num0, num1, num2, num3};
  const double den[4] = {den0, den1, den2, den3};
  int n = 1;
  if (den3 != 0.0 || num3 != 0.0) {
    n = 3;
  } else if (den2 != 0.0 || num2 != 0.0) {
    n = 2;
  }
  double b[5] = {}, a[5] = {};
  double scale = 1.0;
  for (int k = 0; k <= n; k++) {
    // s^k -> K^k (1 - z^-1)^k (1 + z^-1)^(n - k)
    double p[5] = {1.0, 0, 0, 0, 0};
    int degree = 0;
    for (int j = 0; j < k; j++) multiply(p, degree++, 1.0, -1.0);
    for (int j = k; j < n; j++) multiply(p, degree++, 1.0, 1.0);
    for (int i = 0; i <= n; i++) {
      b[i] += num[k] * scale * p[i];
      a[i] += den[k] * scale * p[i];
    }
    scale *= kTwoFs;
  }
  Coefficients& c = coefficients.edit();
  // Clears the terms above the order, so nothing from an earlier, higher-order design remains.
  c = Coefficients{};
  c.order = n;
  for (int i = 0; i <= n; i++) c.b[i] = b[i] / a[0];
  for (int i = 1; i <= n; i++) c.a[i] = a[i] / a[0];
  coefficients.publish();
}

float DynaComp::Filter::exec1(const Coefficients& k, int ch, float xf) {
  const double x = xf;
  double* s = state[ch];
  const double y = k.b[0] * x + s[0];
  s[0] = k.b[1] * x - k.a[1] * y;
  return static_cast<float>(y);
}

// Transposed direct form II. The output needs s[0] before its update, and s[0] needs the old s[1],
// so the statements must stay in this order.
float DynaComp::Filter::exec2(const Coefficients& k, int ch, float xf) {
  const double x = xf;
  double* s = state[ch];
  const double y = k.b[0] * x + s[0];
  s[0] = k.b[1] * x + s[1] - k.a[1] * y;
  s[1] = k.b[2] * x - k.a[2] * y;
  return static_cast<float>(y);
}

float DynaComp::Filter::exec3(const Coefficients& k, int ch, float xf) {
  const double x = xf;
  double* s = state[ch];
  const double y = k.b[0] * x + s[0];
  s[0] = k.b[1] * x + s[1] - k.a[1] * y;
  s[1] = k.b[2] * x + s[2] - k.a[2] * y;
  s[2] = k.b[3] * x - k.a[3] * y;
  return static_cast<float>(y);
}

void DynaComp::Filter::resetStatus() {
  for (auto& ch : state)
    for (double& v : ch) v = 0.0;
}

DynaComp::DynaComp(NodeItem* parent, NodePreset*) : EffectBlock("DynaComp", parent, &effect_exec<DynaComp>, 0) {
  output = new NodeFloat(parent, "output", "Output", 0.0f, 100.0f, 50.0f, "%", 0.5f, false, 0);
  sensitivity = new NodeFloat(parent, "sensitivity", "Sensitivity", 0.0f, 100.0f, 50.0f, "%", 0.5f, false, 0);
  clean = new NodeFloat(parent, "clean", "Clean", 0.0f, 100.0f, 0.0f, "%", 0.5f, false, 0);
  toneNode = new NodeFloat(parent, "tone", "Tone", 0.0f, 100.0f, 50.0f, "%", 0.5f, false, 0);
  attack = new NodeEnum(parent, "attack", "Attack", {"Slow", "Fast"}, "Slow");
  for (Node* n : {static_cast<Node*>(output), static_cast<Node*>(sensitivity), static_cast<Node*>(clean),
                  static_cast<Node*>(toneNode), static_cast<Node*>(attack)}) {
    n->setLinkable(true);
  }
  record.edit() = Compiled{false, 1.0f};
  record.publish();
  // These sections do not depend on a control and are designed once; the tone and the two blend
  // sections are left to compile().
  inputHighPass.set(0, 0.1, 0, 0, 1, 0.1, 0, 0);
  otaInput.set(0, 2.06962842643015e-12, 1.0313548706604167e-12, 1.5e-16, 2.0222467055884536e-09, 1.0184254407287963e-09,
               8.556853091818744e-12, 1.5e-16);
  cleanLowPass.set(-3.9215686274509802, 0, 0, 0, 1, 1e-05, 0, 0);
  outputShelf.set(2, 1e-06, 0, 0, 1, 1e-06, 0, 0);
  outputHighPass.set(0, 0.0235, 0, 0, 1, 0.0235705, 0, 0);
  for (int i = 0; i < kTable; i++) {
    tanhTable[i] = static_cast<float>(std::tanh(-6.0 + 12.0 * i / 1024.0));
  }
  createDetectorTable();
  // The last-value fields start at -1, outside the clamped 0 to 1 range, so this first call builds
  // the bias table and every remaining section. resetStatus() then relies on that table.
  compile();
  resetStatus();
}

// For 1025 drive voltages c from -6 to 6, solves u + r x junction_current(u) = c by 48 halvings of
// [-1, 1], then stores u and the output current side by side. The current is floored at 0, since a
// negative u would make it slightly negative.
void DynaComp::createDetectorTable() {
  for (int d = 0; d < 2; d++) {
    const double r = kDetectorR[d];
    for (int i = 0; i < kTable; i++) {
      const double c = 6.0 * (i / 512.0 - 1.0);
      double lo = -1.0, hi = 1.0;
      for (int step = 0; step < 48; step++) {
        const double mid = (lo + hi) / 2.0;
        if (mid + r * junction_current(mid) <= c) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      const double u = (lo + hi) / 2.0;
      detectorTables[d][2 * i] = static_cast<float>(u);
      detectorTables[d][2 * i + 1] =
          static_cast<float>(std::max(3.572275103621914e-14 * std::expm1(38.46153766798552 * u), 0.0));
    }
  }
}

// Tabulates the bias current against control voltages from 0 to 8.46. The resistance is 497000 at
// s = 0, 74000 at 0.5 and 27000 at 1, so more sensitivity means more current at the same voltage.
// The left side grows with the current, which lets bisection find it.
void DynaComp::rebuildBias(float s) {
  const float r = (std::exp((1.0f - s) * kLnPotTaper) - 1.0f) * 5875.0f + 27000.0f;
  BiasTable& t = bias.edit();
  for (int i = 0; i < kTable; i++) {
    const double v = static_cast<float>(i) * 0.008261719f;
    double lo = 1e-15, hi = 0.001;
    for (int step = 0; step < 40; step++) {
      const double mid = (lo + hi) / 2.0;
      const double left = r * mid + 1.0049999952316284 + 0.052000001072883606 * std::log(67757.32692844895 * mid);
      if (left > v) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    t.v[i] = static_cast<float>((lo + hi) / 2.0);
  }
  bias.publish();
}

// Maps 0 to 8.46 volts onto index 0 to 1024, so 4.23 volts falls on entry 512. The end is returned
// directly because interpolation there would read past the table.
float DynaComp::biasLookup(const float* table, float v) const {
  const float x = clampv(v * 0.11820331f, 0.0f, 1.0f) * 1024.0f;
  const int i = static_cast<int>(x);
  if (i > 1023) return table[1024];
  const float f = x - static_cast<float>(i);
  return table[i] * (1.0f - f) + table[i + 1] * f;
}

float DynaComp::getBiasCurrent(float v) {
  return biasLookup(bias.read().v, v);
}

// Interpolates tanh(19.2 v). Index 0 to 1024 covers v from -0.3125 to 0.3125, and beyond that the
// result is held at -1 or 1.
float DynaComp::getOtaTransfer(float v) const {
  const float x = (19.2f * v + 6.0f) * 85.333336f;
  if (x <= 0.0f) return -1.0f;
  if (v >= 0.3125f) return 1.0f;
  // Just below 0.3125 the single-precision x reaches 1024.0 exactly: the last interval is used at its end, so
  // the entry after the table is never read.
  const int i = std::min(static_cast<int>(x), 1023);
  const float f = x - static_cast<float>(i);
  return tanhTable[i] * (1.0f - f) + tanhTable[i + 1] * f;
}

// The detectors see the drive with opposite signs, so one conducts on each polarity. Entries are
// interleaved pairs, hence the step of 2 to the next one. The drop c - u divided by the resistance
// is the junction current, which charges detector[d] and so reduces later drive.
float DynaComp::execDetector(int d, float drive) {
  const float c = d == 0 ? -0.9983416f * drive - detector[0] : drive - detector[1];
  const float x = clampv((c + 6.0f) * 85.333336f, 0.0f, 1024.0f);
  const int i = std::min(static_cast<int>(x), 1023);
  const float f = x - static_cast<float>(i);
  const float* t = detectorTables[d];
  const float u = t[2 * i] * (1.0f - f) + t[2 * i + 2] * f;
  const float current = t[2 * i + 1] * (1.0f - f) + t[2 * i + 3] * f;
  detector[d] += (c - u) * static_cast<float>(2083.3333 / kDetectorR[d]);
  return current;
}

// Advances the control voltages by one sample. Detector and bias current both pull them down,
// which lowers the next bias current and therefore the gain. Results stay between 0.05 and
// kMaxVoltage, inside the range of the bias table.
void DynaComp::execControl(float detectorCurrent, float biasCurrent, bool fast) {
  const double q = 0.0015600624024961 * biasCurrent;
  const double id = detectorCurrent;
  if (!fast) {
    // Slow mode treats the two nodes as one. On the change from fast, they merge into an average
    // weighted 1.2e-05 to 1e-08, so v1 dominates.
    if (fastAtLastStep) v1 = (1.2e-05 * v1 + 1e-08 * v2) * 83263.94671107411;
    const double x = 0.57648 * v1 + 5.6711981208954615e-05 - id - q;
    if (x < 0.028824335177192396) {
      v1 = v2 = 0.05;
    } else {
      v1 = v2 = std::min(1.7346453853188297 * x, kMaxVoltage);
    }
  } else {
    // Fast mode solves two coupled equations by elimination: v1 first from both old voltages, then
    // v2 from the new v1. Swapping the steps would break the solution.
    const double p = 0.00048 * v2 + 0.00011280000050862631 - q;
    const double h = (0.5760000000000001 * v1 - id) * 0.0005068149958861266 + p * 1.3481662552793238e-05;
    v1 = h < 1.4596604429196749e-05 ? 0.05 : std::min(3425.4542035809286 * h, kMaxVoltage);
    const double k = p + 1.3481662552793238e-05 * v1;
    v2 = k < 2.534074979430633e-05 ? 0.05 : std::min(1973.1065736355686 * k, kMaxVoltage);
  }
  fastAtLastStep = fast ? 1 : 0;
}

// Finds the voltage at which execControl() stands still without detector current. Seven
// fixed-point rounds start from the current at the top of the table.
double DynaComp::getIdleVoltage(bool fast) {
  const double rk = fast ? 117.0046801872075 : 232.72204044503962;
  const float* table = bias.edit().v;
  double i = table[1024];
  for (int k = 0; k < 7; k++) i = biasLookup(table, static_cast<float>(kMaxVoltage - rk * i));
  return kMaxVoltage - rk * i;
}

bool DynaComp::compile() {
  compileActive();
  Compiled& c = record.edit();
  c.fast = attack->isValue("Fast");
  const float o = clampv(output->getValue() * 0.01f, 0.0f, 1.0f);
  // The exponential taper gives 0 at 0 %, 0.1 at 50 % and 1 at 100 %.
  c.outputGain = (std::exp(o * kLnPotTaper) - 1.0f) * 0.0125f;
  record.publish();

  const float s = clampv(sensitivity->getValue() * 0.01f, 0.0f, 1.0f);
  if (s != lastSensitivity) {
    rebuildBias(s);
    lastSensitivity = s;
  }
  const float t = clampv(toneNode->getValue() * 0.01f, 0.0f, 1.0f);
  if (t != lastTone) {
    const double td = t;
    // Zero at both ends of the control and 5000 at the middle, where rt becomes 1100 + 5000 =
    // 6100.
    const double rp = 20000.0 * td * (1.0 - td);
    const double rt = 2200.0 * (1.0 - td) + rp;
    const double r1 = 5.1183e-14 * rp + 1.02366e-09;
    const double r2 = 5.1183e-14 * rt + 1.02366e-09;
    tone.set(1.0, 3.3e-08 * rp + 7.26e-05 * td + 1.7281e-05,
             (3.3e-08 * rp + 1.7061e-05) * 2.2e-07 + 1.126026e-10 * td + r1, 2.2e-07 * r1, 1.0,
             3.3e-08 * rt + 1.7281e-05, (3.3e-08 * rt + 1.7061e-05) * 2.2e-07 + r2, 2.2e-07 * r2);
    lastTone = t;
  }
  const float cl = clampv(clean->getValue() * 0.01f, 0.0f, 1.0f);
  if (cl != lastClean) {
    // Both blends share one denominator, so they have the same poles. At 0 % the clean numerator
    // is zero and that path is silent; at 100 % the high-frequency gains approach 0.6 compressed
    // and 0.2 clean.
    const double r = 20000.0 * cl;
    const double den1 = (2.0 * r + 60000.0) * 4.7e-07;
    const double den2 = (60000.0 * r + 8e8) * 2.209e-13;
    compressedBlend.set(0.0, (r + 20000.0) * 4.7e-07, (40000.0 * r + 4e8) * 2.209e-13, 0.0, 1.0, den1, den2, 0.0);
    cleanBlend.set(0.0, 4.7e-07 * r, 4.418e-09 * r, 0.0, 1.0, den1, den2, 0.0);
    lastClean = cl;
  }
  return false;
}

void DynaComp::resetStatus() {
  for (Filter* f : {&inputHighPass, &tone, &otaInput, &cleanLowPass, &compressedBlend, &cleanBlend, &outputShelf,
                    &outputHighPass}) {
    f->resetStatus();
  }
  stage[0] = stage[1] = 0.0f;
  detector[0] = detector[1] = 0.0f;
  const bool fast = record.edit().fast;
  // Starting at the resting voltage avoids a gain ramp while the control node settles.
  v1 = v2 = getIdleVoltage(fast);
  fastAtLastStep = fast ? 1 : 0;
}

bool DynaComp::exec(DynaComp* self, CycleBuffer cycle) {
  const Compiled& c = self->record.read();
  const bool active = self->isActive();
  const float* biasTable = self->bias.read().v;
  const Filter::Coefficients& kIn = self->inputHighPass.take();
  const Filter::Coefficients& kTone = self->tone.take();
  const Filter::Coefficients& kOta = self->otaInput.take();
  const Filter::Coefficients& kClean = self->cleanLowPass.take();
  const Filter::Coefficients& kComp = self->compressedBlend.take();
  const Filter::Coefficients& kCleanBlend = self->cleanBlend.take();
  const Filter::Coefficients& kShelf = self->outputShelf.take();
  const Filter::Coefficients& kOut = self->outputHighPass.take();
  const float g0 = c.outputGain * 0.2291835f;
  for (int n = 0; n < kCycleFrames; n++) {
    // Uses v2 from the previous sample, which closes the feedback loop without solving it within
    // the sample. Both channels get the same gain.
    const float ib = self->biasLookup(biasTable, static_cast<float>(self->v2));
    const float g = ib * self->otaGainScale;
    float z[2];
    float y7[2];
    for (int ch = 0; ch < 2; ch++) {
      const float x = cycle[ch][n];
      // When inactive, the circuit is fed silence but keeps running, so its filters and control
      // voltage settle instead of freezing.
      const float u = active ? x * 4.363316f : 0.0f;
      const float a = clampv(self->inputHighPass.exec1(kIn, ch, u), -2.73f, 2.73f);
      const float y1 = self->tone.exec3(kTone, ch, a);
      const float y3 = self->cleanLowPass.exec1(kClean, ch, a);
      const float t = clampv(y1, -3.93f, 3.93f);
      // The lower limit joins the slope without a jump: 0.99135286 x -3.661663 is about -3.63.
      const float w = t < -3.661663f ? -3.630000114440918f : std::min(0.99135286f * t, 4.63f);
      const float e = self->otaInput.exec3(kOta, ch, w);
      const float current = g * self->getOtaTransfer(e);
      float v = self->stage[ch];
      // Moves the stage about 13.6 % of the way towards -current each sample, so this path
      // inverts, as the negative gain of cleanLowPass does for the clean path.
      v = clampv(v - self->stageCoefficient * (v + current), -2.07f, 4.39f);
      self->stage[ch] = v;
      z[ch] = v < -2.036f ? -2.01f : std::min(0.9872299f * v, 2.1234276f);
      const float y4 = self->compressedBlend.exec2(kComp, ch, z[ch]);
      const float y5 = self->cleanBlend.exec2(kCleanBlend, ch, clampv(y3, -2.73f, 2.73f));
      const float y6 = self->outputShelf.exec1(kShelf, ch, y4 + y5);
      y7[ch] = self->outputHighPass.exec1(kOut, ch, clampv(y6, -3.93f, 3.93f));
    }
    const float al = std::fabs(z[0]), ar = std::fabs(z[1]);
    // Keeps the sign of the louder channel: -0.8 and 0.5 give -0.8. Equal magnitudes of opposite
    // sign give the positive one.
    const float m = al > ar ? z[0] : (ar > al ? z[1] : std::max(z[0], z[1]));
    const float ia = self->execDetector(0, m);
    const float ibd = self->execDetector(1, m);
    self->execControl(ia + ibd, ib, c.fast);
    for (int ch = 0; ch < 2; ch++) {
      // When active, the result replaces the input; when inactive, the decaying tail is added to
      // the untouched dry signal.
      cycle[ch][n] = active ? g0 * y7[ch] : cycle[ch][n] + g0 * y7[ch];
    }
  }
  return false;
}

// The circuit-modelled OTA compressor block "DynaComp": input high-pass, tone network and input network into an
// OTA stage whose gain follows a bias current; a two-junction full-wave detector charges the control node whose
// voltage sets that current. Filters, detector and control run in double precision; the circuit's exponentials,
// logarithms and tanh are tables built outside the audio thread.
//
// Threads: built at start (tables, fixed sections); compile() on "compileLoop" (rebuilds the bias table and the
// tone and clean sections when their controls change, publishing each as a whole); resetStatus() on
// "compileLoop" while the block is out of the grid; exec on "audioLoop". Owner: the PRO edition; never freed.
#pragma once

#include <cstdint>

#include "app/Effects/EffectBlock.h"
#include "audio/PublishedRecord.h"

class NodeEnum;
class NodeFloat;
class NodeItem;
class NodePreset;

class DynaComp : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(DynaComp)

  static constexpr int kTable = 1025;
  static constexpr double kMaxVoltage = 8.460000038146973;

  // One analog prototype of up to third order, discretised by the bilinear transform (2 Fs, no prewarping).
  class Filter {
   public:
    struct Coefficients {
      double b[4];
      double a[4];  // a[0] unused (normalised to 1)
      int order;
    };
    // Compile thread (or the constructor): H(s) = (num0 + num1 s + num2 s^2 + num3 s^3) / (den0 + ... + den3 s^3).
    void set(double num0, double num1, double num2, double num3, double den0, double den1, double den2, double den3);
    // Audio thread: the newest complete coefficient set, taken once per cycle.
    const Coefficients& take() { return coefficients.read(); }
    const Coefficients& designed() const { return coefficients.edit(); }
    // One sample of a first-, second- or third-order section on a channel's state.
    float exec1(const Coefficients& k, int channel, float x);
    float exec2(const Coefficients& k, int channel, float x);
    float exec3(const Coefficients& k, int channel, float x);
    void resetStatus();

   private:
    qv::PublishedRecord<Coefficients> coefficients;
    double state[2][3] = {};
  };

  DynaComp(NodeItem* parent, NodePreset* preset);
  bool compile() override;
  void resetStatus() override;
  static bool exec(DynaComp* self, CycleBuffer cycle);

  // Table lookups and circuit steps (tests call them; exec carries out the same arithmetic).
  float getBiasCurrent(float v);
  float getOtaTransfer(float v) const;
  double getIdleVoltage(bool fast);
  void createDetectorTable();
  float execDetector(int detector, float drive);
  void execControl(float detectorCurrent, float biasCurrent, bool fast);

  double getV1() const { return v1; }
  double getV2() const { return v2; }
  const float* biasTable() { return bias.read().v; }
  const float* detectorTable(int detector) const { return detectorTables[detector]; }

 private:
  struct Compiled {
    bool fast;
    float outputGain;
  };
  struct BiasTable {
    float v[kTable];
  };
  void rebuildBias(float s);
  float biasLookup(const float* table, float v) const;

  qv::PublishedRecord<Compiled> record;
  int32_t fastAtLastStep = 0;  // audio thread (reset on the compile thread while out of the grid)
  float lastSensitivity = -1.0f;
  float lastTone = -1.0f;
  float lastClean = -1.0f;
  double v1 = 0.05;
  double v2 = 0.05;
  float otaGainScale = 142551.546875f;
  float stageCoefficient = 0.135968416929245f;
  float stage[2] = {0.0f, 0.0f};
  float detector[2] = {0.0f, 0.0f};
  float detectorTables[2][2 * kTable];  // per entry: junction voltage, output current
  qv::PublishedRecord<BiasTable> bias;
  float tanhTable[kTable];
  Filter inputHighPass;
  Filter tone;
  Filter otaInput;
  Filter cleanLowPass;
  Filter compressedBlend;
  Filter cleanBlend;
  Filter outputShelf;
  Filter outputHighPass;
  NodeFloat* output;
  NodeFloat* sensitivity;
  NodeFloat* clean;
  NodeFloat* toneNode;
  NodeEnum* attack;
};

// The polyphonic harmonizer block "Harmonizer": the mono input split into 96 constant-Q bands (50 Hz to 15 kHz),
// each delayed to line the bands up, band-passed three times and resynthesised by a BandShift<2> as two sine
// voices at shifted pitch; the voices are low-passed, panned and mixed with the dry input. No external on/off.
//
// Threads: built at start (band bank, delays, coefficients); compile() and resetStatus() on "compileLoop"; exec
// on "audioLoop". Owner: the PRO edition; never freed.
#pragma once

#include <cstdint>
#include <vector>

#include "app/Effects/BandShiftBank.h"
#include "app/Effects/EffectBlock.h"
#include "audio/PublishedRecord.h"
#include "audio/QuadBiquad.h"

class NodeEnum;
class NodeFloat;
class NodeItem;

// n log-spaced frequencies from fmin to fmax.
std::vector<float> generateConstantQCenters(float fmin, float fmax, int n);

// Delays one mono signal by a separate number of samples per band from a ring with a mirrored copy, so that
// every band's read of a cycle is contiguous. Audio thread (exec); set-up (setDelay).
class MultiTapDelayNeon {
 public:
  QV_CLASS_ALLOCATOR(MultiTapDelayNeon)

  static constexpr unsigned DELAY_BUFFER_SIZE = 1024;

  explicit MultiTapDelayNeon(unsigned bands);
  void setDelay(unsigned band, unsigned delaySamples);
  // Writes a cycle's 16 samples and points rows[band] at that band's 16 delayed samples (valid until the next
  // call): what four steps of four samples each would read, since a delay never reaches samples written later in
  // the cycle.
  void exec16(const float* in, const float** rows);
  void resetStatus();

 private:
  unsigned bands;
  float buffer[2 * DELAY_BUFFER_SIZE];
  std::vector<uint32_t> delays;
  uint32_t writeIndex = 0;
};

class Harmonizer : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(Harmonizer)

  static constexpr int kBands = kBankBands;

  explicit Harmonizer(NodeItem* parent);
  bool compile() override;
  void resetStatus() override;
  static bool exec(Harmonizer* self, float (*cycle)[16]);
  bool isEnabled() const;

  struct Compiled {
    float dry;
    float wet1;
    float wet2;
    float pan1L, pan1R, pan2L, pan2R;
    float shift1, shift2;
  };
  const Compiled& compiled() const { return record.edit(); }
  const std::vector<float>& centres() const { return centreFrequencies; }
  unsigned bandDelay(int band) const { return delays[band]; }
  // Tests and benchmarks: the band bank's kernels.
  BandShiftBank& bandBank() { return *bank; }

 private:
  struct Voice {
    NodeFloat* wet;
    NodeFloat* pitch;
    NodeFloat* detune;
    NodeFloat* pan;
    NodeFloat* hiCut;
    NodeEnum* mode;
    NodeFloat* minPitch;
    NodeFloat* maxPitch;
    NodeFloat* position;
    int lastMode = -1;
  };
  void buildVoice(NodeItem* parent, Voice& v, bool first);
  float voiceShift(Voice& v);

  qv::PublishedRecord<Compiled> record;
  float bandwidthFactor = 1.030475f;
  std::vector<float> centreFrequencies;
  std::vector<float> quality[3];
  BankFilterStage stages[3];
  QuadBiquad hiCut1;
  QuadBiquad hiCut2;
  MultiTapDelayNeon* bandDelayLine;
  BandShiftBank* bank;
  float bandGains[kBands];
  alignas(16) float voiceBuffer[2][16];
  alignas(32) BankSamples bandSamples;
  const float* bandRows[kBands];
  std::vector<unsigned> delays;
  NodeFloat* dryMix;
  NodeOnOff* voice2OnOff;
  Voice voice1;
  Voice voice2;
};

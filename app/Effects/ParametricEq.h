// The four-band parametric equaliser block "ParametricEq": per band a low shelf, low-pass, peaking band, high-pass
// or high shelf. One coefficient design serves the audio path and the response curve that the EQ page draws
// (responseDb). The peaking band gives the full gain at its centre and is designed here, apart from
// QuadBiquad::set_peaking, whose callers rely on its half-gain response.
//
// Threads: built at start; compile() and resetStatus() on "compileLoop"; exec on "audioLoop"; the static design
// functions are pure and run on any thread (the EQ page calls them on the event-dispatch thread).
// Owner: the PRO edition; never freed.
#pragma once

#include "app/Effects/EffectBlock.h"
#include "audio/AlignedNew.h"
#include "audio/QuadBiquad.h"

class NodeEnum;
class NodeFloat;
class NodeItem;

class ParametricEq : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(ParametricEq)
  static constexpr int kBands = 4;

  explicit ParametricEq(NodeItem* parent);

  bool compile() override;
  void resetStatus() override;
  static bool exec(ParametricEq* self, CycleBuffer cycle);

  // Writes one or two sections (b0, b1, b2, a1, a2; denominator 1 + a1 z^-1 + a2 z^-2) and returns how many. The
  // second section is a pass-through unless written.
  static int calculateCoefficients(const char* type, const char* slope, float freq, float gainDb, float q,
                                   float (*out)[5]);
  // The band's magnitude in dB at f.
  static float responseDb(const char* type, const char* slope, float freq, float gainDb, float q, float f);
  static bool usesGain(const char* type);
  static bool usesSlope(const char* type);

  NodeItem* getFolder() const { return folder; }

 private:
  NodeItem* folder;
  NodeFloat* freq[kBands];
  NodeFloat* gain[kBands];
  NodeFloat* q[kBands];
  NodeEnum* type[kBands];
  NodeEnum* slope[kBands];
  QuadBiquad sections[16];  // channel x 8 + band x 2 + section
  std::atomic<int> counts[kBands];
};

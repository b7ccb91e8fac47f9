// The cabinet block: convolves each channel with a stored impulse response of 2048 samples, blends it with the
// dry signal, band-limits each channel with first-order cuts and, in "Stereo IR" mode, runs a second response
// on the right channel and pans the two into the output. Owns the stored list "ir_list" of 50 responses.
//
// Threads: constructed at start-up; compile() and resetStatus() on "compileLoop"; exec on "audioLoop"; the
// list's data-change callback on the thread that writes the list ("comTasks" for a transfer).
// Responses, cut coefficients and the pan matrix reach the audio thread as whole published sets; a compile pass
// of the recompile crossfade's compile step asks the audio thread to clear the convolution histories, which only
// the audio thread touches while the block runs.
// Stored responses are checked when they are written and at the start: bytes that no response can be (a WAV file,
// a sample beyond kMaxSample, a sample that is not a finite number, every sample below kMinPeak, a gain beyond
// kMaxGainDb at some frequency) are refused: the record stays in the list, the log names it and says why, the
// client that wrote it is told (kRefused after the last chunk's reply), and it plays as if no response were
// selected, so no blast and no NaN reaches the convolution or the output.
// Ownership: built once by the edition, never deleted; owns its filters and list (the tree owns the nodes).
#pragma once

#include <atomic>
#include <vector>

#include "app/Effects/EffectBlock.h"
#include "audio/PublishedFloats.h"

class Node;
class NodeFloat;
class NodeItem;
class NodeList;
class NodeOnOff;
class NodeParList;
class QuadBiquad;
class PartitionedFIR;

class IrLoader : public EffectBlock {
 public:
  QV_CLASS_ALLOCATOR(IrLoader)

  static constexpr int kTaps = 2048;
  static constexpr int kSlots = 50;
  static constexpr int kElementSize = kTaps * 4;
  // The largest sample magnitude a response may hold: 16, 24 dB above full scale. Measured cabinet and room
  // responses peak near 1 or below, so every real one plays; bytes of another kind read as floats lie far beyond
  // (a WAV file's header "RIFF" reads as 12583.3, 16-bit samples read in pairs up to 3.4e38).
  static constexpr float kMaxSample = 16.0f;
  // A response whose every sample lies below this (-80 dBFS) is silence: all zeros, or floats written in the other
  // byte order (a 16-bit sample made float reads as a number near 1e-38 then). Played, it would mute the unit.
  static constexpr float kMinPeak = 1e-4f;
  // The largest gain a response may have at any frequency: 48 dB (x251). A cabinet file is normalized to a peak
  // near 1 (16-bit and 24-bit files cannot go above), and the band-limited, damped response of a speaker in its
  // box then reaches 15 to 35 dB at its strongest resonance. Anything far louder is no cabinet: a constant of
  // 0.125 over the 2048 samples (a DC file) is 48 dB at 0 Hz and would play some 30 dB louder than a cabinet.
  static constexpr double kMaxGainDb = 48.0;
  // What the writer of a refused response is told (the reply's "error" line).
  static constexpr const char* kRefused = "ir_refused";

  IrLoader(NodeItem* parent, Node* listParent, const char* listKey);

  bool compile() override;
  void resetStatus() override;
  static bool exec(IrLoader* self, float (*cycle)[16]);

  bool isEnabled() const;
  void toggle();
  NodeList* getList() const { return list; }

  // The list's data-change callback (writer's thread, tree lock held): checks the written slot.
  static void listChanged(Node* list, int position);

  // The largest gain of a response of kTaps finite samples over all frequencies, |H(f)| from 0 Hz to half the
  // rate, and the frequency (Hz at 48 kHz) where it lies. Allocates; not for the audio thread.
  static double maxGain(const float* h, double* frequency);

 private:
  // Tree lock held. True when the position's response may be played (present and not refused).
  bool playable(int position) const;
  // Tree lock held: refuses or accepts the position's response; a refusal is logged and reported to the writer.
  void checkSlot(int position);
  // Compile thread: the response of a selector into `out` (unit impulse when none or refused). True when found.
  bool copyResponse(NodeParList* selector, float* out);

  NodeList* list;
  NodeParList* ir1;
  NodeFloat* loCut1;
  NodeFloat* hiCut1;
  NodeFloat* blend1;
  NodeItem* folder2;
  NodeOnOff* onOff2;
  NodeParList* ir2;
  NodeFloat* loCut2;
  NodeFloat* hiCut2;
  NodeFloat* blend2;
  NodeFloat* balance1;
  NodeFloat* balance2;
  NodeFloat* pan1;
  NodeFloat* pan2;

  float* work;       // audio thread: one row
  float* response1;  // compile thread
  float* response2;  // compile thread
  QuadBiquad* cut1;
  QuadBiquad* cut2;
  PartitionedFIR* convolution1;
  PartitionedFIR* convolution2;
  qv::PublishedFloats panMatrix{4};  // left from 1, right from 1, left from 2, right from 2
  std::atomic<bool> clearHistories{false};
  std::vector<bool> refused;  // per storage slot; tree lock

  // Every loader built, for the list callback (start-up writes, callback reads; tree lock). Never destroyed, like
  // the loaders themselves.
  static std::vector<IrLoader*>& instances();
};

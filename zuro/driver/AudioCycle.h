// One cycle of audio: 16 stereo frames at 48 kHz, the unit of work of the whole audio engine.
#pragma once

// Two rows of 16 float samples (row 0 left, row 1 right), full scale 1.0, processed in place. The rows are
// 16-byte aligned so that processing can work 4 samples at a time.
struct alignas(16) AudioCycle {
  static constexpr int kFrames = 16;
  static constexpr int kChannels = 2;
  static constexpr int kSampleRate = 48000;

  float samples[kChannels][kFrames];
};

// The names the processing code uses for the cycle's shape: the frames of one cycle, and the cycle as the
// processing functions take it (a pointer to its rows).
inline constexpr int kCycleFrames = AudioCycle::kFrames;
using CycleBuffer = float (*)[AudioCycle::kFrames];

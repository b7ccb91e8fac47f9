// Host simulation: a codec that plays a WAV file into the engine and records the engine's output into another,
// through libsndfile. Paced by the computer's clock (real time) or as fast as the engine runs.
//
// Threads: initialize() on the board start-up thread loads the whole input (bounded) and checks that the output
// can be created; the audio thread reads and writes cycles without I/O, handing the output cycles through a
// lock-free queue to the "wavWriter" thread, which creates the file once the audio thread has started the codec
// and writes them to it. A process that never runs the engine (the launcher in recovery mode) thus leaves a file
// of that name as it was. When the input has ended the codec goes on delivering silence at the clock's pace and
// the writer closes the file. The codec lives for the whole process once selected; its destructor (tests) stops
// the writer first.
#pragma once

#include <sndfile.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "zuro/driver/Codec.h"
#include "zuro/driver/CyclePacer.h"
#include "zuro/driver/CycleQueue.h"

class WavCodec : public CodecInterface {
 public:
  enum class Pace { RealTime, Fast };

  // Longest input played: 10 minutes; the rest of a longer file is left out, with a warning.
  static constexpr uint64_t kMaxInputFrames = 10ull * 60 * AudioCycle::kSampleRate;
  // Output cycles that can wait for the writer: about 1.4 s.
  static constexpr size_t kQueueCycles = 4096;

  // `output` may be empty: the engine's output is then discarded. Without `writer_thread` nobody writes the
  // queued cycles but drain() (tests drive the codec cycle by cycle).
  WavCodec(std::string input, std::string output, Pace pace, bool writer_thread = true);
  ~WavCodec() override;

  // Loads the input (48 kHz, any channel count: mono feeds both channels, channels past the second are left
  // out) and checks that the output (48 kHz stereo, 24-bit WAV) can be created, without creating it. False, with
  // the reason logged, when either fails.
  bool initialize() override;
  // Audio thread, once: from here on the output is created (truncated) by its writer.
  bool start(void (*callback)()) override;
  // Audio thread. Real time: sleeps until the next cycle is due. Fast: a cycle at once, or false (after
  // yielding) while the writer has no room for the cycle's output.
  bool audioRead(float gain) override;
  bool audioWrite(float gain) override;
  void setInputGain(int, int) override {}

  // Writer side: once the codec has been started, creates the output at the first call, then writes every queued
  // cycle to it; returns the frames written. Not real-time.
  size_t drain();
  // Writer side: drains and closes the output. Not real-time.
  void finish();

  bool inputEnded() const { return input_ended_.load(std::memory_order_acquire); }
  bool outputClosed() const { return closed_.load(std::memory_order_acquire); }
  uint64_t framesWritten() const { return written_.load(std::memory_order_relaxed); }
  // Output cycles lost because the writer fell behind (real-time pace only).
  uint64_t droppedCycles() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  static void writer_task(void* self);
  bool loadInput();
  bool outputCreatable() const;
  bool openOutput();

  const std::string input_path_;
  const std::string output_path_;
  const Pace pace_;
  const bool writer_thread_;

  // Built at initialize(), read only by the audio thread afterwards: interleaved stereo words, padded with
  // silence to whole cycles.
  std::vector<int32_t> input_;
  uint64_t input_frames_ = 0;

  bool recording_ = false;  // an output is named and can be created; set before the audio thread starts

  // Audio thread only.
  uint64_t position_ = 0;  // next frame to play
  uint32_t pending_ = 0;   // frames of the cycle read last that belong in the output
  CyclePacer pacer_;

  CycleQueue queue_{kQueueCycles};
  SNDFILE* output_ = nullptr;  // writer side only
  bool output_tried_ = false;  // writer side only: the output was opened, or could not be
  std::atomic<bool> started_{false};
  std::atomic<bool> input_ended_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> stop_writer_{false};
  std::atomic<bool> writer_running_{false};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> dropped_{0};
};

// Host simulation: a codec on an ALSA device that the user names (a PC audio interface), so that a person can
// play through the engine with low latency. The host opens no other device.
//
// Capture and playback of the device run linked, non-blocking, with periods near one cycle; playback is kept
// two periods ahead. Threads: initialize() on the board start-up thread; start(), audioRead() and audioWrite()
// on the audio thread, which is then the only user of the handles. Per cycle: one non-blocking transfer each
// way and a format conversion, no allocation. Lives for the whole process once selected.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "zuro/driver/Codec.h"

class AlsaCodec : public CodecInterface {
 public:
  // Sample formats the codec converts itself, in the order they are tried (a "plughw:" device converts any
  // other one).
  enum class Format { S32, S24_3, S24, S16 };
  static constexpr int kMaxChannels = 32;

  explicit AlsaCodec(std::string device);
  ~AlsaCodec() override;

  // Opens and configures both directions at 48 kHz; false, with ALSA's reason logged, when the device cannot.
  bool initialize() override;
  bool start(void (*callback)()) override;
  // Reads a cycle when 16 frames are there; otherwise waits up to 1 ms for the device and returns false.
  bool audioRead(float gain) override;
  // Queues the cycle for playback; a full playback buffer drops it.
  bool audioWrite(float gain) override;
  void setInputGain(int, int) override {}

  // Overruns and underruns recovered from since start (any thread).
  uint32_t xruns() const { return xruns_.load(std::memory_order_relaxed); }

  // Frame layout conversions between the engine's words (interleaved left, right) and a device buffer of
  // `channels` channels: capture takes channels 0 and 1 (a mono device feeds both), playback sends left and
  // right on channels 0 and 1 and silence on the others.
  static void unpack(const uint8_t* device, Format format, int channels, int32_t words[32]);
  static void pack(const int32_t words[32], Format format, int channels, uint8_t* device);
  static int bytesPerSample(Format format);

 private:
  struct Direction {
    snd_pcm_t* pcm = nullptr;
    Format format = Format::S32;
    int channels = 2;
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
  };
  bool configure(Direction& dir, snd_pcm_stream_t stream);
  void closeAll();
  // Audio thread: (re)starts both directions with playback prefilled; `xrun` counts an overrun, underrun or
  // suspend that made it necessary.
  void restart(bool xrun);
  void prefill();

  const std::string device_;
  Direction capture_;
  Direction playback_;
  bool linked_ = false;
  std::atomic<uint32_t> xruns_{0};
  alignas(16) int32_t words_[2 * AudioCycle::kFrames] = {};
  alignas(16) uint8_t capture_bytes_[AudioCycle::kFrames * kMaxChannels * 4] = {};
  alignas(16) uint8_t playback_bytes_[AudioCycle::kFrames * kMaxChannels * 4] = {};
};

// Host simulation: which codec takes the place of the unit's PCM/I2S converter, as the user names it in the
// environment variable QUINTARVELLO_AUDIO (docs/host-audio.md):
//   (unset or empty), "silent"     the clock-paced silent codec, its cycles in periods of 10 ms
//   "silent-rt"                    the same, the audio thread woken for every cycle as on the unit (timing runs)
//   "alsa:DEVICE"                  an ALSA device, e.g. alsa:hw:1 or alsa:plughw:CARD=USB,DEV=0
//   "wav:IN[:OUT]"                 IN played in real time, the output recorded to OUT
//   "wav-fast:IN[:OUT]"            the same as fast as the engine runs
// The host opens no audio device but the one named.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zuro/driver/Codec.h"

inline constexpr const char* kHostAudioEnv = "QUINTARVELLO_AUDIO";

struct HostAudioChoice {
  enum class Kind { Silent, Alsa, Wav, Invalid };
  Kind kind = Kind::Silent;
  std::string device;       // Alsa
  std::string input;        // Wav
  std::string output;       // Wav, may be empty
  bool paced = true;        // Wav
  bool everyCycle = false;  // Silent: one cycle per period
};

// Reads a QUINTARVELLO_AUDIO value (null: unset).
HostAudioChoice parse_host_audio(const char* text);

// The codecs to register for a choice, in order: the one named, then the silent codec, which takes over when
// the named one cannot be opened. Creating them opens nothing; initialize() does.
std::vector<std::unique_ptr<CodecInterface>> make_host_codecs(const HostAudioChoice& choice);

// The codecs for the environment's choice, created at the first call (board start-up thread) and kept for the
// whole process.
std::vector<CodecInterface*> host_audio_codecs();

#include "zuro/driver/HostAudio.h"

#include <cstdlib>
#include <cstring>

#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "zuro/driver/AlsaCodec.h"
#include "zuro/driver/SilentCodec.h"
#include "zuro/driver/WavCodec.h"

namespace {
constexpr const char* TAG = "Codec";

bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}
}  // namespace

HostAudioChoice parse_host_audio(const char* text) {
  HostAudioChoice choice;
  std::string value = text != nullptr ? text : "";
  if (value.empty() || value == "silent") return choice;
  if (value == "silent-rt") {
    choice.everyCycle = true;
    return choice;
  }
  if (starts_with(value, "alsa:")) {
    choice.device = value.substr(5);
    choice.kind = choice.device.empty() ? HostAudioChoice::Kind::Invalid : HostAudioChoice::Kind::Alsa;
    return choice;
  }
  std::string files;
  if (starts_with(value, "wav:")) {
    files = value.substr(4);
  } else if (starts_with(value, "wav-fast:")) {
    files = value.substr(9);
    choice.paced = false;
  } else {
    choice.kind = HostAudioChoice::Kind::Invalid;
    return choice;
  }
  size_t colon = files.find(':');
  choice.input = files.substr(0, colon);
  if (colon != std::string::npos) choice.output = files.substr(colon + 1);
  choice.kind = choice.input.empty() ? HostAudioChoice::Kind::Invalid : HostAudioChoice::Kind::Wav;
  return choice;
}

std::vector<std::unique_ptr<CodecInterface>> make_host_codecs(const HostAudioChoice& choice) {
  std::vector<std::unique_ptr<CodecInterface>> list;
  switch (choice.kind) {
    case HostAudioChoice::Kind::Alsa:
      list.push_back(std::make_unique<AlsaCodec>(choice.device));
      break;
    case HostAudioChoice::Kind::Wav:
      list.push_back(std::make_unique<WavCodec>(choice.input, choice.output,
                                                choice.paced ? WavCodec::Pace::RealTime : WavCodec::Pace::Fast));
      break;
    case HostAudioChoice::Kind::Invalid:
    case HostAudioChoice::Kind::Silent:
      break;
  }
  list.push_back(std::make_unique<SilentCodec>(true, choice.everyCycle ? 1 : SilentCodec::kQuietCyclesPerPeriod));
  return list;
}

std::vector<CodecInterface*> host_audio_codecs() {
  // Never destroyed: the audio thread may use a codec until the process ends.
  static auto* owned = [] {
    const char* value = std::getenv(kHostAudioEnv);
    HostAudioChoice choice = parse_host_audio(value);
    if (choice.kind == HostAudioChoice::Kind::Invalid) {
      qv_printf(
          "ERROR (%s): %s=\"%s\" names no codec (silent, silent-rt, alsa:DEVICE, wav:IN[:OUT], wav-fast:IN[:OUT])\n",
          TAG, kHostAudioEnv, value);
    }
    // Recovery mode runs no engine, so nothing is recorded there. It runs in the environment the application runs
    // in (the launcher goes on after its application ended, or when it starts none), so the recording named there
    // is the application's or an earlier run's. The output is dropped, so that nothing in this process can record
    // over it, and the log says so instead of announcing a recording that never comes.
    if (choice.kind == HostAudioChoice::Kind::Wav && !choice.output.empty() &&
        (port::recovery_mode() || port::application_started())) {
      if (port::application_started()) {
        qv_printf("I (%s): %s is the application's recording, kept; nothing is recorded in recovery mode\n", TAG,
                  choice.output.c_str());
      } else {
        qv_printf("I (%s): nothing is recorded in recovery mode; %s is left as it was (an earlier recording is kept)\n",
                  TAG, choice.output.c_str());
      }
      choice.output.clear();
    }
    return new std::vector<std::unique_ptr<CodecInterface>>(make_host_codecs(choice));
  }();
  std::vector<CodecInterface*> list;
  for (auto& codec : *owned) list.push_back(codec.get());
  return list;
}

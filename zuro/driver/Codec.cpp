/*
 * Keeps the list of codec drivers and picks the one that supplies the audio. initialize()
 * registers the platform's drivers and then search() tries them in registration order, publishing
 * the first that initialises through `active_codec`. The audio calls go to that driver, with
 * `data` as the shared cycle buffer.
 */
#include "zuro/driver/Codec.h"

#include <algorithm>
#include <cstring>

#include "porting/port_log.h"
#include "zuro/driver/CM4_I2S.h"
#if !defined(QV_PLATFORM_TARGET)
#include "zuro/driver/HostAudio.h"
#endif

namespace {
constexpr const char* TAG = "Codec";
}

std::vector<CodecInterface*> Codec::ifaces;
std::atomic<CodecInterface*> Codec::active_codec{nullptr};
AudioCycle Codec::data{};

void Codec::initialize() {
#if defined(QV_PLATFORM_TARGET)
  // The unit's converter on the SoC's PCM/I2S port; created once, never deleted.
  static CM4_I2S pcm_driver;
  addInterface(&pcm_driver);
#else
  // The host simulation never touches the SoC's registers: a codec of ours takes the port's place.
  for (CodecInterface* iface : host_audio_codecs()) addInterface(iface);
#endif
  search();
}

void Codec::addInterface(CodecInterface* iface) {
  if (iface == nullptr || std::find(ifaces.begin(), ifaces.end(), iface) != ifaces.end()) return;
  ifaces.push_back(iface);
}

void Codec::search() {
  for (CodecInterface* iface : ifaces) {
    // Runs before initialize() for each driver tried; drivers after the first success are not
    // touched.
    iface->initializeIO();
    qv_printf("I (%s): %s search\n", TAG, iface->name);
    if (iface->initialize()) {
      qv_printf("I (%s): %s installed (fs=%d)\n", TAG, iface->name, AudioCycle::kSampleRate);
      // The release store pairs with the acquire load in getActiveCodec(), so a thread that sees
      // the pointer also sees the driver's finished set-up.
      active_codec.store(iface, std::memory_order_release);
      break;
    }
    qv_printf("I (%s): %s not found\n", TAG, iface->name);
  }
  if (getActiveCodec() == nullptr) qv_printf("ERROR (%s): No audio codec connected\n", TAG);
}

void Codec::clear() {
  ifaces.clear();
  active_codec.store(nullptr, std::memory_order_release);
  std::memset(&data, 0, sizeof data);
}

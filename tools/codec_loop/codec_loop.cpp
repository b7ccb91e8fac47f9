// codec_loop [seconds]: runs the codec that QUINTARVELLO_AUDIO names (docs/host-audio.md) with its input passed
// straight to its output, on a real-time thread when the rights allow, for that many seconds (default 10).
// A WAV choice runs until its input has ended and its output is written.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "audio/RealTime.h"
#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "zuro/driver/AlsaCodec.h"
#include "zuro/driver/Codec.h"
#include "zuro/driver/WavCodec.h"

namespace {

std::atomic<long> g_cycles{0};
std::atomic<bool> g_stopped{false};

// The audio thread's part: start the codec, then one read and one write per cycle.
void loop_task(void*) {
  set_flush_denormals_to_zero();
  CodecInterface* codec = Codec::getActiveCodec();
  if (codec->start(nullptr)) {
    g_stopped.store(true);
    return;
  }
  for (;;) {
    if (Codec::audioRead(1.0f)) {
      Codec::audioWrite(1.0f);
      g_cycles.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  Codec::initialize();
  CodecInterface* codec = Codec::getActiveCodec();
  if (codec == nullptr) return 1;
  xTaskCreatePinnedToCore(loop_task, "audioLoop", 4096, nullptr, 59, nullptr, 1);
  auto* wav = dynamic_cast<WavCodec*>(codec);
  for (int tenth = 0; wav != nullptr || tenth < seconds * 10; tenth++) {
    vTaskDelay(100000);
    if (g_stopped.load()) {
      qv_printf("ERROR (%s): %s did not start\n", "codec_loop", codec->name);
      return 1;
    }
    if (wav != nullptr && wav->outputClosed() && wav->inputEnded()) break;
  }
  long cycles = g_cycles.load();
  qv_printf("I (%s): %s: %ld cycles (%.2f s of audio)\n", "codec_loop", codec->name, cycles, cycles * 16.0 / 48000.0);
  if (auto* alsa = dynamic_cast<AlsaCodec*>(codec)) {
    qv_printf("I (%s): %u overruns or underruns\n", "codec_loop", alsa->xruns());
  }
  std::fflush(stdout);
  std::_Exit(0);  // the loop thread runs until the process ends
}

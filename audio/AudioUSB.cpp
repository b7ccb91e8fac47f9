/*
 * Exchanges each 16-frame stereo cycle with the USB gadget sound card and keeps that card open and
 * its rates adjusted. On the audio thread, AudioUSB::write sends the cycle, fetches the computer's
 * samples into the same rawUsbData buffer and replaces or mixes the cycle with them. On the
 * compile thread, AudioUSB::compile refreshes gain and status, then update_alsa_status opens,
 * reopens or tunes the card. The two threads meet only in atomics: the published handles, the
 * measured delays, the gain and mode, and alsa_reset_state, which decides who may touch the
 * handles. AudioUSB::initialize must have finished before compile does anything.
 */
#include "audio/AudioUSB.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "porting/esp_port.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "zuro/Node.h"
#include "zuro/NodeEnum.h"
#include "zuro/NodeFloat.h"
#include "zuro/NodeItem.h"
#include "zuro/Storage.h"
#include "zuro/TreeAnchors.h"
#include "zuro/driver/CodecWords.h"

namespace {

constexpr const char* TAG = "AudioUSB";
constexpr const char* ALSA_TAG = "Alsa";
constexpr const char* kCardName = "UAC2Gadget";
constexpr const char* kCardList = "/proc/asound/cards";
constexpr const char* kDeviceState = "/sys/class/udc/fe980000.usb/state";
// Frames per cycle. rawUsbData holds 2 * 16 = 32 interleaved words, so this count and that array's
// size have to change together.
constexpr int kFrames = 16;
// The delay, in frames, at which both pitch formulas in update_alsa_status give no correction: 128
// + 47872 and 48128 - 128 are both 48000, which scales to 1000000.
constexpr int kNominalDelay = 128;
constexpr float kMillionthsPerFrame = 20.833334f;  // 1000000 / 48000
constexpr unsigned kPlaybackSpeedId = 2;
constexpr unsigned kCaptureSpeedId = 1;

UsbAlsaBackend* g_backend = nullptr;
// Stays open between passes for reading the stream rates. While it is null,
// update_alsa_status_helper returns false and the check for stopped streams is skipped.
UsbAlsaBackend::Ctl g_rate_handle = nullptr;  // compile thread

// Picks the ALSA backend on first use, unless resetForTest has installed another one before.
UsbAlsaBackend* backend() {
  if (g_backend == nullptr) g_backend = alsa_usb_backend();
  return g_backend;
}

// The card list names the gadget card (lines of at most 255 characters).
bool card_listed() {
  FILE* f = std::fopen(port::path(kCardList).c_str(), "r");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) found = std::strstr(line, kCardName) != nullptr;
  std::fclose(f);
  return found;
}

// Compile thread, only while the audio thread holds no handle (none published, or the handshake has reached
// kReleased).
void close_all() {
  using namespace usb_alsa;
  // The handles are taken out of the atomics before they are closed, so a later load finds null
  // instead of a closed handle.
  UsbAlsaBackend::Pcm c = capture_handle.exchange(nullptr, std::memory_order_acq_rel);
  UsbAlsaBackend::Pcm p = playback_handle.exchange(nullptr, std::memory_order_acq_rel);
  backend()->pcmClose(c);
  backend()->pcmClose(p);
  backend()->ctlClose(g_rate_handle);
  g_rate_handle = nullptr;
  // A reopened card starts with no stream seen. If this stayed true, rates of zero right after
  // reopening would request another reset at once, and again after each reopening.
  host_stream_seen = false;
}

// Opened and configured handles wait here until both directions are ready and are then handed over together.
UsbAlsaBackend::Pcm g_new_capture = nullptr;
UsbAlsaBackend::Pcm g_new_playback = nullptr;

// Opens and configures one direction. The handle goes to *out as soon as it is open, before
// configuration, so that init_alsa can still close it when a later step fails. Returns 0, or the
// backend's negative error.
int init_direction(bool capture, UsbAlsaBackend::Pcm* out) {
  const char* word = capture ? "capture" : "playback";
  UsbAlsaBackend* b = backend();
  UsbAlsaBackend::Pcm pcm = nullptr;
  int err = b->pcmOpen(&pcm, capture);
  if (err < 0) {
    qv_printf("ERROR (%s): unable to open pcm device for %s: %s\n\n", ALSA_TAG, word, b->errorText(err));
    return err;
  }
  *out = pcm;
  print_supported_configurations(pcm, word);
  // Indexed by the ConfigStep that pcmConfigure reports as failed, so the order here has to follow
  // the values of that enum.
  static const char* const kStepMessages[] = {
      "ERROR (%s): cannot initialize hardware parameter structure: %s\n\n",
      "ERROR (%s): cannot set access type: %s\n\n",
      "ERROR (%s): cannot set sample format: %s\n\n",
      "ERROR (%s): cannot set sample rate: %s\n\n",
      "ERROR (%s): cannot set channel count: %s\n\n",
      "ERROR (%s): cannot set period size: %s\n\n",
      "ERROR (%s): cannot set buffer size: %s\n\n",
      "ERROR (%s): cannot set parameters: %s\n\n",
  };
  UsbAlsaBackend::ConfigStep step = UsbAlsaBackend::kStepAny;
  UsbAlsaBackend::Obtained got;
  err = b->pcmConfigure(pcm, &step, &got);
  if (err < 0) {
    qv_printf(kStepMessages[step], ALSA_TAG, b->errorText(err));
    return err;
  }
  qv_printf(capture ? "I (%s): Capture initialized successfully:\n" : "I (%s): Playback initialized successfully:\n",
            ALSA_TAG);
  qv_printf("I (%s): Sample rate: %d Hz\n", ALSA_TAG, static_cast<int>(got.rate));
  qv_printf("I (%s): Channels: %d\n", ALSA_TAG, static_cast<int>(got.channels));
  qv_printf("I (%s): Buffer size: %lu frames\n", ALSA_TAG, got.buffer);
  qv_printf("I (%s): Period size: %lu frames\n", ALSA_TAG, got.period);
  (capture ? usb_alsa::capture_pitch : usb_alsa::playback_pitch) = 1000000.0f;
  return 0;
}

// Audio thread: the top of a transfer. False when the handles are not ours to use (a reset is under way).
bool transfer_allowed() {
  using namespace usb_alsa;
  // A request found here is acknowledged and the transfer refused in the same call. From kReleased
  // on, the compile thread may close the handles at any moment, so no transfer may start until it
  // has stored kNormal again.
  int s = alsa_reset_state.load(std::memory_order_acquire);
  if (s == kRequested) {
    alsa_reset_state.compare_exchange_strong(s, kReleased, std::memory_order_acq_rel);
    return false;
  }
  return s == kNormal;
}

// Maps a transfer's count or error to 0 for done and 1 for not done. A short count also gives 0.
// After an overrun, underrun or suspend the PCM is prepared again, because ALSA refuses further
// transfers until then; the data of this cycle is not retried.
int transfer_result(UsbAlsaBackend::Pcm pcm, long n) {
  if (n == -EAGAIN) return 1;
  if (n >= 0) return 0;
  if (n == -EPIPE || n == -ESTRPIPE) backend()->pcmPrepare(pcm);
  return 1;
}

bool prepared_or_running(UsbAlsaBackend::Pcm pcm) {
  UsbAlsaBackend::State s = backend()->pcmState(pcm);
  return s == UsbAlsaBackend::State::Prepared || s == UsbAlsaBackend::State::Running;
}

}  // namespace

namespace usb_alsa {
std::atomic<int> alsa_reset_state{kNormal};
std::atomic<UsbAlsaBackend::Pcm> capture_handle{nullptr};
std::atomic<UsbAlsaBackend::Pcm> playback_handle{nullptr};
std::atomic<int64_t> capture_delay{kNominalDelay};
std::atomic<int64_t> playback_delay{kNominalDelay};
float capture_pitch = 1000000.0f;
float playback_pitch = 1000000.0f;
float smoothed_capture = 1000000.0f;
float smoothed_playback = 1000000.0f;
bool host_stream_seen = false;
}  // namespace usb_alsa

// ---- ALSA layer ----

void print_supported_configurations(UsbAlsaBackend::Pcm pcm, const char* name) {
  // When the backend can't tell the ranges, nothing is logged and opening goes on.
  UsbAlsaBackend::Ranges r;
  if (!backend()->pcmRanges(pcm, &r)) return;
  qv_printf("I (%s): %s supported configurations:\n", ALSA_TAG, name);
  qv_printf("I (%s): Sample rate: %u - %u Hz\n", ALSA_TAG, r.rate_min, r.rate_max);
  qv_printf("I (%s): Channels: %u - %u\n", ALSA_TAG, r.channels_min, r.channels_max);
  qv_printf("I (%s): Buffer size: %lu - %lu frames\n", ALSA_TAG, r.buffer_min, r.buffer_max);
}

// Leaves the handle in g_new_capture, where the audio thread can't see it; init_alsa then
// publishes or closes it.
int init_alsa_capture() {
  return init_direction(true, &g_new_capture);
}
int init_alsa_playback() {
  return init_direction(false, &g_new_playback);
}

// Opens both directions or neither. Returns 1 when the card is not listed or a direction fails,
// leaving the published handles null, so the next pass of update_alsa_status tries again. Any
// earlier handles must already be closed, as nothing here closes them.
int init_alsa() {
  using namespace usb_alsa;
  if (!card_listed()) return 1;
  g_new_capture = g_new_playback = nullptr;
  const char* failure = nullptr;
  if (init_alsa_capture() < 0) {
    failure = "ERROR (%s): Failed to initialize capture\n\n";
  } else if (init_alsa_playback() < 0) {
    failure = "ERROR (%s): Failed to initialize playback\n\n";
  }
  if (failure != nullptr) {
    qv_printf(failure, ALSA_TAG);
    // Never handed to the audio thread: closed at once.
    backend()->pcmClose(g_new_capture);
    backend()->pcmClose(g_new_playback);
    g_new_capture = g_new_playback = nullptr;
    backend()->ctlClose(g_rate_handle);
    g_rate_handle = nullptr;
    host_stream_seen = false;
    return 1;
  }
  // Not fatal: audio runs without the control, only the stream rates can't be read.
  if (backend()->ctlOpen(&g_rate_handle) < 0) g_rate_handle = nullptr;
  // The delays are reset before the handles are published, so the audio thread's first
  // measurements can't be overwritten by these defaults.
  capture_delay.store(kNominalDelay, std::memory_order_relaxed);
  playback_delay.store(kNominalDelay, std::memory_order_relaxed);
  // The release store pairs with the acquire load in alsa_read and alsa_write, so a handle seen
  // there is fully configured. The two stores are separate, and each transfer function checks its
  // own handle for null.
  capture_handle.store(g_new_capture, std::memory_order_release);
  playback_handle.store(g_new_playback, std::memory_order_release);
  g_new_capture = g_new_playback = nullptr;
  return 0;
}

// Returns 0 when the read went through, otherwise 1. The early returns leave buf as it was, so the
// caller has to clear it beforehand, as AudioUSB::write does.
int alsa_read(int* buf, int frames) {
  using namespace usb_alsa;
  if (!transfer_allowed()) return 1;
  UsbAlsaBackend::Pcm pcm = capture_handle.load(std::memory_order_acquire);
  if (pcm == nullptr) return 1;
  int64_t delay = 0;
  if (backend()->pcmDelay(pcm, &delay) == 0) capture_delay.store(delay, std::memory_order_relaxed);
  long n = backend()->pcmRead(pcm, reinterpret_cast<int32_t*>(buf), frames);
  // A short or failed read becomes a whole cycle of silence, so no partly filled buffer is played.
  // With 16 frames this clears 4 * 2 * 16 = 128 bytes.
  if (n != frames) std::memset(buf, 0, sizeof(int) * 2 * static_cast<size_t>(frames));
  return transfer_result(pcm, n);
}

int alsa_write(int* buf, int frames) {
  using namespace usb_alsa;
  if (!transfer_allowed()) return 1;
  UsbAlsaBackend::Pcm pcm = playback_handle.load(std::memory_order_acquire);
  // Without a playback handle the samples are dropped and this counts as success, unlike
  // alsa_read, which returns 1.
  if (pcm == nullptr) return 0;
  int64_t delay = 0;
  if (backend()->pcmDelay(pcm, &delay) == 0) playback_delay.store(delay, std::memory_order_relaxed);
  return transfer_result(pcm, backend()->pcmWrite(pcm, reinterpret_cast<const int32_t*>(buf), frames));
}

int alsa_write_pcm(int* buf, int frames) {
  return alsa_write(buf, frames);
}

// One pass of the card's upkeep: finish a reset the audio thread has acknowledged, open the card
// if it isn't open, request a reset if it went away or the computer stopped streaming, and
// otherwise correct the rates. A pass that changes the handles or requests a reset ends there.
void update_alsa_status() {
  using namespace usb_alsa;
  int s = alsa_reset_state.load(std::memory_order_acquire);
  if (s == kReleased) {
    close_all();
    init_alsa();
    // Ends the reset even if init_alsa failed. The handles are null then, and the next pass takes
    // the branch for a closed card and tries again.
    alsa_reset_state.store(kNormal, std::memory_order_release);
    return;
  }
  if (s == kRequested) return;  // the audio thread has not let go yet
  UsbAlsaBackend::Pcm c = capture_handle.load(std::memory_order_acquire);
  UsbAlsaBackend::Pcm p = playback_handle.load(std::memory_order_acquire);
  if (c == nullptr || p == nullptr) {
    close_all();  // nothing of it is in the audio thread's hands
    init_alsa();
    return;
  }
  // Only a request is made here, since the audio thread may be inside a transfer on these handles.
  // A later pass closes them, once the state is kReleased.
  if (backend()->pcmState(c) == UsbAlsaBackend::State::Disconnected ||
      backend()->pcmState(p) == UsbAlsaBackend::State::Disconnected) {
    // The card went away: close and reopen once the audio thread has let go.
    alsa_reset_state.store(kRequested, std::memory_order_release);
    return;
  }
  long capture_rate = 0;
  long playback_rate = 0;
  // Both rates must be readable, otherwise nothing is concluded about the streams.
  if (update_alsa_status_helper("Capture Rate", &capture_rate) &&
      update_alsa_status_helper("Playback Rate", &playback_rate)) {
    // One running direction is enough to count as streaming. A reset needs both rates at zero
    // after a stream was seen, so a card the computer has not used yet is left open.
    if (capture_rate > 0 || playback_rate > 0) {
      host_stream_seen = true;
    } else if (host_stream_seen) {
      alsa_reset_state.store(kRequested, std::memory_order_release);  // the computer stopped its streams
      return;
    }
  }
  if (prepared_or_running(c) && prepared_or_running(p)) {
    // Steers both delays towards 128 frames, in opposite directions. With a delay of 228, playback
    // gives 48100 * 20.833334, about 1002083, and capture gives 47900 * 20.833334, about 997917.
    playback_pitch = static_cast<float>(playback_delay.load(std::memory_order_relaxed) + 47872) * kMillionthsPerFrame;
    capture_pitch = static_cast<float>(48128 - capture_delay.load(std::memory_order_relaxed)) * kMillionthsPerFrame;
    // Each pass moves a tenth of the way to the new value, so a single odd delay reading hardly
    // shifts the rate: from 1000000, a reading of 1002083 gives about 1000208.
    smoothed_playback = static_cast<float>(0.1 * playback_pitch + 0.9 * smoothed_playback);
    smoothed_capture = static_cast<float>(0.1 * capture_pitch + 0.9 * smoothed_capture);
    alsa_set_speed(true, static_cast<int>(smoothed_playback));
    alsa_set_speed(false, static_cast<int>(smoothed_capture));
  }
}

bool update_alsa_status_helper(const char* name, long* value) {
  if (g_rate_handle == nullptr) return false;
  return backend()->ctlReadInteger(g_rate_handle, name, value);
}

// Returns true when the value was not written, false on success. It opens and closes a control of
// its own on each call and does not need g_rate_handle.
bool alsa_set_speed(bool playback, int value) {
  UsbAlsaBackend::Ctl ctl = nullptr;
  if (backend()->ctlOpen(&ctl) < 0) return true;
  bool failed = backend()->ctlWriteInteger(ctl, playback ? kPlaybackSpeedId : kCaptureSpeedId, value) < 0;
  if (failed) qv_printf("ERROR (%s): Set PCM speed not found\n", ALSA_TAG);
  backend()->ctlClose(ctl);
  return failed;
}

// In sync means both delays lie within 95 frames of the nominal 128. Right after opening, the
// stored nominal values pass this test before a transfer has been measured.
bool alsa_is_sync() {
  int64_t c = usb_alsa::capture_delay.load(std::memory_order_relaxed);
  int64_t p = usb_alsa::playback_delay.load(std::memory_order_relaxed);
  return c >= 33 && c <= 223 && p >= 33 && p <= 223;
}

float get_alsa_capture_volume() {
  if (!card_listed()) return 0.0f;
  long min = 0, max = 0, volume = 0;
  switch (backend()->captureVolume(&min, &max, &volume)) {
    case UsbAlsaBackend::Volume::NoElement:
      qv_printf("ERROR (%s): Controllo mixer '%s' non trovato\n\n", "Alsa USB", "PCM");
      return 0.0f;
    case UsbAlsaBackend::Volume::Read:
      // The division is in whole numbers, so the result comes in steps of one percent, rounded
      // down: 43 in a range of 0 to 128 gives 4300 / 128 = 33, hence 0.33. An empty range would
      // divide by zero, so there the raw value is taken as the percentage.
      if (max != min) return static_cast<float>((volume - min) * 100 / (max - min)) * 0.01f;
      return static_cast<float>(volume) * 0.01f;
    default:
      return 0.0f;
  }
}

bool get_alsa_status() {
  UsbAlsaBackend::Pcm c = usb_alsa::capture_handle.load(std::memory_order_acquire);
  UsbAlsaBackend::Pcm p = usb_alsa::playback_handle.load(std::memory_order_acquire);
  // The null checks come first, so the backend is asked only about handles that exist.
  return c != nullptr && p != nullptr && backend()->pcmState(c) != UsbAlsaBackend::State::Disconnected &&
         backend()->pcmState(p) != UsbAlsaBackend::State::Disconnected;
}

bool alsa_is_card_ready() {
  return card_listed();
}

bool cleanup_alsa() {
  using namespace usb_alsa;
  int s = alsa_reset_state.load(std::memory_order_acquire);
  if (s == kRequested) return false;  // the audio thread has not let go yet
  bool published = capture_handle.load(std::memory_order_acquire) != nullptr ||
                   playback_handle.load(std::memory_order_acquire) != nullptr;
  // Only published handles need the handshake. With none published, or after the audio thread's
  // release, closing goes ahead in this call. A pass of update_alsa_status that finds kReleased
  // first finishes the reset itself and reopens the card.
  if (published && s == kNormal) {
    // The audio thread may be inside a transfer on these handles: it lets go at its next cycle.
    alsa_reset_state.store(kRequested, std::memory_order_release);
    return false;
  }
  close_all();
  alsa_reset_state.store(kNormal, std::memory_order_release);
  return true;
}

bool alsa_test_loopback() {
  FILE* f = std::fopen(port::path(kCardList).c_str(), "r");
  if (f == nullptr) {
    qv_printf("ERROR (%s): cannot read %s\n", ALSA_TAG, kCardList);
    return false;
  }
  char line[256];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    // The name is looked for before the line break is cut off; the log format adds its own.
    found = std::strstr(line, kCardName) != nullptr;
    line[std::strcspn(line, "\n")] = '\0';
    qv_printf("I (%s): %s\n", ALSA_TAG, line);
  }
  std::fclose(f);
  return found;
}

// ---- AudioUSB ----

int32_t AudioUSB::rawUsbData[32];
std::atomic<float> AudioUSB::data_volume[2];
std::atomic<int> AudioUSB::stream_mode{1};
std::atomic<int> AudioUSB::bytes_read{0};
NodeFloat* AudioUSB::vol_status = nullptr;
NodeEnum* AudioUSB::conn = nullptr;
NodeEnum* AudioUSB::mode = nullptr;
std::atomic<bool> AudioUSB::initialized{false};
std::atomic<bool> AudioUSB::active{false};

bool AudioUSB::initialize(bool startDeviceTask) {
  if (initialized.load(std::memory_order_acquire)) {
    qv_printf("W (%s): Already initialized\n", TAG);
    return true;
  }
  std::memset(rawUsbData, 0, sizeof rawUsbData);
  if (startDeviceTask) xTaskCreatePinnedToCore(device_task, "AudioUSB", 4096, nullptr, 0, nullptr, 0);
  Node* root = tree_anchors::root_node();
  // A folder already in the tree is reused, so a second one of the same name is not created.
  Node* folder = root != nullptr ? root->pathToNode("root\\usb") : nullptr;
  if (folder == nullptr) folder = new NodeItem(root, "usb", "Audio USB", "", "sfolder");
  // The order of these names matters: compile stores the index as stream_mode, and write replaces
  // the cycle on 0 and adds to it on 1.
  mode = new NodeEnum(folder, "mode", "Audio Mode", {"STANDARD", "MONITOR"}, "MONITOR");
  conn = new NodeEnum(folder, "_status", "Connection status", {"OFF", "ON", "SYNC"}, "OFF");
  vol_status = new NodeFloat(folder, "_volume", "Volume", -50, 0, -50, "dB", 0.5f, false);
  Storage::addItem(mode);
  active.store(false, std::memory_order_release);
  data_volume[0].store(1.0f, std::memory_order_relaxed);
  data_volume[1].store(1.0f, std::memory_order_relaxed);
  // Stored last, with release: compile loads it with acquire and then uses mode, conn and
  // vol_status without a null check.
  initialized.store(true, std::memory_order_release);
  return true;
}

void AudioUSB::device_task(void*) {
  for (;;) {
    poll_device_state();
    vTaskDelay(2000000);
  }
}

void AudioUSB::poll_device_state() {
  bool configured = false;
  // A state file that can't be opened counts as not configured, which stops the transfers in
  // write.
  if (FILE* f = std::fopen(port::path(kDeviceState).c_str(), "r")) {
    char text[16] = {0};
    size_t n = std::fread(text, 1, 15, f);
    // Compares only the first ten characters, so a line break after the word does no harm. A
    // shorter read can't match.
    configured = n >= 10 && std::strncmp(text, "configured", 10) == 0;
    std::fclose(f);
  }
  active.store(configured, std::memory_order_release);
}

// Incoming samples are fetched in write, right after the outgoing ones.
void AudioUSB::read(CycleBuffer) {}

void AudioUSB::write(CycleBuffer cycle) {
  // A pending reset is acknowledged even while the device is not configured, so that the compile thread can
  // close and reopen the card; nothing else happens then.
  int requested = usb_alsa::kRequested;
  // Changes the state only if it is kRequested; kNormal and kReleased stay as they are.
  usb_alsa::alsa_reset_state.compare_exchange_strong(requested, usb_alsa::kReleased, std::memory_order_acq_rel);
  if (!active.load(std::memory_order_acquire)) return;
  // The cycle is converted before the computer's samples are mixed in below, so they are not sent
  // straight back to the computer in this cycle.
  for (int j = 0; j < kFrames; j++) {
    rawUsbData[2 * j] = codec_word_from_sample(cycle[0][j], kCodecFullScale);
    rawUsbData[2 * j + 1] = codec_word_from_sample(cycle[1][j], kCodecFullScale);
  }
  alsa_write(rawUsbData, kFrames);
  // The buffer still holds the outgoing samples. Without this, a read refused before it touches
  // the buffer would mix the unit's own output back in as if it came from the computer.
  std::memset(rawUsbData, 0, sizeof rawUsbData);
  // 16 frames of 2 channels at 4 bytes are 128 bytes. The value is kept for dump_info and is not
  // cleared when a later read fails.
  if (alsa_read(rawUsbData, kFrames) == 0) bytes_read.store(128, std::memory_order_relaxed);
  // Turns codec words back into float samples and applies the gain in one factor. Entry 0 serves
  // both channels; compile stores the same gain in both entries.
  const float g = data_volume[0].load(std::memory_order_relaxed) / kCodecFullScale;
  const int m = stream_mode.load(std::memory_order_relaxed);
  // In this mode the cycle is overwritten even when the read failed, so the output is silent until
  // samples arrive.
  if (m == 0) {
    for (int j = 0; j < kFrames; j++) {
      cycle[0][j] = static_cast<float>(rawUsbData[2 * j]) * g;
      cycle[1][j] = static_cast<float>(rawUsbData[2 * j + 1]) * g;
    }
  } else if (m == 1) {
    for (int j = 0; j < kFrames; j++) {
      cycle[0][j] += static_cast<float>(rawUsbData[2 * j]) * g;
      cycle[1][j] += static_cast<float>(rawUsbData[2 * j + 1]) * g;
    }
  }
}

bool AudioUSB::compile() {
  if (!initialized.load(std::memory_order_acquire)) return false;
  // Writes the node only when the text differs, so an unchanged status is not set again on each
  // pass.
  auto set_status = [](const char* text) {
    if (!conn->isValue(text)) conn->setValue(text);
  };
  if (active.load(std::memory_order_acquire)) {
    float v = get_alsa_capture_volume();
    // The fourth power turns the linear mixer position into a gain that rises slowly at first: 0.5
    // gives 0.0625, shown as about -24 dB.
    float g = v * v * v * v;
    data_volume[0].store(g, std::memory_order_relaxed);
    data_volume[1].store(g, std::memory_order_relaxed);
    // The logarithm of zero is minus infinity, so a muted volume shows the node's minimum instead.
    vol_status->setValue(g > 0.0f ? 20.0f * std::log10(g) : vol_status->getMin());
    set_status(alsa_is_sync() ? "SYNC" : "ON");
  } else {
    set_status("OFF");
    data_volume[0].store(0.0f, std::memory_order_relaxed);
    data_volume[1].store(0.0f, std::memory_order_relaxed);
  }
  // Runs whether or not the device is configured, so a pending reset is finished and the card
  // opened or reopened in either case.
  update_alsa_status();
  stream_mode.store(mode->getIndex(), std::memory_order_relaxed);
  return false;
}

void AudioUSB::dump_info() {
  // Gains are printed as whole percentages, cut off: 0.0625 shows as 6.
  qv_printf("W (%s): status = %d, buffer %d %d -- %d volume = %d %d %d mute = %d %d %d\n", TAG, isActive() ? 1 : 0,
            static_cast<int>(usb_alsa::capture_delay.load(std::memory_order_relaxed)),
            static_cast<int>(usb_alsa::playback_delay.load(std::memory_order_relaxed)),
            bytes_read.load(std::memory_order_relaxed),
            static_cast<int>(data_volume[0].load(std::memory_order_relaxed) * 100.0f),
            static_cast<int>(data_volume[1].load(std::memory_order_relaxed) * 100.0f),
            stream_mode.load(std::memory_order_relaxed), 0, 0, 0);
}

// Handles still open are forgotten here, so a test that needs them closed does that first. The
// node pointers become null, and compile returns early until initialize has run again.
void AudioUSB::resetForTest(UsbAlsaBackend* b) {
  using namespace usb_alsa;
  g_backend = b;
  g_rate_handle = nullptr;
  g_new_capture = g_new_playback = nullptr;
  alsa_reset_state.store(kNormal, std::memory_order_release);
  capture_handle.store(nullptr, std::memory_order_release);
  playback_handle.store(nullptr, std::memory_order_release);
  capture_delay.store(kNominalDelay, std::memory_order_relaxed);
  playback_delay.store(kNominalDelay, std::memory_order_relaxed);
  capture_pitch = playback_pitch = smoothed_capture = smoothed_playback = 1000000.0f;
  host_stream_seen = false;
  std::memset(rawUsbData, 0, sizeof rawUsbData);
  data_volume[0].store(1.0f, std::memory_order_relaxed);
  data_volume[1].store(1.0f, std::memory_order_relaxed);
  stream_mode.store(1, std::memory_order_relaxed);
  bytes_read.store(0, std::memory_order_relaxed);
  vol_status = nullptr;
  conn = nullptr;
  mode = nullptr;
  initialized.store(false, std::memory_order_release);
  active.store(false, std::memory_order_release);
}

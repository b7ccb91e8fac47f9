// The USB audio path: while a computer has the unit's USB audio device configured, every cycle's output goes to
// the computer and the computer's playback comes back, replacing ("STANDARD") or added to ("MONITOR") the output.
//
// Threads: `write` (and `read`, which does nothing) run on the audio thread; `compile` on the compile thread,
// which alone opens, configures and closes the card; "AudioUSB" polls the device controller's state. The
// handles reach the audio thread only once configured, and are closed only after the audio thread has let go
// of them (the reset handshake below), so the audio thread never touches a closed or half-set-up handle.
//
// Host simulation: the device controller's state file and the card list are unit paths mapped under the data
// folder, where no gadget exists, so the path stays "OFF" and never opens a sound card of the computer.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/UsbAlsaBackend.h"
#include "zuro/driver/AudioCycle.h"

class NodeEnum;
class NodeFloat;

class AudioUSB {
 public:
  // Start-up (before AudioProcessor::audioInitialize): creates the nodes under "root\usb" and starts "AudioUSB"
  // (tests pass false to poll the device state themselves). Returns true.
  static bool initialize(bool startDeviceTask = true);
  static void device_task(void*);
  // One look at the device controller's state ("AudioUSB" every 2 s).
  static void poll_device_state();

  // Audio thread.
  static void read(CycleBuffer cycle);
  static void write(CycleBuffer cycle);
  // Compile thread.
  static bool compile();

  static bool isActive() {
    return initialized.load(std::memory_order_acquire) && active.load(std::memory_order_acquire);
  }
  static void dump_info();

  // Tests: a fresh process's state with this card backend (null: the ALSA one). Closes nothing.
  static void resetForTest(UsbAlsaBackend* backend);
  static void setActiveForTest(bool on) { active.store(on, std::memory_order_release); }

  static int32_t rawUsbData[32];  // audio thread
  static std::atomic<float> data_volume[2];
  static std::atomic<int> stream_mode;
  static std::atomic<int> bytes_read;
  static NodeFloat* vol_status;
  static NodeEnum* conn;
  static NodeEnum* mode;
  static std::atomic<bool> initialized;
  static std::atomic<bool> active;
};

// ---- The gadget card's ALSA layer ----
// Compile thread unless marked "audio".
int init_alsa();
int init_alsa_capture();
int init_alsa_playback();
int alsa_read(int* buf, int frames);       // audio
int alsa_write(int* buf, int frames);      // audio
int alsa_write_pcm(int* buf, int frames);  // audio; the same as alsa_write
void update_alsa_status();
bool alsa_set_speed(bool playback, int value);
bool alsa_is_sync();
float get_alsa_capture_volume();
bool update_alsa_status_helper(const char* name, long* value);
void print_supported_configurations(UsbAlsaBackend::Pcm pcm, const char* name);
bool get_alsa_status();
bool alsa_is_card_ready();
// Closes both PCMs and the control and clears host_stream_seen; the next pass of update_alsa_status opens the card
// again. Handles the audio thread may be using are closed only after it has let go of them: while they are
// published this requests the release and returns false, and a call after the audio thread's next cycle closes
// them. True once everything is closed.
bool cleanup_alsa();
// Logs the card list line by line up to and including the gadget card's line; true when the gadget is listed.
bool alsa_test_loopback();

// The layer's state, shared by the compile and the audio thread.
namespace usb_alsa {
// Reset handshake: the compile thread requests (0 -> 1), the audio thread lets go of the handles at its next
// transfer (1 -> 2), the compile thread closes, reopens and ends it (2 -> 0).
enum ResetState : int { kNormal = 0, kRequested = 1, kReleased = 2 };
extern std::atomic<int> alsa_reset_state;
extern std::atomic<UsbAlsaBackend::Pcm> capture_handle;   // published only once configured
extern std::atomic<UsbAlsaBackend::Pcm> playback_handle;  // published only once configured
extern std::atomic<int64_t> capture_delay;                // written by the audio thread
extern std::atomic<int64_t> playback_delay;
extern float capture_pitch;  // compile thread
extern float playback_pitch;
extern float smoothed_capture;
extern float smoothed_playback;
extern bool host_stream_seen;
}  // namespace usb_alsa
